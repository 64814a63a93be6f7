// The device path's convolution: patches scattered into pair views, 2-D
// transforms of the views, products with the groups' response spectra summed
// in frequency, one inverse transform, all on the default execution space.
#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/ImpactTransform.h"
#include "CorvanePardrift/KokkosArray.h"
#include "CorvanePardrift/detail/ResponseTransformCache.h"
#include "CorvanePardrift/detail/FrequencyMath.h"
#include "CorvanePardrift/detail/ViewFFT.h"

#include "Corvane/Util/Exceptions.h"

#include <fmt/format.h>
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace Corvane::Pardrift {

    namespace {

        using exec_space = KokkosArray::exec_space;
        // Teams dealt out as threads free up (the host back ends' schedule;
        // device back ends ignore it).
        using team_policy = Kokkos::TeamPolicy<exec_space, Kokkos::Schedule<Kokkos::Dynamic>>;
        using member_type = team_policy::member_type;
        using size_vt = BinnedDiffusion_transform::size_vt;
        using policy2d = Kokkos::MDRangePolicy<exec_space, Kokkos::Rank<2, Kokkos::Iterate::Left>>;
        using array_xxc = KokkosArray::array_xxc;
        using array_xxf = KokkosArray::array_xxf;
        using cfloat = Kokkos::complex<float>;

        using DeviceSpectrumCache = detail::ResponseTransformCache<array_xxc>;

        // The response spectra of the device path, emptied when Kokkos is
        // finalised (views must go before Kokkos does).
        DeviceSpectrumCache& device_response_cache()
        {
            static DeviceSpectrumCache* cache = [] {
                auto* c = new DeviceSpectrumCache;
                Kokkos::push_finalize_hook([c]() { c->clear(); });
                return c;
            }();
            return *cache;
        }

        // The (nW, nT) response matrix of one group, transformed over both
        // axes: the time samples of offset d in row d (d >= 0) or nW + d.
        array_xxc make_device_response_spectrum(const std::vector<float>& time_rows, int num_pad_wire, int nW, int nT)
        {
            const int nslots = 2 * num_pad_wire + 1;
            Kokkos::View<const float**, Kokkos::LayoutLeft, Kokkos::HostSpace, Kokkos::MemoryTraits<Kokkos::Unmanaged>>
                rows_h(time_rows.data(), nT, nslots);
            Kokkos::View<float**, Kokkos::LayoutLeft, exec_space> rows(
                Kokkos::view_alloc(std::string("ResponseTimeRows"), Kokkos::WithoutInitializing), nT, nslots);
            Kokkos::deep_copy(rows, rows_h);
            array_xxc spectrum(Kokkos::view_alloc(std::string("ResponseSpectrum"), Kokkos::WithoutInitializing), nW,
                               nT);
            Kokkos::parallel_for(
                "PlaceResponseRows", policy2d({0, 0}, {nW, nT}), KOKKOS_LAMBDA(const int r, const int k) {
                    const int slot = detail::response_slot_of_row(r, nW, num_pad_wire);
                    spectrum(r, k) = slot < 0 ? cfloat(0, 0) : cfloat(rows(k, slot), 0);
                });
            detail::dft2d_inplace(spectrum);
            return spectrum;
        }

        // The first impact bin that routes charge to a group outside
        // [0, ngroups), or nimpbins when none does.
        int first_bin_outside_groups(const DeviceCharge& charge, int ngroups)
        {
            auto lo = charge.bin_group_lo;
            auto hi = charge.bin_group_hi;
            const int nimpbins = charge.nimpbins();
            int first = nimpbins;
            Kokkos::parallel_reduce(
                "BinsOutsideGroups", Kokkos::RangePolicy<exec_space>(0, nimpbins),
                KOKKOS_LAMBDA(const int i, int& local) {
                    const bool outside = lo(i) < 0 || lo(i) >= ngroups || hi(i) < 0 || hi(i) >= ngroups;
                    if (outside && i < local) {
                        local = i;
                    }
                },
                Kokkos::Min<int>(first));
            return first;
        }

        // The first patch with a bin inside the plane whose wire or ticks lie
        // outside the window, or npatches when none does.
        unsigned long first_patch_outside_window(const DeviceCharge& charge, const ImpactTransform::Window& w)
        {
            const auto& batch = charge.batch;
            const unsigned long npatches = batch.npatches;
            auto np_d = batch.np_d;
            auto nt_d = batch.nt_d;
            auto offsets_d = batch.offsets_d;
            auto bin_wire = charge.bin_wire;
            const int nimpbins = charge.nimpbins();
            const long start_ch = w.start_ch, end_ch = w.end_ch, start_tick = w.start_tick, end_tick = w.end_tick;
            unsigned long first = std::numeric_limits<unsigned long>::max();
            Kokkos::parallel_reduce(
                "PatchesOutsideWindow", Kokkos::RangePolicy<exec_space>(0, npatches),
                KOKKOS_LAMBDA(const unsigned long i, unsigned long& local) {
                    const long np = np_d(i), nt = nt_d(i);
                    const long poff = offsets_d(npatches + i), toff = offsets_d(i);
                    bool outside = false;
                    if (np > 0 && nt > 0 && (toff < start_tick || toff + nt > end_tick)) {
                        for (long p = 0; p < np && !outside; ++p) {
                            outside = poff + p < nimpbins;
                        }
                    }
                    for (long p = 0; p < np && nt > 0 && !outside && poff + p < nimpbins; ++p) {
                        const long wire = bin_wire(poff + p);
                        outside = wire < start_ch || wire >= end_ch;
                    }
                    if (outside && i < local) {
                        local = i;
                    }
                },
                Kokkos::Min<unsigned long>(first));
            return first < npatches ? first : npatches;
        }

        // Bins of one wire whose shares a scatter thread holds at once; a
        // wire with more bins is added in several rounds.
        constexpr int k_wire_bins = 8;

        // The pair views of one plane in one allocation, pair p at [:, :, p].
        using pairs_vt = Kokkos::View<cfloat***, Kokkos::LayoutLeft, exec_space>;
        using cells_vt = Kokkos::View<cfloat*, exec_space>;

        // Memory for the pair views, kept from call to call so that a call
        // neither allocates them nor faults in fresh pages (the scatter
        // zeroes the cells it fills, block by block, so what a call leaves
        // in them does not matter). One call holds it at a time.
        struct PairWorkspace {
            std::mutex lock;
            cells_vt cells;
            bool held = false;
        };

        PairWorkspace& pair_workspace()
        {
            static PairWorkspace* workspace = [] {
                auto* w = new PairWorkspace;
                Kokkos::push_finalize_hook([w]() { w->cells = cells_vt(); });
                return w;
            }();
            return *workspace;
        }

        // Cells for one call's pair views: the workspace's when it is free
        // (regrown when too small), a view of the call's own when another
        // call holds it.
        class PairCells {
           public:
            explicit PairCells(long ncells)
            {
                auto& w = pair_workspace();
                std::lock_guard<std::mutex> guard(w.lock);
                if (w.held) {
                    m_cells = cells_vt(Kokkos::view_alloc(std::string("GroupPairCharge"), Kokkos::WithoutInitializing),
                                       ncells);
                    return;
                }
                if (long(w.cells.extent(0)) < ncells) {
                    w.cells = cells_vt();  // let the smaller one go first
                    w.cells = cells_vt(Kokkos::view_alloc(std::string("GroupPairCharge"), Kokkos::WithoutInitializing),
                                       ncells);
                }
                w.held = true;
                m_shared = true;
                m_cells = w.cells;
            }
            PairCells(const PairCells&) = delete;
            PairCells& operator=(const PairCells&) = delete;
            ~PairCells()
            {
                if (m_shared) {
                    auto& w = pair_workspace();
                    std::lock_guard<std::mutex> guard(w.lock);
                    w.held = false;
                }
            }
            cfloat* data() const { return m_cells.data(); }

           private:
            cells_vt m_cells;
            bool m_shared = false;
        };

        // Ticks of the window whose cells one scatter team owns: a block's
        // cells of every wire and pair are a few hundred KiB, so the charge
        // of the patches crossing it is added while they are in cache.
        constexpr int k_tick_block = 16;

        // The patches crossing each block of k_tick_block window ticks, the
        // entries of block k at [first_of_block(k), end_of_block(k)), in
        // ascending patch order whatever the threads.
        struct BlockPatches {
            Kokkos::View<long*, exec_space> patch;
            // After filling: chunk c's cursor of block k at k * nchunks + c,
            // so the last chunk's cursor of a block is where the next starts.
            Kokkos::View<long*, exec_space> cursors;
            long nchunks = 1;
        };

        KOKKOS_INLINE_FUNCTION long first_of_block(const Kokkos::View<long*, exec_space>& cursors, long nchunks,
                                                   long block)
        {
            return block == 0 ? 0 : cursors(block * nchunks - 1);
        }

        KOKKOS_INLINE_FUNCTION long end_of_block(const Kokkos::View<long*, exec_space>& cursors, long nchunks,
                                                 long block)
        {
            return cursors((block + 1) * nchunks - 1);
        }

        // Calls f(patch, block) for every block of window ticks that a patch
        // of chunk c with charge inside the plane crosses, in patch order.
        struct PatchBlocks {
            size_vt np_d, nt_d, offsets_d;
            long npatches, per_chunk;
            int nimpbins;
            long start_tick;

            template <class F>
            KOKKOS_INLINE_FUNCTION void operator()(const long c, F&& f) const
            {
                const long end = (c + 1) * per_chunk < npatches ? (c + 1) * per_chunk : npatches;
                for (long ip = c * per_chunk; ip < end; ++ip) {
                    const long np = np_d(ip), nt = nt_d(ip), poff = offsets_d(npatches + ip);
                    if (np <= 0 || nt <= 0 || poff >= nimpbins) {
                        continue;
                    }
                    const long col0 = long(offsets_d(ip)) - start_tick;
                    for (long k = col0 / k_tick_block; k <= (col0 + nt - 1) / k_tick_block; ++k) {
                        f(ip, k);
                    }
                }
            }
        };

        // Lists the patches by block of ticks, as a counting sort that needs
        // no atomics and keeps patch order: the patches are cut into chunks,
        // each read in order by one thread; a chunk counts its patches per
        // block, a scan over (block, chunk) gives every chunk its place in
        // each block, and the chunk writes its patches there in order.
        BlockPatches list_block_patches(const DeviceCharge& charge, const ImpactTransform::Window& w)
        {
            const auto& batch = charge.batch;
            const long npatches = long(batch.npatches);
            const long nblocks = (long(w.nticks()) + k_tick_block - 1) / k_tick_block;
            BlockPatches lists;
            // Enough chunks to keep every thread busy, few enough that each
            // has patches to read; the order of the lists does not depend on it.
            const long wanted = std::min<long>(1024, 4L * exec_space().concurrency());
            lists.nchunks = std::max<long>(1, std::min<long>(wanted, npatches / 16));
            const long nchunks = lists.nchunks;
            const long per_chunk = (npatches + nchunks - 1) / nchunks;
            lists.cursors = Kokkos::View<long*, exec_space>("BlockPatchCursors", nblocks * nchunks);
            auto cursors = lists.cursors;
            const PatchBlocks for_blocks{batch.np_d, batch.nt_d,        batch.offsets_d, npatches,
                                         per_chunk,  charge.nimpbins(), w.start_tick};
            Kokkos::parallel_for(
                "CountBlockPatches", Kokkos::RangePolicy<exec_space>(0, nchunks), KOKKOS_LAMBDA(const long c) {
                    for_blocks(c, [&](long, long block) { ++cursors(block * nchunks + c); });
                });
            long total = 0;
            Kokkos::parallel_scan(
                "BlockPatchStarts", Kokkos::RangePolicy<exec_space>(0, nblocks * nchunks),
                KOKKOS_LAMBDA(const long i, long& partial, const bool final) {
                    const long count = cursors(i);
                    if (final) {
                        cursors(i) = partial;
                    }
                    partial += count;
                },
                total);
            lists.patch = Kokkos::View<long*, exec_space>(
                Kokkos::view_alloc(std::string("BlockPatches"), Kokkos::WithoutInitializing), total);
            auto block_patch = lists.patch;
            Kokkos::parallel_for(
                "FillBlockPatches", Kokkos::RangePolicy<exec_space>(0, nchunks), KOKKOS_LAMBDA(const long c) {
                    for_blocks(c, [&](long ip, long block) { block_patch(cursors(block * nchunks + c)++) = ip; });
                });
            return lists;
        }

        // Adds every group's charge into the pair views: group g < num_double
        // into the real parts of pair g, its mirror 2 num_double - g, rows
        // reversed, into the imaginary parts, and the centre group num_double
        // into the real parts of pair num_double. A team owns a block of
        // k_tick_block window ticks, every wire and pair of them, so no two
        // teams write the same cell and no atomics are needed. It takes the
        // patches crossing its block in patch order, and each patch's run of
        // pitch bins on one wire a round of up to k_wire_bins bins at a time:
        // it finds the groups the round's bins route charge to, then for
        // every tick of the block sums each group's shares and adds the sums.
        // Every cell thus sums its charge in one order at any thread count.
        void scatter_groups(const DeviceCharge& charge, const pairs_vt& pairs, int num_double,
                            const ImpactTransform::Window& w)
        {
            const BlockPatches lists = list_block_patches(charge, w);
            const auto& batch = charge.batch;
            const unsigned long npatches = batch.npatches;
            auto np_d = batch.np_d;
            auto nt_d = batch.nt_d;
            auto offsets_d = batch.offsets_d;
            auto patch_idx = batch.patch_idx;
            auto pvec_idx = batch.pvec_idx;
            auto patch_d = batch.patch_d;
            auto qweights_d = batch.qweights_d;
            auto bin_wire = charge.bin_wire;
            auto bin_group_lo = charge.bin_group_lo;
            auto bin_group_hi = charge.bin_group_hi;
            auto cursors = lists.cursors;
            auto block_patch = lists.patch;
            const long nchunks = lists.nchunks;
            const int nimpbins = charge.nimpbins();
            const long nW = w.nwires(), start_ch = w.start_ch, start_tick = w.start_tick;
            const long pair_cells = nW * long(w.nticks());
            const long nT = w.nticks();
            const long nblocks = (nT + k_tick_block - 1) / k_tick_block;
            // The pairs as floats: real part of cell c at 2 c, imaginary at 2 c + 1.
            Kokkos::View<float*, exec_space, Kokkos::MemoryTraits<Kokkos::Unmanaged>> parts(
                reinterpret_cast<float*>(pairs.data()), 2 * pairs.size());
            // Blocks differ widely in charge, so they are dealt out as
            // threads free up.
            Kokkos::parallel_for(
                "ScatterGroups", team_policy(nblocks, Kokkos::AUTO), KOKKOS_LAMBDA(const member_type& team) {
                    const long block = team.league_rank();
                    // The block's cells of every pair are contiguous: zeroed
                    // here, while they come into cache for the adds.
                    const long block_first = 2 * block * k_tick_block * nW;
                    const long block_end = 2 * (block + 1 < nblocks ? (block + 1) * k_tick_block : nT) * nW;
                    for (long pair = 0; pair <= num_double; ++pair) {
                        const long base = 2 * pair * pair_cells;
                        Kokkos::parallel_for(Kokkos::TeamVectorRange(team, block_first, block_end),
                                             [&](const long f) { parts(base + f) = 0.0f; });
                    }
                    team.team_barrier();
                    const long entries_end = end_of_block(cursors, nchunks, block);
                    for (long entry = first_of_block(cursors, nchunks, block); entry < entries_end; ++entry) {
                        const unsigned long ip = block_patch(entry);
                        const int np = int(np_d(ip));
                        const int nt = int(nt_d(ip));
                        const int poff = int(offsets_d(npatches + ip));
                        const long col0 = long(offsets_d(ip)) - start_tick;
                        // The patch's ticks inside the block, from its first.
                        const int b_lo = int((block * k_tick_block > col0 ? block * k_tick_block : col0) - col0);
                        const int b_hi = int(
                            ((block + 1) * k_tick_block < col0 + nt ? (block + 1) * k_tick_block : col0 + nt) - col0);
                        const float* patch = patch_d.data() + patch_idx(ip);
                        const double* weights = qweights_d.data() + pvec_idx(ip);
                        const int nbins = np < nimpbins - poff ? np : nimpbins - poff;  // bins inside the plane
                        int pbin = 0;
                        while (pbin < nbins) {
                            const int wire = bin_wire(poff + pbin);
                            const long row = wire - start_ch;
                            const long mirror_row = nW - 1 - row;
                            // Per bin of the round: its patch bin, the slots
                            // of its two groups and their shares.
                            int bins[k_wire_bins], slot_lo[k_wire_bins], slot_hi[k_wire_bins];
                            float share_lo[k_wire_bins], share_hi[k_wire_bins];
                            // Per slot: its group and the first float of its
                            // part at tick 0 of the window.
                            int slot_group[2 * k_wire_bins];
                            long slot_base[2 * k_wire_bins];
                            int nround = 0, nslots = 0;
                            for (; nround < k_wire_bins && pbin < nbins && bin_wire(poff + pbin) == wire; ++pbin) {
                                const int lo = bin_group_lo(poff + pbin), hi = bin_group_hi(poff + pbin);
                                const double weight = weights[pbin];
                                const int groups[2] = {lo, hi};
                                int slots[2] = {0, 0};
                                for (int e = 0; e < 2; ++e) {
                                    int m = 0;
                                    while (m < nslots && slot_group[m] != groups[e]) {
                                        ++m;
                                    }
                                    if (m == nslots) {
                                        const int g = groups[e];
                                        const bool mirrored = g > num_double;
                                        const long pair = mirrored ? 2 * num_double - g : g;
                                        slot_group[m] = g;
                                        slot_base[m] = 2 * ((mirrored ? mirror_row : row) + pair * pair_cells) +
                                                       (mirrored ? 1 : 0);
                                        ++nslots;
                                    }
                                    slots[e] = m;
                                }
                                bins[nround] = pbin;
                                slot_lo[nround] = slots[0];
                                slot_hi[nround] = slots[1];
                                // Both shares go to the one group when lo and
                                // hi agree, summed in double as one share.
                                share_lo[nround] = float(detail::group_share(lo, lo, hi, weight));
                                share_hi[nround] = lo == hi ? 0.0f : float(detail::group_share(hi, lo, hi, weight));
                                ++nround;
                            }
                            // Every round of the patch gives each tick to the
                            // same thread, so rounds need no barrier.
                            Kokkos::parallel_for(Kokkos::TeamVectorRange(team, b_lo, b_hi), [&](const int b) {
                                float sums[2 * k_wire_bins];
                                for (int m = 0; m < nslots; ++m) {
                                    sums[m] = 0;
                                }
                                for (int k = 0; k < nround; ++k) {
                                    const float q = patch[bins[k] + long(b) * np];
                                    sums[slot_lo[k]] += q * share_lo[k];
                                    sums[slot_hi[k]] += q * share_hi[k];
                                }
                                const long col_offset = 2 * (col0 + b) * nW;
                                for (int m = 0; m < nslots; ++m) {
                                    if (sums[m] != 0) {
                                        parts(slot_base[m] + col_offset) += sums[m];
                                    }
                                }
                            });
                        }
                        // The next patch may add to the same cells from other threads.
                        team.team_barrier();
                    }
                });
        }

    }  // namespace

    Array::array_xxf ImpactTransform::convolve_device(const DeviceCharge& charge,
                                                      const std::vector<response_map_t>& responses, int num_pad_wire,
                                                      const Window& window, const std::string& label, const void* plane)
    {
        check_mirror_responses(responses, num_pad_wire, label);
        const int nW = window.nwires();
        const int nT = window.nticks();
        if (nW < 2 * num_pad_wire + 1 || nT < 1) {
            value_error(fmt::format(
                "the convolution window of {} wires x {} ticks is narrower than the {} wires the responses of {} "
                "span (each offset needs a row of its own): size the window with output_window",
                nW, nT, 2 * num_pad_wire + 1, label));
        }
        const int ngroups = int(responses.size());
        const int bad_bin = first_bin_outside_groups(charge, ngroups);
        if (bad_bin < charge.nimpbins()) {
            int lo = 0, hi = 0;
            Kokkos::deep_copy(lo, Kokkos::subview(charge.bin_group_lo, bad_bin));
            Kokkos::deep_copy(hi, Kokkos::subview(charge.bin_group_hi, bad_bin));
            value_error(fmt::format(
                "impact bin {} of the sampled charge routes to groups {} and {}, but {} gives {} impact groups: "
                "sample the charge with the groups of the same plane response",
                bad_bin, lo, hi, label, ngroups));
        }
        const unsigned long outside = first_patch_outside_window(charge, window);
        if (outside < charge.batch.npatches) {
            unsigned int np = 0, nt = 0, poff = 0, toff = 0;
            Kokkos::deep_copy(np, Kokkos::subview(charge.batch.np_d, outside));
            Kokkos::deep_copy(nt, Kokkos::subview(charge.batch.nt_d, outside));
            Kokkos::deep_copy(toff, Kokkos::subview(charge.batch.offsets_d, outside));
            Kokkos::deep_copy(poff, Kokkos::subview(charge.batch.offsets_d, charge.batch.npatches + outside));
            value_error(fmt::format(
                "patch {} (impact bins [{}, {}), ticks [{}, {})) lies outside the convolution window of wires [{}, "
                "{}) and ticks [{}, {}) for {} (the window must hold all sampled charge): the patches and the "
                "sampling ranges disagree",
                outside, poff, poff + np, toff, toff + nt, window.start_ch, window.end_ch, window.start_tick,
                window.end_tick, label));
        }

        const int num_double = (int(responses.size()) - 1) / 2;
        // Pair i holds group i in its real part and its mirror 2 num_double -
        // i in the imaginary part with the wire order reversed: the mirror's
        // response at offset -d is group i's at +d, so one product serves
        // both. The centre group has the last pair to itself. Pair 0 becomes
        // the accumulated spectrum.
        PairCells pair_cells_memory(long(nW) * nT * (num_double + 1));
        const pairs_vt pairs(pair_cells_memory.data(), nW, nT, num_double + 1);
        scatter_groups(charge, pairs, num_double, window);
        // Every pair convolved with its group's spectrum, the products summed
        // in frequency into pair 0 and inverted once.
        std::vector<array_xxc> pair_views;
        std::vector<DeviceSpectrumCache::spectrum_ptr> held_spectra;
        std::vector<array_xxc> spectra;
        for (int i = 0; i <= num_double; ++i) {
            pair_views.push_back(Kokkos::subview(pairs, Kokkos::ALL, Kokkos::ALL, i));
            held_spectra.push_back(device_response_cache().get(
                responses[i], num_pad_wire, nW, nT,
                [&]() {
                    return make_device_response_spectrum(response_time_rows(responses[i], num_pad_wire, nT),
                                                         num_pad_wire, nW, nT);
                },
                plane));
            spectra.push_back(*held_spectra.back());
        }
        const array_xxc acc_data_f = pair_views[0];
        detail::convolve_sum_inplace(pair_views, spectra, acc_data_f);

        // The imaginary part holds the mirror groups with their rows
        // reversed. The sum is written straight into the returned array
        // where the default execution space can reach host memory.
        Array::array_xxf decon(nW, nT);
        using host_frame_vt =
            Kokkos::View<float**, Kokkos::LayoutLeft, Kokkos::HostSpace, Kokkos::MemoryTraits<Kokkos::Unmanaged>>;
        const host_frame_vt decon_h(decon.data(), nW, nT);
        array_xxf decon_d;
        if constexpr (detail::k_views_host_accessible) {
            decon_d = array_xxf(decon.data(), nW, nT);
        }
        else {
            decon_d = array_xxf(Kokkos::view_alloc(std::string("Decon"), Kokkos::WithoutInitializing), nW, nT);
        }
        Kokkos::parallel_for(
            "UnmirrorSum", policy2d({0, 0}, {long(nW), long(nT)}), KOKKOS_LAMBDA(const long r, const long k) {
                decon_d(r, k) = acc_data_f(r, k).real() + acc_data_f(nW - 1 - r, k).imag();
            });
        Kokkos::fence();
        if constexpr (!detail::k_views_host_accessible) {
            Kokkos::deep_copy(decon_h, decon_d);
        }
        return decon;
    }

}  // namespace Corvane::Pardrift
