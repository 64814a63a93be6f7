/*
 * Turns depos into charge on the impact positions and ticks of one wire plane. Depos enter through
 * add(), which keeps those whose Gaussian extent touches the time and impact binnings, either as
 * GaussianDiffusion objects or, for a whole DepoTable, as flat records in Kokkos views that
 * diffusions() turns into objects on demand. The output methods then sample what was kept:
 * get_charge_vec, get_charge_matrix_kokkos and sample_device_charge as one batch through
 * prepare_batch and sample_batch, get_charge_matrix one diffusion at a time on the host. Depos
 * must be added before an output method runs, and the range methods give the window that
 * get_charge_matrix_kokkos needs its matrix to cover.
 */
#include "CorvanePardrift/BinnedDiffusion_transform.h"

#include "CorvanePardrift/detail/ChargeGather.h"
#include "CorvanePardrift/detail/HostLoops.h"

#include "Corvane/Util/Exceptions.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <stdexcept>
#include <string>

namespace Corvane::Pardrift {

    // Seconds of the latest run, shared by get_charge_vec and get_charge_matrix_kokkos and by
    // every instance: a call to either method overwrites parts 1 to 3, so read them before the
    // next call.
    double g_get_charge_vec_time_part1 = 0.0;
    double g_get_charge_vec_time_part2 = 0.0;
    double g_get_charge_vec_time_part3 = 0.0;
    double g_get_charge_vec_time_part4 = 0.0;

    namespace {

        // One axis of a diffusion: GaussianDiffusion::pitch_desc or time_desc.
        using Axis = GausDesc (GaussianDiffusion::*)() const;

        // The same range over flat records, pitch or time Gaussians; min and
        // max are exact, so the result does not depend on the order of the
        // reduction.
        std::pair<double, double> record_range(const BinnedDiffusion_transform::gd_vt& records, bool pitch,
                                               double nsigma)
        {
            const long n = long(records.extent(0));
            // Over no records the Min and Max reducers would hand back their identities, the
            // largest and the lowest double, instead of the (0, 0) that gausdesc_range gives for
            // an empty collection.
            if (n == 0) {
                return {0.0, 0.0};
            }
            using policy = Kokkos::RangePolicy<KokkosArray::exec_space, Kokkos::IndexType<long>>;
            // These zeros do not enter the result: a reducer starts from its own identity and
            // overwrites the variable it refers to, so lo may end up above zero and hi below it.
            double lo = 0, hi = 0;
            Kokkos::parallel_reduce(
                "DiffusionRangeLow", policy(0, n),
                KOKKOS_LAMBDA(const long i, double& low) {
                    const GdData g = records(i);
                    // The edge is compared, not the centre, because a wide Gaussian can reach
                    // lower than one centred before it. With nsigma 3, centres 10 and 14 with
                    // sigmas 1 and 3 have low edges 7 and 5, so lo becomes 5.
                    const double v = pitch ? g.p_ct - nsigma * g.p_sigma : g.t_ct - nsigma * g.t_sigma;
                    low = v < low ? v : low;
                },
                Kokkos::Min<double>(lo));
            Kokkos::parallel_reduce(
                "DiffusionRangeHigh", policy(0, n),
                KOKKOS_LAMBDA(const long i, double& high) {
                    const GdData g = records(i);
                    const double v = pitch ? g.p_ct + nsigma * g.p_sigma : g.t_ct + nsigma * g.t_sigma;
                    high = v > high ? v : high;
                },
                Kokkos::Max<double>(hi));
            return {lo, hi};
        }

        // Why add() refuses a depo with these Gaussians, with the same
        // arithmetic: its +-nsigma extent (its centre, for a zero width) must
        // touch [min, max] of the time binning, then of the impact binning.
        enum class Verdict : unsigned char { accepted, outside_time, outside_pitch };
        // Plain doubles, so that the kernel in add() captures the limits by value and needs
        // neither the host's Binning objects nor the this pointer.
        struct AcceptanceLimits {
            double nsigma, tmin, tmax, pmin, pmax;
        };
        KOKKOS_INLINE_FUNCTION double sigma_distance(double x, double center, double sigma)
        {
            // A zero width would divide by zero, so the plain difference is returned. It is then
            // in units of x rather than in sigmas, which is harmless because touches() compares it
            // with 0 and only its sign counts.
            return sigma == 0 ? x - center : (x - center) / sigma;
        }
        KOKKOS_INLINE_FUNCTION bool touches(double min, double max, double center, double sigma, double nsigma)
        {
            // Both edges count as touching. With centre 10, sigma 2 and nsigma 3, a window
            // starting at 16 is at distance 3 and is touched, while one starting at 17 is at 3.5
            // and is not. With sigma 0 the centre itself must lie in [min, max].
            const double eff_nsigma = sigma > 0 ? nsigma : 0;
            return !(sigma_distance(min, center, sigma) > eff_nsigma ||
                     sigma_distance(max, center, sigma) < -eff_nsigma);
        }
        KOKKOS_INLINE_FUNCTION Verdict verdict(const GdData& g, const AcceptanceLimits& lim)
        {
            // Time is tested first, so a depo outside both windows counts as outside in time only.
            // add() on a single depo tests in the same order, which keeps the two rejection
            // counters equal whichever way the depos come in.
            if (!touches(lim.tmin, lim.tmax, g.t_ct, g.t_sigma, lim.nsigma)) {
                return Verdict::outside_time;
            }
            if (!touches(lim.pmin, lim.pmax, g.p_ct, g.p_sigma, lim.nsigma)) {
                return Verdict::outside_pitch;
            }
            return Verdict::accepted;
        }

        // (lowest center - nsigma sigma, highest center + nsigma sigma) along
        // axis over the diffusions, or (0, 0) with none.
        std::pair<double, double> gausdesc_range(const std::vector<GaussianDiffusion::pointer>& diffs, Axis axis,
                                                 double nsigma)
        {
            if (diffs.empty()) {
                return {0.0, 0.0};
            }
            // Seeding from a real diffusion matters: a seed of 0 would stay in the result whenever
            // all extents lie on one side of zero.
            const GausDesc first = (*diffs.front().*axis)();
            double lo = first.center - nsigma * first.sigma;
            double hi = first.center + nsigma * first.sigma;
            for (const auto& diff : diffs) {
                const GausDesc gd = (*diff.*axis)();
                lo = std::min(lo, gd.center - nsigma * gd.sigma);
                hi = std::max(hi, gd.center + nsigma * gd.sigma);
            }
            return {lo, hi};
        }

        // The bins [first, second) the range covers, clipped to the binning.
        // A range wholly outside (an empty collection's range is [0, 0] ns,
        // before a window that starts later) gives an empty run at the near
        // end, never one whose end precedes its start.
        std::pair<int, int> bin_range(const Binning& bins, const std::pair<double, double>& range)
        {
            // Bin numbers outside [0, nbins) are clipped here. With 100 bins, a range from bin 10
            // to bin 20 gives [10, 21), one from -5 to -3 gives [0, 0), and one from 105 to 110
            // gives [100, 100).
            const int first = std::max(bins.bin(range.first), 0);
            const int second = std::min(bins.bin(range.second) + 1, bins.nbins());
            return {std::min(first, bins.nbins()), std::max(second, std::min(first, bins.nbins()))};
        }

        // The value an ordered map holds for key, or 0 for a key it lacks.
        int value_or_zero(const std::map<int, int>& table, int key)
        {
            const auto it = table.find(key);
            return it == table.end() ? 0 : it->second;
        }

        // Wire and reduced impact of every impact position of the plane; the
        // later wire wins where two wires share an edge position, and a
        // position no wire owns reads as wire 0, reduced impact 0.
        struct ImpactOwners {
            // Impact position held at index 0 of both tables. It is zero or negative, since the
            // scan for the lowest position starts at 0, so positions below zero still get a valid
            // index.
            int first = 0;
            std::vector<int> wire;
            std::vector<int> redimp;

            explicit ImpactOwners(const Pimpos& pimpos)
            {
                // Two passes over the wires: the first finds the span of positions that sizes the
                // tables, the second fills them. Wires are taken in ascending order, and the
                // second pass relies on this to let the later wire overwrite a shared position.
                const int nwires = pimpos.region_binning().nbins();
                int lo = 0, hi = 0;
                for (int w = 0; w < nwires; ++w) {
                    const auto imps = pimpos.wire_impacts(w);
                    lo = std::min(lo, imps.first);
                    hi = std::max(hi, imps.second);
                }
                first = lo;
                wire.assign(hi - lo, 0);
                redimp.assign(hi - lo, 0);
                for (int w = 0; w < nwires; ++w) {
                    const int central = pimpos.wire_impact(w);
                    const auto imps = pimpos.wire_impacts(w);
                    for (int imp = imps.first; imp < imps.second; ++imp) {
                        wire[imp - lo] = w;
                        // Signed distance from the wire's own central position: a wire centred at
                        // 15 with impacts [10, 20) gets -5 to 4. These are the numbers looked up
                        // in the caller's vec_impact.
                        redimp[imp - lo] = imp - central;
                    }
                }
            }

            int wire_of(int imp) const
            {
                // Widened to long so that taking away a negative first cannot overflow an int. A
                // position off either end of the table yields 0, the same answer as for a position
                // inside it that no wire owns.
                const long at = long(imp) - first;
                return at >= 0 && at < long(wire.size()) ? wire[at] : 0;
            }
            int redimp_of(int imp) const
            {
                const long at = long(imp) - first;
                return at >= 0 && at < long(redimp.size()) ? redimp[at] : 0;
            }
        };

        // The position of each reduced impact in the caller's list of them.
        std::map<int, int> list_of_reduced_impact(const std::vector<int>& vec_impact)
        {
            std::map<int, int> map_redimp_vec;
            for (std::size_t i = 0; i < vec_impact.size(); ++i) {
                // For vec_impact -5, -4, ..., 5 this maps -5 to 0 and 5 to 10. If a reduced impact
                // is listed twice, the later index replaces the earlier one and the earlier list
                // gets nothing through this map.
                map_redimp_vec[vec_impact[i]] = int(i);
            }
            return map_redimp_vec;
        }

        // For every impact bin of the plane: its wire and the lists of its
        // lower and upper bounding positions (a reduced impact not in the
        // map goes to list 0).
        detail::ImpactBinLists route_impact_bins(const ImpactOwners& owners, const std::map<int, int>& map_redimp_vec,
                                                 int nimpbins)
        {
            detail::ImpactBinLists bins;
            // A negative count would turn into a huge size when converted to the unsigned argument
            // of resize, so it is taken as zero bins.
            bins.channel.resize(std::max(nimpbins, 0));
            bins.list_lo.resize(bins.channel.size());
            bins.list_hi.resize(bins.channel.size());
            for (int imp = 0; imp < nimpbins; ++imp) {
                const int redimp = owners.redimp_of(imp);
                bins.channel[imp] = owners.wire_of(imp);
                bins.list_lo[imp] = value_or_zero(map_redimp_vec, redimp);
                // An impact bin lies between its own position and the next, so its upper neighbour
                // is redimp + 1, still counted from the same wire. With vec_impact -5 to 5, a bin
                // with redimp 4 is routed to lists 9 and 10.
                bins.list_hi[imp] = value_or_zero(map_redimp_vec, redimp + 1);
            }
            return bins;
        }

        // The sampled patches of one batch in host memory, as the gathering
        // of charge lists reads them.
        struct SampledPatches {
            // The pointers below are borrowed from host views, which must outlive this struct. Per
            // patch i, np_h and nt_h give its size in pitch bins and ticks, and patch_idx_h the
            // index of its first value in patch_h.
            unsigned long npatches;
            const unsigned int* np_h;
            const unsigned int* nt_h;
            const unsigned int* offsets_h;  // tick offsets, then pitch offsets
            const unsigned long* patch_idx_h;
            const float* patch_h;
            const double* qweights_h;
            const unsigned long* qweight_idx_h;  // each patch's first weight

            unsigned long size() const { return npatches; }
            int np(unsigned long i) const { return int(np_h[i]); }
            int nt(unsigned long i) const { return int(nt_h[i]); }
            int tick_offset(unsigned long i) const { return int(offsets_h[i]); }
            // One array holds both kinds of offset, ticks in [0, npatches) and pitches in
            // [npatches, 2 npatches). With 4 patches, patch 1 has its tick offset at index 1 and
            // its pitch offset at index 5.
            int pitch_offset(unsigned long i) const { return int(offsets_h[npatches + i]); }
            // The share of pitch bin pbin's charge that goes to its lower
            // impact position. The one place that knows the weights' layout.
            double weight(unsigned long i, int pbin) const { return qweights_h[qweight_idx_h[i] + pbin]; }
            double charge(unsigned long i, int pbin, int tbin) const
            {
                // Pitch runs fastest within a patch. For a patch 3 pitch bins wide, the cell pbin
                // 1, tbin 2 is 1 + 2 * 3 = 7 values after the patch's first one.
                return patch_h[patch_idx_h[i] + pbin + std::size_t(tbin) * np_h[i]];
            }
        };

        [[noreturn]] void throw_list_out_of_range(long position, std::size_t nlists)
        {
            throw std::out_of_range("get_charge_vec: charge list " + std::to_string(position) +
                                    " requested, but only " + std::to_string(nlists) + " lists are indexed");
        }

    }  // namespace

    BinnedDiffusion_transform::BinnedDiffusion_transform(const Pimpos& pimpos, const Binning& tbins, double nsigma,
                                                         IRandom::pointer fluctuate,
                                                         ImpactDataCalculationStrategy calcstrat)
        : m_pimpos(pimpos),
          m_tbins(tbins),
          m_nsigma(nsigma),
          m_fluctuate(std::move(fluctuate)),
          m_calcstrat(calcstrat),
          m_window(0, 0),
          m_outside_pitch(0),
          m_outside_time(0)
    {
        init_Device();
    }

    BinnedDiffusion_transform::~BinnedDiffusion_transform() { clear_Device(); }

    // The pool is taken by the first batch that draws on it.
    void BinnedDiffusion_transform::init_Device() {}

    // Each draw fills at most 31 bits, so shifting the first by 31 leaves room for the second and
    // the exclusive-or joins them without overlap into a 62-bit key. The draws sit in separate
    // statements to fix their order, which one expression would leave to the compiler. A call
    // advances the random stream by two draws.
    std::uint64_t FluctuationDraws::draw_key(IRandom& random)
    {
        const auto high = std::uint64_t(std::uint32_t(random.range(0, INT_MAX)));
        const auto low = std::uint64_t(std::uint32_t(random.range(0, INT_MAX)));
        return (high << 31) ^ low;
    }

    void BinnedDiffusion_transform::clear_Device() {}

    // Returns false and raises one of the two counters when the extent misses the time window or
    // the impact range; otherwise the diffusion is stored. verdict() repeats this arithmetic for
    // table records, so a change to either test has to be made in both places, or the same depos
    // would be accepted differently by the two paths.
    bool BinnedDiffusion_transform::add(IDepo::pointer depo, double sigma_time, double sigma_pitch)
    {
        const double center_time = depo->time();
        const double center_pitch = m_pimpos.distance(depo->pos(), 2);

        const GausDesc time_desc(center_time, sigma_time);
        {
            const double nmin_sigma = time_desc.distance(m_tbins.min());
            const double nmax_sigma = time_desc.distance(m_tbins.max());
            const double eff_nsigma = sigma_time > 0 ? m_nsigma : 0;
            if (nmin_sigma > eff_nsigma || nmax_sigma < -eff_nsigma) {
                ++m_outside_time;
                return false;
            }
        }

        const Binning& ibins = m_pimpos.impact_binning();
        const GausDesc pitch_desc(center_pitch, sigma_pitch);
        {
            const double nmin_sigma = pitch_desc.distance(ibins.min());
            const double nmax_sigma = pitch_desc.distance(ibins.max());
            const double eff_nsigma = sigma_pitch > 0 ? m_nsigma : 0;
            if (nmin_sigma > eff_nsigma || nmax_sigma < -eff_nsigma) {
                ++m_outside_pitch;
                return false;
            }
        }

        // Having only one representation in use is the rule here: m_from_table tells the range
        // methods to read m_records, otherwise they read m_diffs.
        if (m_from_table) {
            // Later depos join those of the table as objects of their own.
            diffusions();
            // The flag may drop only after diffusions() has run, since that call converts the
            // records only while it is set. Released before the conversion, the table's accepted
            // depos would be lost.
            m_from_table = false;
            m_records = gd_vt();
        }
        m_diffs.push_back(std::make_shared<GaussianDiffusion>(depo, time_desc, pitch_desc));
        return true;
    }

    void BinnedDiffusion_transform::add(const DepoTable& table, double drift_speed)
    {
        // The record form is used only when nothing was added before. Otherwise the depos go one
        // by one through the other add(), whose first accepted depo turns any records into
        // objects.
        if (m_from_table || !m_diffs.empty()) {
            for (const auto& depo : table.depos()) {
                add(depo, depo->extent_long() / drift_speed, depo->extent_tran());
            }
            return;
        }
        using exec_space = KokkosArray::exec_space;
        using policy = Kokkos::RangePolicy<exec_space, Kokkos::IndexType<long>>;
        const long n = long(table.size());
        const auto depos = table.records();
        const Point origin = m_pimpos.origin();
        const Vector axis = m_pimpos.axis(2);
        // The geometry is unpacked into local doubles because the kernel captures its variables by
        // value and may run where the host's objects cannot be reached.
        const double ox = origin.x(), oy = origin.y(), oz = origin.z();
        const double ax = axis.x(), ay = axis.y(), az = axis.z();
        const Binning& ibins = m_pimpos.impact_binning();
        const AcceptanceLimits limits{m_nsigma, m_tbins.min(), m_tbins.max(), ibins.min(), ibins.max()};

        // Each depo's Gaussians on this plane: its pitch position is
        // Pimpos::distance along the pitch axis, term by term in the same order.
        gd_vt all(Kokkos::view_alloc(Kokkos::WithoutInitializing, "PlaneDiffusions"), n);
        Kokkos::View<Verdict*, exec_space> verdicts(Kokkos::view_alloc(Kokkos::WithoutInitializing, "Verdicts"), n);
        Kokkos::parallel_for(
            "PlaneDiffusions", policy(0, n), KOKKOS_LAMBDA(const long i) {
                const DepoRecord r = depos(i);
                GdData g;
                g.p_ct = (r.x - ox) * ax + (r.y - oy) * ay + (r.z - oz) * az;
                g.t_ct = r.time;
                g.p_sigma = r.extent_tran;
                // Dividing the longitudinal extent by the drift speed turns a length into a time
                // width, as the one-by-one path above does before calling add(). The transverse
                // extent is already a length along pitch and is used as it is.
                g.t_sigma = r.extent_long / drift_speed;
                g.charge = r.charge;
                all(i) = g;
                verdicts(i) = verdict(g, limits);
            });
        long nout_time = 0;
        Kokkos::parallel_reduce(
            "OutsideTime", policy(0, n),
            KOKKOS_LAMBDA(const long i, long& count) { count += verdicts(i) == Verdict::outside_time; }, nout_time);

        // The accepted ones, packed in table order, which is the order in
        // which add() would have accepted them.
        gd_vt kept(Kokkos::view_alloc(Kokkos::WithoutInitializing, "AcceptedDiffusions"), n);
        // Table index of each accepted depo, kept beside its record so that diffusions() can find
        // the IDepo it came from.
        Kokkos::View<unsigned int*> kept_depo(Kokkos::view_alloc(Kokkos::WithoutInitializing, "AcceptedDepos"), n);
        long naccepted = 0;
        Kokkos::parallel_scan(
            "AcceptedDiffusions", policy(0, n),
            KOKKOS_LAMBDA(const long i, long& offset, const bool final) {
                // In this scan offset is the number of accepted depos before i, hence the slot i
                // is packed into. Verdicts accepted, outside, accepted, accepted give slots 0, 1
                // and 2 to depos 0, 2 and 3, and naccepted 3. Kokkos may run the body more than
                // once per index, so it writes only in the final pass, when offset is settled.
                if (verdicts(i) == Verdict::accepted) {
                    if (final) {
                        kept(offset) = all(i);
                        kept_depo(offset) = (unsigned int)i;
                    }
                    ++offset;
                }
            },
            naccepted);
        Kokkos::fence();

        m_outside_time += int(nout_time);
        // The three verdicts exclude one another, so what is neither accepted nor outside in time
        // must be outside in pitch: of 10 depos with 7 accepted and 2 outside in time, 1 is left.
        m_outside_pitch += int(n - naccepted - nout_time);
        // The table has to stay with the records, since the indices in m_record_depo refer to its
        // depos().
        m_table = table;
        const auto first = std::make_pair(0L, naccepted);
        // Both subviews are cut to the accepted count, so extent(0) of m_records is the number of
        // diffusions. They share ownership of the full-length allocations, which therefore outlive
        // the local views.
        m_records = Kokkos::subview(kept, first);
        m_record_depo = Kokkos::subview(kept_depo, first);
        m_from_table = true;
    }

    const std::vector<GaussianDiffusion::pointer>& BinnedDiffusion_transform::diffusions() const
    {
        // Builds the objects on first demand and reuses them afterwards; equal sizes mean they are
        // already there, or that no depo was accepted. Object k matches record k, an order
        // get_charge_vec relies on when it clears diffusions by patch number. The returned
        // reference is to the member itself, so a later add() can change what it shows.
        if (m_from_table && m_diffs.size() != m_records.extent(0)) {
            // The records may live in device memory, so they are read through host mirrors. Where
            // the host can reach the views, the mirrors are the views themselves and the copies
            // cost nothing.
            auto records_h = Kokkos::create_mirror_view(m_records);
            auto depo_h = Kokkos::create_mirror_view(m_record_depo);
            Kokkos::deep_copy(records_h, m_records);
            Kokkos::deep_copy(depo_h, m_record_depo);
            const IDepo::vector& depos = m_table.depos();
            m_diffs.clear();
            m_diffs.reserve(records_h.extent(0));
            for (std::size_t k = 0; k < records_h.extent(0); ++k) {
                const GdData& g = records_h(k);
                m_diffs.push_back(std::make_shared<GaussianDiffusion>(depos[depo_h(k)], GausDesc(g.t_ct, g.t_sigma),
                                                                      GausDesc(g.p_ct, g.p_sigma)));
            }
        }
        return m_diffs;
    }

    std::pair<double, double> BinnedDiffusion_transform::pitch_range(double nsigma) const
    {
        // Reading the records directly gives the range without building one object per depo, which
        // diffusions() would do.
        if (m_from_table) {
            return record_range(m_records, true, nsigma);
        }
        return gausdesc_range(m_diffs, &GaussianDiffusion::pitch_desc, nsigma);
    }

    std::pair<int, int> BinnedDiffusion_transform::impact_bin_range(double nsigma) const
    {
        return bin_range(m_pimpos.impact_binning(), pitch_range(nsigma));
    }

    std::pair<double, double> BinnedDiffusion_transform::time_range(double nsigma) const
    {
        if (m_from_table) {
            return record_range(m_records, false, nsigma);
        }
        return gausdesc_range(m_diffs, &GaussianDiffusion::time_desc, nsigma);
    }

    std::pair<int, int> BinnedDiffusion_transform::time_bin_range(double nsigma) const
    {
        return bin_range(m_tbins, time_range(nsigma));
    }

    // Adds the sampled charge to vec_vec_charge, where list i belongs to the reduced impact
    // vec_impact[i]. The batch is sampled in the default execution space, copied to the host and
    // gathered there. When a bin needs a list that does not exist, the lists keep what was
    // gathered before it and std::out_of_range is thrown, so a caller that catches it holds
    // partial lists.
    void BinnedDiffusion_transform::get_charge_vec(
        std::vector<std::vector<std::tuple<int, int, double>>>& vec_vec_charge, std::vector<int>& vec_impact)
    {
        // Step 1: the caller's reduced impacts.
        double wstart = omp_get_wtime();
        const std::map<int, int> map_redimp_vec = list_of_reduced_impact(vec_impact);
        const std::size_t nlists = vec_impact.size();
        g_get_charge_vec_time_part1 = omp_get_wtime() - wstart;
        std::cout << "get_charge_vec() : part1 running time : " << g_get_charge_vec_time_part1 << '\n';

        // Step 2: impact positions to wires and reduced impacts.
        wstart = omp_get_wtime();
        const ImpactOwners owners(m_pimpos);
        g_get_charge_vec_time_part2 = omp_get_wtime() - wstart;
        std::cout << "get_charge_vec() : part2 running time : " << g_get_charge_vec_time_part2 << '\n';

        // Batch stage. The patches need no zeroing first: the sampling
        // kernels write every bin of every patch.
        wstart = omp_get_wtime();
        const Batch batch = prepare_batch(false);
        std::cout << "get_charge_vec() : set_sampling_pre() time " << omp_get_wtime() - wstart << '\n';
        wstart = omp_get_wtime();
        sample_batch(batch);
        // The mirrors are filled only after sample_batch, because the patch values do not exist
        // before it. These deep_copy calls also wait for outstanding kernels, so the host reads
        // finished patches.
        auto patch_idx_v_h = Kokkos::create_mirror_view(batch.patch_idx);
        auto np_v_h = Kokkos::create_mirror_view(batch.np_d);
        auto nt_v_h = Kokkos::create_mirror_view(batch.nt_d);
        auto qweights_v_h = Kokkos::create_mirror_view(batch.qweights_d);
        auto patch_v_h = Kokkos::create_mirror_view(batch.patch_d);
        auto offsets_v_h = Kokkos::create_mirror_view(batch.offsets_d);
        Kokkos::deep_copy(patch_idx_v_h, batch.patch_idx);
        Kokkos::deep_copy(np_v_h, batch.np_d);
        Kokkos::deep_copy(nt_v_h, batch.nt_d);
        Kokkos::deep_copy(qweights_v_h, batch.qweights_d);
        Kokkos::deep_copy(patch_v_h, batch.patch_d);
        Kokkos::deep_copy(offsets_v_h, batch.offsets_d);
        const unsigned long npatches = batch.npatches;
        std::cout << "get_charge_vec() : get_charge_vec() set_sampling_bat() time " << omp_get_wtime() - wstart << '\n';
        // Reads one entry past those of the patches, so patch_idx must hold npatches + 1 entries,
        // and at least one when there are no patches.
        std::cout << "debug: patch values: " << npatches << " " << patch_idx_v_h(npatches) << '\n';

        // Step 3: the sampled charge into the lists.
        wstart = omp_get_wtime();
        const detail::ImpactBinLists bins =
            route_impact_bins(owners, map_redimp_vec, m_pimpos.impact_binning().nbins());
        // The order must follow the member declarations: np, nt and the offsets are all pointers
        // to unsigned int, so swapping them would compile and misread the patches. The weights are
        // indexed by pvec_idx, as there is one weight per pitch bin.
        const SampledPatches patches{
            npatches,         np_v_h.data(),       nt_v_h.data(),          offsets_v_h.data(), patch_idx_v_h.data(),
            patch_v_h.data(), qweights_v_h.data(), batch.pvec_idx_h.data()};

        // A bin naming a list that does not exist stops the walk there, as a
        // serial walk would stop: what comes before it is gathered.
        const detail::GatherStop stop =
            detail::first_unlisted_bin(patches, bins, std::min(nlists, vec_vec_charge.size()));
        if (std::cout) {
            // The patch at which the walk stops is still printed, hence the <=, so the output
            // shows the one that led to the exception.
            for (unsigned long idx = 0; idx < npatches && idx <= stop.patch; ++idx) {
                std::cout << "DEBUG: "
                          << " imp offset: " << patches.pitch_offset(idx) << ", " << patches.tick_offset(idx)
                          << " ch offset: " << owners.wire_of(patches.pitch_offset(idx)) << ", "
                          << patches.tick_offset(idx) << '\n';
            }
        }
        detail::gather_charge_lists(patches, bins, vec_vec_charge, stop);
        // Diffusions kept as records were never sampled on the host.
        const long ncleared = long(std::min<unsigned long>({stop.patch, npatches, m_diffs.size()}));
        detail::host_for("ClearHostSampling", ncleared, [&](long idx) { m_diffs[idx]->clear_sampling(); });
        // Raises the error for the bin that stopped the walk, now that the earlier charge is in
        // the lists. An empty vec_impact ends here: unmapped reduced impacts go to list 0, and 0
        // >= 0 throws.
        if (stop.patch < npatches) {
            const int abs_pbin = stop.pbin + patches.pitch_offset(stop.patch);
            for (const int list : {bins.list_lo[abs_pbin], bins.list_hi[abs_pbin]}) {
                if (std::size_t(list) >= nlists) {
                    throw_list_out_of_range(list, nlists);
                }
            }
            // Reached when vec_impact names the list but vec_vec_charge is shorter. With 11
            // reduced impacts and 10 lists, list 10 passes the test above and at() throws for it.
            // The returned references are not needed.
            vec_vec_charge.at(bins.list_lo[abs_pbin]);
            vec_vec_charge.at(bins.list_hi[abs_pbin]);
        }

        g_get_charge_vec_time_part3 = omp_get_wtime() - wstart;
        std::cout << "get_charge_vec() : part3 running time : " << g_get_charge_vec_time_part3 << '\n';
        std::cout << "get_charge_vec() : set_sampling() running time : " << g_get_charge_vec_time_part4
                  << ", counter : " << 0 << '\n';
        std::cout << "get_charge_vec() : m_fluctuate : " << static_cast<const void*>(m_fluctuate.get()) << '\n';
        std::cout << "get_charge_vec() : set_sampling() part1 time : " << g_set_sampling_part1
                  << ", part2 time : " << g_set_sampling_part2 << ", part3 time : " << g_set_sampling_part3 << '\n';
    }

    // Runs the sampling kernels on the views prepare_batch has set up, so it must follow that call
    // on the same batch. Note that nt comes before np in the argument list; both are views of
    // counts and easy to swap.
    void BinnedDiffusion_transform::sample_batch(const Batch& batch)
    {
        set_sampling_bat(batch.npatches, batch.nt_d, batch.np_d, batch.patch_idx, batch.pvecs_d, batch.tvecs_d,
                         batch.patch_d, batch.normals, batch.gdata, batch.pvec_idx, batch.tvec_idx);
    }

    // Row 0 of out stands for impact bin start_pitch and column 0 for tick start_tick. The whole
    // batch is sampled and checked against that window before out is written, so when a patch does
    // not fit and ValueError is thrown, out is as the caller passed it.
    void BinnedDiffusion_transform::get_charge_matrix_kokkos(KokkosArray::array_xxf& out,
                                                             std::vector<int>& /*vec_impact*/, int start_pitch,
                                                             int start_tick)
    {
        const double tbegin = omp_get_wtime();
        std::cout << "zubo: get_charge_matrix_kokkos\n";
        g_get_charge_vec_time_part1 = omp_get_wtime() - tbegin;
        std::cout << "get_charge_matrix_kokkos(): part1 running time : " << g_get_charge_vec_time_part1 << '\n';

        const double tpart2 = omp_get_wtime();
        std::cout << "zubo: " << m_pimpos.region_binning().nbins() << '\n';
        g_get_charge_vec_time_part2 = omp_get_wtime() - tpart2;
        std::cout << "get_charge_matrix_kokkos(): part2 running time : " << g_get_charge_vec_time_part2 << '\n';
        const double wstart = omp_get_wtime();

        const Batch batch = prepare_batch(false);
        sample_batch(batch);
        const double wend = omp_get_wtime();
        std::cout << "pr21 get_charge_matrix_kokkos(): set_sampling_bat() no DtoH time " << wend - wstart << '\n';

        // Tests the stream's state, so that the dumps are not turned into long strings when
        // std::cout has failed and would drop them.
        if (std::cout) {
            constexpr int limit = 10000;
            std::cout << "zubo: DEBUG: npatches: " << batch.npatches << '\n';
            std::cout << "zubo: DEBUG: np_d: " << KokkosArray::dump_1d_view(batch.np_d, limit) << '\n';
            std::cout << "zubo: DEBUG: nt_d: " << KokkosArray::dump_1d_view(batch.nt_d, limit) << '\n';
            std::cout << "zubo: DEBUG: offsets_d: " << KokkosArray::dump_1d_view(batch.offsets_d, limit) << '\n';
            std::cout << "zubo: DEBUG: patch_idx: " << KokkosArray::dump_1d_view(batch.patch_idx, limit) << '\n';
            std::cout << "zubo: DEBUG: patch_d: " << KokkosArray::dump_1d_view(batch.patch_d, limit) << '\n';
        }

        const int rows = int(out.extent(0));
        const int cols = int(out.extent(1));
        const unsigned long outside = first_patch_outside(batch, start_pitch, start_tick, rows, cols);
        // An index below npatches names a patch that sticks out of the window; any other value
        // means they all fit.
        if (outside < batch.npatches) {
            unsigned int np = 0, nt = 0, poff = 0, toff = 0;
            // The four numbers may be in device memory, so each is fetched by a copy of a single
            // element, a cost met only on this error path. An offset of 120 with 15 pitch bins is
            // reported as impact bins [120, 135).
            Kokkos::deep_copy(np, Kokkos::subview(batch.np_d, outside));
            Kokkos::deep_copy(nt, Kokkos::subview(batch.nt_d, outside));
            Kokkos::deep_copy(toff, Kokkos::subview(batch.offsets_d, outside));
            Kokkos::deep_copy(poff, Kokkos::subview(batch.offsets_d, batch.npatches + outside));
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{
                                      "get_charge_matrix_kokkos: patch " + std::to_string(outside) + " (impact bins [" +
                                      std::to_string(poff) + ", " + std::to_string(poff + np) + "), ticks [" +
                                      std::to_string(toff) + ", " + std::to_string(toff + nt) +
                                      ")) lies outside the charge matrix (impact bins [" + std::to_string(start_pitch) +
                                      ", " + std::to_string(long(start_pitch) + rows) + "), ticks [" +
                                      std::to_string(start_tick) + ", " + std::to_string(long(start_tick) + cols) +
                                      ")): size the matrix from impact_bin_range and time_bin_range at get_nsigma()"});
        }
        scatter_add(batch, out, start_pitch, start_tick);

        // Part 3 is counted from the end of sampling, so it covers the debug dumps and the window
        // check as well as the scatter-add.
        g_get_charge_vec_time_part3 = omp_get_wtime() - wend;
        if (std::cout) {
            std::cout << "zubo: DEBUG: out: " << KokkosArray::dump_2d_view(out, 10000) << '\n';
        }
        std::cout << "get_charge_matrix_kokkos(): part3 running time : " << g_get_charge_vec_time_part3 << '\n';
        std::cout << "get_charge_matrix_kokkos(): set_sampling() running time : " << g_get_charge_vec_time_part4
                  << ", counter : " << 0 << '\n';
        std::cout << "get_charge_matrix_kokkos() : m_fluctuate : " << static_cast<const void*>(m_fluctuate.get())
                  << '\n';
        std::cout << "set_sampling(): part1 time : " << g_set_sampling_part1
                  << ", part2 time : " << g_set_sampling_part2 << ", part3 time : " << g_set_sampling_part3 << '\n';
    }

    // Samples the batch and leaves it in the views where it was made, adding the three tables that
    // route an impact bin to its wire and to the groups of its two bounding positions. A group is
    // an index into vec_impact, and a reduced impact missing from that list falls to group 0, as
    // in get_charge_vec.
    DeviceCharge BinnedDiffusion_transform::sample_device_charge(const std::vector<int>& vec_impact)
    {
        const ImpactOwners owners(m_pimpos);
        const detail::ImpactBinLists bins =
            route_impact_bins(owners, list_of_reduced_impact(vec_impact), m_pimpos.impact_binning().nbins());
        const int nimpbins = bins.nbins();

        DeviceCharge charge;
        charge.bin_wire = DeviceCharge::int_vt("BinWire", nimpbins);
        charge.bin_group_lo = DeviceCharge::int_vt("BinGroupLo", nimpbins);
        charge.bin_group_hi = DeviceCharge::int_vt("BinGroupHi", nimpbins);
        // The tables are computed by host code, so they are written through mirrors and copied
        // over before any kernel can use them.
        auto wire_h = Kokkos::create_mirror_view(charge.bin_wire);
        auto lo_h = Kokkos::create_mirror_view(charge.bin_group_lo);
        auto hi_h = Kokkos::create_mirror_view(charge.bin_group_hi);
        for (int imp = 0; imp < nimpbins; ++imp) {
            wire_h(imp) = bins.channel[imp];
            lo_h(imp) = bins.list_lo[imp];
            hi_h(imp) = bins.list_hi[imp];
        }
        Kokkos::deep_copy(charge.bin_wire, wire_h);
        Kokkos::deep_copy(charge.bin_group_lo, lo_h);
        Kokkos::deep_copy(charge.bin_group_hi, hi_h);

        const double wstart = omp_get_wtime();
        charge.batch = prepare_batch(false);
        sample_batch(charge.batch);
        std::cout << "sample_device_charge(): set_sampling_bat() time " << omp_get_wtime() - wstart << '\n';
        return charge;
    }

    // Adds charge to the caller's matrices, ticks as rows and wires as columns, with matrix i
    // belonging to vec_impact[i]. The pointers stay the caller's and must not be null. Existing
    // elements are added to, not replaced, so matrices meant to hold this plane's charge alone
    // must come in empty.
    void BinnedDiffusion_transform::get_charge_matrix(std::vector<Eigen::SparseMatrix<float>*>& vec_spmatrix,
                                                      std::vector<int>& vec_impact)
    {
        const Binning ib = m_pimpos.impact_binning();

        // Left non-const because the lookups below use operator[], which inserts 0 for a missing
        // key. A reduced impact not in vec_impact therefore goes to matrix 0, the same rule as in
        // route_impact_bins.
        std::map<int, int> map_redimp_vec = list_of_reduced_impact(vec_impact);
        const ImpactOwners owners(m_pimpos);
        const int min_imp = 0;
        const int max_imp = ib.nbins();

        // Adds value at (row, col), refusing an element outside the matrix.
        auto add_to = [](Eigen::SparseMatrix<float>& matrix, int row, int col, double value) {
            // Checked before coeffRef because Eigen guards the indices only by an assertion, which
            // release builds usually drop.
            if (row < 0 || row >= matrix.rows() || col < 0 || col >= matrix.cols()) {
                BOOST_THROW_EXCEPTION(
                    ValueError() << errmsg{"get_charge_matrix: element (tick " + std::to_string(row) + ", wire " +
                                           std::to_string(col) + ") lies outside a " + std::to_string(matrix.rows()) +
                                           " x " + std::to_string(matrix.cols()) +
                                           " matrix: size every matrix to at least the tick count by the wire count"});
            }
            // coeffRef inserts a zero element when the cell has none yet, so first and later
            // contributions take the same path. The sum is formed in double and rounded once to
            // float.
            float& element = matrix.coeffRef(row, col);
            element = float(double(element) + value);
        };

        // Table records are turned into objects here if that has not happened yet, since this path
        // samples through GaussianDiffusion. The loop is serial, so the diffusions are sampled in
        // the order they were accepted.
        for (const auto& diff : diffusions()) {
            diff->set_sampling(m_tbins, ib, m_nsigma, m_fluctuate, m_calcstrat);
            const auto patch = diff->patch();
            const auto qweight = diff->weights();
            const int poffset_bin = diff->poffset_bin();
            const int toffset_bin = diff->toffset_bin();
            for (int pbin = 0; pbin < patch.rows(); ++pbin) {
                const int abs_pbin = poffset_bin + pbin;
                // A patch may reach past the ends of the impact binning. Those pitch bins are
                // skipped, so their charge goes to no matrix; ticks get no such skip and are
                // refused by add_to instead.
                if (abs_pbin < min_imp || abs_pbin >= max_imp) {
                    continue;
                }
                const double weight = qweight[pbin];
                for (int tbin = 0; tbin < patch.cols(); ++tbin) {
                    const int abs_tbin = toffset_bin + tbin;
                    const double charge = patch(pbin, tbin);
                    const int redimp = owners.redimp_of(abs_pbin);
                    const int wire = owners.wire_of(abs_pbin);
                    // The weight goes to the lower bounding position and the rest to the upper, so
                    // the two shares add up to the cell's charge: 100 at weight 0.3 gives 30 and
                    // 70. Both go to the wire that owns the bin. at() throws if vec_spmatrix is
                    // shorter than vec_impact requires.
                    add_to(*vec_spmatrix.at(map_redimp_vec[redimp]), abs_tbin, wire, weight * charge);
                    add_to(*vec_spmatrix.at(map_redimp_vec[redimp + 1]), abs_tbin, wire, (1.0 - weight) * charge);
                }
            }
            // Released as soon as it has been added, so that only one diffusion's sampling is held
            // at a time.
            diff->clear_sampling();
        }

        for (auto* matrix : vec_spmatrix) {
            // Inserting through coeffRef can leave free room between a matrix's columns;
            // compressing closes it, so the caller gets the standard compact storage.
            matrix->makeCompressed();
        }
    }

}  // namespace Corvane::Pardrift
