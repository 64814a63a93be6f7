// The bounded, most-recently-used cache of Kokkos FFT plans.
#include "CorvanePardrift/detail/KokkosFFTPlanCache.h"

#include <algorithm>

namespace Corvane::Pardrift::detail {

    KokkosFFTPlanCache::KokkosFFTPlanCache(std::size_t max_plans) : m_max_plans(std::max<std::size_t>(max_plans, 1)) {}

    KokkosFFTPlanCache::plan_ptr KokkosFFTPlanCache::get(int length)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (move_to_front(length)) {
                return m_plans.front();
            }
        }
        // Made outside the lock: a long length takes a while, and a refused
        // length throws here without touching the cache.
        auto plan = std::make_shared<const KokkosFFTPlan>(length);
        std::lock_guard<std::mutex> guard(m_lock);
        // Another thread may have made the same plan meanwhile; one is kept.
        if (!move_to_front(length)) {
            m_plans.push_front(std::move(plan));
            if (m_plans.size() > m_max_plans) {
                m_plans.pop_back();
            }
        }
        return m_plans.front();
    }

    bool KokkosFFTPlanCache::move_to_front(int length)
    {
        const auto found = std::find_if(m_plans.begin(), m_plans.end(),
                                        [length](const plan_ptr& plan) { return plan->length() == length; });
        if (found == m_plans.end()) {
            return false;
        }
        m_plans.splice(m_plans.begin(), m_plans, found);
        return true;
    }

    std::size_t KokkosFFTPlanCache::size() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_plans.size();
    }

    void KokkosFFTPlanCache::clear()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_plans.clear();
    }

}  // namespace Corvane::Pardrift::detail
