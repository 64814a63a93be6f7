// A plain depo set value.
#ifndef CORVANE_IFACE_SIMPLEDEPOSET_H
#define CORVANE_IFACE_SIMPLEDEPOSET_H

#include "Corvane/Iface/IDepoSet.h"

namespace Corvane {

    class CORVANE_EXPORT SimpleDepoSet : public IDepoSet {
       public:
        // The vector is copied once, here, into a shared constant one. Each depos() call then
        // hands out that same vector without copying, and a caller may keep it after the set is
        // gone.
        SimpleDepoSet(int ident, const IDepo::vector& depos)
            : m_ident(ident), m_depos(std::make_shared<const IDepo::vector>(depos))
        {
        }
        ~SimpleDepoSet() override;
        int ident() const override { return m_ident; }
        IDepo::shared_vector depos() const override { return m_depos; }

       private:
        int m_ident;
        IDepo::shared_vector m_depos;
    };

}  // namespace Corvane

#endif
