// The plug-in's own Kokkos FFT against the toolkit's FFTW transforms, on the
// window shapes the example jobs and the benchmark workloads transform, and
// its refusal of lengths it has no radix for.
#include "CorvanePardrift/KokkosArray.h"
#include "CorvanePardrift/detail/KokkosFFT.h"
#include "CorvanePardrift/detail/KokkosFFTPlan.h"
#include "CorvanePardrift/detail/KokkosFFTPlanCache.h"

#include "Corvane/Util/Array.h"
#include "Corvane/Util/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <random>
#include <string>
#include <vector>

using namespace Corvane;
using Corvane::Pardrift::detail::FFTDirection;
using Corvane::Pardrift::detail::FFTMethod;
using Corvane::Pardrift::detail::KokkosFFTPlan;
using Corvane::Pardrift::detail::KokkosFFTPlanCache;
namespace detail = Corvane::Pardrift::detail;

namespace {

    using cells_t = std::vector<std::complex<float>>;

    struct Shape {
        int rows, cols;  // wires, ticks
        const char* origin;
    };

    // The plane windows (wires x ticks) of examples/demo.json,
    // examples/small.json and bench/workloads/{cosmic,dense,empty}.json, as
    // ImpactTransform::output_window sizes them (read from the debug log's
    // "# of channels" lines). Where the window's width came out one wire
    // below an odd fast length (demo 374, cosmic 624 and 342, dense 874 and
    // 944, before the windows kept to even fast lengths), the fast length
    // itself is listed: the narrowed widths have prime factors above 7 and are
    // refused (RefusesLengthsWithPrimeFactorsAboveSeven).
    // Together the lengths use every radix: 2, 3, 4, 5, 7 and 8.
    const Shape k_windows[] = {
        {486, 1296, "demo"},
        {392, 1296, "demo"},
        {240, 1280, "demo"},
        {432, 1440, "demo"},
        {375, 1440, "demo"},
        {280, 1440, "demo"},
        {400, 540, "demo"},
        {378, 540, "demo"},
        {36, 540, "demo"},
        {54, 343, "small"},
        {32, 343, "small"},
        {48, 343, "small"},
        {54, 405, "small"},
        {48, 405, "small"},
        {42, 315, "small"},
        {40, 315, "small"},
        {672, 1750, "cosmic"},
        {768, 1750, "cosmic"},
        {350, 1750, "cosmic"},
        {625, 1536, "cosmic"},
        {700, 1536, "cosmic"},
        {343, 1536, "cosmic"},
        {875, 1750, "dense"},
        {945, 1750, "dense"},
        {480, 1750, "dense"},
        {784, 1750, "dense"},
        {864, 1750, "dense"},
        {24, 160, "empty"},
        // One line, and axes of length 1 (no pass at all).
        {1, 1750, "one row"},
        {945, 1, "one column"},
        {1, 1, "one cell"},
    };

    std::string describe(const Shape& s)
    {
        return std::to_string(s.rows) + " x " + std::to_string(s.cols) + " (" + s.origin + ")";
    }

    // Column-major cells with real and imaginary parts uniform in [-1, 1].
    cells_t random_cells(const Shape& s, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> value(-1, 1);
        cells_t cells(std::size_t(s.rows) * s.cols);
        for (auto& c : cells) {
            c = {value(gen), value(gen)};
        }
        return cells;
    }

    KokkosArray::array_xxc to_view(const cells_t& cells, const Shape& s)
    {
        KokkosArray::array_xxc view("cells", s.rows, s.cols);
        Kokkos::View<Kokkos::complex<float>**, Kokkos::LayoutLeft, Kokkos::HostSpace,
                     Kokkos::MemoryTraits<Kokkos::Unmanaged>>
            host(reinterpret_cast<Kokkos::complex<float>*>(const_cast<std::complex<float>*>(cells.data())), s.rows,
                 s.cols);
        Kokkos::deep_copy(view, host);
        return view;
    }

    cells_t from_view(const KokkosArray::array_xxc& view)
    {
        cells_t cells(view.size());
        Kokkos::View<Kokkos::complex<float>**, Kokkos::LayoutLeft, Kokkos::HostSpace,
                     Kokkos::MemoryTraits<Kokkos::Unmanaged>>
            host(reinterpret_cast<Kokkos::complex<float>*>(cells.data()), view.extent(0), view.extent(1));
        Kokkos::deep_copy(host, view);
        return cells;
    }

    // Largest |a - b| over the largest |b|.
    double relative_difference(const cells_t& a, const cells_t& b)
    {
        double difference = 0, scale = 0;
        for (std::size_t c = 0; c < b.size(); ++c) {
            difference = std::max(difference, double(std::abs(a[c] - b[c])));
            scale = std::max(scale, double(std::abs(b[c])));
        }
        return difference / std::max(scale, 1e-30);
    }

    // FFTW's transform of cells along dim, by the toolkit.
    cells_t fftw_transform(const cells_t& cells, const Shape& s, int dim, FFTDirection direction)
    {
        cells_t out(cells.size());
        if (direction == FFTDirection::forward) {
            Array::dft_cc(cells.data(), out.data(), s.rows, s.cols, dim);
        }
        else {
            Array::idft_cc(cells.data(), out.data(), s.rows, s.cols, dim);
        }
        return out;
    }

    // Float transforms of these lengths agree with each other to a few
    // 1e-7 of the largest element; a wrong twiddle or butterfly is off by
    // the order of the elements themselves.
    constexpr double k_tolerance = 1e-6;

}  // namespace

// A wrong twiddle sign, a butterfly fault, transposed axes, a missing
// conjugation or scale of the inverse each break one of these, in either
// way of running the passes.
TEST(KokkosFFT, EachAxisMatchesFFTWForwardAndInverseOnTheJobsWindows)
{
    unsigned seed = 1;
    for (const auto& shape : k_windows) {
        const cells_t input = random_cells(shape, seed++);
        for (const int dim : {0, 1}) {
            for (const auto direction : {FFTDirection::forward, FFTDirection::inverse}) {
                const cells_t expected = fftw_transform(input, shape, dim, direction);
                for (const auto method : {FFTMethod::line_blocks, FFTMethod::view_passes}) {
                    SCOPED_TRACE(describe(shape) + " dim " + std::to_string(dim) +
                                 (direction == FFTDirection::forward ? " forward" : " inverse") +
                                 (method == FFTMethod::line_blocks ? " in line blocks" : " by view passes"));
                    const auto data = to_view(input, shape);
                    detail::kokkos_dft_inplace(data, dim, direction, method);
                    EXPECT_LE(relative_difference(from_view(data), expected), k_tolerance);
                }
            }
        }
    }
}

// The 2-D pair must transform both axes and undo each other.
TEST(KokkosFFT, TwoDimensionalTransformMatchesFFTWAndItsInverseGivesTheInputBack)
{
    unsigned seed = 100;
    for (const auto& shape : k_windows) {
        SCOPED_TRACE(describe(shape));
        const cells_t input = random_cells(shape, seed++);
        const auto data = to_view(input, shape);
        detail::kokkos_dft2d_inplace(data);
        const cells_t expected =
            fftw_transform(fftw_transform(input, shape, 0, FFTDirection::forward), shape, 1, FFTDirection::forward);
        EXPECT_LE(relative_difference(from_view(data), expected), k_tolerance);
        detail::kokkos_idft2d_inplace(data);
        EXPECT_LE(relative_difference(from_view(data), input), k_tolerance);
    }
}

// Lengths with a prime factor above 7, such as the window widths a fast
// length less one wire gives, are refused with the length, its factors and
// the axis, before any cell changes: a 2-D transform refused on its second
// axis must not have transformed its first.
TEST(KokkosFFT, RefusesLengthsWithPrimeFactorsAboveSeven)
{
    struct Case {
        Shape shape;
        int dim;  // -1: the 2-D forward, -2: the 2-D inverse
        std::vector<std::string> in_message;
    };
    const Case cases[] = {
        {{20, 143, "11 x 13 ticks"}, 0, {"143 = 11 x 13", "dim 0 (each row along its columns, the ticks)", "20 x 143"}},
        {{944, 30, "dense's narrowed width"}, 1, {"944 = 2^4 x 59", "dim 1 (each column along its rows, the wires)"}},
        {{143, 20, "11 x 13 wires"}, -1, {"143 = 11 x 13", "dim 1"}},
        {{20, 143, "11 x 13 ticks"}, -2, {"143 = 11 x 13", "dim 0"}},
        {{20, 24, "no dim 2"}, 2, {"dim 2", "20 x 24"}},
        {{13, 8, "a prime"}, 1, {"length 13 along dim 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.shape) + " dim " + std::to_string(c.dim));
        const cells_t input = random_cells(c.shape, 7);
        const auto data = to_view(input, c.shape);
        std::string message;
        try {
            if (c.dim == -1) {
                detail::kokkos_dft2d_inplace(data);
            }
            else if (c.dim == -2) {
                detail::kokkos_idft2d_inplace(data);
            }
            else {
                detail::kokkos_dft_inplace(data, c.dim, FFTDirection::forward);
            }
        }
        catch (const ValueError& e) {
            message = e.what();
        }
        ASSERT_FALSE(message.empty()) << "not refused";
        for (const auto& part : c.in_message) {
            EXPECT_NE(message.find(part), std::string::npos) << message;
        }
        EXPECT_EQ(from_view(data), input);
    }
}

// The lengths fft_best_length can give are exactly those with a plan.
TEST(KokkosFFTPlan, AcceptsTheLengthsWhoseOnlyPrimeFactorsAreTwoThreeFiveAndSeven)
{
    const struct {
        int length;
        bool accepted;
    } cases[] = {{1, true},  {2, true},   {7, true},   {945, true},  {1750, true}, {2144153025, true},
                 {0, false}, {-8, false}, {11, false}, {143, false}, {944, false}, {2 * 3 * 5 * 7 * 11, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(KokkosFFTPlan::accepts(c.length), c.accepted);
        const std::vector<int> radices = KokkosFFTPlan::radices_of(c.length);
        if (c.accepted) {
            long product = 1;
            for (const int r : radices) {
                EXPECT_TRUE(r == 2 || r == 3 || r == 4 || r == 5 || r == 7 || r == 8) << r;
                product *= r;
            }
            EXPECT_EQ(product, c.length);
        }
        else {
            EXPECT_TRUE(radices.empty());
            EXPECT_THROW(KokkosFFTPlan{c.length}, ValueError);
        }
    }
}

// Plans are reused while kept, and the cache never holds more than its
// bound: the least recently used plan goes first.
TEST(KokkosFFTPlanCache, KeepsTheMostRecentlyUsedPlansUpToItsBound)
{
    KokkosFFTPlanCache cache(2);
    const auto p8 = cache.get(8);
    const auto p9 = cache.get(9);
    EXPECT_EQ(cache.get(8), p8);  // 8 is now the most recent
    EXPECT_EQ(p8->length(), 8);
    EXPECT_EQ(p9->length(), 9);
    cache.get(10);  // drops 9
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get(8), p8);
    EXPECT_NE(cache.get(9), p9);  // made again
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_THROW(cache.get(11), ValueError);
    EXPECT_EQ(cache.size(), 2u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}
