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

#include <limits>
#include <string>
#include <vector>

namespace Corvane::Pardrift {

    namespace {

        using exec_space = KokkosArray::exec_space;
        using team_policy = Kokkos::TeamPolicy<exec_space>;
        using member_type = team_policy::member_type;
        using policy2d = Kokkos::MDRangePolicy<exec_space, Kokkos::Rank<2, Kokkos::Iterate::Left>>;
        using array_xxc = KokkosArray::array_xxc;
        using array_xxf = KokkosArray::array_xxf;
        using cfloat = Kokkos::complex<float>;

        // A contiguous 2-D view's cells in memory order, for whole-array
        // passes that need no (wire, tick) index: one flat range runs them at
        // memory speed where a 2-D range pays for its tiling.
        using flat_c = Kokkos::View<cfloat*, exec_space, Kokkos::MemoryTraits<Kokkos::Unmanaged>>;
        flat_c flat(const array_xxc& a) { return flat_c(a.data(), a.size()); }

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
        // wire with more contributing bins is added in several rounds.
        constexpr int k_wire_bins = 8;

        // Adds the charge of group group_re into the real parts of pair and
        // that of group group_im (-1: none), rows reversed, into the
        // imaginary parts. The thread at the first bin of each wire's run of
        // pitch bins in a patch takes the run: it picks the bins that route
        // charge to either group, then for every tick sums their shares and
        // adds the sums, one atomic add (patches overlap) per wire, tick and
        // part instead of one per bin. A pass per pair keeps the pair being
        // filled, and then transformed, in the caches: on host back ends
        // that beats filling every pair view in one pass over the patches.
        void scatter_group_pair(const DeviceCharge& charge, const array_xxc& pair, int group_re, int group_im,
                                const ImpactTransform::Window& w)
        {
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
            const int nimpbins = charge.nimpbins();
            const long nW = w.nwires(), start_ch = w.start_ch, start_tick = w.start_tick;
            // The pair as floats: real part of cell c at 2 c, imaginary at 2 c + 1.
            Kokkos::View<float*, exec_space, Kokkos::MemoryTraits<Kokkos::Unmanaged>> parts(
                reinterpret_cast<float*>(pair.data()), 2 * pair.size());
            Kokkos::parallel_for(
                "ScatterGroupPair", team_policy(npatches, Kokkos::AUTO), KOKKOS_LAMBDA(const member_type& team) {
                    const unsigned long ip = team.league_rank();
                    const int np = int(np_d(ip));
                    const int nt = int(nt_d(ip));
                    const int poff = int(offsets_d(npatches + ip));
                    const long col0 = long(offsets_d(ip)) - start_tick;
                    const float* patch = patch_d.data() + patch_idx(ip);
                    const double* weights = qweights_d.data() + pvec_idx(ip);
                    const int nbins = np < nimpbins - poff ? np : nimpbins - poff;  // bins inside the plane
                    Kokkos::parallel_for(Kokkos::TeamThreadRange(team, nbins), [&](const int first) {
                        const int wire = bin_wire(poff + first);
                        if (first > 0 && bin_wire(poff + first - 1) == wire) {
                            return;  // not the start of a wire's run
                        }
                        const long row = wire - start_ch;
                        const long mirror_row = nW - 1 - row;
                        int pbin = first;
                        while (pbin < nbins && bin_wire(poff + pbin) == wire) {
                            int picked[k_wire_bins];
                            float share_re[k_wire_bins], share_im[k_wire_bins];
                            int npicked = 0;
                            for (; npicked < k_wire_bins && pbin < nbins && bin_wire(poff + pbin) == wire; ++pbin) {
                                const int lo = bin_group_lo(poff + pbin), hi = bin_group_hi(poff + pbin);
                                const double weight = weights[pbin];
                                const double re = detail::group_share(group_re, lo, hi, weight);
                                const double im = detail::group_share(group_im, lo, hi, weight);
                                if (re != 0 || im != 0) {
                                    picked[npicked] = pbin;
                                    share_re[npicked] = float(re);
                                    share_im[npicked] = float(im);
                                    ++npicked;
                                }
                            }
                            if (npicked == 0) {
                                continue;
                            }
                            Kokkos::parallel_for(Kokkos::ThreadVectorRange(team, nt), [&](const int b) {
                                float sum_re = 0, sum_im = 0;
                                for (int k = 0; k < npicked; ++k) {
                                    const float q = patch[picked[k] + long(b) * np];
                                    sum_re += q * share_re[k];
                                    sum_im += q * share_im[k];
                                }
                                const long col = col0 + b;
                                if (sum_re != 0) {
                                    Kokkos::atomic_add(&parts(2 * (row + col * nW)), sum_re);
                                }
                                if (sum_im != 0) {
                                    Kokkos::atomic_add(&parts(2 * (mirror_row + col * nW) + 1), sum_im);
                                }
                            });
                        }
                    });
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
        array_xxc acc_data_f(Kokkos::view_alloc(std::string("AccumulatedSpectrum"), Kokkos::WithoutInitializing), nW,
                             nT);
        array_xxc pair("GroupPairCharge", nW, nT);
        const long ncells = long(nW) * nT;
        const flat_c acc_cells = flat(acc_data_f), pair_cells = flat(pair);
        for (int i = 0; i <= num_double; ++i) {
            // Group i in the real part, its mirror in the imaginary part with
            // the wire order reversed: the mirror's response at offset -d is
            // group i's at +d, so one product serves both. The centre group
            // has the pair to itself.
            const int mirror = i < num_double ? 2 * num_double - i : -1;
            scatter_group_pair(charge, pair, i, mirror, window);
            detail::dft2d_inplace(pair);
            const auto resp = device_response_cache().get(
                responses[i], num_pad_wire, nW, nT,
                [&]() {
                    return make_device_response_spectrum(response_time_rows(responses[i], num_pad_wire, nT),
                                                         num_pad_wire, nW, nT);
                },
                plane);
            const flat_c resp_f = flat(*resp);
            const bool first = i == 0;
            // The pair is zeroed in the same pass, ready for the next one.
            Kokkos::parallel_for(
                "MultiplyAccumulate", Kokkos::RangePolicy<exec_space>(0, ncells), KOKKOS_LAMBDA(const long c) {
                    const cfloat product = detail::spectrum_product(pair_cells(c), resp_f(c));
                    acc_cells(c) = first ? product : acc_cells(c) + product;
                    pair_cells(c) = cfloat(0, 0);
                });
        }
        detail::idft2d_inplace(acc_data_f);

        // The imaginary part holds the mirror groups with their rows reversed.
        array_xxf decon_d(Kokkos::view_alloc(std::string("Decon"), Kokkos::WithoutInitializing), nW, nT);
        Kokkos::parallel_for(
            "UnmirrorSum", Kokkos::RangePolicy<exec_space>(0, ncells), KOKKOS_LAMBDA(const long c) {
                const long k = c / nW, r = c - k * nW;
                decon_d(r, k) = acc_cells(c).real() + acc_cells(nW - 1 - r + k * nW).imag();
            });
        Array::array_xxf decon(nW, nT);
        Kokkos::View<float**, Kokkos::LayoutLeft, Kokkos::HostSpace, Kokkos::MemoryTraits<Kokkos::Unmanaged>> decon_h(
            decon.data(), nW, nT);
        Kokkos::deep_copy(decon_h, decon_d);
        return decon;
    }

}  // namespace Corvane::Pardrift
