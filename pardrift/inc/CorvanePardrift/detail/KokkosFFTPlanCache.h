// The Kokkos FFT's plans by length, made on first use and kept, a bounded
// number of them.
#ifndef CORVANEPARDRIFT_DETAIL_KOKKOSFFTPLANCACHE_H
#define CORVANEPARDRIFT_DETAIL_KOKKOSFFTPLANCACHE_H

#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/detail/KokkosFFTPlan.h"

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace Corvane::Pardrift::detail {

    // A plan costs its length in complex floats and a pass over the length
    // in double precision to make; a job transforms a few lengths (a plane's
    // window along each axis), so the cache keeps the max_plans most
    // recently used ones and drops the oldest beyond. Callers hold the
    // shared plan for as long as they use it, so dropping one in use is
    // safe. Safe to call from several threads.
    class PARDRIFT_EXPORT KokkosFFTPlanCache {
       public:
        using plan_ptr = std::shared_ptr<const KokkosFFTPlan>;

        explicit KokkosFFTPlanCache(std::size_t max_plans);

        // The plan of length, made when not kept; throws ValueError for a
        // length KokkosFFTPlan refuses.
        plan_ptr get(int length);

        // Number of plans kept now.
        std::size_t size() const;

        // Drops every plan (their views must go before Kokkos does).
        void clear();

       private:
        // Moves the plan of length to the front; false when none is kept.
        // Called with m_lock held.
        bool move_to_front(int length);

        std::size_t m_max_plans;
        mutable std::mutex m_lock;
        std::list<plan_ptr> m_plans;  // most recently used first
    };

}  // namespace Corvane::Pardrift::detail

#endif
