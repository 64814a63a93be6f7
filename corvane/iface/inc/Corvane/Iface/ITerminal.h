// A component told once that the job's data has ended.
#ifndef CORVANE_IFACE_ITERMINAL_H
#define CORVANE_IFACE_ITERMINAL_H

#include "Corvane/Util/Interface.h"

namespace Corvane {

    class CORVANE_EXPORT ITerminal : public IComponent<ITerminal> {
       public:
        ~ITerminal() override;
        // Called once after the last data has been processed.
        virtual void finalize() = 0;
    };

}  // namespace Corvane

#endif
