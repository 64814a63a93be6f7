/*
 * Follows a GaussianDiffusion from a depo and two Gaussians, one in time and one in pitch, to a
 * sampled patch of charge. Patch rows are impact bins and columns are time ticks; poffset_bin and
 * toffset_bin say where the patch sits in the full binnings. Sampling happens once and is kept
 * until clear_sampling, and the last argument selects constant weights (1) or linear ones (2). A
 * random source, when given, redraws the patch as whole numbers and rescales it to the charge. The
 * batch form, set_sampling_pre, writes its factors into arrays shared by several depos and
 * advances their offsets. Sampling prints listings to standard output, hence the QuietStdout
 * guards.
 */
#include "CorvanePardrift/GaussianDiffusion.h"

#include "test_diffusion_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pardrift_diffusion_test;
using Corvane::Pardrift::GausDesc;
using Corvane::Pardrift::GaussianDiffusion;

namespace {

    const Binning g_tbins(100, 0.0, 50000.0);  // 500 ns ticks
    const Binning g_pbins(100, -2.5, 47.5);    // 0.5 mm impact bins

    // Summing in double keeps the rounding of a long single-precision sum out of the close
    // comparisons with the charge.
    double patch_sum(const GaussianDiffusion::patch_t& patch) { return patch.cast<double>().sum(); }

    GaussianDiffusion make_diffusion(double t, double tsigma, double p, double psigma, double charge)
    {
        // The depo and the two Gaussians get the same t and p, so the charge sits at the center of
        // the patch shape.
        return GaussianDiffusion(make_depo(t, p, charge), GausDesc(t, tsigma), GausDesc(p, psigma));
    }

}  // namespace

TEST(GaussianDiffusion, PatchCarriesTheChargeWithItsSign)
{
    const double charges[] = {-5000.0, 1234.5};
    for (const double charge : charges) {
        QuietStdout quiet;
        auto gd = make_diffusion(20000, 1000, 20.2, 1.3, charge);
        gd.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 1);
        const auto& patch = gd.patch();
        ASSERT_GT(patch.size(), 0);
        EXPECT_NEAR(patch_sum(patch), charge, std::fabs(charge) * 1e-6);
        // Negative charge must leave no positive element. For positive charge the same test has to
        // fail, which it does as soon as one element is above zero.
        EXPECT_EQ(charge < 0, (patch <= 0).all());
        // +-3 sigma: ticks [34, 46] hold [17000, 23000], impact bins [37, 53] hold [16.3, 24.1] mm.
        EXPECT_EQ(gd.toffset_bin(), 34);
        // Ticks 34 to 46 make 13 columns. The range ends exactly on 23000 = 46 * 500, the lower
        // edge of tick 46, and that tick is still included.
        EXPECT_EQ(patch.cols(), 13);
        EXPECT_EQ(gd.poffset_bin(), 37);
        EXPECT_EQ(patch.rows(), 17);
        EXPECT_EQ(gd.weights(), std::vector<double>(17, 0.5));
    }
}

TEST(GaussianDiffusion, SampledOnceUntilCleared)
{
    QuietStdout quiet;
    auto gd = make_diffusion(20000, 1000, 20.2, 1.3, -1000);
    gd.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 2);
    // This has to be a copy, because clear_sampling empties the patch before the comparison at the
    // end.
    const GaussianDiffusion::patch_t first = gd.patch();

    // The marker value would be overwritten by any resampling, so finding it afterwards proves
    // that the second call kept the patch.
    gd.get_patch()(0, 0) = 42.0f;
    testing::internal::CaptureStderr();
    gd.set_sampling(g_tbins, g_pbins, 1.0, nullptr, 1);  // kept: no resampling, other arguments ignored
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(gd.patch()(0, 0), 42.0f);

    gd.clear_sampling();
    EXPECT_EQ(gd.patch().size(), 0);
    EXPECT_TRUE(gd.weights().empty());
    EXPECT_EQ(gd.toffset_bin(), 34);  // offsets survive the clearing
    gd.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 2);
    // Exact equality is fair here: without a random source the same arguments repeat the same
    // arithmetic.
    EXPECT_TRUE((gd.patch() == first).all());
}

TEST(GaussianDiffusion, ZeroTimeWidthGivesOneColumnOfPitchMasses)
{
    QuietStdout quiet;
    auto gd = make_diffusion(20250, 0.0, 20.2, 1.3, 1000);
    gd.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 2);
    const auto& patch = gd.patch();
    ASSERT_EQ(patch.cols(), 1);
    // A zero width covers a single tick: 20250 / 500 = 40.5, which falls in tick 40.
    EXPECT_EQ(gd.toffset_bin(), 40);
    const auto masses = GausDesc(20.2, 1.3).binint(g_pbins.edge(gd.poffset_bin()), 0.5, int(patch.rows()));
    double mass_sum = 0;
    for (double m : masses) {
        mass_sum += m;
    }
    for (int ip = 0; ip < patch.rows(); ++ip) {
        // The masses are divided by their sum, so the part of the Gaussian cut off beyond 3 sigma
        // is spread over the bins kept and the column still adds up to 1000.
        EXPECT_NEAR(patch(ip, 0), 1000 * masses[ip] / mass_sum, 1e-3);
    }
}

TEST(GaussianDiffusion, LinearWeightsAreTheDescriptorsWeights)
{
    QuietStdout quiet;
    auto gd = make_diffusion(20000, 1000, 20.2, 1.3, 1000);
    gd.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 2);
    const GausDesc pd(20.2, 1.3);
    const int npss = int(gd.patch().rows());
    const double start = g_pbins.edge(gd.poffset_bin());
    // The vectors are compared exactly, so the descriptor must be called with the same start, step
    // and count that the sampling used.
    EXPECT_EQ(gd.weights(), pd.weight(start, 0.5, npss, pd.binint(start, 0.5, npss)));

    // A pitch Gaussian centred in a one-bin patch shares half and half.
    auto centred = make_diffusion(20000, 1000, 20.25, 0.0, 1000);
    centred.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 2);
    ASSERT_EQ(centred.weights().size(), 1u);
    // The point at 20.25 lies in the impact bin [20, 20.5], so the lower edge gets (20.5 - 20.25)
    // / 0.5 = 0.5.
    EXPECT_DOUBLE_EQ(centred.weights()[0], 0.5);
}

TEST(GaussianDiffusion, RangesMissingABinningSampleNothing)
{
    struct Case {
        const char* what;
        double t, tsigma, p, psigma;
        std::string message;
        int toffset, poffset;
    };
    // Time is handled before pitch, so a range that misses the time binning leaves the pitch
    // offset at its initial -1, while the pitch case already has its time offset of 34. An offset
    // below the binning is raised to 0, but one above it is kept: 87000 / 500 = 174.
    const Case cases[] = {
        // starts exactly at the end of the time binning
        {"at time end", 53000, 1000, 20, 1, "Zarrow::GaussianDiffusion: no time bins for [50,56] us\n", 100, -1},
        // ends just below the time binning: truncation toward zero would give bin 0
        {"just below time", -1300, 400, 20, 1, "Zarrow::GaussianDiffusion: no time bins for [-2.5,-0.1] us\n", 0, -1},
        {"far above time", 90000, 1000, 20, 1, "Zarrow::GaussianDiffusion: no time bins for [87,93] us\n", 174, -1},
        {"just below pitch", 20000, 1000, -2.9, 0.1, "No impact bins [-3.2,-2.6] mm\n", 34, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QuietStdout quiet;
        auto gd = make_diffusion(c.t, c.tsigma, c.p, c.psigma, 1000);
        testing::internal::CaptureStderr();
        gd.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(gd.patch().size(), 0);
        EXPECT_TRUE(gd.weights().empty());
        EXPECT_EQ(gd.toffset_bin(), c.toffset);
        EXPECT_EQ(gd.poffset_bin(), c.poffset);
    }
}

TEST(GaussianDiffusion, ClippedRangesKeepTheBinsInside)
{
    QuietStdout quiet;
    auto low = make_diffusion(500, 1000, 20, 1, 1000);  // [-2500, 3500]
    low.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 1);
    EXPECT_EQ(low.toffset_bin(), 0);
    // The range is cut at 0 and ends at 3500 = 7 * 500, which leaves ticks 0 to 7.
    EXPECT_EQ(low.patch().cols(), 8);

    auto high = make_diffusion(49800, 1000, 20, 1, 1000);  // [46800, 52800]
    high.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 1);
    // The lower end 46800 / 500 = 93.6 falls in tick 93, so ticks 93 to 99 remain after the cut at
    // the end of the binning.
    EXPECT_EQ(high.toffset_bin(), 93);
    EXPECT_EQ(high.toffset_bin() + high.patch().cols(), 100);
    EXPECT_NEAR(patch_sum(high.patch()), 1000, 1e-3);  // the clipped patch still carries the whole charge
}

TEST(GaussianDiffusion, FluctuationRedrawsAndKeepsTheTotal)
{
    QuietStdout quiet;
    const double charge = -4321;
    auto smooth = make_diffusion(20000, 1000, 20.2, 1.3, charge);
    // This patch, sampled without a random source, holds the values that the draws start from.
    smooth.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 1);
    auto random = std::make_shared<ExpectedRandom>();
    auto gd = make_diffusion(20000, 1000, 20.2, 1.3, charge);
    gd.set_sampling(g_tbins, g_pbins, 3.0, random, 1);

    // Each element is its signed whole-number draw, all rescaled by one
    // float factor so that the patch again sums to the charge.
    const auto& before = smooth.patch();
    GaussianDiffusion::patch_t draws(before.rows(), before.cols());
    double draw_sum = 0;
    for (int ip = 0; ip < before.rows(); ++ip) {
        for (int it = 0; it < before.cols(); ++it) {
            // The share is positive for either sign of charge, since element and total have the
            // same sign, and the minus restores the sign of the charge afterwards. An element of
            // -100.4 becomes a draw of 100 and is stored as -100 before rescaling.
            draws(ip, it) = -float(std::lround(4321 * (double(before(ip, it)) / charge)));
            draw_sum += draws(ip, it);
        }
    }
    // One draw is made for each element, including those whose expected count rounds to zero.
    EXPECT_EQ(random->draws(), before.size());
    // The factor is rounded to float before the multiplication; a double factor could differ in
    // the last bit and break the exact comparison below.
    const GaussianDiffusion::patch_t expected = draws * float(charge / draw_sum);
    EXPECT_TRUE((gd.patch() == expected).all());
    EXPECT_NEAR(patch_sum(gd.patch()), charge, 4321 * 1e-6);
}

TEST(GaussianDiffusion, AllDrawsZeroLeavesThePatchEmpty)
{
    QuietStdout quiet;
    auto gd = make_diffusion(20000, 1000, 20.2, 1.3, 1000);
    gd.set_sampling(g_tbins, g_pbins, 3.0, std::make_shared<ExpectedRandom>(true), 2);
    // When every draw is zero there is no sum to rescale by, so the patch is dropped rather than
    // divided by zero.
    EXPECT_EQ(gd.patch().size(), 0);
    EXPECT_FALSE(gd.weights().empty());  // the weights were set before the draws
}

TEST(GaussianDiffusion, OneBinShareNeverExceedsCertainty)
{
    // A point-like depo puts its whole charge in one bin; float rounding of
    // that charge can make its share a hair above 1.
    double charge = 1000.1;
    // Steps up until the nearest float lies strictly above the double value, which is the case
    // where float(charge) / charge exceeds 1.
    while (double(float(charge)) <= charge) {
        charge += 0.1;
    }
    QuietStdout quiet;
    auto random = std::make_shared<ExpectedRandom>();
    auto gd = make_diffusion(20250, 0.0, 20.25, 0.0, charge);
    gd.set_sampling(g_tbins, g_pbins, 3.0, random, 2);
    // The share serves as a probability for the draw, so it must be capped at 1 even when rounding
    // pushes it over.
    EXPECT_LE(random->max_prob(), 1.0);
    ASSERT_EQ(gd.patch().size(), 1);
    EXPECT_FLOAT_EQ(gd.patch()(0, 0), float(charge));
}

TEST(GaussianDiffusion, ListingsGoToStandardOutput)
{
    // There is no QuietStdout here, because the printed text itself is what is being checked. Both
    // widths are zero, so the patch is one element holding the whole charge, and raw_sum is 1.
    auto gd = make_diffusion(20250, 0.0, 20.25, 0.0, -2);
    testing::internal::CaptureStdout();
    gd.set_sampling(g_tbins, g_pbins, 3.0, nullptr, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Before CPU ret(ip, it), charge=-2\n-2 \n\n"
              "set_sampling() : npss=1, ntss=1, m_deposition->charge() = -2, raw_sum=1\n"
              "After CPU ret(ip, it)\n-2 \n\n");
}

TEST(GaussianDiffusion, PrepareForBatchWritesFactorsAndAdvancesOffsets)
{
    QuietStdout quiet;
    auto first = make_diffusion(20000, 1000, 20.2, 1.3, -1000);
    auto empty = make_diffusion(90000, 1000, 20.2, 1.3, -1000);
    std::vector<double> pvecs(100), tvecs(100), charges(3);
    // The index arrays have one entry more than there are depos: depo i starts at entry i and its
    // end is written to entry i + 1. Entry 0 is the zero they are created with.
    std::vector<unsigned long> p_idx(4), t_idx(4), patch_idx(4);
    // Starting from -1 shows that the call really writes the size.
    int patch_size = -1;

    first.set_sampling_pre(0, patch_size, pvecs.data(), tvecs.data(), charges.data(), p_idx.data(), t_idx.data(),
                           patch_idx.data(), g_tbins, g_pbins, 3.0, nullptr, 2);
    EXPECT_EQ(patch_size, 17 * 13);
    EXPECT_EQ(p_idx[1], 17u);
    EXPECT_EQ(t_idx[1], 13u);
    EXPECT_EQ(patch_idx[1], 221u);
    EXPECT_EQ(charges[0], -1000);
    const auto pmasses = GausDesc(20.2, 1.3).binint(g_pbins.edge(37), 0.5, 17);
    EXPECT_EQ(std::vector<double>(pvecs.begin(), pvecs.begin() + 17), pmasses);
    // The batch call only sizes the patch and fills it with zeros; the pitch and time factors go
    // to the shared arrays instead.
    EXPECT_TRUE((first.patch() == 0).all());
    EXPECT_EQ(first.patch().rows(), 17);
    EXPECT_EQ(first.weights().size(), 17u);

    testing::internal::CaptureStderr();
    empty.set_sampling_pre(1, patch_size, pvecs.data(), tvecs.data(), charges.data(), p_idx.data(), t_idx.data(),
                           patch_idx.data(), g_tbins, g_pbins, 3.0, nullptr, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pardrift::GaussianDiffusion: no time bins for [87,93] us\n");
    testing::internal::CaptureStderr();
    // The object was already prepared as depo 0, so this second call adds nothing and reports a
    // patch size of 0.
    first.set_sampling_pre(2, patch_size, pvecs.data(), tvecs.data(), charges.data(), p_idx.data(), t_idx.data(),
                           patch_idx.data(), g_tbins, g_pbins, 3.0, nullptr, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pardrift::GaussianDiffusion: patch size= 0 , diff number:2\n");
    EXPECT_EQ(patch_size, 0);
    // Both calls that added nothing copy the previous offsets forward, so a following depo would
    // still start right after the data of depo 0.
    for (int i = 2; i <= 3; ++i) {
        EXPECT_EQ(p_idx[i], 17u);
        EXPECT_EQ(t_idx[i], 13u);
        EXPECT_EQ(patch_idx[i], 221u);
    }
}
