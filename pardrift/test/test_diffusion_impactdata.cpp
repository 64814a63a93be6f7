/*
 * Checks ImpactData, which gathers diffusions for one impact bin and sums their patch rows into a
 * waveform over the ticks. Diffusions are sampled first, then added, and calculate builds the
 * waveform, the weighted form and their spectra together. A successful result is kept for later
 * calls, while a failed or empty one leaves room for another try. The time span comes from the
 * diffusions' centers and widths and needs no calculate.
 */
#include "CorvanePardrift/ImpactData.h"

#include "test_diffusion_fixtures.h"

#include "Corvane/Util/Exceptions.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pardrift_diffusion_test;
using Corvane::Pardrift::GausDesc;
using Corvane::Pardrift::GaussianDiffusion;
using Corvane::Pardrift::ImpactData;

namespace {

    const Binning g_tbins(100, 0.0, 50000.0);
    const Binning g_pbins(100, -2.5, 47.5);

    // Samples the diffusion before returning it, so that patch, weights and offsets are ready to
    // be read by ImpactData.
    GaussianDiffusion::pointer sampled(double t, double tsigma, double p, double psigma, double charge,
                                       unsigned int strategy)
    {
        auto gd =
            std::make_shared<GaussianDiffusion>(make_depo(t, p, charge), GausDesc(t, tsigma), GausDesc(p, psigma));
        QuietStdout quiet;
        gd->set_sampling(g_tbins, g_pbins, 3.0, nullptr, strategy);
        return gd;
    }

}  // namespace

// The waveform sums the impact's row of every patch; the weight form sums it
// times the row's weight, which differs per row under the linear strategy
// (only constant weights of one half would hide a weight taken from the
// wrong row or left out).
TEST(ImpactData, SumsTheImpactsRowOfEveryPatch)
{
    for (unsigned int strategy : {1u, 2u}) {  // constant, linear
        auto first = sampled(20000, 700, 20.2, 1.3, -1000, strategy);
        auto second = sampled(21000, 700, 20.9, 1.3, -500, strategy);
        // This patch lies around pitch 40 and has no row for the impact, so it must add nothing to
        // the sums.
        auto elsewhere = sampled(21000, 700, 40.0, 0.3, -500, strategy);
        const int impact = second->poffset_bin();  // row 0 of the second patch, a later row of the first
        ImpactData data(impact);
        data.add(first);
        data.add(second);
        data.add(elsewhere);
        data.calculate(100);

        std::vector<float> expected(100, 0.0f);
        std::vector<double> expected_weights(100, 0.0);
        // The patches are summed in the order they were added, because the waveform is compared
        // exactly and float addition depends on order.
        for (const auto& gd : {first, second}) {
            const int row = impact - gd->poffset_bin();
            ASSERT_GE(row, 0);
            for (int it = 0; it < gd->patch().cols(); ++it) {
                expected[gd->toffset_bin() + it] += gd->patch()(row, it);
                expected_weights[gd->toffset_bin() + it] += gd->patch()(row, it) * gd->weights()[row];
            }
        }
        EXPECT_EQ(data.waveform(), expected) << strategy;
        bool rows_differ = false;
        for (int k = 0; k < 100; ++k) {
            // The absolute 1e-6 covers ticks where the expected value is zero and the relative
            // part gives no room.
            EXPECT_NEAR(data.weightform()[k], expected_weights[k], 1e-4 * std::abs(expected[k]) + 1e-6)
                << strategy << " " << k;
            if (strategy == 1) {
                EXPECT_FLOAT_EQ(data.weightform()[k], 0.5f * expected[k]);  // constant weights
            }
            rows_differ |=
                expected[k] != 0 && std::abs(data.weightform()[k] - 0.5f * expected[k]) > 1e-3f * std::abs(expected[k]);
        }
        EXPECT_EQ(rows_differ, strategy == 2) << "linear weights must differ from one half here";
        EXPECT_EQ(data.spectrum(), Corvane::Waveform::dft(expected));
        EXPECT_EQ(data.weight_spectrum(), Corvane::Waveform::dft(data.weightform()));
    }
}

TEST(ImpactData, CacheIsComputedOnce)
{
    auto gd = sampled(20000, 700, 20.2, 1.3, -1000, 2);
    ImpactData data(gd->poffset_bin() + 1);
    // With no diffusion added and zero ticks the result stays empty, and it must not count as
    // cached, or the calculation below would be skipped.
    data.calculate(0);
    EXPECT_TRUE(data.waveform().empty());
    data.add(gd);
    data.calculate(100);
    const auto waveform = data.waveform();
    ASSERT_EQ(waveform.size(), 100u);
    // The patch would fit into 50 ticks, so a recalculation would not throw but quietly return a
    // shorter waveform; the comparison catches that.
    data.calculate(50);
    EXPECT_EQ(data.waveform(), waveform);
}

TEST(ImpactData, RefusesAPatchPastTheWaveform)
{
    auto gd = sampled(45000, 1000, 20.2, 1.3, -1000, 1);  // ticks 84 to 95
    ImpactData data(gd->poffset_bin());
    data.add(gd);
    EXPECT_THROW(data.calculate(90), Corvane::ValueError);
    // The refused call leaves no partial waveform behind, so the same object can be calculated
    // again with enough ticks.
    EXPECT_TRUE(data.waveform().empty());
    data.calculate(100);
    EXPECT_EQ(data.waveform().size(), 100u);
}

TEST(ImpactData, SpanCoversTheDiffusionsTimes)
{
    ImpactData data(10);
    EXPECT_EQ(data.span(3), std::make_pair(0.0, 0.0));
    data.add(sampled(20000, 700, 20.2, 1.3, -1000, 1));
    // The argument is a number of sigmas, independent of the 3 used for sampling: 20000 -+ 2 *
    // 700.
    EXPECT_EQ(data.span(2), std::make_pair(18600.0, 21400.0));
    data.add(sampled(21000, 100, 20.2, 1.3, -1000, 1));
    data.add(sampled(10000, 1000, 20.2, 1.3, -1000, 1));
    // The span runs from the smallest start to the largest end, whatever the order of adding:
    // 10000 - 2000 = 8000 from the last diffusion and 21400 from the first. The narrow one, 20800
    // to 21200, changes nothing although its center is the latest.
    EXPECT_EQ(data.span(2), std::make_pair(8000.0, 21400.0));
}
