// A component that takes a configuration after construction.
#ifndef CORVANE_IFACE_ICONFIGURABLE_H
#define CORVANE_IFACE_ICONFIGURABLE_H

#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Interface.h"

namespace Corvane {

    class CORVANE_EXPORT IConfigurable : public IComponent<IConfigurable> {
       public:
        ~IConfigurable() override;
        // The component's keys with their defaults; the base has none (null).
        virtual Configuration default_configuration() const { return Configuration(); }
        virtual void configure(const Configuration& cfg) = 0;
    };

}  // namespace Corvane

#endif
