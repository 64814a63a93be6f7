// A component that takes a configuration after construction.
#ifndef CORVANE_IFACE_ICONFIGURABLE_H
#define CORVANE_IFACE_ICONFIGURABLE_H

#include "Corvane/Util/ConfigKeys.h"
#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Interface.h"

namespace Corvane {

    class CORVANE_EXPORT IConfigurable : public IComponent<IConfigurable> {
       public:
        ~IConfigurable() override;
        // The component's keys with their defaults; the base has none (null).
        virtual Configuration default_configuration() const { return Configuration(); }
        virtual void configure(const Configuration& cfg) = 0;
        // The table the defaults come from, with each key's unit and meaning
        // ("corvane config TYPE --describe"); null for a component without one.
        virtual const ConfigKeys* config_keys() const { return nullptr; }
    };

}  // namespace Corvane

#endif
