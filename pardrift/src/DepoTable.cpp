#include "CorvanePardrift/DepoTable.h"
#include "CorvanePardrift/detail/HostLoops.h"

#include <utility>

namespace Corvane::Pardrift {

    DepoTable::DepoTable() : m_depos(std::make_shared<const IDepo::vector>()) {}

    DepoTable::DepoTable(IDepo::vector depos)
        : m_depos(std::make_shared<const IDepo::vector>(std::move(depos))),
          m_records(Kokkos::view_alloc(Kokkos::WithoutInitializing, "DepoRecords"), m_depos->size())
    {
        auto records_h = Kokkos::create_mirror_view(m_records);
        const IDepo::vector& all = *m_depos;
        // Reading a depo is a few virtual calls and a cache miss or two; the
        // host threads share the depos.
        detail::host_for("FillDepoRecords", long(all.size()), [&](long i) {
            const IDepo& depo = *all[i];
            const Point& pos = depo.pos();
            records_h(i) = DepoRecord{
                pos.x(), pos.y(), pos.z(), depo.time(), depo.charge(), depo.extent_long(), depo.extent_tran()};
        });
        Kokkos::fence();
        Kokkos::deep_copy(m_records, records_h);
    }

}  // namespace Corvane::Pardrift
