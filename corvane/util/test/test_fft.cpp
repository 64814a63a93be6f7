// The FFTW-backed transforms against a direct O(N^2) DFT.
#include "Corvane/Util/Array.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/FFTLength.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/Waveform.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <random>
#include <vector>

using namespace Corvane;
using cfloat = std::complex<float>;

namespace {

    // Direct DFT of one sequence, in double precision.
    std::vector<std::complex<double>> direct_dft(const std::vector<std::complex<double>>& x, int sign)
    {
        const int n = int(x.size());
        std::vector<std::complex<double>> out(n);
        for (int k = 0; k < n; ++k) {
            std::complex<double> sum = 0;
            for (int j = 0; j < n; ++j) {
                sum += x[j] * std::polar(1.0, sign * 2.0 * M_PI * k * j / n);
            }
            out[k] = sum;
        }
        return out;
    }

    // Direct transform of a 2-D array along one axis, with the array
    // convention: dim 0 transforms each row along the columns.
    Array::array_xxc direct_2d(const Array::array_xxc& arr, int dim, int sign)
    {
        Array::array_xxc out(arr.rows(), arr.cols());
        const int nlines = int(dim == 0 ? arr.rows() : arr.cols());
        const int n = int(dim == 0 ? arr.cols() : arr.rows());
        for (int line = 0; line < nlines; ++line) {
            std::vector<std::complex<double>> x(n);
            for (int j = 0; j < n; ++j) {
                x[j] = dim == 0 ? arr(line, j) : arr(j, line);
            }
            auto y = direct_dft(x, sign);
            for (int j = 0; j < n; ++j) {
                const cfloat v(float(y[j].real()), float(y[j].imag()));
                (dim == 0 ? out(line, j) : out(j, line)) = sign > 0 ? v / float(n) : v;
            }
        }
        return out;
    }

    Array::array_xxc random_complex(int rows, int cols, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<float> u(-1, 1);
        Array::array_xxc a(rows, cols);
        for (int i = 0; i < a.size(); ++i) {
            a.data()[i] = cfloat(u(gen), u(gen));
        }
        return a;
    }

    float max_abs_diff(const Array::array_xxc& a, const Array::array_xxc& b) { return (a - b).abs().maxCoeff(); }

    struct Shape {
        int rows, cols;
    };
    const Shape shapes[] = {{1, 1}, {3, 5}, {4, 6}, {7, 8}, {8, 7}, {16, 9}};

}  // namespace

TEST(ArrayDft, EachTransformMatchesDirectDftOnBothAxes)
{
    for (const auto& shape : shapes) {
        for (int dim : {0, 1}) {
            SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols << " dim " << dim);
            const auto cdata = random_complex(shape.rows, shape.cols, 7);
            const Array::array_xxf rdata = cdata.real();
            const float tol = 1e-4f * float(shape.rows * shape.cols + 1);
            EXPECT_LT(max_abs_diff(Array::dft_cc(cdata, dim), direct_2d(cdata, dim, -1)), tol);
            EXPECT_LT(max_abs_diff(Array::idft_cc(cdata, dim), direct_2d(cdata, dim, +1)), tol);
            EXPECT_LT(max_abs_diff(Array::dft_rc(rdata, dim), direct_2d(rdata.cast<cfloat>(), dim, -1)), tol);
            const Array::array_xxf back = Array::idft_cr(cdata, dim);
            EXPECT_LT((back - direct_2d(cdata, dim, +1).real()).abs().maxCoeff(), tol);
        }
    }
}

TEST(ArrayDft, InversePairsReturnTheInputAndKeepTheShape)
{
    for (const auto& shape : shapes) {
        for (int dim : {0, 1}) {
            const auto cdata = random_complex(shape.rows, shape.cols, 11);
            const Array::array_xxf rdata = cdata.imag();
            const auto spectrum = Array::dft_rc(rdata, dim);
            EXPECT_EQ(spectrum.rows(), rdata.rows());
            EXPECT_EQ(spectrum.cols(), rdata.cols());
            EXPECT_LT((Array::idft_cr(spectrum, dim) - rdata).abs().maxCoeff(), 1e-5f);
            EXPECT_LT(max_abs_diff(Array::idft_cc(Array::dft_cc(cdata, dim), dim), cdata), 1e-5f);
        }
    }
}

TEST(ArrayDft, InPlaceFormsEqualTheCopyingOnes)
{
    for (const auto& shape : shapes) {
        for (int dim : {0, 1}) {
            const auto cdata = random_complex(shape.rows, shape.cols, 5);
            Array::array_xxc work = cdata;
            Array::dft_cc_inplace(work, dim);
            EXPECT_LT(max_abs_diff(work, Array::dft_cc(cdata, dim)), 1e-6f);
            Array::idft_cc_inplace(work, dim);
            EXPECT_LT(max_abs_diff(work, cdata), 1e-5f);
        }
    }
}

// Arrays large enough to be split over threads give what each line's own
// transform gives, on both axes and in place.
TEST(ArrayDft, LargeArraysSplitOverThreadsEqualLineByLineTransforms)
{
    const auto cdata = random_complex(640, 700, 3);  // 448,000 elements
    const Array::array_xxf rdata = cdata.real();
    for (int dim : {0, 1}) {
        const auto spectrum = Array::dft_cc(cdata, dim);
        const auto rspec = Array::dft_rc(rdata, dim);
        Array::array_xxc inplace = cdata;
        Array::idft_cc_inplace(inplace, dim);
        const int nlines = int(dim == 0 ? cdata.rows() : cdata.cols());
        const int n = int(dim == 0 ? cdata.cols() : cdata.rows());
        for (int line = 0; line < nlines; line += 37) {
            Waveform::compseq_t wave(n);
            Waveform::realseq_t real_wave(n);
            for (int j = 0; j < n; ++j) {
                wave[j] = dim == 0 ? cdata(line, j) : cdata(j, line);
                real_wave[j] = wave[j].real();
            }
            const auto expect = Waveform::dft_cc(wave);
            const auto expect_real = Waveform::dft(real_wave);
            const auto expect_inverse = Waveform::idft_cc(wave);
            for (int j = 0; j < n; ++j) {
                const auto at = [&](const Array::array_xxc& a) { return dim == 0 ? a(line, j) : a(j, line); };
                ASSERT_LT(std::abs(at(spectrum) - expect[j]), 1e-3f) << dim << " " << line << " " << j;
                ASSERT_LT(std::abs(at(rspec) - expect_real[j]), 1e-3f) << dim << " " << line << " " << j;
                ASSERT_LT(std::abs(at(inplace) - expect_inverse[j]), 1e-6f) << dim << " " << line << " " << j;
            }
        }
    }
}

namespace {
    // Every transform of a large array in its forward, inverse and real forms,
    // run with the given host thread count.
    std::vector<Array::array_xxc> all_large_transforms(const Array::array_xxc& cdata, int nthreads)
    {
        HostThreads::adopt(nthreads, "test");
        std::vector<Array::array_xxc> out;
        const Array::array_xxf rdata = cdata.real();
        for (int dim : {0, 1}) {
            out.push_back(Array::dft_cc(cdata, dim));
            out.push_back(Array::idft_cc(cdata, dim));
            out.push_back(Array::dft_rc(rdata, dim));
            Array::array_xxc inplace = cdata;
            Array::dft_cc_inplace(inplace, dim);
            out.push_back(inplace);
        }
        return out;
    }

    bool same_bits(const Array::array_xxc& a, const Array::array_xxc& b)
    {
        return a.rows() == b.rows() && a.cols() == b.cols() &&
               std::memcmp(a.data(), b.data(), sizeof(cfloat) * std::size_t(a.size())) == 0;
    }
}  // namespace

// The cut of a large batch into pieces, or a plan that depends on the
// pieces' alignment, would change the last bits with the thread count, and
// with them the exact zeros that decide where traces are trimmed.
TEST(ArrayDft, LargeArraysGiveTheSameBitsForAnyThreadCount)
{
    const int before = HostThreads::count();
    const Shape large[] = {{640, 700}, {672, 1750}, {1003, 601}};  // odd pieces, lines of odd length
    for (const Shape& shape : large) {
        const auto cdata = random_complex(shape.rows, shape.cols, 11);
        const auto reference = all_large_transforms(cdata, 1);
        for (int nthreads : {2, 3, 8}) {
            const auto result = all_large_transforms(cdata, nthreads);
            for (std::size_t k = 0; k < reference.size(); ++k) {
                EXPECT_TRUE(same_bits(result[k], reference[k]))
                    << shape.rows << " x " << shape.cols << ", transform " << k << ", " << nthreads << " threads";
            }
        }
    }
    HostThreads::adopt(before, "");
}

// Where the allocator puts an array must not change its transform: the raw
// forms on data one element past an aligned start give the same bits.
TEST(ArrayDft, TransformsDoNotDependOnTheArraysAddress)
{
    const int rows = 640, cols = 700;
    const auto cdata = random_complex(rows, cols, 5);
    for (int dim : {0, 1}) {
        const auto reference = Array::dft_cc(cdata, dim);
        std::vector<cfloat> in(std::size_t(cdata.size()) + 1), out(in.size());
        std::copy(cdata.data(), cdata.data() + cdata.size(), in.begin() + 1);
        Array::dft_cc(in.data() + 1, out.data() + 1, rows, cols, dim);
        EXPECT_EQ(std::memcmp(out.data() + 1, reference.data(), sizeof(cfloat) * std::size_t(cdata.size())), 0)
            << "dim " << dim;
    }
}

namespace {
    // The process's address space now, in bytes (the first field of statm, in pages).
    std::size_t address_space_bytes()
    {
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        return pages * std::size_t(sysconf(_SC_PAGESIZE));
    }

    // Run in a child process: limits its address space to what it holds
    // now plus `headroom` bytes, runs `transform`, and exits with 0 when it
    // ran out of memory as a std::bad_alloc, 3 when it did not run out.
    template <class Transform>
    [[noreturn]] void transform_under_limit(std::size_t headroom, Transform transform)
    {
        const std::size_t limit = address_space_bytes() + headroom;
        const rlimit rl{limit, limit};
        if (setrlimit(RLIMIT_AS, &rl) != 0) {
            std::_Exit(4);
        }
        try {
            transform();
        }
        catch (const std::bad_alloc&) {
            std::_Exit(0);
        }
        std::_Exit(3);
    }
}  // namespace

// FFTW's plans for long transforms of a prime length allocate work buffers
// of about the length while they are made and run, and its allocator aborts
// the process when memory runs out. With room for the data alone, the
// transforms must fail as a std::bad_alloc, which the caller can report,
// rather than end the process.
TEST(ArrayDft, LongTransformsMemoryCannotHoldFailAsBadAlloc)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int n = 4194301;  // prime: Rader's or Bluestein's algorithm, each with buffers of n values or more
    const std::size_t headroom = std::size_t(n) * sizeof(cfloat) / 2;  // less than one buffer
    struct Case {
        const char* name;
        int howmany, threads;
    };
    const Case cases[] = {{"one transform", 1, 1}, {"a batch shared by two threads", 2, 2}};
    for (const Case& c : cases) {
        EXPECT_EXIT(
            {
                HostThreads::adopt(c.threads, "test");
                std::vector<cfloat> data(std::size_t(n) * std::size_t(c.howmany), cfloat(1.0f, -0.5f));
                transform_under_limit(headroom, [&] { Array::idft_cc(data.data(), data.data(), n, c.howmany, 1); });
            },
            testing::ExitedWithCode(0), "")
            << c.name;
    }
    EXPECT_EXIT(
        {
            HostThreads::adopt(1, "test");
            Waveform::realseq_t wave(std::size_t(n), 0.25f);
            // The spectrum's own n values are allocated before FFTW runs: room for them too.
            transform_under_limit(headroom + std::size_t(n) * sizeof(cfloat), [&] { Waveform::dft(wave); });
        },
        testing::ExitedWithCode(0), "")
        << "real to complex";
    // With room for the buffers the same transform runs: what is reserved
    // for FFTW must not refuse transforms that memory can hold.
    EXPECT_EXIT(
        {
            HostThreads::adopt(1, "test");
            std::vector<cfloat> data(std::size_t(n), cfloat(1.0f, -0.5f));
            transform_under_limit(std::size_t(n) * sizeof(cfloat) * 6,
                                  [&] { Array::idft_cc(data.data(), data.data(), n, 1, 1); });
        },
        testing::ExitedWithCode(3), "")
        << "room for the buffers";
}

TEST(ArrayDft, EmptyArraysStayEmpty)
{
    const Array::array_xxf empty(0, 5);
    EXPECT_EQ(Array::dft_rc(empty, 0).size(), 0);
    EXPECT_EQ(Array::dft_rc(empty, 0).cols(), 5);
}

namespace {
    // Direct transform along both axes, in double precision.
    Array::array_xxc direct_both(const Array::array_xxc& arr, int sign)
    {
        const long rows = arr.rows(), cols = arr.cols();
        Array::array_xxc out(rows, cols);
        for (long kr = 0; kr < rows; ++kr) {
            for (long kc = 0; kc < cols; ++kc) {
                std::complex<double> sum = 0;
                for (long r = 0; r < rows; ++r) {
                    for (long c = 0; c < cols; ++c) {
                        const double phase = sign * 2.0 * M_PI * (double(kr * r) / rows + double(kc * c) / cols);
                        sum += std::complex<double>(arr(r, c)) * std::polar(1.0, phase);
                    }
                }
                if (sign > 0) {
                    sum /= double(rows * cols);
                }
                out(kr, kc) = cfloat(float(sum.real()), float(sum.imag()));
            }
        }
        return out;
    }

    // Forward, inverse and real forward of both axes; the complex ones also
    // in place.
    std::vector<Array::array_xxc> all_2d_transforms(const Array::array_xxc& cdata)
    {
        const Array::array_xxf rdata = cdata.real();
        std::vector<Array::array_xxc> out{Array::dft2_cc(cdata), Array::idft2_cc(cdata), Array::dft2_rc(rdata)};
        Array::array_xxc inplace = cdata;
        Array::dft2_cc(inplace.data(), inplace.data(), inplace.rows(), inplace.cols());
        out.push_back(inplace);
        Array::idft2_cc(inplace.data(), inplace.data(), inplace.rows(), inplace.cols());
        out.push_back(inplace);
        return out;
    }
}  // namespace

// Small shapes, odd and even on each axis and single lines, against the
// direct double sum: catches a swapped axis, a missing or doubled scale and
// a wrong conjugate-symmetric half of the real transform.
TEST(ArrayDft2, BothAxesMatchTheDirectSum)
{
    const Shape small[] = {{1, 1}, {1, 6}, {5, 1}, {3, 5}, {4, 6}, {7, 8}, {8, 7}, {16, 9}, {10, 12}};
    for (const auto& shape : small) {
        SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols);
        const auto cdata = random_complex(shape.rows, shape.cols, 17);
        const Array::array_xxf rdata = cdata.imag();
        const float tol = 1e-5f * float(shape.rows * shape.cols + 1);
        EXPECT_LT(max_abs_diff(Array::dft2_cc(cdata), direct_both(cdata, -1)), tol);
        EXPECT_LT(max_abs_diff(Array::idft2_cc(cdata), direct_both(cdata, +1)), tol);
        EXPECT_LT(max_abs_diff(Array::dft2_rc(rdata), direct_both(rdata.cast<cfloat>(), -1)), tol);
        EXPECT_LT(max_abs_diff(Array::idft2_cc(Array::dft2_cc(cdata)), cdata), 1e-5f);
    }
}

// Arrays large enough for blocks on several threads, with a last block of
// rows and of columns shorter than the others (643 = 80 * 8 + 3 rows): the
// 2-D forms equal the 1-D ones in turn within rounding, and every form gives
// the same bits for any thread count, at any address and in place.
TEST(ArrayDft2, LargeArraysEqualTheAxisTransformsWithTheSameBitsEverywhere)
{
    const int before = HostThreads::count();
    const Shape large[] = {{643, 702}, {960, 1750}};
    for (const Shape& shape : large) {
        SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols);
        const auto cdata = random_complex(shape.rows, shape.cols, 23);
        const Array::array_xxf rdata = cdata.real();
        HostThreads::adopt(1, "test");
        const auto reference = all_2d_transforms(cdata);
        // Values of order sqrt(rows * cols); float rounding of both passes.
        const float tol = 2e-6f * float(shape.rows) * float(shape.cols) / 100.0f;
        EXPECT_LT(max_abs_diff(reference[0], Array::dft_cc(Array::dft_cc(cdata, 0), 1)), tol);
        EXPECT_LT(max_abs_diff(reference[1], Array::idft_cc(Array::idft_cc(cdata, 1), 0)), 1e-6f);
        EXPECT_LT(max_abs_diff(reference[2], Array::dft_cc(Array::dft_rc(rdata, 0), 1)), tol);
        EXPECT_TRUE(same_bits(reference[3], reference[0]));
        EXPECT_TRUE(same_bits(reference[4], Array::idft2_cc(reference[0])));
        for (int nthreads : {2, 3, 7}) {
            HostThreads::adopt(nthreads, "test");
            const auto result = all_2d_transforms(cdata);
            for (std::size_t k = 0; k < reference.size(); ++k) {
                EXPECT_TRUE(same_bits(result[k], reference[k])) << "transform " << k << ", " << nthreads << " threads";
            }
        }
        // One element past an aligned start, in and out.
        const std::size_t size = std::size_t(cdata.size());
        std::vector<cfloat> in(size + 1), out(size + 1);
        std::copy(cdata.data(), cdata.data() + size, in.begin() + 1);
        Array::dft2_cc(in.data() + 1, out.data() + 1, shape.rows, shape.cols);
        EXPECT_EQ(std::memcmp(out.data() + 1, reference[0].data(), sizeof(cfloat) * size), 0);
        std::vector<float> rin(size + 1);
        std::copy(rdata.data(), rdata.data() + size, rin.begin() + 1);
        Array::dft2_rc(rin.data() + 1, out.data() + 1, shape.rows, shape.cols);
        EXPECT_EQ(std::memcmp(out.data() + 1, reference[2].data(), sizeof(cfloat) * size), 0);
    }
    HostThreads::adopt(before, "");
}

// The complex transform with the product taken in its last pass, and the
// inverse with a real transform's product taken in its first, against the
// transforms and the product over whole arrays in turn, bit for bit,
// assigned and added, on small shapes (odd and even columns, so the mirrored
// half of the real spectrum has both parities) and a threaded one: catches a
// block's product against the wrong weights, a mirrored column off by one, a
// skipped or doubled term, and data not left zeroed (complex) or changed
// (real).
TEST(ArrayDft2, ProductsTakenInsideThePassesEqualTheStepsInTurn)
{
    const int before = HostThreads::count();
    const Shape cases[] = {{1, 1}, {3, 5}, {4, 6}, {8, 7}, {643, 702}};
    for (const Shape& shape : cases) {
        const auto data = random_complex(shape.rows, shape.cols, 31);
        const Array::array_xxf real_data = data.imag();
        const auto weights = random_complex(shape.rows, shape.cols, 37);
        const auto acc0 = random_complex(shape.rows, shape.cols, 41);
        const Array::array_xxc cc = Array::dft2_cc(data) * weights, rc = Array::dft2_rc(real_data) * weights;
        for (int nthreads : {1, 3}) {
            HostThreads::adopt(nthreads, "test");
            for (const auto how : {Array::Accumulate::assign, Array::Accumulate::add}) {
                SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols << ", " << nthreads << " threads, "
                                                << (how == Array::Accumulate::add ? "added" : "assigned"));
                const bool add = how == Array::Accumulate::add;
                Array::array_xxc in = data, acc = acc0;
                Array::dft2_cc_product(in.data(), weights.data(), acc.data(), shape.rows, shape.cols, how);
                EXPECT_TRUE(same_bits(acc, add ? Array::array_xxc(acc0 + cc) : cc));
                EXPECT_TRUE((in == cfloat()).all());

                Array::array_xxf real_in = real_data;
                Array::array_xxc work(shape.rows, shape.cols);
                const Array::array_xxc inverse = Array::idft2_cc(add ? Array::array_xxc(acc0 + rc) : rc);
                acc = acc0;
                Array::idft2_cc_after_rc_product(acc.data(), real_in.data(), work.data(), weights.data(), shape.rows,
                                                 shape.cols, how);
                EXPECT_TRUE((real_in == real_data).all());
                EXPECT_TRUE(same_bits(acc, inverse));
            }
        }
    }
    HostThreads::adopt(before, "");
}

TEST(ArrayDft2, EmptyArraysStayEmpty)
{
    EXPECT_EQ(Array::dft2_rc(Array::array_xxf(0, 5)).cols(), 5);
    EXPECT_EQ(Array::dft2_cc(Array::array_xxc(4, 0)).rows(), 4);
}

TEST(WaveformDft, MatchesDirectDftAndInverts)
{
    for (int n : {1, 2, 5, 8, 9}) {
        Waveform::realseq_t wave(n);
        for (int i = 0; i < n; ++i) {
            wave[i] = float(std::sin(1.3 * i) + 0.1 * i);
        }
        std::vector<std::complex<double>> x(wave.begin(), wave.end());
        const auto expect = direct_dft(x, -1);
        const auto spectrum = Waveform::dft(wave);
        ASSERT_EQ(int(spectrum.size()), n);
        for (int k = 0; k < n; ++k) {
            EXPECT_NEAR(spectrum[k].real(), expect[k].real(), 1e-4);
            EXPECT_NEAR(spectrum[k].imag(), expect[k].imag(), 1e-4);
        }
        const auto back = Waveform::idft(spectrum);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(back[i], wave[i], 1e-5);
        }
    }
}

TEST(WaveformEdge, FirstNonZeroAndOnePastTheLast)
{
    struct Case {
        Waveform::realseq_t wave;
        std::pair<int, int> edge;
    };
    const Case cases[] = {
        {{}, {0, 0}}, {{0, 0, 0}, {3, 3}}, {{1, 0, 0}, {0, 1}}, {{0, 2, 0, 3, 0}, {1, 4}}, {{0, 0, -1}, {2, 3}}};
    for (const auto& c : cases) {
        EXPECT_EQ(Waveform::edge(c.wave), c.edge);
    }
}

TEST(FFTBestLength, SmallestLengthWithFactorsTwoThreeFiveSeven)
{
    struct Case {
        std::size_t n, best;
    };
    const Case cases[] = {{0, 0},
                          {1, 1},
                          {7, 7},
                          {11, 12},
                          {13, 14},
                          {97, 98},
                          {1021, 1024},
                          {6007, 6048},
                          {k_max_fft_length - 1, k_max_fft_length},
                          {k_max_fft_length, k_max_fft_length}};
    for (const auto& c : cases) {
        EXPECT_EQ(fft_best_length(c.n, false), c.best) << c.n;
        EXPECT_EQ(fft_best_length(c.n, true), c.best) << c.n;
    }
}

// A negative window length wrapped to a huge unsigned number made the search
// run for ever; lengths past the largest int that can be transformed are
// refused at once.
TEST(FFTBestLength, LengthsNoTransformCanHaveAreRefused)
{
    for (std::size_t n : {std::size_t(k_max_fft_length + 1), std::size_t(-2), std::size_t(-1)}) {
        try {
            fft_best_length(n, true);
            ADD_FAILURE() << n << " was searched for";
        }
        catch (const ValueError& err) {
            EXPECT_NE(std::string(err.what()).find("wires was asked for"), std::string::npos) << err.what();
        }
    }
    EXPECT_THROW(fft_best_length(std::size_t(-1), false), ValueError);
}
