// A set of depos, the unit the simulation turns into one frame.
#ifndef CORVANE_IFACE_IDEPOSET_H
#define CORVANE_IFACE_IDEPOSET_H

#include "Corvane/Iface/IDepo.h"

namespace Corvane {

    class CORVANE_EXPORT IDepoSet : public IData<IDepoSet> {
       public:
        ~IDepoSet() override;
        virtual int ident() const = 0;
        virtual IDepo::shared_vector depos() const = 0;
    };

}  // namespace Corvane

#endif
