// Packing of charge lists into the column-major arrays of the host
// convolution, in parallel, with every element receiving its entries in list
// order whatever the number of threads (float additions do not commute in
// rounding).
#ifndef CORVANEPARDRIFT_DETAIL_CHARGEPACKING_H
#define CORVANEPARDRIFT_DETAIL_CHARGEPACKING_H

#include "CorvanePardrift/detail/HostLoops.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <vector>

namespace Corvane::Pardrift::detail {

    // One charge list and where its entries go: entry (w, t, q) adds to the
    // element at row row_origin + row_sign * w and column t - col_origin,
    // float `part` of the element (0 or 1: real or imaginary part of a
    // complex array).
    struct PackSource {
        const std::vector<std::tuple<int, int, double>>* entries = nullptr;
        int row_origin = 0;
        int row_sign = 1;
        int col_origin = 0;
        int part = 0;
    };

    // How an entry's charge q is added to a float x: x += float(q), or in
    // double precision, x = float(double(x) + q).
    enum class PackSum { in_float, in_double };

    // A column-major array of rows x cols elements of `step` floats each
    // (1: float, 2: complex float).
    struct PackTarget {
        float* values = nullptr;
        long rows = 0;
        long cols = 0;
        int step = 1;
    };

    // How a packing is split: into `runs` runs of entries for counting and
    // sorting (0: a few per host thread, and no sorting at all with fewer
    // than k_sorting_threads threads or few entries), and into blocks of whole columns of about
    // block_bytes each. The result does not depend on either.
    struct PackSplit {
        long runs = 0;
        long block_bytes = 256L * 1024;
    };

    // Adds list entries into a packing target. Runs of entries are each
    // sorted by blocks of columns that fit in a core's cache (a stable
    // counting sort), then each block is added by one thread, taking the
    // runs in order, so every element sees its entries in list order and the
    // result is that of one thread adding every entry in turn. Entries must
    // lie inside the target. Keeps its buffers between calls; one object
    // serves one call at a time.
    class ChargePacker {
       public:
        void pack(const PackTarget& target, const std::vector<PackSource>& sources, PackSum sum,
                  const PackSplit& split = {})
        {
            if (sum == PackSum::in_float) {
                pack_as<float>(target, sources, split);
            }
            else {
                pack_as<double>(target, sources, split);
            }
        }

        // Entries below which one thread adds them directly: about a
        // millisecond of work, which two parallel passes would not win back
        // on a busy machine.
        static constexpr long k_parallel_entries = 1L << 17;

        // Host threads from which the sorted packing is taken: its three
        // passes over the entries cost about 3.5 times the one-thread
        // packing's one, which fetches ahead, so fewer threads do not win it
        // back (a dense mirror pair: 1.3-1.45 ms on one thread, 1.6-2.1 ms
        // sorted on three).
        static constexpr int k_sorting_threads = 4;

        // Entries ahead of the one being added whose elements one thread
        // fetches into the cache: consecutive entries of a patch are mostly a
        // column apart in the target, so each add would otherwise wait on
        // memory.
        static constexpr long k_prefetch_entries = 128;

       private:
        template <class V>
        struct Item {
            std::uint32_t index;  // float index in the target
            V value;
        };

        // The float index of an entry in the target.
        static long index_of(const PackTarget& target, const PackSource& source, int w, int t)
        {
            const long row = long(source.row_origin) + long(source.row_sign) * w;
            const long col = long(t) - source.col_origin;
            return (col * target.rows + row) * target.step + source.part;
        }
        static void add(float& x, float q) { x += q; }
        static void add(float& x, double q) { x = float(double(x) + q); }

        // fn(source, k) for entries [first, last) of the sources taken one
        // after another.
        template <class Fn>
        static void for_entries(const std::vector<PackSource>& sources, long first, long last, const Fn& fn)
        {
            long start = 0;
            for (const auto& source : sources) {
                const long n = long(source.entries->size());
                const long lo = std::max(first, start), hi = std::min(last, start + n);
                for (long k = lo; k < hi; ++k) {
                    fn(source, k - start);
                }
                start += n;
            }
        }

        // Adds the entries of one source to the target in list order, one
        // thread.
        template <class V>
        static void add_in_turn(const PackTarget& target, const PackSource& source)
        {
            const auto* entries = source.entries->data();
            const long n = long(source.entries->size());
            const long ahead = std::max(0L, n - k_prefetch_entries);
            for (long k = 0; k < ahead; ++k) {
                const auto& next = entries[k + k_prefetch_entries];
                __builtin_prefetch(target.values + index_of(target, source, std::get<0>(next), std::get<1>(next)), 1);
                const auto& [w, t, q] = entries[k];
                add(target.values[index_of(target, source, w, t)], V(q));
            }
            for (long k = ahead; k < n; ++k) {
                const auto& [w, t, q] = entries[k];
                add(target.values[index_of(target, source, w, t)], V(q));
            }
        }

        template <class V>
        void pack_as(const PackTarget& target, const std::vector<PackSource>& sources, const PackSplit& split)
        {
            long total = 0;
            for (const auto& source : sources) {
                total += long(source.entries->size());
            }
            const long nfloats = target.rows * target.cols * target.step;
            if (total == 0 || nfloats == 0) {
                return;
            }
            const bool direct = split.runs <= 0 && (total < k_parallel_entries || host_threads() < k_sorting_threads);
            if (direct || nfloats > long(UINT32_MAX)) {
                for (const auto& source : sources) {
                    add_in_turn<V>(target, source);
                }
                return;
            }
            const long nruns = std::max(1L, std::min(split.runs > 0 ? split.runs : 4L * host_threads(), total));
            const long column_floats = target.rows * target.step;
            const long block_cols = std::max(1L, split.block_bytes / long(sizeof(float) * column_floats));
            const long nblocks = (target.cols + block_cols - 1) / block_cols;
            // The block of every column, looked up rather than divided for:
            // a division per entry would cost more than the rest of a pass.
            m_block_of_col.resize(target.cols);
            for (long col = 0; col < target.cols; ++col) {
                m_block_of_col[col] = std::uint32_t(col / block_cols);
            }
            const std::uint32_t* block_of_col = m_block_of_col.data();

            // Each run sorts its own entries by block, in place in its own
            // stretch of the item buffer (counts, places, then the items), so
            // that one pass over the blocks follows: a block takes each run's
            // items in turn, runs in order.
            m_place.assign(std::size_t(nruns) * (nblocks + 1), 0);
            Item<V>* items = scratch<V>().get(std::size_t(total));
            host_for("SortEntriesByBlock", nruns, [&](long r) {
                std::size_t* place = m_place.data() + std::size_t(r) * (nblocks + 1);
                const auto [first, last] = part_range(total, nruns, r);
                for_entries(sources, first, last, [&](const PackSource& source, long k) {
                    ++place[block_of_col[std::get<1>((*source.entries)[k]) - source.col_origin] + 1];
                });
                place[0] = std::size_t(first);
                for (long b = 0; b < nblocks; ++b) {
                    place[b + 1] += place[b];
                }
                std::vector<std::size_t> next(place, place + nblocks);
                for_entries(sources, first, last, [&](const PackSource& source, long k) {
                    const auto& [w, t, q] = (*source.entries)[k];
                    items[next[block_of_col[t - source.col_origin]]++] =
                        Item<V>{std::uint32_t(index_of(target, source, w, t)), V(q)};
                });
            });
            host_for(
                "AddEntriesByBlock", nblocks,
                [&](long b) {
                    for (long r = 0; r < nruns; ++r) {
                        const std::size_t* place = m_place.data() + std::size_t(r) * (nblocks + 1);
                        for (std::size_t k = place[b]; k < place[b + 1]; ++k) {
                            add(target.values[items[k].index], items[k].value);
                        }
                    }
                },
                Balance::uneven);
        }

        template <class V>
        ScratchArray<Item<V>>& scratch()
        {
            if constexpr (std::is_same_v<V, float>) {
                return m_float_items;
            }
            else {
                return m_double_items;
            }
        }

        std::vector<std::uint32_t> m_block_of_col;
        std::vector<std::size_t> m_place;  // per run: where each block's items start, and the run's end
        ScratchArray<Item<float>> m_float_items;
        ScratchArray<Item<double>> m_double_items;
    };

}  // namespace Corvane::Pardrift::detail

#endif
