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
        {20000, 700, 20.2, 1.3, -5000},  {30000, 0.0, 12.0, 0.8, -800}, {10000, 900, 30.25, 0.0, -1200},
        {40000, 0.0, 30.25, 0.0, -300},  {1000, 1000, -1.0, 1.5, -2500}, {25000, 150, 22.0, 0.1, -4000},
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
        {"starts past the last bin", 53700.0, 101},       // would be a negative count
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
        SampledBatch s{host_copy(batch.np_d), host_copy(batch.nt_d), host_copy(batch.patch_idx),
                       host_copy(batch.pvec_idx), host_copy(batch.tvec_idx), host_copy(batch.pvecs_d),
                       host_copy(batch.tvecs_d), host_copy(batch.qweights_d), {}, host_copy(batch.patch_d),
                       host_copy(batch.gdata)};
        if (batch.normals.extent(0) > 0) {
            s.normals = host_copy(batch.normals);
        }
        return s;
    }

    // One patch as set_sampling_bat must make it from the batch's factors,
    // every sum taken in one order on one thread: pitch bins, then tick
    // bins, then the fluctuated rows one after the other.
    std::vector<float> serial_patch(const SampledBatch& s, std::size_t ip, bool fluctuate)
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
        if (!fluctuate || patch.empty()) {
            return patch;
        }
        const int n = int(charge_abs);
        if (n == 0) {
            return std::vector<float>(patch.size(), 0.0f);
        }
        double total = 0;
        for (unsigned b = 0; b < nt; ++b) {
            double row = 0;
            for (unsigned a = 0; a < np; ++a) {
                const std::size_t i = a + b * np;
                patch[i] = detail::fluctuated_bin(patch[i], charge_abs, n, s.normals[s.patch_idx[ip] + i]);
                row += patch[i];
            }
            total += row;
        }
        const double rescale = double(float(charge_abs)) / total;
        for (auto& v : patch) {
            v = float(double(v) * rescale);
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
    for (const bool fluctuate : {false, true}) {
        SCOPED_TRACE(fluctuate ? "with fluctuation" : "smooth");
        BDT bdt(pimpos, tbins, 3.0, fluctuate ? std::make_shared<ExpectedRandom>() : nullptr, BDT::linear);
        add_varied_depos(bdt, 3000);
        const SampledBatch s = sample_batch(bdt);
        std::size_t mismatched = 0;
        for (std::size_t ip = 0; ip < s.np.size(); ++ip) {
            const std::vector<float> expected = serial_patch(s, ip, fluctuate);
            for (std::size_t i = 0; i < expected.size(); ++i) {
                const float got = s.patches[s.patch_idx[ip] + i];
                mismatched += std::memcmp(&got, &expected[i], sizeof(float)) != 0;
            }
        }
        EXPECT_EQ(mismatched, 0u) << "of " << s.patches.size() << " bins";
    }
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
        second.set_sampling_bat(later.npatches, later.nt_d, later.np_d, later.patch_idx, later.pvecs_d,
                                later.tvecs_d, later.patch_d, later.normals, later.gdata, later.pvec_idx,
                                later.tvec_idx);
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
