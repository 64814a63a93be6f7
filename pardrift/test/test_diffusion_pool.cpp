#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/NormalPool.h"

#include "test_diffusion_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pardrift_diffusion_test;
using Corvane::Pardrift::BinnedDiffusion_transform;
using Corvane::Pardrift::NormalPool;

namespace {

    std::vector<double> to_host(const NormalPool::db_vt& view)
    {
        auto h = Kokkos::create_mirror_view(view);
        Kokkos::deep_copy(h, view);
        return std::vector<double>(h.data(), h.data() + h.extent(0));
    }

}  // namespace

TEST(NormalPool, NumbersDependOnTheirIndexOnly)
{
    const std::size_t three_blocks = 3 * NormalPool::block_length;
    NormalPool at_once(three_blocks);
    const auto reference = to_host(at_once.normals(three_blocks));

    // Generated piecewise, and through storage that has to grow twice.
    NormalPool piecewise(NormalPool::block_length);
    EXPECT_EQ(to_host(piecewise.normals(10)), std::vector<double>(reference.begin(), reference.begin() + 10));
    EXPECT_EQ(piecewise.generated(), NormalPool::block_length);
    piecewise.normals(NormalPool::block_length + 1);
    EXPECT_EQ(piecewise.capacity(), 2 * NormalPool::block_length);
    EXPECT_EQ(to_host(piecewise.normals(three_blocks)), reference);
    EXPECT_EQ(piecewise.capacity(), three_blocks);
}

TEST(NormalPool, NumbersAreStandardNormal)
{
    NormalPool pool(NormalPool::block_length);
    const auto numbers = to_host(pool.normals(4 * NormalPool::block_length));
    double sum = 0, sum2 = 0;
    for (double x : numbers) {
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum2 += x * x;
    }
    const double n = numbers.size();
    const double mean = sum / n, variance = sum2 / n - mean * mean;
    // 262144 numbers: the standard errors of the mean and the variance are
    // about 0.002 and 0.003; five of them bound the checks.
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(variance, 1.0, 0.015);

    // The two numbers of each Box-Muller pair are independent: a pair that
    // repeated one number (or a sine taken as the cosine) would correlate
    // them fully, as would neighbouring pairs drawn from one state. The
    // correlation of 131072 independent pairs has a standard error of
    // 0.003; 0.015 is five of them.
    for (std::size_t lag : {std::size_t(1), std::size_t(2)}) {
        double cross = 0;
        for (std::size_t k = 0; k + lag < numbers.size(); k += 2) {
            cross += numbers[k] * numbers[k + lag];
        }
        EXPECT_NEAR(cross / (numbers.size() / 2), 0.0, 0.015) << "lag " << lag;
    }
    std::size_t repeats = 0;
    for (std::size_t k = 0; k + 1 < numbers.size(); k += 2) {
        repeats += numbers[k] == numbers[k + 1];
    }
    EXPECT_EQ(repeats, 0u);
}

TEST(NormalPool, SharedPoolServesEveryObjectAndGeneratesOnce)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    auto random = std::make_shared<ExpectedRandom>();
    auto shared = NormalPool::shared();
    const std::size_t generated_before = shared->generated();

    BinnedDiffusion_transform first(pimpos, tbins, 3.0, random, BinnedDiffusion_transform::linear);
    EXPECT_EQ(shared->generated(), generated_before);  // construction generates nothing
    EXPECT_EQ(NormalPool::shared(), shared);

    // A fluctuated batch of a few hundred bins draws the first block.
    const auto run = [&](BinnedDiffusion_transform& bdt) {
        bdt.add(make_depo(20000, 20.2, -5000), 1000, 1.3);
        std::vector<std::vector<std::tuple<int, int, double>>> lists(11);
        std::vector<int> impacts{-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5};
        QuietStdout quiet;
        bdt.get_charge_vec(lists, impacts);
        return lists;
    };
    const auto first_lists = run(first);
    const std::size_t generated_after = shared->generated();
    EXPECT_GE(generated_after, NormalPool::block_length);

    BinnedDiffusion_transform second(pimpos, tbins, 3.0, random, BinnedDiffusion_transform::linear);
    const auto second_lists = run(second);
    EXPECT_EQ(shared->generated(), generated_after);
    EXPECT_EQ(first_lists, second_lists);  // the same numbers give the same fluctuation
}
