// A cache of the response matrices of impact groups, shared by the
// convolution paths that keep them as host arrays or as views.
#ifndef CORVANEPARDRIFT_DETAIL_RESPONSETRANSFORMCACHE_H
#define CORVANEPARDRIFT_DETAIL_RESPONSETRANSFORMCACHE_H

#include "Corvane/Iface/IImpactResponse.h"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace Corvane::Pardrift::detail {

    // Response matrices of the groups by (responses, nW, nT), as Spectrum
    // (one complex float per cell). They are the same for every call with
    // the same window shape, and building one takes a wire transform of the
    // whole array and two 1-D transforms per wire offset. Entries are checked
    // against the responses' lifetimes, so a response freed and another made
    // at its address is never taken for it. The least recently used entries
    // go beyond k_cache_bytes (a full 1000 x 6000 plane of 11 groups takes
    // 6 x 48 MB) or k_max_entries: a run of small sets meets a new window
    // shape in nearly every set, and those entries are seldom met again.
    template <class Spectrum>
    class ResponseTransformCache {
       public:
        using spectrum_ptr = std::shared_ptr<const Spectrum>;
        using response_map_t = std::map<int, IImpactResponse::pointer>;

        // The matrix of map_resp's offsets -num_pad_wire ... +num_pad_wire
        // for an nwires x nticks window, made by build() when not cached.
        template <class Build>
        spectrum_ptr get(const response_map_t& map_resp, int num_pad_wire, int nwires, int nticks, Build build)
        {
            Key key{{}, nwires, nticks};
            std::vector<std::weak_ptr<const IImpactResponse>> owners;
            for (int d = -num_pad_wire; d <= num_pad_wire; ++d) {
                const auto& resp = map_resp.at(d);
                key.responses.push_back(resp.get());
                owners.push_back(resp);
            }
            {
                std::lock_guard<std::mutex> guard(m_lock);
                auto it = m_entries.find(key);
                if (it != m_entries.end()) {
                    if (alive(it->second)) {
                        it->second.last_use = ++m_clock;
                        return it->second.spectrum;
                    }
                    m_bytes -= bytes_of(it->first);
                    m_entries.erase(it);
                }
            }
            auto spectrum = std::make_shared<const Spectrum>(build());
            std::lock_guard<std::mutex> guard(m_lock);
            auto [it, inserted] = m_entries.emplace(key, Entry{std::move(owners), spectrum, ++m_clock});
            if (inserted) {
                m_bytes += bytes_of(key);
                evict();
            }
            return spectrum;
        }

        // Drops every entry (views must go before their runtime does).
        void clear()
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_entries.clear();
            m_bytes = 0;
        }

       private:
        static constexpr std::size_t k_cache_bytes = std::size_t(512) << 20;
        static constexpr std::size_t k_max_entries = 64;

        struct Key {
            std::vector<const IImpactResponse*> responses;
            int nwires, nticks;
            bool operator<(const Key& o) const
            {
                return std::tie(nwires, nticks, responses) < std::tie(o.nwires, o.nticks, o.responses);
            }
        };
        struct Entry {
            std::vector<std::weak_ptr<const IImpactResponse>> owners;
            spectrum_ptr spectrum;
            unsigned long last_use;
        };

        static std::size_t bytes_of(const Key& k)
        {
            return sizeof(std::complex<float>) * std::size_t(std::max(k.nwires, 0)) * std::size_t(std::max(k.nticks, 0));
        }
        static bool alive(const Entry& e)
        {
            return std::none_of(e.owners.begin(), e.owners.end(), [](const auto& w) { return w.expired(); });
        }
        void evict()
        {
            // Entries of freed responses can never be used again.
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if (alive(it->second)) {
                    ++it;
                    continue;
                }
                m_bytes -= bytes_of(it->first);
                it = m_entries.erase(it);
            }
            while ((m_bytes > k_cache_bytes || m_entries.size() > k_max_entries) && m_entries.size() > 1) {
                auto oldest = std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
                    return a.second.last_use < b.second.last_use;
                });
                m_bytes -= bytes_of(oldest->first);
                m_entries.erase(oldest);
            }
        }

        std::mutex m_lock;
        std::map<Key, Entry> m_entries;
        std::size_t m_bytes = 0;
        unsigned long m_clock = 0;
    };

}  // namespace Corvane::Pardrift::detail

#endif
