// Gathering of sampled patches into per-impact charge lists, in parallel over
// diffusions and with the lists' contents and order independent of the
// number of threads.
#ifndef CORVANEPARDRIFT_DETAIL_CHARGEGATHER_H
#define CORVANEPARDRIFT_DETAIL_CHARGEGATHER_H

#include "CorvanePardrift/detail/HostLoops.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <vector>

namespace Corvane::Pardrift::detail {

    // (wire, tick, charge), as the charge lists hold them.
    using charge_entry_t = std::tuple<int, int, double>;
    using charge_lists_t = std::vector<std::vector<charge_entry_t>>;

    // For every impact bin of the plane: its wire, and the lists of its
    // lower and upper bounding impact positions.
    struct ImpactBinLists {
        std::vector<int> channel, list_lo, list_hi;
        int nbins() const { return int(channel.size()); }
    };

    // The point where gathering stops: before pitch bin `pbin` of patch
    // `patch` (patch = npatches: after the last patch).
    struct GatherStop {
        unsigned long patch = 0;
        int pbin = 0;
    };

    // The pitch bins of patch i that lie in the plane, [first, second).
    template <class Patches>
    std::pair<int, int> pitch_bins_inside(const Patches& patches, unsigned long i, int nimpbins)
    {
        const int poffset = patches.pitch_offset(i);
        return {std::max(0, -poffset), std::min(patches.np(i), nimpbins - poffset)};
    }

    // The first pitch bin, in patch then pitch-bin order, whose lower or
    // upper list is not below nlists; after the last patch when none is.
    // Gathering must stop there: the lists of that bin do not exist.
    template <class Patches>
    GatherStop first_unlisted_bin(const Patches& patches, const ImpactBinLists& bins, std::size_t nlists)
    {
        const unsigned long npatches = patches.size();
        auto unlisted = [&](int abs_pbin) {
            return std::size_t(bins.list_lo[abs_pbin]) >= nlists || std::size_t(bins.list_hi[abs_pbin]) >= nlists;
        };
        bool any = false;
        for (int b = 0; b < bins.nbins() && !any; ++b) {
            any = unlisted(b);
        }
        if (!any) {
            return {npatches, 0};
        }
        for (unsigned long i = 0; i < npatches; ++i) {
            const auto [lo, hi] = pitch_bins_inside(patches, i, bins.nbins());
            for (int pbin = lo; pbin < hi; ++pbin) {
                if (unlisted(pbin + patches.pitch_offset(i))) {
                    return {i, pbin};
                }
            }
        }
        return {npatches, 0};
    }

    // The (list, wire) blocks one patch adds to: a block holds one entry per
    // tick of the patch, and entries merge only within their block. Blocks
    // are numbered in order of first appearance (pitch bin, then lower
    // before upper share), which is the order their entries take in a list.
    class PatchBlocks {
       public:
        void build(const ImpactBinLists& bins, int poffset, int pbin_lo, int pbin_hi)
        {
            m_list.clear();
            m_wire.clear();
            m_lower.clear();
            m_upper.clear();
            for (int pbin = pbin_lo; pbin < pbin_hi; ++pbin) {
                const int abs_pbin = pbin + poffset;
                const int wire = bins.channel[abs_pbin];
                m_lower.push_back(block_of(bins.list_lo[abs_pbin], wire));
                m_upper.push_back(block_of(bins.list_hi[abs_pbin], wire));
            }
        }
        int size() const { return int(m_list.size()); }
        int list(int block) const { return m_list[block]; }
        // Blocks of the lower and upper shares of the k-th pitch bin built.
        int lower(int k) const { return m_lower[k]; }
        int upper(int k) const { return m_upper[k]; }

       private:
        int block_of(int list, int wire)
        {
            // Few blocks per patch; the latest ones match most often.
            for (int b = int(m_list.size()) - 1; b >= 0; --b) {
                if (m_list[b] == list && m_wire[b] == wire) {
                    return b;
                }
            }
            m_list.push_back(list);
            m_wire.push_back(wire);
            return int(m_list.size()) - 1;
        }
        std::vector<int> m_list, m_wire, m_lower, m_upper;
    };

    // Appends the charge of every patch before `stop` to the lists, exactly
    // as a serial walk over patches, pitch bins and ticks would: pitch bin p
    // of patch i gives each of its ticks a lower share charge * weight to
    // list_lo and an upper share charge * (1 - weight) to list_hi; shares of
    // one (list, wire, tick) merge within a patch, in that order; lists keep
    // their entries in order of first appearance. Patches are split into
    // nchunks runs (0: a few per host thread); a first pass counts each
    // run's entries per list, a prefix sum over runs places them, and a
    // second pass writes every entry at its place, so neither the contents
    // nor the order depend on the split. Every list a bin before stop names
    // must exist.
    //
    // Patches provides size(), np(i), nt(i), pitch_offset(i), tick_offset(i),
    // weight(i, pbin) and charge(i, pbin, tbin), all callable concurrently.
    template <class Patches>
    void gather_charge_lists(const Patches& patches, const ImpactBinLists& bins, charge_lists_t& lists, GatherStop stop,
                             long nchunks = 0)
    {
        const unsigned long npatches = std::min<unsigned long>(stop.patch + (stop.pbin > 0 ? 1 : 0), patches.size());
        const long nlists = long(lists.size());
        if (npatches == 0 || nlists == 0) {
            return;
        }
        if (nchunks <= 0) {
            nchunks = 8L * host_threads();
        }
        nchunks = std::max(1L, std::min(nchunks, long(npatches)));

        // Pitch bins [first, second) of patch i that contribute.
        auto contributing = [&](unsigned long i) {
            auto range = pitch_bins_inside(patches, i, bins.nbins());
            if (i == stop.patch) {
                range.second = std::min(range.second, stop.pbin);
            }
            return range;
        };

        // Every patch of run c that contributes, in order, with its pitch
        // bins [lo, hi), its tick count and its blocks built in `blocks`.
        auto for_each_contributing = [&](long c, PatchBlocks& blocks, auto&& visit) {
            const auto [first, last] = part_range(long(npatches), nchunks, c);
            for (long i = first; i < last; ++i) {
                const auto [lo, hi] = contributing(i);
                const int nt = std::max(patches.nt(i), 0);
                if (lo >= hi || nt == 0) {
                    continue;
                }
                blocks.build(bins, patches.pitch_offset(i), lo, hi);
                visit(i, lo, hi, nt);
            }
        };

        // Pass 1: entries per (run, list).
        std::vector<std::size_t> place(std::size_t(nchunks) * nlists, 0);
        host_for(
            "CountChargeListEntries", nchunks,
            [&](long c) {
                PatchBlocks blocks;
                std::size_t* count = place.data() + std::size_t(c) * nlists;
                for_each_contributing(c, blocks, [&](long, int, int, int nt) {
                    for (int b = 0; b < blocks.size(); ++b) {
                        count[blocks.list(b)] += std::size_t(nt);
                    }
                });
            },
            Balance::uneven);

        // Each run's first position in each list, after what the list held.
        std::vector<std::size_t> new_size(nlists);
        for (long l = 0; l < nlists; ++l) {
            std::size_t at = lists[l].size();
            for (long c = 0; c < nchunks; ++c) {
                const std::size_t n = place[std::size_t(c) * nlists + l];
                place[std::size_t(c) * nlists + l] = at;
                at += n;
            }
            new_size[l] = at;
        }
        host_for("GrowChargeLists", nlists, [&](long l) { lists[l].resize(new_size[l]); });

        // Pass 2: every entry at its place; a block's entries are assigned by
        // the first share that reaches them and added to by later ones.
        host_for(
            "FillChargeLists", nchunks,
            [&](long c) {
                PatchBlocks blocks;
                std::vector<std::size_t> block_start;
                std::vector<char> block_written;
                std::size_t* next = place.data() + std::size_t(c) * nlists;
                for_each_contributing(c, blocks, [&](long i, int lo, int hi, int nt) {
                    const int poffset = patches.pitch_offset(i);
                    const int toffset = patches.tick_offset(i);
                    block_start.resize(blocks.size());
                    block_written.assign(blocks.size(), 0);
                    for (int b = 0; b < blocks.size(); ++b) {
                        block_start[b] = next[blocks.list(b)];
                        next[blocks.list(b)] += std::size_t(nt);
                    }
                    for (int pbin = lo; pbin < hi; ++pbin) {
                        const int abs_pbin = pbin + poffset;
                        const int channel = bins.channel[abs_pbin];
                        const double weight = patches.weight(i, pbin);
                        const int b_lo = blocks.lower(pbin - lo), b_hi = blocks.upper(pbin - lo);
                        // Lower share first: with both shares in one block the
                        // upper one adds to what the lower one assigned.
                        const bool assign_lo = !block_written[b_lo];
                        block_written[b_lo] = 1;
                        const bool assign_hi = !block_written[b_hi];
                        block_written[b_hi] = 1;
                        charge_entry_t* lower = lists[blocks.list(b_lo)].data() + block_start[b_lo];
                        charge_entry_t* upper = lists[blocks.list(b_hi)].data() + block_start[b_hi];
                        for (int tbin = 0; tbin < nt; ++tbin) {
                            const double charge = patches.charge(i, pbin, tbin);
                            const double lower_share = charge * weight;
                            if (assign_lo) {
                                lower[tbin] = charge_entry_t(channel, tbin + toffset, lower_share);
                            }
                            else {
                                std::get<2>(lower[tbin]) += lower_share;
                            }
                            const double upper_share = charge * (1 - weight);
                            if (assign_hi) {
                                upper[tbin] = charge_entry_t(channel, tbin + toffset, upper_share);
                            }
                            else {
                                std::get<2>(upper[tbin]) += upper_share;
                            }
                        }
                    }
                });
            },
            Balance::uneven);
    }

}  // namespace Corvane::Pardrift::detail

#endif
