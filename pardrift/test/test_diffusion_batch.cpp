#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/detail/PatchMath.h"

#include "test_diffusion_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

using namespace pardrift_diffusion_test;
using Corvane::Pardrift::BinnedDiffusion_transform;
using Corvane::Pardrift::GausDesc;
using Corvane::Pardrift::GaussianDiffusion;
using Corvane::Pardrift::GdData;
namespace detail = Corvane::Pardrift::detail;
using BDT = BinnedDiffusion_transform;

namespace {

    struct DepoCase {
        double t, tsigma, p, psigma, charge;
    };
    // Realistic widths, a point source, one-bin axes and a clipped patch.
    const DepoCase depo_cases[] = {
        {20000, 700, 20.2, 1.3, -5000}, {30000, 0.0, 12.0, 0.8, -800},  {10000, 900, 30.25, 0.0, -1200},
        {40000, 0.0, 30.25, 0.0, -300}, {1000, 1000, -1.0, 1.5, -2500}, {25000, 150, 22.0, 0.1, -4000},
    };

    // Batch views built from set_sampling_pre, run through set_sampling_bat.
    struct BatchRun {
        std::vector<int> np, nt;
        std::vector<unsigned long> patch_idx;
        std::vector<float> patches;
    };

    BatchRun run_batch(const Pimpos& pimpos, const Binning& tbins, IRandom::pointer random,
                       const std::vector<DepoCase>& cases)
    {
        const Binning& pbins = pimpos.impact_binning();
        const int n = int(cases.size());
        std::vector<double> pv(1000), tv(1000), charges(n);
        std::vector<unsigned long> p_idx(n + 1), t_idx(n + 1), patch_idx(n + 1);
        for (int i = 0; i < n; ++i) {
            const auto& c = cases[i];
            GaussianDiffusion gd(make_depo(c.t, c.p, c.charge), GausDesc(c.t, c.tsigma), GausDesc(c.p, c.psigma));
            int size = 0;
            gd.set_sampling_pre(i, size, pv.data(), tv.data(), charges.data(), p_idx.data(), t_idx.data(),
                                patch_idx.data(), tbins, pbins, 3.0, nullptr, 1);
        }
        BDT bdt(pimpos, tbins, 3.0, random, BDT::constant);
        // set_sampling_pre lays the factors out back to back, at the running
        // offsets p_idx and t_idx, as the batch kernels do.
        BDT::size_vt np_d("np", n), nt_d("nt", n);
        BDT::idx_vt idx_d("idx", n + 1), pvec_idx_d("pvec_idx", n + 1), tvec_idx_d("tvec_idx", n + 1);
        BDT::db_vt pvecs_d("pvecs", p_idx[n]), tvecs_d("tvecs", t_idx[n]);
        BDT::gd_vt gdata("gdata", n);
        auto np_h = Kokkos::create_mirror_view(np_d);
        auto nt_h = Kokkos::create_mirror_view(nt_d);
        auto idx_h = Kokkos::create_mirror_view(idx_d);
        auto pvec_idx_h = Kokkos::create_mirror_view(pvec_idx_d);
        auto tvec_idx_h = Kokkos::create_mirror_view(tvec_idx_d);
        auto pvecs_h = Kokkos::create_mirror_view(pvecs_d);
        auto tvecs_h = Kokkos::create_mirror_view(tvecs_d);
        auto gdata_h = Kokkos::create_mirror_view(gdata);
        BatchRun run;
        for (int i = 0; i < n; ++i) {
            np_h(i) = p_idx[i + 1] - p_idx[i];
            nt_h(i) = t_idx[i + 1] - t_idx[i];
            run.np.push_back(np_h(i));
            run.nt.push_back(nt_h(i));
            gdata_h(i) = GdData{cases[i].p, cases[i].t, cases[i].psigma, cases[i].tsigma, cases[i].charge};
        }
        for (unsigned long k = 0; k < p_idx[n]; ++k) {
            pvecs_h(k) = pv[k];
        }
        for (unsigned long k = 0; k < t_idx[n]; ++k) {
            tvecs_h(k) = tv[k];
        }
        for (int i = 0; i <= n; ++i) {
            idx_h(i) = patch_idx[i];
            pvec_idx_h(i) = p_idx[i];
            tvec_idx_h(i) = t_idx[i];
        }
        Kokkos::deep_copy(np_d, np_h);
        Kokkos::deep_copy(nt_d, nt_h);
        Kokkos::deep_copy(idx_d, idx_h);
        Kokkos::deep_copy(pvec_idx_d, pvec_idx_h);
        Kokkos::deep_copy(tvec_idx_d, tvec_idx_h);
        Kokkos::deep_copy(pvecs_d, pvecs_h);
        Kokkos::deep_copy(tvecs_d, tvecs_h);
        Kokkos::deep_copy(gdata, gdata_h);

        BDT::fl_vt patch_d("patches", patch_idx[n]);
        BDT::db_vt normals;
        if (random) {
            normals = Corvane::Pardrift::NormalPool::shared()->normals(patch_idx[n]);
        }
        bdt.set_sampling_bat(n, nt_d, np_d, idx_d, pvecs_d, tvecs_d, patch_d, normals, gdata, pvec_idx_d, tvec_idx_d);
        auto patch_h = Kokkos::create_mirror_view(patch_d);
        Kokkos::deep_copy(patch_h, patch_d);
        run.patch_idx = patch_idx;
        run.patches.assign(patch_h.data(), patch_h.data() + patch_h.extent(0));
        return run;
    }

}  // namespace

TEST(BatchSampling, BatchPatchesAreTheHostPatchesWithoutTheSign)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    const std::vector<DepoCase> cases(std::begin(depo_cases), std::end(depo_cases));
    QuietStdout quiet;
    const BatchRun batch = run_batch(pimpos, tbins, nullptr, cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("depo " + std::to_string(i));
        const auto& c = cases[i];
        GaussianDiffusion gd(make_depo(c.t, c.p, c.charge), GausDesc(c.t, c.tsigma), GausDesc(c.p, c.psigma));
        gd.set_sampling(tbins, pimpos.impact_binning(), 3.0, nullptr, 1);
        const auto& host = gd.patch();
        ASSERT_EQ(host.rows(), batch.np[i]);
        ASSERT_EQ(host.cols(), batch.nt[i]);
        for (int a = 0; a < host.rows(); ++a) {
            for (int b = 0; b < host.cols(); ++b) {
                const float v = batch.patches[batch.patch_idx[i] + a + b * host.rows()];
                EXPECT_NEAR(v, -host(a, b), 1e-6 * std::fabs(c.charge)) << a << ", " << b;
            }
        }
    }
}

TEST(BatchSampling, FluctuationMovesBinsAndKeepsTheMagnitude)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    const std::vector<DepoCase> cases(std::begin(depo_cases), std::end(depo_cases));
    QuietStdout quiet;
    const BatchRun smooth = run_batch(pimpos, tbins, nullptr, cases);
    const BatchRun fluct = run_batch(pimpos, tbins, std::make_shared<ExpectedRandom>(), cases);
    bool moved = false;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        double sum = 0;
        for (auto k = fluct.patch_idx[i]; k < fluct.patch_idx[i + 1]; ++k) {
            ASSERT_TRUE(std::isfinite(fluct.patches[k]));
            sum += fluct.patches[k];
            moved = moved || std::fabs(fluct.patches[k] - smooth.patches[k]) > 1e-3;
        }
        EXPECT_NEAR(sum, std::fabs(cases[i].charge), 1e-5 * std::fabs(cases[i].charge)) << "depo " << i;
    }
    EXPECT_TRUE(moved);
}

TEST(BatchSampling, FluctuationOfChargeBelowOneElectronStaysZero)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    // Below one electron, zero, and a one-bin patch whose share rounds above 1.
    double rounded_up = 1000.1;
    while (double(float(rounded_up)) <= rounded_up) {
        rounded_up += 0.1;
    }
    const std::vector<DepoCase> cases{
        {20000, 700, 20.2, 1.3, -0.6}, {20000, 700, 20.2, 1.3, 0.0}, {40000, 0.0, 30.25, 0.0, rounded_up}};
    QuietStdout quiet;
    const BatchRun run = run_batch(pimpos, tbins, std::make_shared<ExpectedRandom>(), cases);
    for (auto k = run.patch_idx[0]; k < run.patch_idx[2]; ++k) {
        EXPECT_EQ(run.patches[k], 0.0f);
    }
    ASSERT_EQ(run.patch_idx[3] - run.patch_idx[2], 1u);
    EXPECT_FLOAT_EQ(run.patches[run.patch_idx[2]], float(rounded_up));
}

TEST(BatchSampling, PatchRunsMatchTheBinningsSampleRange)
{
    const Binning bins(100, -2.5, 47.5);
    struct Case {
        double center, sigma;
    };
    const Case cases[] = {{20.2, 1.3}, {-3.0, 1.0}, {47.0, 2.0}, {10.0, 0.0}, {-2.5, 0.0}, {47.5, 0.0}, {0.0, 30.0}};
    for (const auto& c : cases) {
        const auto expected = bins.sample_bin_range(c.center - 3 * c.sigma, c.center + 3 * c.sigma);
        const auto run = detail::patch_bin_run(c.center, c.sigma, 3, bins.min(), bins.binsize(), bins.nbins());
        EXPECT_EQ(run.offset, expected.first) << c.center;
        EXPECT_EQ(run.count, expected.second - expected.first) << c.center;
    }
}

TEST(BatchSampling, PatchRunsMissingTheBinningAreEmpty)
{
    const Binning bins(100, 0.0, 50000.0);
    struct Case {
        const char* what;
        double center;
        int offset;
    };
    const Case cases[] = {
        {"ends just below the first bin", -3200.0, 0},  // truncation toward zero would give bin 0
        {"starts past the last bin", 53700.0, 101},     // would be a negative count
        {"far away", 1e30, -1},
    };
    for (const auto& c : cases) {
        const auto run = detail::patch_bin_run(c.center, 1000.0, 3, bins.min(), bins.binsize(), bins.nbins());
        EXPECT_EQ(run.count, 0) << c.what;
        if (c.offset >= 0) {
            EXPECT_EQ(run.offset, c.offset) << c.what;
        }
    }
}

TEST(BatchSampling, LinearWeightWithTheBinMassIsTheDescriptorsWeight)
{
    struct Case {
        double x1, binsize, center, sigma;
    };
    const Case cases[] = {{-2.5, 0.5, -2.75, 0.1}, {20.0, 0.5, 20.2, 1.3}, {3.0, 1.0, 3.5, 2.0}};
    for (const auto& c : cases) {
        const GausDesc gd(c.center, c.sigma);
        const double mass = detail::bin_mass(c.x1, c.binsize, c.center, c.sigma);
        EXPECT_NEAR(mass, gd.binint(c.x1, c.binsize, 1)[0], 1e-15);
        EXPECT_NEAR(detail::linear_weight(c.x1, c.binsize, c.center, c.sigma, mass),
                    gd.weight(c.x1, c.binsize, 1, {mass})[0], 1e-9);
    }
}

namespace {

    // A plane's worth of varied depos: realistic widths, points in either
    // axis, depos clipped by either binning's edge, and one long in time.
    void add_varied_depos(BDT& bdt, int ndepos)
    {
        std::mt19937 gen(97);
        std::uniform_real_distribution<double> time(-2000, 52000), pitch(-4.0, 50.0), tsig(0, 1500), psig(0, 2.0);
        for (int i = 0; i < ndepos; ++i) {
            const double tsigma = i % 17 == 0 ? 0.0 : tsig(gen);
            const double psigma = i % 13 == 0 ? 0.0 : psig(gen);
            bdt.add(make_depo(time(gen), pitch(gen), -100.0 - i), tsigma, psigma);
        }
        bdt.add(make_depo(25000, 20.0, -3000), 100 * 500.0, 1.0);  // 100 ticks of sigma
    }

    template <class View>
    std::vector<typename View::non_const_value_type> host_copy(const View& view)
    {
        auto h = Kokkos::create_mirror_view(view);
        Kokkos::deep_copy(h, view);
        return std::vector<typename View::non_const_value_type>(h.data(), h.data() + h.extent(0));
    }

    // The batch's views copied to the host after set_sampling_bat.
    struct SampledBatch {
        std::vector<unsigned int> np, nt;
        std::vector<unsigned long> patch_idx, pvec_idx, tvec_idx;
        std::vector<double> pvecs, tvecs, qweights, normals;
        std::vector<float> patches;
        std::vector<GdData> gdata;
    };

    SampledBatch sample_batch(BDT& bdt)
    {
        QuietStdout quiet;
        const auto batch = bdt.prepare_batch(false);
        bdt.set_sampling_bat(batch.npatches, batch.nt_d, batch.np_d, batch.patch_idx, batch.pvecs_d, batch.tvecs_d,
                             batch.patch_d, batch.normals, batch.gdata, batch.pvec_idx, batch.tvec_idx);
        SampledBatch s{host_copy(batch.np_d),     host_copy(batch.nt_d),       host_copy(batch.patch_idx),
                       host_copy(batch.pvec_idx), host_copy(batch.tvec_idx),   host_copy(batch.pvecs_d),
                       host_copy(batch.tvecs_d),  host_copy(batch.qweights_d), {},
                       host_copy(batch.patch_d),  host_copy(batch.gdata)};
        if (batch.normals.extent(0) > 0) {
            s.normals = host_copy(batch.normals);
        }
        return s;
    }

    // One patch as set_sampling_bat must make it from the batch's factors,
    // every sum taken in one order on one thread: pitch bins, then tick bins.
    std::vector<float> serial_patch(const SampledBatch& s, std::size_t ip)
    {
        const unsigned int np = s.np[ip], nt = s.nt[ip];
        const double* pvecs = s.pvecs.data() + s.pvec_idx[ip];
        const double* tvecs = s.tvecs.data() + s.tvec_idx[ip];
        double pitch_sum = 0, time_sum = 0;
        for (unsigned a = 0; a < np; ++a) {
            pitch_sum += pvecs[a];
        }
        for (unsigned b = 0; b < nt; ++b) {
            time_sum += tvecs[b];
        }
        const double charge_abs = std::fabs(s.gdata[ip].charge);
        const float scale = detail::patch_scale(charge_abs, pitch_sum, time_sum);
        std::vector<float> patch(std::size_t(np) * nt);
        for (unsigned b = 0; b < nt; ++b) {
            for (unsigned a = 0; a < np; ++a) {
                patch[a + b * np] = float(pvecs[a] * tvecs[b]) * scale;
            }
        }
        return patch;
    }

}  // namespace

// A sum split between threads, or between a team's threads, in an order that
// depends on their number would change the patches' last bits with the
// thread count; the serial reference keeps one order.
TEST(BatchSampling, PatchesAreTheSerialReferenceBitForBit)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    add_varied_depos(bdt, 3000);
    const SampledBatch s = sample_batch(bdt);
    std::size_t mismatched = 0;
    for (std::size_t ip = 0; ip < s.np.size(); ++ip) {
        const std::vector<float> expected = serial_patch(s, ip);
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const float got = s.patches[s.patch_idx[ip] + i];
            mismatched += std::memcmp(&got, &expected[i], sizeof(float)) != 0;
        }
    }
    EXPECT_EQ(mismatched, 0u) << "of " << s.patches.size() << " bins";
}

// Factors at running offsets: patch ip's pitch factors (and weights) at
// pvec_idx(ip), its time factors at tvec_idx(ip). A slot per patch as wide
// as the widest patch would make the one long depo widen every patch.
TEST(BatchSampling, FactorStorageFollowsTheBinsAndHoldsEachBinsMass)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins(1000);
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    add_varied_depos(bdt, 300);
    const SampledBatch s = sample_batch(bdt);
    const std::size_t n = s.np.size();
    unsigned long np_sum = 0, nt_sum = 0, widest_nt = 0;
    for (std::size_t ip = 0; ip < n; ++ip) {
        ASSERT_EQ(s.pvec_idx[ip], np_sum);
        ASSERT_EQ(s.tvec_idx[ip], nt_sum);
        np_sum += s.np[ip];
        nt_sum += s.nt[ip];
        widest_nt = std::max<unsigned long>(widest_nt, s.nt[ip]);
    }
    EXPECT_GE(widest_nt, 300u);
    EXPECT_EQ(s.pvec_idx[n], np_sum);
    EXPECT_EQ(s.tvec_idx[n], nt_sum);
    EXPECT_EQ(s.pvecs.size(), np_sum);
    EXPECT_EQ(s.qweights.size(), np_sum);
    EXPECT_EQ(s.tvecs.size(), nt_sum);
    EXPECT_LT(nt_sum, 2 * n * 10) << "the long depo widened the other patches' slots";

    // Every factor is its bin's Gaussian mass (1 on a one-bin axis) and
    // every weight the descriptor's, at the patch's own offset.
    const Binning& pbins = pimpos.impact_binning();
    const auto& diffs = bdt.diffusions();
    for (std::size_t ip = 0; ip < n; ++ip) {
        SCOPED_TRACE("patch " + std::to_string(ip));
        const GausDesc pd = diffs[ip]->pitch_desc(), td = diffs[ip]->time_desc();
        const auto prun = detail::patch_bin_run(pd.center, pd.sigma, 3, pbins.min(), pbins.binsize(), pbins.nbins());
        const auto trun = detail::patch_bin_run(td.center, td.sigma, 3, tbins.min(), tbins.binsize(), tbins.nbins());
        for (unsigned b = 0; b < s.nt[ip] && s.nt[ip] > 1; ++b) {
            const double x1 = tbins.min() + (trun.offset + b) * tbins.binsize();
            ASSERT_NEAR(s.tvecs[s.tvec_idx[ip] + b], detail::bin_mass(x1, tbins.binsize(), td.center, td.sigma), 1e-14);
        }
        for (unsigned a = 0; a < s.np[ip] && pd.sigma > 0; ++a) {
            const double x1 = pbins.min() + (prun.offset + a) * pbins.binsize();
            const double mass = detail::bin_mass(x1, pbins.binsize(), pd.center, pd.sigma);
            if (s.np[ip] > 1) {
                ASSERT_NEAR(s.pvecs[s.pvec_idx[ip] + a], mass, 1e-14);
            }
            // The weight of a bin with next to no mass is a ratio of
            // vanishing quantities; elsewhere it agrees to rounding.
            if (mass > 1e-9) {
                ASSERT_NEAR(s.qweights[s.pvec_idx[ip] + a], pd.weight(x1, pbins.binsize(), 1, {mass})[0], 1e-9);
            }
        }
    }
}

// Storage reused from one batch to the next must never be storage that a
// batch still held by its caller is using.
TEST(BatchSampling, ABatchStillHeldKeepsItsPatches)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT first(pimpos, tbins, 3.0, nullptr, BDT::linear);
    add_varied_depos(first, 500);
    BDT second(pimpos, tbins, 3.0, nullptr, BDT::constant);
    second.add(make_depo(30000, 20.0, -7000), 800, 1.2);
    QuietStdout quiet;
    const auto held = first.prepare_batch(false);
    first.set_sampling_bat(held.npatches, held.nt_d, held.np_d, held.patch_idx, held.pvecs_d, held.tvecs_d,
                           held.patch_d, held.normals, held.gdata, held.pvec_idx, held.tvec_idx);
    const auto patches = host_copy(held.patch_d);
    const auto weights = host_copy(held.qweights_d);
    const auto offsets = host_copy(held.pvec_idx);
    {
        const auto later = second.prepare_batch(true);
        second.set_sampling_bat(later.npatches, later.nt_d, later.np_d, later.patch_idx, later.pvecs_d, later.tvecs_d,
                                later.patch_d, later.normals, later.gdata, later.pvec_idx, later.tvec_idx);
        Kokkos::fence();
    }
    EXPECT_EQ(host_copy(held.patch_d), patches);
    EXPECT_EQ(host_copy(held.qweights_d), weights);
    EXPECT_EQ(host_copy(held.pvec_idx), offsets);
}

// The kernels' erf against the C library's, across every interval of its
// table, both signs, the interval edges, and the cut to +-1.
TEST(BatchSampling, TabulatedErfIsTheLibrarysToRounding)
{
    double worst = 0, worst_at = 0;
    for (int k = -130000; k <= 130000; ++k) {
        for (const double x : {k * 5e-5, k * 5e-5 + 1.234567e-6}) {
            const double diff = std::fabs(detail::erf_from_table(detail::k_erf_table, x) - std::erf(x));
            if (diff > worst) {
                worst = diff;
                worst_at = x;
            }
        }
    }
    // Both are within about one rounding of 1 of the true value.
    EXPECT_LE(worst, 3.5e-16) << "at " << worst_at;
    // Odd by construction, so a bin centred on the Gaussian is symmetric.
    EXPECT_EQ(detail::erf_from_table(detail::k_erf_table, -0.3), -detail::erf_from_table(detail::k_erf_table, 0.3));
    EXPECT_NEAR(detail::erf_from_table(detail::k_erf_table, 0.0), 0.0, 1e-17);
    EXPECT_EQ(detail::erf_from_table(detail::k_erf_table, 7.0), 1.0);
    EXPECT_EQ(detail::erf_from_table(detail::k_erf_table, -1e300), -1.0);
    EXPECT_TRUE(std::isnan(detail::erf_from_table(detail::k_erf_table, std::nan(""))));
}

namespace {

    // Mass of the unit Gaussian (center, sigma) in [x1, x1 + step] and the
    // share of it that belongs to x1 under linear sharing, by Simpson's rule
    // in long double on 4000 intervals: an evaluation independent of erf,
    // accurate to about 1e-10 relative even where the density falls by
    // e^-30 across a bin.
    std::pair<long double, long double> precise_mass_and_weight(double center, double sigma, double x1, double step)
    {
        const int n = 4000;
        const long double h = (long double)step / n;
        long double mass = 0, lower = 0;
        for (int i = 0; i <= n; ++i) {
            const long double x = x1 + i * h;
            const long double rel = (x - center) / sigma;
            const long double density =
                std::exp(-0.5L * rel * rel) / (sigma * std::sqrt(2.0L * 3.14159265358979323846L));
            const long double coef = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
            mass += coef * density;
            lower += coef * density * ((x1 + (long double)step) - x) / step;
        }
        return {mass * h / 3, lower / mass};
    }

}  // namespace

// Beyond about 8.4 sigma a bin's erf difference rounded to 0 and its linear
// weight divided by that zero (NaN in every sample of the window); before
// that the cancellation already cost digits (a bin at 8 sigma was 2% off).
// The kernels and the host sampler now keep every bin's mass to float
// precision and its weight finite, from the centre to 30 sigma.
TEST(BatchSampling, TailBinsKeepTheirMassAndWeightOutToThirtySigma)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins(1000);
    const Binning& pbins = pimpos.impact_binning();
    BDT bdt(pimpos, tbins, 30.0, nullptr, BDT::linear);
    const double t0 = 250137.0, tsigma = 500.0, p0 = 22.3, psigma = pbins.binsize();
    bdt.add(make_depo(t0, p0, -1000), tsigma, psigma);
    const SampledBatch s = sample_batch(bdt);
    const auto trun = detail::patch_bin_run(t0, tsigma, 30, tbins.min(), tbins.binsize(), tbins.nbins());
    const auto prun = detail::patch_bin_run(p0, psigma, 30, pbins.min(), pbins.binsize(), pbins.nbins());
    ASSERT_EQ(s.nt[0], 61u);
    ASSERT_EQ(s.np[0], 61u);

    struct Axis {
        const char* name;
        double center, sigma, start, step;
        const double* factors;
        const double* weights;  // null: no weights on this axis
        unsigned int n;
    };
    const Axis axes[] = {
        {"time", t0, tsigma, tbins.min() + trun.offset * tbins.binsize(), tbins.binsize(), s.tvecs.data(), nullptr,
         s.nt[0]},
        {"pitch", p0, psigma, pbins.min() + prun.offset * pbins.binsize(), pbins.binsize(), s.pvecs.data(),
         s.qweights.data(), s.np[0]},
    };
    for (const Axis& axis : axes) {
        const GausDesc desc(axis.center, axis.sigma);
        const auto host_mass = desc.binint(axis.start, axis.step, int(axis.n));
        const auto host_weight = desc.weight(axis.start, axis.step, int(axis.n), host_mass);
        for (unsigned int k = 0; k < axis.n; ++k) {
            const double x1 = axis.start + k * axis.step;
            const auto [mass, weight] = precise_mass_and_weight(axis.center, axis.sigma, x1, axis.step);
            SCOPED_TRACE(std::string(axis.name) + " bin at " + std::to_string((x1 - axis.center) / axis.sigma) +
                         " sigma");
            ASSERT_GT(mass, 0);
            EXPECT_NEAR(axis.factors[k] / double(mass), 1.0, 1e-7);
            EXPECT_NEAR(host_mass[k] / double(mass), 1.0, 1e-7);
            EXPECT_NEAR(host_weight[k], double(weight), 1e-6);
            if (axis.weights) {
                EXPECT_NEAR(axis.weights[k], double(weight), 1e-6);
            }
        }
    }
    for (float v : s.patches) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

// A bin whose mass underflows to 0 carries the limit of its weight, never
// 0 x inf.
TEST(BatchSampling, ABinWithoutMassHasAFiniteWeight)
{
    EXPECT_EQ(detail::linear_weight_from_edges(0.4, 3.0, 0.0, 0.0, 0.0), 1.0);   // above the mean
    EXPECT_EQ(detail::linear_weight_from_edges(0.4, -2.0, 0.0, 0.0, 0.0), 0.0);  // below
    const GausDesc far(0.0, 1.0);
    const auto weight = far.weight(40.0, 1.0, 2, {0.0, 0.0});
    EXPECT_EQ(weight, (std::vector<double>{1.0, 1.0}));
}

namespace {

    // A batch of n equal depos, each a patch of about 7 x 7 bins, fluctuated
    // with the shared normal numbers.
    SampledBatch fluctuated_batch(int n, double charge)
    {
        const Pimpos pimpos = make_pimpos();
        const Binning tbins = make_tbins(1000);
        BDT bdt(pimpos, tbins, 3.0, std::make_shared<ExpectedRandom>(), BDT::constant);
        for (int i = 0; i < n; ++i) {
            // Positions move by a fraction of a bin, so patches differ.
            bdt.add(make_depo(250000 + 37.0 * (i % 11), 22.0 + 0.05 * (i % 7), -charge), 500.0, 0.5);
        }
        return sample_batch(bdt);
    }

}  // namespace

// Small charges stay within the charge and keep their total: the normal
// approximation rescaled to its fluctuated sum gave bins hundreds of times
// the charge when that sum came out near zero.
TEST(BatchSampling, SmallChargesFluctuateWithinTheChargeAndKeepTheirTotal)
{
    const double charges[] = {1.0, 1.5, 10.0, 37.0, 99.0};
    for (double charge : charges) {
        const SampledBatch s = fluctuated_batch(4000, charge);
        for (std::size_t ip = 0; ip < s.np.size(); ++ip) {
            double total = 0;
            const double per_electron = charge / std::floor(charge);
            for (auto k = s.patch_idx[ip]; k < s.patch_idx[ip + 1]; ++k) {
                const float v = s.patches[k];
                ASSERT_GE(v, 0.0f) << charge;
                ASSERT_LE(v, float(charge)) << charge;
                // Whole electrons, each carrying charge / floor(charge).
                ASSERT_NEAR(v / per_electron, std::round(v / per_electron), 1e-4) << charge;
                total += v;
            }
            ASSERT_NEAR(total, charge, 1e-4 * charge) << charge << " patch " << ip;
        }
    }
}

// The fluctuation's statistics: every bin's mean and variance over many
// patches of the same layout are n p and n p (1 - p), on both sides of the
// switch to the exact draw. A Poisson variance (n p), the same normal
// numbers for every patch, or a normal approximation without its rescaling
// would each miss these bounds.
TEST(BatchSampling, FluctuatedBinsHaveBinomialMeansAndVariances)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins(1000);
    const double charges[] = {20.0, 400.0};  // the exact draw, the normal approximation
    const int npatches = 6000;
    for (const auto source : {Corvane::Pardrift::FluctuationDraws::keyed, Corvane::Pardrift::FluctuationDraws::pool})
        for (double charge : charges) {
            SCOPED_TRACE(source == Corvane::Pardrift::FluctuationDraws::keyed ? "keyed" : "pool");
            BDT bdt(pimpos, tbins, 3.0, std::make_shared<ExpectedRandom>(), BDT::constant);
            Corvane::Pardrift::FluctuationDraws draws;
            draws.source = source;
            bdt.set_fluctuation_draws(draws);
            for (int i = 0; i < npatches; ++i) {
                bdt.add(make_depo(250000.0, 22.25, -charge), 500.0, 0.5);  // one layout for all
            }
            const SampledBatch s = sample_batch(bdt);
            const std::size_t nbins = s.patch_idx[1] - s.patch_idx[0];
            const double n = charge;
            std::vector<double> sum(nbins, 0.0), sum2(nbins, 0.0), smooth(nbins, 0.0);
            const double* pv = s.pvecs.data();
            const double* tv = s.tvecs.data();
            double psum = 0, tsum = 0;
            for (unsigned a = 0; a < s.np[0]; ++a)
                psum += pv[a];
            for (unsigned b = 0; b < s.nt[0]; ++b)
                tsum += tv[b];
            for (std::size_t k = 0; k < nbins; ++k) {
                smooth[k] = pv[k % s.np[0]] * tv[k / s.np[0]] / (psum * tsum);
            }
            for (int ip = 0; ip < npatches; ++ip) {
                ASSERT_EQ(s.patch_idx[ip + 1] - s.patch_idx[ip], nbins);
                for (std::size_t k = 0; k < nbins; ++k) {
                    const double electrons = s.patches[s.patch_idx[ip] + k] / (charge / n);
                    sum[k] += electrons;
                    sum2[k] += electrons * electrons;
                }
            }
            int checked = 0;
            for (std::size_t k = 0; k < nbins; ++k) {
                const double p = smooth[k];
                const double mean_expected = n * p, var_expected = n * p * (1 - p);
                if (var_expected < 0.5) {
                    continue;  // too few electrons in the bin for a sharp check
                }
                const double mean = sum[k] / npatches;
                const double var = sum2[k] / npatches - mean * mean;
                // Five standard errors of the mean and of the variance
                // (sqrt(2/N) var for near-normal counts, plus the kurtosis of
                // small counts): never flakes with these fixed numbers, and far
                // below a Poisson variance's excess n p^2 in the larger bins.
                EXPECT_NEAR(mean, mean_expected, 5 * std::sqrt(var_expected / npatches)) << charge << " bin " << k;
                EXPECT_NEAR(var, var_expected,
                            5 * std::sqrt(2.0 / npatches) * var_expected + 3 * std::sqrt(mean_expected / npatches) +
                                0.02 * var_expected)
                    << charge << " bin " << k;
                ++checked;
            }
            EXPECT_GT(checked, 4) << charge;
            // Distinct patches drew distinct numbers.
            EXPECT_NE(std::vector<float>(s.patches.begin(), s.patches.begin() + nbins),
                      std::vector<float>(s.patches.begin() + nbins, s.patches.begin() + 2 * nbins));
        }
}

// Charge magnitudes from 2^31 electrons on reached an int conversion
// (undefined behaviour); any finite charge is fluctuated and keeps its total.
TEST(BatchSampling, ChargesBeyondTheIntRangeAreFluctuated)
{
    for (double charge : {2147483648.0, 3e12}) {
        const SampledBatch s = fluctuated_batch(3, charge);
        double total = 0;
        for (float v : s.patches) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_GE(v, 0.0f);
            total += v;
        }
        EXPECT_NEAR(total, 3 * charge, 1e-5 * 3 * charge);
    }
}
