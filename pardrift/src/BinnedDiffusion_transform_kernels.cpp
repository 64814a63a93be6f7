// The batch sampling kernels: patch sizes, offsets and factors of every
// diffusion, the patch products with their fluctuation, and the scatter into
// a dense charge matrix.
#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/detail/PatchMath.h"
#include "CorvanePardrift/detail/Philox.h"

#include "Corvane/Util/Exceptions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Corvane::Pardrift {

    using exec_space = KokkosArray::exec_space;
    using team_policy = Kokkos::TeamPolicy<exec_space>;
    using member_type = team_policy::member_type;
    // A team a patch, the patches handed out in chunks as teams finish: the
    // patches of a plane differ several-fold in bins, and depos that lie
    // close in the batch have similar widths, so equal contiguous shares of
    // the league leave some threads with much more work than others.
    using dynamic_team_policy = Kokkos::TeamPolicy<exec_space, Kokkos::Schedule<Kokkos::Dynamic>>;

    namespace {

        using size_vt = BinnedDiffusion_transform::size_vt;
        using idx_vt = BinnedDiffusion_transform::idx_vt;

        // What a batch's running sums count per patch.
        enum class PatchCount { bins, pitch_bins, time_bins };

        // The exclusive prefix sums of one count over a batch's patches, with
        // the total in the entry after the last patch. One scalar scan per
        // count: not every back end can scan a struct-valued total.
        struct PatchOffsetScan {
            size_vt np_d, nt_d;
            idx_vt offsets;
            unsigned long npatches;
            PatchCount count;

            KOKKOS_INLINE_FUNCTION void operator()(const unsigned long i, unsigned long& update, const bool final) const
            {
                const unsigned long np = np_d(i);
                const unsigned long nt = nt_d(i);
                const unsigned long n = count == PatchCount::bins ? np * nt : count == PatchCount::pitch_bins ? np : nt;
                if (final) {
                    offsets(i) = update;
                    if (i == npatches - 1) {
                        offsets(npatches) = update + n;
                    }
                }
                update += n;
            }
        };

        unsigned long scan_patch_offsets(const size_vt& np_d, const size_vt& nt_d, const idx_vt& offsets,
                                         unsigned long npatches, PatchCount count)
        {
            unsigned long total = 0;
            Kokkos::parallel_scan("PatchOffsets", Kokkos::RangePolicy<exec_space>(0, npatches),
                                  PatchOffsetScan{np_d, nt_d, offsets, npatches, count}, total);
            return total;
        }

        // One axis of one patch: the Gaussian's mass in each of its n bins
        // (1 for a one-bin axis) and, when weights is not null, the linear
        // sharing weight of each bin. The bins go in runs of k_edge_run, one
        // team thread a run, and a run carries each edge's erf and Gaussian
        // shape to the next bin.
        KOKKOS_INLINE_FUNCTION void axis_factors(const member_type& team, detail::ErfCoefs erf_table, unsigned int n,
                                                 double start, double binsize, double center, double sigma,
                                                 double* factors, double* weights)
        {
            const unsigned int nruns = (n + detail::k_edge_run - 1) / detail::k_edge_run;
            const double inv_width = 1 / (1.4142135623730951 * sigma);
            const double step = binsize / sigma;
            const double ratio_step = weights ? Kokkos::Experimental::exp(-(step * step)) : 0.0;
            const double shape_scale = sigma / binsize / 2.5066282746310002;
            const double inv_binsize = 1 / binsize;
            Kokkos::parallel_for(Kokkos::TeamThreadRange(team, nruns), [&](const unsigned int run) {
                const unsigned int first = run * detail::k_edge_run;
                const unsigned int last = first + detail::k_edge_run < n ? first + detail::k_edge_run : n;
                const double x1 = start + first * binsize;
                detail::GaussEdge edge1 = detail::gauss_edge_at(erf_table, x1, center, inv_width);
                detail::EdgeGaussians gaus{0, 0, 0};
                const double rel1 = (x1 - center) / sigma;
                const bool recur = weights && detail::edge_recurrence_in_range(rel1, step);
                if (weights) {
                    gaus = recur ? detail::edge_gaussians(rel1, step, ratio_step)
                                 : detail::EdgeGaussians{detail::gaussian_shape(rel1), 0, 0};
                }
                for (unsigned int k = first; k < last; ++k) {
                    const double x2 = start + (k + 1) * binsize;
                    const detail::GaussEdge edge2 = detail::gauss_edge_at(erf_table, x2, center, inv_width);
                    const double mass = detail::mass_between(edge1, edge2);
                    factors[k] = n == 1 ? 1.0 : mass;
                    if (weights) {
                        // A one-bin patch carries the factor 1, not its mass;
                        // the weight needs the Gaussian's mass.
                        const double gaus1 = gaus.value;
                        if (recur) {
                            gaus.advance();
                        }
                        else {
                            gaus.value = detail::gaussian_shape((x2 - center) / sigma);
                        }
                        weights[k] = detail::linear_weight_from_edges(shape_scale, (x2 - center) * inv_binsize, gaus1,
                                                                      gaus.value, mass);
                    }
                    edge1 = edge2;
                }
            });
        }

        // A view kept from one batch to the next. A plane's batch needs tens
        // of megabytes, and fresh pages cost a page fault each (and their
        // release a TLB shootdown), which threads contend for more than the
        // kernels' own work; reused pages cost nothing. The storage is handed
        // out only while no view of an earlier batch still holds it;
        // otherwise the batch gets storage of its own.
        template <class T>
        class ReusedStorage {
           public:
            using view_type = Kokkos::View<T*, exec_space>;

            view_type take(const std::string& label, std::size_t length)
            {
                if (m_storage.use_count() > 1) {
                    return view_type(Kokkos::view_alloc(label, Kokkos::WithoutInitializing), length);
                }
                if (m_storage.extent(0) < length) {
                    m_storage = view_type();
                    // A quarter more than asked for, so that the planes of
                    // one event, each a little larger, do not each reallocate.
                    m_storage = view_type(Kokkos::view_alloc(label, Kokkos::WithoutInitializing), length + length / 4);
                }
                return Kokkos::subview(m_storage, std::make_pair(std::size_t(0), length));
            }
            void release() { m_storage = view_type(); }

           private:
            view_type m_storage;
        };

        // The process's batch storage, released when Kokkos is finalised.
        struct BatchStorage {
            ReusedStorage<GdData> gdata;
            ReusedStorage<unsigned int> np, nt, offsets;
            ReusedStorage<unsigned long> patch_idx, pvec_idx, tvec_idx;
            ReusedStorage<double> pvecs, tvecs, qweights;
            ReusedStorage<float> patches;
            // The erf table in the execution space's memory, copied once.
            Kokkos::View<double*, exec_space> erf_coefs;
            ReusedStorage<double> counts, splits;

            void release()
            {
                counts.release();
                splits.release();
                gdata.release();
                np.release();
                nt.release();
                offsets.release();
                patch_idx.release();
                pvec_idx.release();
                tvec_idx.release();
                pvecs.release();
                tvecs.release();
                qweights.release();
                patches.release();
                erf_coefs = {};
            }
        };

        std::mutex g_storage_mutex;
        std::unique_ptr<BatchStorage> g_storage;

        // The storage, locked by the caller's hold on g_storage_mutex.
        BatchStorage& batch_storage()
        {
            if (!g_storage) {
                g_storage = std::make_unique<BatchStorage>();
                // Views must go before Kokkos does.
                Kokkos::push_finalize_hook([]() {
                    std::lock_guard<std::mutex> lock(g_storage_mutex);
                    g_storage.reset();
                });
            }
            return *g_storage;
        }

        // The erf table for the kernels, in their memory space.
        detail::ErfCoefs device_erf_table()
        {
            std::lock_guard<std::mutex> lock(g_storage_mutex);
            BatchStorage& storage = batch_storage();
            if (!storage.erf_coefs.data()) {
                constexpr std::size_t ncoefs = detail::ErfTable::nintervals * detail::ErfTable::ncoefs;
                storage.erf_coefs = Kokkos::View<double*, exec_space>("ErfTable", ncoefs);
                Kokkos::View<const double*, Kokkos::HostSpace, Kokkos::MemoryUnmanaged> host_coefs(
                    &detail::k_erf_table.coefs[0][0], ncoefs);
                Kokkos::deep_copy(storage.erf_coefs, host_coefs);
            }
            return detail::ErfCoefs(storage.erf_coefs.data());
        }

        // The random numbers of one split, from the pool: its normal number
        // as it is, or turned into a uniform one by the normal distribution
        // function.
        struct PoolDeviates {
            double z;
            KOKKOS_INLINE_FUNCTION double normal() const { return z; }
            KOKKOS_INLINE_FUNCTION double uniform() const
            {
                return 0.5 * Kokkos::Experimental::erfc(-0.7071067811865476 * z);
            }
        };

        // The numbers of two splits made together, from the pool: the split
        // whose upper half starts at flat bin `bin` of the patch (first bin
        // `first` of the batch) takes that bin's number.
        struct PoolPairMaker {
            BinnedDiffusion_transform::db_vt normals;
            struct Pair {
                BinnedDiffusion_transform::db_vt normals;
                unsigned long first;
                unsigned int bins[2];
                KOKKOS_INLINE_FUNCTION PoolDeviates operator[](int which) const
                {
                    return {normals(first + bins[which])};
                }
            };
            KOKKOS_INLINE_FUNCTION Pair operator()(unsigned long first, unsigned long /*ip*/, unsigned int bin0,
                                                   unsigned int bin1) const
            {
                return {normals, first, {bin0, bin1}};
            }
        };

        // The random numbers of one split from two words of a Philox block.
        struct KeyedDeviates {
            std::uint32_t hi, lo;
            KOKKOS_INLINE_FUNCTION double uniform() const { return detail::open_unit53(hi, lo); }
            KOKKOS_INLINE_FUNCTION double normal() const { return detail::normal_from_words(hi, lo); }
        };

        // The numbers of two splits made together, keyed: one Philox block
        // at counter (bin of the first split, patch, set, plane) under the
        // job's key; the first split takes words 0 and 1, the second words 2
        // and 3. Every split is the first of at most one pair, so no block
        // serves two pairs.
        struct KeyedPairMaker {
            std::uint32_t key0, key1, set, plane;
            struct Pair {
                detail::Words4 words;
                KOKKOS_INLINE_FUNCTION KeyedDeviates operator[](int which) const
                {
                    return {words.w[2 * which], words.w[2 * which + 1]};
                }
            };
            KOKKOS_INLINE_FUNCTION Pair operator()(unsigned long /*first*/, unsigned long ip, unsigned int bin0,
                                                   unsigned int /*bin1*/) const
            {
                return {detail::philox4x32(
                    detail::Words4{{bin0, std::uint32_t(ip), set, plane ^ std::uint32_t(ip >> 32)}}, key0, key1)};
            }
        };

        // The views the dealing reads and writes; counts holds a double a
        // patch bin, where the electrons of the tree's nodes are kept, and
        // splits 2 (n + 1) doubles an axis of each patch (n its bins): the
        // running sums of its factors, then the probability of each of its
        // tree's splits (split_probabilities). A patch's pitch entries start
        // at 2 (pvec_idx + ip), its time entries at time_splits_start +
        // 2 (tvec_idx + ip).
        struct DealingViews {
            size_vt nt_d, np_d;
            idx_vt patch_idx, pvec_idx, tvec_idx;
            BinnedDiffusion_transform::db_vt pvecs_d, tvecs_d;
            BinnedDiffusion_transform::gd_vt gdata;
            BinnedDiffusion_transform::fl_vt patch_d;
            BinnedDiffusion_transform::db_vt counts;
            BinnedDiffusion_transform::db_vt splits;
            unsigned long time_splits_start;
        };

        // The smallest power of two at or above n (n >= 1).
        KOKKOS_INLINE_FUNCTION unsigned int tree_width(unsigned int n)
        {
            unsigned int w = 1;
            while (w < n) {
                w *= 2;
            }
            return w;
        }

        // The binary tree over an axis of n bins with these factors: the
        // node of width w starting at bin lo splits at mid = lo + w / 2, and
        // keeps the share probability[mid] (its lower half's mass over its
        // own) of its electrons, sending the rest to its upper half. Every
        // bin but the first is the mid of exactly one node, so the
        // probabilities fill entries 1 to n - 1. The masses come from the
        // running sums of the factors (in sums, n + 1 entries), computed
        // once a patch and axis: the rows of a patch share its pitch tree.
        KOKKOS_INLINE_FUNCTION void split_probabilities(const double* factors, unsigned int n, double* sums,
                                                        double* probability)
        {
            double sum = 0;
            sums[0] = 0;
            for (unsigned int k = 0; k < n; ++k) {
                sum += factors[k];
                sums[k + 1] = sum;
            }
            for (unsigned int w = tree_width(n); w > 1; w /= 2) {
                const unsigned int half = w / 2;
                for (unsigned int lo = 0; lo + half < n; lo += w) {
                    const unsigned int mid = lo + half, hi = lo + w < n ? lo + w : n;
                    const double node_mass = sums[hi] - sums[lo];
                    // A node without mass (0 / 0) sends all it holds up.
                    probability[mid] = node_mass > 0 ? (sums[mid] - sums[lo]) / node_mass : 0.0;
                }
            }
        }

        // One level of the binary tree over n leaves spaced `stride` apart in
        // counts, for `nrows` such trees `row_stride` apart: the node of
        // width w starting at leaf lo holds its electrons at leaf lo, and
        // sends a binomial share of them (split_probabilities) to its upper
        // half starting at leaf mid = lo + w / 2. Each level writes its own
        // leaves only and the draws are numbered by the leaves. A thread
        // splits two consecutive nodes of the level (across rows too) with
        // the two halves of one pair of random numbers.
        template <class Maker>
        KOKKOS_INLINE_FUNCTION void split_level(const member_type& team, double* counts, const double* probability,
                                                unsigned int n, unsigned int stride, unsigned int nrows,
                                                unsigned int row_stride, unsigned int w, unsigned long first,
                                                unsigned long ip, const Maker& make)
        {
            const unsigned int half = w / 2;
            // Nodes with an upper half: the rest keep their electrons.
            const unsigned int nodes = (n + half - 1) / w;
            const unsigned int total = nodes * nrows;
            Kokkos::parallel_for(Kokkos::TeamThreadRange(team, (total + 1) / 2), [&](const unsigned int pair) {
                unsigned int bins[2] = {0, 0}, mids[2] = {0, 0};
                double* leaves[2] = {nullptr, nullptr};
                double electrons[2] = {0, 0};
                // The pair's first node, then the next one of its row or the
                // first of the next row.
                unsigned int row = 2 * pair / nodes, node = 2 * pair - row * nodes;
                for (int j = 0; j < 2 && row < nrows; ++j) {
                    mids[j] = node * w + half;
                    bins[j] = row * row_stride + mids[j] * stride;
                    leaves[j] = counts + std::size_t(row) * row_stride + std::size_t(node) * w * stride;
                    electrons[j] = leaves[j][0];
                    if (++node == nodes) {
                        node = 0;
                        ++row;
                    }
                }
                if (!(electrons[0] > 0) && !(electrons[1] > 0)) {
                    // Nothing to deal, and no numbers made.
                    for (int j = 0; j < 2 && leaves[j]; ++j) {
                        leaves[j][0] = 0;
                        leaves[j][std::size_t(half) * stride] = 0;
                    }
                    return;
                }
                const auto deviates = make(first, ip, bins[0], bins[1]);
                for (int j = 0; j < 2 && leaves[j]; ++j) {
                    const double lower =
                        electrons[j] > 0 ? detail::binomial_draw(electrons[j], probability[mids[j]], deviates[j]) : 0.0;
                    leaves[j][0] = lower;
                    leaves[j][std::size_t(half) * stride] = electrons[j] - lower;
                }
            });
        }

        // Deals the whole electrons of each patch's charge magnitude over its
        // bins: down a tree of its rows (by the time factors), then down a
        // tree of each row's bins (by the pitch factors), level by level, a
        // barrier between levels. Every bin ends with a whole number of
        // electrons, each carrying charge / electrons; a charge below one
        // electron leaves the patch at zero. The draws depend on the bins
        // they are numbered by, never on the threads that make them.
        template <class Maker>
        void deal_electrons(unsigned long npatches, const DealingViews& v, const Maker& make)
        {
            Kokkos::parallel_for(
                "DealElectrons", dynamic_team_policy(npatches, Kokkos::AUTO), KOKKOS_LAMBDA(const member_type& team) {
                    const unsigned long ip = team.league_rank();
                    const unsigned int np = v.np_d(ip);
                    const unsigned int nt = v.nt_d(ip);
                    if (np == 0 || nt == 0) {
                        return;
                    }
                    const unsigned long first = v.patch_idx(ip);
                    double* pitch_splits = v.splits.data() + 2 * (v.pvec_idx(ip) + ip);
                    double* time_splits = v.splits.data() + v.time_splits_start + 2 * (v.tvec_idx(ip) + ip);
                    float* patch = v.patch_d.data() + first;
                    double* counts = v.counts.data() + first;
                    const double charge_abs = Kokkos::Experimental::fabs(v.gdata(ip).charge);
                    // Whole electrons, as a double: any finite charge, however
                    // large, is taken.
                    const double n = Kokkos::Experimental::floor(charge_abs);
                    Kokkos::single(Kokkos::PerTeam(team), [&]() {
                        counts[0] = n;
                        split_probabilities(v.pvecs_d.data() + v.pvec_idx(ip), np, pitch_splits, pitch_splits + np + 1);
                        split_probabilities(v.tvecs_d.data() + v.tvec_idx(ip), nt, time_splits, time_splits + nt + 1);
                    });
                    team.team_barrier();
                    for (unsigned int w = tree_width(nt); w > 1; w /= 2) {
                        split_level(team, counts, time_splits + nt + 1, nt, np, 1, 0, w, first, ip, make);
                        team.team_barrier();
                    }
                    for (unsigned int w = tree_width(np); w > 1; w /= 2) {
                        split_level(team, counts, pitch_splits + np + 1, np, 1, nt, np, w, first, ip, make);
                        team.team_barrier();
                    }
                    const double per_electron = n > 0 ? charge_abs / n : 0.0;
                    Kokkos::parallel_for(Kokkos::TeamThreadRange(team, nt), [&](const unsigned int b) {
                        float* row = patch + std::size_t(b) * np;
                        const double* row_counts = counts + std::size_t(b) * np;
                        Kokkos::parallel_for(Kokkos::ThreadVectorRange(team, np), [&](const unsigned int a) {
                            row[a] = float(row_counts[a] * per_electron);
                        });
                    });
                });
            Kokkos::fence();
        }

    }  // namespace

    BinnedDiffusion_transform::Batch BinnedDiffusion_transform::prepare_batch(bool zero_patches)
    {
        Batch batch;
        const unsigned int npatches = num_diffusions();
        batch.npatches = npatches;

        std::unique_lock<std::mutex> storage_lock(g_storage_mutex);
        BatchStorage& storage = batch_storage();
        // Diffusions taken from a table are already records on the device.
        if (m_from_table) {
            batch.gdata = m_records;
        }
        else {
            batch.gdata = storage.gdata.take("Gdata", npatches);
        }
        batch.np_d = storage.np.take("P_sizes", npatches);
        batch.nt_d = storage.nt.take("T_sized", npatches);
        batch.offsets_d = storage.offsets.take("Offset_bins", 2 * std::size_t(npatches));
        batch.patch_idx = storage.patch_idx.take("Pat_idx", npatches + 1);
        batch.pvec_idx = storage.pvec_idx.take("Pvec_idx", npatches + 1);
        batch.tvec_idx = storage.tvec_idx.take("Tvec_idx", npatches + 1);
        storage_lock.unlock();

        if (!m_from_table) {
            auto gdata_h = Kokkos::create_mirror_view(batch.gdata);
            const auto& diffs = m_diffs;
            // The diffusions live on the host, one object each: reading them
            // is a cache miss or two per diffusion, shared among the host threads.
            Kokkos::parallel_for("FillGdata", Kokkos::RangePolicy<Kokkos::DefaultHostExecutionSpace>(0, npatches),
                                 [&](const unsigned int ii) {
                                     const auto& diff = diffs[ii];
                                     const GausDesc& pitch_desc = diff->pitch_desc();
                                     const GausDesc& time_desc = diff->time_desc();
                                     gdata_h(ii).p_ct = pitch_desc.center;
                                     gdata_h(ii).t_ct = time_desc.center;
                                     gdata_h(ii).charge = diff->depo()->charge();
                                     gdata_h(ii).t_sigma = time_desc.sigma;
                                     gdata_h(ii).p_sigma = pitch_desc.sigma;
                                 });
            Kokkos::DefaultHostExecutionSpace().fence();
            Kokkos::deep_copy(batch.gdata, gdata_h);
        }

        const Binning& ibins = m_pimpos.impact_binning();
        const DBin tb{m_tbins.min(), m_tbins.binsize(), m_tbins.nbins()};
        const DBin pb{ibins.min(), ibins.binsize(), ibins.nbins()};

        const int nsigma = int(m_nsigma);
        auto gdata = batch.gdata;
        auto np_d = batch.np_d;
        auto nt_d = batch.nt_d;
        auto offsets_d = batch.offsets_d;

        Kokkos::parallel_for(
            "PatchSizes", Kokkos::RangePolicy<exec_space>(0, npatches), KOKKOS_LAMBDA(const unsigned int i) {
                const GdData g = gdata(i);
                const detail::BinRun trun =
                    detail::patch_bin_run(g.t_ct, g.t_sigma, nsigma, tb.minval, tb.binsize, tb.nbins);
                const detail::BinRun prun =
                    detail::patch_bin_run(g.p_ct, g.p_sigma, nsigma, pb.minval, pb.binsize, pb.nbins);
                nt_d(i) = trun.count;
                np_d(i) = prun.count;
                offsets_d(i) = trun.offset;
                offsets_d(npatches + i) = prun.offset;
            });

        if (npatches == 0) {
            // The scan writes no entry: the totals of nothing are 0.
            Kokkos::deep_copy(batch.patch_idx, 0);
            Kokkos::deep_copy(batch.pvec_idx, 0);
            Kokkos::deep_copy(batch.tvec_idx, 0);
        }
        struct {
            unsigned long bins, pitch_bins, time_bins;
        } const totals{scan_patch_offsets(np_d, nt_d, batch.patch_idx, npatches, PatchCount::bins),
                       scan_patch_offsets(np_d, nt_d, batch.pvec_idx, npatches, PatchCount::pitch_bins),
                       scan_patch_offsets(np_d, nt_d, batch.tvec_idx, npatches, PatchCount::time_bins)};
        batch.total = totals.bins;
        std::cout << "total patch size: " << totals.bins << " WeightStrat: " << int(m_calcstrat) << '\n';
        batch.pvec_idx_h = Kokkos::create_mirror_view(batch.pvec_idx);
        Kokkos::deep_copy(batch.pvec_idx_h, batch.pvec_idx);

        storage_lock.lock();
        batch.pvecs_d = storage.pvecs.take("Pvecs", totals.pitch_bins);
        batch.tvecs_d = storage.tvecs.take("Tvecs", totals.time_bins);
        batch.qweights_d = storage.qweights.take("Weights", totals.pitch_bins);
        batch.patch_d = storage.patches.take("Patches", totals.bins);
        storage_lock.unlock();
        if (zero_patches) {
            Kokkos::deep_copy(batch.patch_d, 0.0f);
        }
        // Only the fluctuation reads random numbers: the pool's are
        // generated only when it draws on the pool, and the key is drawn
        // once, at the first batch that needs it.
        if (m_fluctuate && m_draws.source == FluctuationDraws::pool) {
            if (!m_normals) {
                m_normals = NormalPool::shared();
            }
            batch.normals = m_normals->normals(totals.bins);
        }
        if (m_fluctuate && m_draws.source == FluctuationDraws::keyed && !m_draws.has_key) {
            m_draws.key = FluctuationDraws::draw_key(*m_fluctuate);
            m_draws.has_key = true;
        }

        auto pvec_idx = batch.pvec_idx;
        auto tvec_idx = batch.tvec_idx;
        auto pvecs_d = batch.pvecs_d;
        auto tvecs_d = batch.tvecs_d;
        auto qweights_d = batch.qweights_d;
        const ImpactDataCalculationStrategy strategy = m_calcstrat;
        const detail::ErfCoefs erf_table = device_erf_table();
        Kokkos::parallel_for(
            "PatchFactors", dynamic_team_policy(npatches, Kokkos::AUTO), KOKKOS_LAMBDA(const member_type& team) {
                const unsigned int ip = team.league_rank();
                const GdData g = gdata(ip);
                const unsigned int np = np_d(ip);
                const unsigned int nt = nt_d(ip);
                const double start_t = tb.minval + offsets_d(ip) * tb.binsize;
                const double start_p = pb.minval + offsets_d(npatches + ip) * pb.binsize;
                double* pvecs = pvecs_d.data() + pvec_idx(ip);
                double* tvecs = tvecs_d.data() + tvec_idx(ip);
                double* qweights = qweights_d.data() + pvec_idx(ip);

                // An axis without bins has no factor storage: axis_factors
                // writes nothing for it.
                const bool linear = strategy == BinnedDiffusion_transform::linear;
                if (np > 0 && linear && g.p_sigma == 0) {
                    // A point in pitch has one bin and no Gaussian to weigh by.
                    Kokkos::single(Kokkos::PerTeam(team), [&]() {
                        pvecs[0] = 1;
                        qweights[0] = (start_p + pb.binsize - g.p_ct) / pb.binsize;
                    });
                }
                else if (np == 1 && !linear) {
                    Kokkos::single(Kokkos::PerTeam(team), [&]() { pvecs[0] = 1; });
                }
                else {
                    axis_factors(team, erf_table, np, start_p, pb.binsize, g.p_ct, g.p_sigma, pvecs,
                                 linear ? qweights : nullptr);
                }
                if (nt == 1) {
                    Kokkos::single(Kokkos::PerTeam(team), [&]() { tvecs[0] = 1; });
                }
                else {
                    axis_factors(team, erf_table, nt, start_t, tb.binsize, g.t_ct, g.t_sigma, tvecs, nullptr);
                }
                if (strategy == BinnedDiffusion_transform::constant) {
                    Kokkos::parallel_for(Kokkos::TeamThreadRange(team, np),
                                         [&](const unsigned int ii) { qweights[ii] = 0.5; });
                }
            });
        Kokkos::fence();
        return batch;
    }

    void BinnedDiffusion_transform::set_sampling_bat(unsigned long npatches, size_vt nt_d, size_vt np_d,
                                                     idx_vt patch_idx, db_vt pvecs_d, db_vt tvecs_d, fl_vt patch_d,
                                                     db_vt normals, gd_vt gdata, idx_vt pvec_idx, idx_vt tvec_idx)
    {
        if (m_fluctuate) {
            // Two entries more than twice the factors per patch and axis.
            const unsigned long pitch_splits = 2 * (pvecs_d.extent(0) + npatches);
            DealingViews views{nt_d,    np_d,  patch_idx, pvec_idx, tvec_idx, pvecs_d,
                               tvecs_d, gdata, patch_d,   {},       {},       pitch_splits};
            {
                std::lock_guard<std::mutex> storage_lock(g_storage_mutex);
                views.counts = batch_storage().counts.take("Electrons", patch_d.extent(0));
                views.splits = batch_storage().splits.take("Splits", pitch_splits + 2 * (tvecs_d.extent(0) + npatches));
            }
            if (m_draws.source == FluctuationDraws::pool) {
                if (normals.extent(0) < patch_d.extent(0)) {
                    BOOST_THROW_EXCEPTION(
                        ValueError() << errmsg{fmt::format(
                            "set_sampling_bat: the fluctuation draws on the normal-number pool, but {} numbers were "
                            "given for {} patch bins",
                            normals.extent(0), patch_d.extent(0))});
                }
                deal_electrons(npatches, views, PoolPairMaker{normals});
            }
            else {
                if (!m_draws.has_key) {
                    m_draws.key = FluctuationDraws::draw_key(*m_fluctuate);
                    m_draws.has_key = true;
                }
                deal_electrons(npatches, views,
                               KeyedPairMaker{std::uint32_t(m_draws.key), std::uint32_t(m_draws.key >> 32), m_draws.set,
                                              m_draws.plane});
            }
            return;
        }
        Kokkos::parallel_for(
            "SetSamplingBatch", dynamic_team_policy(npatches, Kokkos::AUTO), KOKKOS_LAMBDA(const member_type& team) {
                const unsigned long ip = team.league_rank();
                const unsigned int np = np_d(ip);
                const unsigned int nt = nt_d(ip);
                if (np == 0 || nt == 0) {
                    return;
                }
                const double* pvecs = pvecs_d.data() + pvec_idx(ip);
                const double* tvecs = tvecs_d.data() + tvec_idx(ip);
                float* patch = patch_d.data() + patch_idx(ip);

                double pitch_sum = 0;
                for (unsigned int a = 0; a < np; ++a) {
                    pitch_sum += pvecs[a];
                }
                double time_sum = 0;
                for (unsigned int b = 0; b < nt; ++b) {
                    time_sum += tvecs[b];
                }
                const double charge_abs = Kokkos::Experimental::fabs(gdata(ip).charge);
                const float scale = detail::patch_scale(charge_abs, pitch_sum, time_sum);
                Kokkos::parallel_for(Kokkos::TeamThreadRange(team, nt), [&](const unsigned int b) {
                    float* row = patch + std::size_t(b) * np;
                    const double t = tvecs[b];
                    Kokkos::parallel_for(Kokkos::ThreadVectorRange(team, np),
                                         [&](const unsigned int a) { row[a] = float(pvecs[a] * t) * scale; });
                });
            });
        Kokkos::fence();
    }

    // The index of the first patch of batch that reaches outside a rows x
    // cols matrix at (start_pitch, start_tick), or npatches when none does.
    // The kernels are launched from free functions: a device compiler refuses
    // lambdas in private members.
    static unsigned long first_patch_outside_matrix(const BinnedDiffusion_transform::Batch& batch, int start_pitch,
                                                    int start_tick, int rows, int cols)
    {
        const unsigned long npatches = batch.npatches;
        auto np_d = batch.np_d;
        auto nt_d = batch.nt_d;
        auto offsets_d = batch.offsets_d;
        unsigned long first = std::numeric_limits<unsigned long>::max();
        Kokkos::parallel_reduce(
            "PatchesOutside", Kokkos::RangePolicy<exec_space>(0, npatches),
            KOKKOS_LAMBDA(const unsigned long i, unsigned long& local) {
                const long np = np_d(i);
                const long nt = nt_d(i);
                if (np * nt == 0) {
                    return;  // writes nothing
                }
                const long p = long(offsets_d(npatches + i)) - start_pitch;
                const long t = long(offsets_d(i)) - start_tick;
                if (p < 0 || p + np > rows || t < 0 || t + nt > cols) {
                    if (i < local) {
                        local = i;
                    }
                }
            },
            Kokkos::Min<unsigned long>(first));
        return first < npatches ? first : npatches;
    }

    // Adds every patch of batch into out at (start_pitch, start_tick).
    static void scatter_patches(const BinnedDiffusion_transform::Batch& batch, KokkosArray::array_xxf& out,
                                int start_pitch, int start_tick)
    {
        const unsigned long npatches = batch.npatches;
        auto np_d = batch.np_d;
        auto nt_d = batch.nt_d;
        auto offsets_d = batch.offsets_d;
        auto patch_idx = batch.patch_idx;
        auto patch_d = batch.patch_d;
        auto matrix = out;
        Kokkos::parallel_for(
            "ScatterAdd", team_policy(npatches, Kokkos::AUTO), KOKKOS_LAMBDA(const member_type& team) {
                const unsigned long n = team.league_rank();
                const unsigned int np = np_d(n);
                const unsigned int nt = nt_d(n);
                const long p = long(offsets_d(npatches + n)) - start_pitch;
                const long t = long(offsets_d(n)) - start_tick;
                const float* patch = patch_d.data() + patch_idx(n);
                Kokkos::parallel_for(Kokkos::TeamThreadRange(team, nt), [&](const unsigned int b) {
                    const float* row = patch + std::size_t(b) * np;
                    Kokkos::parallel_for(Kokkos::ThreadVectorRange(team, np), [&](const unsigned int a) {
                        Kokkos::atomic_add(&matrix(p + a, t + b), row[a]);
                    });
                });
            });
        Kokkos::fence();
    }

    unsigned long BinnedDiffusion_transform::first_patch_outside(const Batch& batch, int start_pitch, int start_tick,
                                                                 int rows, int cols)
    {
        return first_patch_outside_matrix(batch, start_pitch, start_tick, rows, cols);
    }

    void BinnedDiffusion_transform::scatter_add(const Batch& batch, KokkosArray::array_xxf& out, int start_pitch,
                                                int start_tick)
    {
        scatter_patches(batch, out, start_pitch, start_tick);
    }

}  // namespace Corvane::Pardrift
