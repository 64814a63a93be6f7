#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/detail/PatchMath.h"

#include "test_diffusion_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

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
