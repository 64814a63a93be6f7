/*
 * Checks GausDesc, a Gaussian given by a center and a sigma, against values worked out
 * independently in the test. One table of binnings drives the tests of binint and weight, and the
 * masses from binint are handed on to weight for the same bins. A sigma of zero means a point
 * source, which has its own rules: one value comes back whatever the count, and distance and
 * sigma_range avoid dividing by the width.
 */
#include "CorvanePardrift/GausDesc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using Corvane::Pardrift::GausDesc;

namespace {

    // Bin k covers start + k * step to start + (k + 1) * step, so start is the lower edge of bin 0
    // and not its middle.
    struct BinningCase {
        double center, sigma, start, step;
        int nbins;
    };

    const BinningCase binning_cases[] = {
        // center, sigma, start, step, nbins
        {0.0, 1.0, -3.0, 1.0, 6},     {2.5, 0.3, 2.0, 0.1, 12},
        {10.0, 2.0, 3.0, 0.5, 30},                              // Gaussian clipped at the low end of the bins
        {-1.0, 0.05, -1.2, 0.05, 8},                            // bins as wide as sigma
        {7.0, 4.0, -5.0, 3.0, 9},     {0.3, 1.0, 0.0, 0.5, 1},  // one bin
        {100.0, -2.0, 95.0, 1.0, 10},                           // a negative sigma enters the formulas unchanged
    };

    // The absolute value keeps the density positive for a negative sigma; the exponent squares
    // rel, so the sign drops out there by itself.
    double normal_density(double x, double center, double sigma)
    {
        const double rel = (x - center) / sigma;
        return std::exp(-0.5 * rel * rel) / (std::sqrt(2 * M_PI) * std::fabs(sigma));
    }

    // Lower-edge share of [x1, x2] by Simpson's rule on the definition: charge
    // at x goes (x2 - x) / step to x1, weighted by the Gaussian density.
    double integrated_weight(double center, double sigma, double x1, double step)
    {
        // Simpson's rule needs an even number of intervals, so keep n even when changing it.
        const int n = 2000;
        const double h = step / n;
        double mass = 0, lower = 0;
        for (int i = 0; i <= n; ++i) {
            const double x = x1 + i * h;
            // The coefficients run 1, 4, 2, 4, ..., 2, 4, 1 over the n + 1 points.
            const double coef = (i == 0 || i == n) ? 1 : (i % 2 ? 4 : 2);
            const double density = normal_density(x, center, sigma);
            mass += coef * density;
            lower += coef * density * (x1 + step - x) / step;
        }
        // The common Simpson factor h / 3 is left out of both sums because it cancels in this
        // ratio.
        return lower / mass;
    }

}  // namespace

TEST(GausDesc, BinMassesAreErfDifferencesOfTheEdges)
{
    for (const auto& c : binning_cases) {
        SCOPED_TRACE("center " + std::to_string(c.center) + " sigma " + std::to_string(c.sigma));
        const GausDesc gd(c.center, c.sigma);
        const auto bins = gd.binint(c.start, c.step, c.nbins);
        ASSERT_EQ(int(bins.size()), c.nbins);
        for (int k = 0; k < c.nbins; ++k) {
            const double lo = c.start + k * c.step, hi = lo + c.step;
            // s2 keeps the sign of sigma, so a negative sigma gives negative masses. For center
            // 100, sigma -2 and the bin [99, 100] the erf arguments are about 0.354 and 0, which
            // makes the mass about 0.5 * (0 - 0.383) = -0.19.
            const double s2 = std::sqrt(2.0) * c.sigma;
            const double expected = 0.5 * (std::erf((hi - c.center) / s2) - std::erf((lo - c.center) / s2));
            EXPECT_NEAR(bins[k], expected, 1e-14) << "bin " << k;
        }
    }
}

TEST(GausDesc, WeightIsTheLinearShareOfTheLowerEdge)
{
    for (const auto& c : binning_cases) {
        SCOPED_TRACE("center " + std::to_string(c.center) + " sigma " + std::to_string(c.sigma));
        const GausDesc gd(c.center, c.sigma);
        const auto masses = gd.binint(c.start, c.step, c.nbins);
        // The masses must come from the same start, step and count as the weights, since each
        // weight is a share of its own bin's mass.
        const auto weights = gd.weight(c.start, c.step, c.nbins, masses);
        ASSERT_EQ(int(weights.size()), c.nbins);
        for (int k = 0; k < c.nbins; ++k) {
            // The absolute value matters for the case with negative sigma: its masses are all
            // below zero, and a plain comparison would skip every one of its bins.
            if (std::fabs(masses[k]) < 1e-12) {
                continue;  // far tails: the closed form loses all digits there
            }
            const double expected = integrated_weight(c.center, c.sigma, c.start + k * c.step, c.step);
            EXPECT_NEAR(weights[k], expected, 1e-7) << "bin " << k;
            EXPECT_GE(weights[k], -1e-9);
            EXPECT_LE(weights[k], 1 + 1e-9);
        }
    }
}

TEST(GausDesc, UnitGaussianOverSixBinsIsSymmetricAndSumsToErf)
{
    const GausDesc gd(0.0, 1.0);
    const auto bins = gd.binint(-3, 1, 6);
    double sum = 0;
    for (int k = 0; k < 6; ++k) {
        // The bins span [-3, 3], so bin k and bin 5 - k mirror each other around the center, as
        // [-3, -2] does [2, 3].
        EXPECT_NEAR(bins[k], bins[5 - k], 1e-15);
        sum += bins[k];
    }
    EXPECT_NEAR(sum, std::erf(3 / std::sqrt(2.0)), 1e-15);

    const auto weights = gd.weight(-0.5, 1, 1, gd.binint(-0.5, 1, 1));
    EXPECT_NEAR(weights[0], 0.5, 1e-15);  // a bin centred on the Gaussian
}

TEST(GausDesc, SamplesAreTheUnnormalisedShape)
{
    const GausDesc gd(0.0, 1.0);
    // The samples lie at start + k * step, here -1, 0 and 1. The peak is exactly 1 because no 1 /
    // (sqrt(2 pi) sigma) factor is applied.
    const auto s = gd.sample(-1, 1, 3);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_DOUBLE_EQ(s[0], std::exp(-0.5));
    EXPECT_DOUBLE_EQ(s[1], 1.0);
    EXPECT_DOUBLE_EQ(s[2], std::exp(-0.5));
}

TEST(GausDesc, ZeroCountsGiveEmptyResults)
{
    // Sigma must be nonzero here, because a point source returns one value even for a count of
    // zero.
    const GausDesc gd(1.0, 2.0);
    EXPECT_TRUE(gd.sample(0, 1, 0).empty());
    EXPECT_TRUE(gd.binint(0, 1, 0).empty());
    EXPECT_TRUE(gd.weight(0, 1, 0, {}).empty());
}

TEST(GausDesc, PointSourceGivesOneValueAndWarnsOnOtherCounts)
{
    struct Case {
        int count;
        std::string binint_message, sample_message;
    };
    const Case cases[] = {
        {1, "", ""},
        {5, "NOT one bin for true point source: 5\n", "NOT one sample for true point source: 5\n"},
        {0, "NOT one bin for true point source: 0\n", "NOT one sample for true point source: 0\n"},
    };
    const GausDesc gd(3.0, 0.0);
    for (const auto& c : cases) {
        // Each call gets its own capture, so a message can be matched to the method that wrote it.
        testing::internal::CaptureStderr();
        const auto bins = gd.binint(100, 1, c.count);  // the center need not lie in the bins
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.binint_message);
        EXPECT_EQ(bins, std::vector<double>{1.0});

        testing::internal::CaptureStderr();
        const auto samples = gd.sample(0, 1, c.count);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.sample_message);
        EXPECT_EQ(samples, std::vector<double>{1.0});
    }
}

TEST(GausDesc, PointSourceWeightIsItsLinearShare)
{
    struct Case {
        double center, expected;
    };
    const Case cases[] = {{2.0, 1.0}, {2.5, 0.5}, {3.0, 0.0}, {2.25, 0.75}};  // start 2, step 1
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // Four bins are requested but one weight comes back, and unlike binint and sample this
        // call writes no message. For center 2.25 the share of the lower edge is (3 - 2.25) / 1 =
        // 0.75.
        const auto w = GausDesc(c.center, 0.0).weight(2.0, 1.0, 4, {1.0});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_DOUBLE_EQ(w[0], c.expected);
    }
}

TEST(GausDesc, DistanceAndRange)
{
    const GausDesc gd(10.0, 2.0);
    EXPECT_DOUBLE_EQ(gd.distance(14.0), 2.0);
    // The distance is signed and counted in sigmas: (7 - 10) / 2 = -1.5.
    EXPECT_DOUBLE_EQ(gd.distance(7.0), -1.5);
    EXPECT_EQ(gd.sigma_range(2.5), std::make_pair(5.0, 15.0));

    const GausDesc point(10.0, 0.0);
    EXPECT_DOUBLE_EQ(point.distance(10.0), 0.0);
    // With zero sigma the distance is the plain difference, 4 - 10 = -6, since there is no width
    // to divide by.
    EXPECT_DOUBLE_EQ(point.distance(4.0), -6.0);
    EXPECT_EQ(point.sigma_range(3.0), std::make_pair(10.0, 10.0));
}
