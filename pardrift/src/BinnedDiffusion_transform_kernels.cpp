// The batch sampling kernels: patch sizes, offsets and factors of every
// diffusion, the patch products with their fluctuation, and the scatter into
// a dense charge matrix.
#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/detail/PatchMath.h"

#include <algorithm>
#include <iostream>
#include <limits>

namespace Corvane::Pardrift {

    using exec_space = KokkosArray::exec_space;
    using team_policy = Kokkos::TeamPolicy<exec_space>;
    using member_type = team_policy::member_type;

    BinnedDiffusion_transform::Batch BinnedDiffusion_transform::prepare_batch(bool zero_patches)
    {
        Batch batch;
        const unsigned int npatches = m_diffs.size();
        batch.npatches = npatches;

        batch.gdata = gd_vt(Kokkos::view_alloc(std::string("Gdata"), Kokkos::WithoutInitializing), npatches);
        auto gdata_h = Kokkos::create_mirror_view(batch.gdata);
        for (unsigned int ii = 0; ii < npatches; ++ii) {
            const auto& diff = m_diffs[ii];
            const GausDesc pitch_desc = diff->pitch_desc();
            const GausDesc time_desc = diff->time_desc();
            gdata_h(ii).p_ct = pitch_desc.center;
            gdata_h(ii).t_ct = time_desc.center;
            gdata_h(ii).charge = diff->depo()->charge();
            gdata_h(ii).t_sigma = time_desc.sigma;
            gdata_h(ii).p_sigma = pitch_desc.sigma;
        }
        Kokkos::deep_copy(batch.gdata, gdata_h);

        const Binning& ibins = m_pimpos.impact_binning();
        const DBin tb{m_tbins.min(), m_tbins.binsize(), m_tbins.nbins()};
        const DBin pb{ibins.min(), ibins.binsize(), ibins.nbins()};

        const auto no_init = Kokkos::WithoutInitializing;
        batch.np_d = size_vt(Kokkos::view_alloc(std::string("P_sizes"), no_init), npatches);
        batch.nt_d = size_vt(Kokkos::view_alloc(std::string("T_sized"), no_init), npatches);
        batch.offsets_d = size_vt(Kokkos::view_alloc(std::string("Offset_bins"), no_init), 2 * npatches);
        batch.patch_idx = idx_vt("Pat_idx", npatches + 1);

        const int nsigma = int(m_nsigma);
        auto gdata = batch.gdata;
        auto np_d = batch.np_d;
        auto nt_d = batch.nt_d;
        auto offsets_d = batch.offsets_d;
        auto patch_idx = batch.patch_idx;

        Kokkos::parallel_for(
            "PatchSizes", Kokkos::RangePolicy<exec_space>(0, npatches), KOKKOS_LAMBDA(const unsigned int i) {
                const GdData g = gdata(i);
                const detail::BinRun trun = detail::patch_bin_run(g.t_ct, g.t_sigma, nsigma, tb.minval, tb.binsize, tb.nbins);
                const detail::BinRun prun = detail::patch_bin_run(g.p_ct, g.p_sigma, nsigma, pb.minval, pb.binsize, pb.nbins);
                nt_d(i) = trun.count;
                np_d(i) = prun.count;
                offsets_d(i) = trun.offset;
                offsets_d(npatches + i) = prun.offset;
            });

        // The factor slot per patch: the usual capacity, or the widest patch
        // of this batch when it is wider, so that no factor is dropped.
        unsigned int widest = 0;
        Kokkos::parallel_reduce(
            "WidestPatch", Kokkos::RangePolicy<exec_space>(0, npatches),
            KOKKOS_LAMBDA(const unsigned int i, unsigned int& local) {
                const unsigned int w = np_d(i) > nt_d(i) ? np_d(i) : nt_d(i);
                if (w > local) {
                    local = w;
                }
            },
            Kokkos::Max<unsigned int>(widest));
        const unsigned int stride = std::max(widest, MAX_PATCH_BINS);
        batch.stride = stride;

        batch.pvecs_d = db_vt(Kokkos::view_alloc(std::string("Pvecs"), no_init), std::size_t(stride) * npatches);
        batch.tvecs_d = db_vt(Kokkos::view_alloc(std::string("Tvecs"), no_init), std::size_t(stride) * npatches);
        batch.qweights_d = db_vt(Kokkos::view_alloc(std::string("Weights"), no_init), std::size_t(stride) * npatches);

        unsigned long result = 0;
        Kokkos::parallel_scan(
            "PatchOffsets", Kokkos::RangePolicy<exec_space>(0, npatches),
            KOKKOS_LAMBDA(const unsigned int i, unsigned long& update, const bool final) {
                const unsigned long contribution = np_d(i) * nt_d(i);
                if (final) {
                    patch_idx(i) = update;
                    if (i == npatches - 1) {
                        patch_idx(npatches) = update + contribution;
                    }
                }
                update += contribution;
            },
            result);
        batch.total = result;
        std::cout << "total patch size: " << result << " WeightStrat: " << int(m_calcstrat) << '\n';

        if (zero_patches) {
            batch.patch_d = fl_vt("Patches", result);
        }
        else {
            batch.patch_d = fl_vt(Kokkos::view_alloc(std::string("Patches"), no_init), result);
        }
        // Only the fluctuation pass reads normal numbers, so only then are
        // they generated.
        if (m_fluctuate) {
            batch.normals = m_normals->normals(result);
        }

        auto pvecs_d = batch.pvecs_d;
        auto tvecs_d = batch.tvecs_d;
        auto qweights_d = batch.qweights_d;
        const int weightstrat = m_calcstrat;
        Kokkos::parallel_for(
            "PatchFactors", team_policy(npatches, Kokkos::AUTO), KOKKOS_LAMBDA(const member_type& team) {
                const unsigned int ip = team.league_rank();
                const GdData g = gdata(ip);
                const unsigned int np = np_d(ip);
                const unsigned int nt = nt_d(ip);
                const std::size_t slot = std::size_t(ip) * stride;
                const double start_t = tb.minval + offsets_d(ip) * tb.binsize;
                const double start_p = pb.minval + offsets_d(npatches + ip) * pb.binsize;

                if (np == 1) {
                    Kokkos::single(Kokkos::PerTeam(team), [&]() { pvecs_d(slot) = 1; });
                }
                else {
                    Kokkos::parallel_for(Kokkos::TeamThreadRange(team, np), [&](const unsigned int ii) {
                        pvecs_d(slot + ii) = detail::bin_mass(start_p + ii * pb.binsize, pb.binsize, g.p_ct, g.p_sigma);
                    });
                }
                if (nt == 1) {
                    Kokkos::single(Kokkos::PerTeam(team), [&]() { tvecs_d(slot) = 1; });
                }
                else {
                    Kokkos::parallel_for(Kokkos::TeamThreadRange(team, nt), [&](const unsigned int ii) {
                        tvecs_d(slot + ii) = detail::bin_mass(start_t + ii * tb.binsize, tb.binsize, g.t_ct, g.t_sigma);
                    });
                }
                team.team_barrier();

                if (weightstrat == 2) {
                    if (g.p_sigma == 0) {
                        Kokkos::single(Kokkos::PerTeam(team), [&]() {
                            qweights_d(slot) = (start_p + pb.binsize - g.p_ct) / pb.binsize;
                        });
                    }
                    else {
                        Kokkos::parallel_for(Kokkos::TeamThreadRange(team, np), [&](const unsigned int ii) {
                            const double x1 = start_p + ii * pb.binsize;
                            // A one-bin patch carries the factor 1, not its
                            // mass; the weight needs the Gaussian's mass.
                            const double mass = np == 1 ? detail::bin_mass(x1, pb.binsize, g.p_ct, g.p_sigma)
                                                        : pvecs_d(slot + ii);
                            qweights_d(slot + ii) = detail::linear_weight(x1, pb.binsize, g.p_ct, g.p_sigma, mass);
                        });
                    }
                }
                else if (weightstrat == 1) {
                    Kokkos::parallel_for(Kokkos::TeamThreadRange(team, np),
                                         [&](const unsigned int ii) { qweights_d(slot + ii) = 0.5; });
                }
            });
        Kokkos::fence();
        return batch;
    }

    void BinnedDiffusion_transform::set_sampling_bat(unsigned long npatches, size_vt nt_d, size_vt np_d,
                                                     idx_vt patch_idx, db_vt pvecs_d, db_vt tvecs_d, fl_vt patch_d,
                                                     db_vt normals, gd_vt gdata, unsigned int stride)
    {
        const bool fl = bool(m_fluctuate);
        Kokkos::parallel_for(
            "SetSamplingBatch", team_policy(npatches, Kokkos::AUTO), KOKKOS_LAMBDA(const member_type& team) {
                const unsigned long ip = team.league_rank();
                const unsigned int np = np_d(ip);
                const unsigned int nt = nt_d(ip);
                const unsigned int patch_size = np * nt;
                const unsigned long p0 = patch_idx(ip);
                const std::size_t slot = ip * stride;

                double sum = 0;
                Kokkos::parallel_reduce(
                    Kokkos::TeamThreadRange(team, patch_size),
                    [&](const unsigned int ii, double& local) {
                        const double v = pvecs_d(slot + ii % np) * tvecs_d(slot + ii / np);
                        patch_d(p0 + ii) = float(v);
                        local += v;
                    },
                    sum);
                team.team_barrier();

                const double charge = gdata(ip).charge;
                const double charge_abs = Kokkos::Experimental::fabs(charge);
                const float scale = float(charge_abs / sum);
                Kokkos::parallel_for(Kokkos::TeamThreadRange(team, patch_size),
                                     [&](const unsigned int ii) { patch_d(p0 + ii) *= scale; });
                if (!fl) {
                    return;
                }
                team.team_barrier();

                const int n = int(charge_abs);
                if (n == 0) {
                    // Below one electron nothing is drawn: the patch stays zero.
                    Kokkos::parallel_for(Kokkos::TeamThreadRange(team, patch_size),
                                         [&](const unsigned int ii) { patch_d(p0 + ii) = 0; });
                    return;
                }
                double fluc_sum = 0;
                Kokkos::parallel_reduce(
                    Kokkos::TeamThreadRange(team, patch_size),
                    [&](const unsigned int ii, double& local) {
                        const double p = patch_d(p0 + ii) / charge_abs;
                        const double q = 1 - p;
                        const double mu = n * p;
                        // Float rounding can lift a one-bin share above 1 and
                        // make the variance negative; it is then 0.
                        const double variance = p * q * n;
                        const double sigma = variance > 0 ? Kokkos::Experimental::sqrt(variance) : 0.0;
                        const float value = float(normals(p0 + ii) * sigma + mu);
                        patch_d(p0 + ii) = value;
                        local += value;
                    },
                    fluc_sum);
                team.team_barrier();

                const double rescale = double(float(charge_abs)) / fluc_sum;
                Kokkos::parallel_for(Kokkos::TeamThreadRange(team, patch_size), [&](const unsigned int ii) {
                    patch_d(p0 + ii) = float(double(patch_d(p0 + ii)) * rescale);
                });
            });
        Kokkos::fence();
    }

    unsigned long BinnedDiffusion_transform::first_patch_outside(const Batch& batch, int start_pitch,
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

    void BinnedDiffusion_transform::scatter_add(const Batch& batch, KokkosArray::array_xxf& out, int start_pitch,
                                                int start_tick)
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
                const unsigned int patch_size = np * nt;
                Kokkos::parallel_for(Kokkos::TeamThreadRange(team, patch_size), [&](const unsigned int i) {
                    const float v = patch_d(patch_idx(n) + i);
                    Kokkos::atomic_add(&matrix(p + i % np, t + i / np), v);
                });
            });
        Kokkos::fence();
    }

}  // namespace Corvane::Pardrift
