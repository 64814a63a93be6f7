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
    // at its address is never taken for it.
    //
    // The cache holds what the job's planes need: a call that names its
    // plane keeps, for that plane and group, only the matrix of the plane's
    // latest window, so a job holds one window's matrices per plane and
    // group however many window shapes its depo sets give; a matrix two
    // planes use is kept while either does. Matrices of calls that name no
    // plane are kept, least recently used first out, up to k_unowned_bytes
    // or k_max_unowned entries.
    template <class Spectrum>
    class ResponseTransformCache {
       public:
        using spectrum_ptr = std::shared_ptr<const Spectrum>;
        using response_map_t = std::map<int, IImpactResponse::pointer>;

        // The matrix of map_resp's offsets -num_pad_wire ... +num_pad_wire
        // for an nwires x nticks window, made by build() when not cached.
        // plane, when not null, identifies the plane whose window it is.
        template <class Build>
        spectrum_ptr get(const response_map_t& map_resp, int num_pad_wire, int nwires, int nticks, Build build,
                         const void* plane = nullptr)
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
                        hold_for(plane, key);
                        return it->second.spectrum;
                    }
                    erase(it);
                }
            }
            auto spectrum = std::make_shared<const Spectrum>(build());
            std::lock_guard<std::mutex> guard(m_lock);
            auto [it, inserted] = m_entries.emplace(key, Entry{std::move(owners), spectrum, ++m_clock, 0});
            hold_for(plane, key);
            if (inserted) {
                m_bytes += bytes_of(key);
            }
            evict();
            return spectrum;
        }

        // Bytes of all matrices held.
        std::size_t bytes() const
        {
            std::lock_guard<std::mutex> guard(m_lock);
            return m_bytes;
        }

        // Drops every entry (views must go before their runtime does).
        void clear()
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_entries.clear();
            m_planes.clear();
            m_bytes = 0;
        }

       private:
        static constexpr std::size_t k_unowned_bytes = std::size_t(256) << 20;
        static constexpr std::size_t k_max_unowned = 64;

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
            int planes;  // (plane, group) slots whose latest window this is
        };
        // A plane and the responses of one of its groups.
        using Slot = std::pair<const void*, std::vector<const IImpactResponse*>>;

        static std::size_t bytes_of(const Key& k)
        {
            return sizeof(std::complex<float>) * std::size_t(std::max(k.nwires, 0)) *
                   std::size_t(std::max(k.nticks, 0));
        }
        static bool alive(const Entry& e)
        {
            return std::none_of(e.owners.begin(), e.owners.end(), [](const auto& w) { return w.expired(); });
        }
        void erase(typename std::map<Key, Entry>::iterator it)
        {
            m_bytes -= bytes_of(it->first);
            m_entries.erase(it);
        }
        // Makes key the latest window of plane's group, letting go of the
        // one it replaces.
        void hold_for(const void* plane, const Key& key)
        {
            if (!plane) {
                return;
            }
            auto [slot, inserted] = m_planes.emplace(Slot{plane, key.responses}, key);
            if (!inserted) {
                if (!(slot->second < key) && !(key < slot->second)) {
                    return;
                }
                auto old = m_entries.find(slot->second);
                if (old != m_entries.end() && --old->second.planes == 0) {
                    erase(old);
                }
                slot->second = key;
            }
            m_entries.at(key).planes += 1;
        }
        void evict()
        {
            // Entries of freed responses can never be used again, nor can
            // the slots of their planes.
            for (auto it = m_planes.begin(); it != m_planes.end();) {
                auto entry = m_entries.find(it->second);
                if (entry == m_entries.end() || !alive(entry->second)) {
                    if (entry != m_entries.end()) {
                        --entry->second.planes;
                    }
                    it = m_planes.erase(it);
                }
                else {
                    ++it;
                }
            }
            std::size_t unowned_bytes = 0, unowned = 0;
            for (auto it = m_entries.begin(); it != m_entries.end();) {
                if (!alive(it->second)) {
                    erase(it++);
                    continue;
                }
                if (it->second.planes == 0) {
                    unowned_bytes += bytes_of(it->first);
                    ++unowned;
                }
                ++it;
            }
            // The most recent entry stays, so the caller's matrix is kept
            // for the rest of its call even when it alone passes the bound.
            while ((unowned_bytes > k_unowned_bytes || unowned > k_max_unowned) && unowned > 1) {
                auto oldest = m_entries.end();
                for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                    if (it->second.planes == 0 &&
                        (oldest == m_entries.end() || it->second.last_use < oldest->second.last_use)) {
                        oldest = it;
                    }
                }
                unowned_bytes -= bytes_of(oldest->first);
                --unowned;
                erase(oldest);
            }
        }

        mutable std::mutex m_lock;
        std::map<Key, Entry> m_entries;
        std::map<Slot, Key> m_planes;
        std::size_t m_bytes = 0;
        unsigned long m_clock = 0;
    };

}  // namespace Corvane::Pardrift::detail

#endif
