// The depos of one anode face, read once from their objects into one flat
// record each and copied once to the execution space, so that every wire
// plane of the face takes its diffusions from the same records.
#ifndef CORVANEPARDRIFT_DEPOTABLE_H
#define CORVANEPARDRIFT_DEPOTABLE_H

#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/KokkosArray.h"

#include "Corvane/Iface/IDepo.h"

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <memory>

namespace Corvane::Pardrift {

    // One depo's values as the planes' kernels read them (mm, ns, electrons).
    struct DepoRecord {
        double x, y, z;
        double time;
        double charge;
        double extent_long;
        double extent_tran;
    };

    class PARDRIFT_EXPORT DepoTable {
       public:
        using record_vt = Kokkos::View<DepoRecord*, KokkosArray::exec_space>;

        // An empty table.
        DepoTable();
        // Reads every depo once (on the host threads) and copies the records
        // to the execution space. The depos must not be null.
        explicit DepoTable(IDepo::vector depos);

        // The depos, in the order of their records.
        const IDepo::vector& depos() const { return *m_depos; }
        std::size_t size() const { return m_depos->size(); }
        bool empty() const { return m_depos->empty(); }
        record_vt records() const { return m_records; }

       private:
        // Shared, so that a copy of the table costs no copy of the depos.
        std::shared_ptr<const IDepo::vector> m_depos;
        record_vt m_records;
    };

}  // namespace Corvane::Pardrift

#endif
