// Fourier transforms of views: 1-D on the per-thread engine, 2-D along an axis.
#include "CorvanePardrift/KokkosArray_fftw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

using namespace Corvane::KokkosArray;

namespace {

    // A deterministic, non-symmetric test signal.
    float signal(int i, int j) { return std::sin(0.7f * i + 1.3f * j) + 0.25f * i - 0.1f * j * j; }

    // Both extents may differ, and the signal treats i and j differently, so a result with its
    // axes exchanged does not match by accident.
    array_xxf make_real(int n0, int n1)
    {
        array_xxf view("x", n0, n1);
        auto h = Kokkos::create_mirror_view(view);
        for (int i = 0; i < n0; ++i) {
            for (int j = 0; j < n1; ++j) {
                h(i, j) = signal(i, j);
            }
        }
        Kokkos::deep_copy(view, h);
        return view;
    }

    array_xxc make_complex(int n0, int n1)
    {
        array_xxc view("x", n0, n1);
        auto h = Kokkos::create_mirror_view(view);
        for (int i = 0; i < n0; ++i) {
            for (int j = 0; j < n1; ++j) {
                // The imaginary part is the same signal with its indices exchanged and one shifted
                // by 3, so it is not a copy of the real part, and losing it would show in the
                // comparison.
                h(i, j) = Kokkos::complex<float>(signal(i, j), signal(j + 3, i));
            }
        }
        Kokkos::deep_copy(view, h);
        return view;
    }

    array_xf make_1d(const std::vector<float>& values)
    {
        array_xf view("x", values.size());
        auto h = Kokkos::create_mirror_view(view);
        for (std::size_t i = 0; i < values.size(); ++i) {
            h(i) = values[i];
        }
        Kokkos::deep_copy(view, h);
        return view;
    }

    // Gives element access on the host. If v already lives in host memory, create_mirror_view
    // returns v itself, so the result can share v's storage instead of being a separate copy.
    template <class V>
    typename V::HostMirror host(const V& v)
    {
        auto h = Kokkos::create_mirror_view(v);
        Kokkos::deep_copy(h, v);
        return h;
    }

    struct Shape {
        int n0, n1;
    };
    // Odd and even extents on both axes, plus degenerate single rows/columns.
    const Shape shapes[] = {{1, 1}, {3, 5}, {4, 6}, {7, 2}, {1, 8}, {9, 1}};
    // An absolute tolerance, so it suits values of modest size: near 10, neighbouring floats are
    // about 1e-6 apart, which leaves room for rounding to add up. A signal with much larger values
    // would need a wider one.
    const float tol = 1e-4f;

}  // namespace

// The inverse must undo the forward transform including its scale. An unnormalised pair would
// return each value multiplied by the length of the transformed axis, for instance 5 times too
// large for shape 3 x 5 along dim 0.
TEST(KokkosArrayFFT, RealRoundTripAlongEitherAxisKeepsShapeAndValues)
{
    for (const auto& s : shapes) {
        for (int dim : {0, 1}) {
            SCOPED_TRACE("shape " + std::to_string(s.n0) + "x" + std::to_string(s.n1) + " dim " + std::to_string(dim));
            const auto x = make_real(s.n0, s.n1);
            const auto spectrum = dft_rc(x, dim);
            // The spectrum of real input has the full extent on both axes. It is not cut to the N
            // / 2 + 1 independent bins, which would be 4 of 6 for a row of shape 4 x 6.
            ASSERT_EQ(spectrum.extent(0), x.extent(0));
            ASSERT_EQ(spectrum.extent(1), x.extent(1));
            const auto back = idft_cr(spectrum, dim);
            ASSERT_EQ(back.extent(0), x.extent(0));
            ASSERT_EQ(back.extent(1), x.extent(1));
            const auto hx = host(x);
            const auto hb = host(back);
            for (int i = 0; i < s.n0; ++i) {
                for (int j = 0; j < s.n1; ++j) {
                    EXPECT_NEAR(hb(i, j), hx(i, j), tol);
                }
            }
        }
    }
}

TEST(KokkosArrayFFT, ComplexRoundTripAlongEitherAxisKeepsShapeAndValues)
{
    for (const auto& s : shapes) {
        for (int dim : {0, 1}) {
            SCOPED_TRACE("shape " + std::to_string(s.n0) + "x" + std::to_string(s.n1) + " dim " + std::to_string(dim));
            const auto x = make_complex(s.n0, s.n1);
            // Unlike the real case, the input has no conjugate symmetry to rely on, so both parts
            // are compared after the round trip.
            const auto spectrum = dft_cc(x, dim);
            ASSERT_EQ(spectrum.extent(0), x.extent(0));
            ASSERT_EQ(spectrum.extent(1), x.extent(1));
            const auto back = idft_cc(spectrum, dim);
            ASSERT_EQ(back.extent(0), x.extent(0));
            ASSERT_EQ(back.extent(1), x.extent(1));
            const auto hx = host(x);
            const auto hb = host(back);
            for (int i = 0; i < s.n0; ++i) {
                for (int j = 0; j < s.n1; ++j) {
                    EXPECT_NEAR(hb(i, j).real(), hx(i, j).real(), tol);
                    EXPECT_NEAR(hb(i, j).imag(), hx(i, j).imag(), tol);
                }
            }
        }
    }
}

// dim 0 transforms each row along its columns and dim 1 each column along its
// rows: each must agree with the 1-D transform of that row or column.
TEST(KokkosArrayFFT, AxisConventionAgreesWithOneDimensionalTransform)
{
    // The lengths differ and both exceed 1, so a transform along the wrong axis gives other
    // values. One is even and the other odd.
    const int n0 = 4, n1 = 5;
    const auto x = make_real(n0, n1);
    const auto hx = host(x);
    const auto rows = host(dft_rc(x, 0));
    const auto cols = host(dft_rc(x, 1));
    // The complex transform of the same real data must follow the same axes.
    array_xxc xc("xc", n0, n1);
    auto h_xc = Kokkos::create_mirror_view(xc);
    for (int i = 0; i < n0; ++i) {
        for (int j = 0; j < n1; ++j) {
            h_xc(i, j) = Kokkos::complex<float>(hx(i, j), 0.0f);
        }
    }
    Kokkos::deep_copy(xc, h_xc);
    // With the imaginary parts set to zero, the real and the complex forward transforms compute
    // the same sums, so they must agree bin by bin along either axis.
    for (int dim : {0, 1}) {
        const auto by_rc = host(dft_rc(x, dim));
        const auto by_cc = host(dft_cc(xc, dim));
        for (int i = 0; i < n0; ++i) {
            for (int j = 0; j < n1; ++j) {
                EXPECT_NEAR(by_cc(i, j).real(), by_rc(i, j).real(), tol);
                EXPECT_NEAR(by_cc(i, j).imag(), by_rc(i, j).imag(), tol);
            }
        }
    }

    for (int i = 0; i < n0; ++i) {
        std::vector<float> row(n1);
        for (int j = 0; j < n1; ++j) {
            row[j] = hx(i, j);
        }
        // Row i on its own, transformed in 1-D, must equal row i of the dim 0 result, where the
        // second index k is the frequency bin.
        const auto ref = host(dft(make_1d(row)));
        for (int k = 0; k < n1; ++k) {
            EXPECT_NEAR(rows(i, k).real(), ref(k).real(), tol);
            EXPECT_NEAR(rows(i, k).imag(), ref(k).imag(), tol);
        }
    }
    for (int j = 0; j < n1; ++j) {
        std::vector<float> col(n0);
        for (int i = 0; i < n0; ++i) {
            col[i] = hx(i, j);
        }
        // For dim 1 the frequency bin is the first index instead, so k runs to n0 and j stays the
        // column.
        const auto ref = host(dft(make_1d(col)));
        for (int k = 0; k < n0; ++k) {
            EXPECT_NEAR(cols(k, j).real(), ref(k).real(), tol);
            EXPECT_NEAR(cols(k, j).imag(), ref(k).imag(), tol);
        }
    }
}

TEST(KokkosArrayFFT, OneDimensionalMatchesDefinitionAndIsConjugateSymmetric)
{
    // Covers an even and an odd length, plus 2, where bins 0 and 1 are both their own mirror.
    for (int n : {2, 7, 8}) {
        SCOPED_TRACE("N " + std::to_string(n));
        std::vector<float> x(n);
        for (int i = 0; i < n; ++i) {
            x[i] = signal(i, 1);
        }
        const auto spectrum = dft(make_1d(x));
        ASSERT_EQ(spectrum.extent(0), std::size_t(n));
        EXPECT_EQ(spectrum.label(), "out");
        const auto h = host(spectrum);
        for (int k = 0; k < n; ++k) {
            std::complex<double> ref = 0;
            for (int i = 0; i < n; ++i) {
                // The reference is the plain sum in double precision with a negative exponent and
                // no scale factor. The product starts with the double -2 * M_PI, so the division
                // by n is not an integer one. For n = 2 and k = i = 1 the angle is -pi and the
                // factor -1.
                ref += double(x[i]) * std::polar(1.0, -2 * M_PI * k * i / n);
            }
            EXPECT_NEAR(h(k).real(), ref.real(), tol);
            EXPECT_NEAR(h(k).imag(), ref.imag(), tol);
            // bin N-k is the conjugate of bin k
            const auto mirror = h((n - k) % n);
            // The modulus sends k = 0 to itself instead of past the end. A bin that is its own
            // mirror, such as 0 or, for n = 8, bin 4, is thereby required to have an imaginary
            // part of about zero.
            EXPECT_NEAR(mirror.real(), h(k).real(), tol);
            EXPECT_NEAR(mirror.imag(), -h(k).imag(), tol);
        }
        // The 1-D inverse takes the full complex spectrum and gives real samples, already divided
        // by n.
        const auto back = host(idft(spectrum));
        ASSERT_EQ(back.extent(0), std::size_t(n));
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(back(i), x[i], tol);
        }
    }
}

TEST(KokkosArrayFFT, SingleSampleAndEmptyInput)
{
    // Length zero is valid input in both directions and gives an empty view.
    EXPECT_EQ(dft(array_xf("none", 0)).extent(0), 0u);
    EXPECT_EQ(idft(array_xc("none", 0)).extent(0), 0u);

    const auto spectrum = host(dft(make_1d({2.5f})));
    ASSERT_EQ(spectrum.extent(0), 1u);
    // A transform of length 1 is the identity, so the result is compared exactly instead of within
    // the tolerance.
    EXPECT_EQ(spectrum(0), Kokkos::complex<float>(2.5f, 0.0f));

    array_xc one("one", 1);
    auto h_one = Kokkos::create_mirror_view(one);
    h_one(0) = Kokkos::complex<float>(3.0f, -4.0f);
    Kokkos::deep_copy(one, h_one);
    const auto wave = host(idft(one));
    ASSERT_EQ(wave.extent(0), 1u);
    // The inverse returns real values: of 3 - 4i just the real part 3 is left, not the magnitude
    // 5.
    EXPECT_EQ(wave(0), 3.0f);
}

TEST(KokkosArrayFFT, TransformsLeaveTheirInputUnchanged)
{
    const auto x = make_complex(3, 4);
    const auto before = host(x);
    (void)dft_cc(x, 1);
    (void)idft_cc(x, 0);
    (void)idft_cr(x, 1);
    const auto after = host(x);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(after(i, j), before(i, j));
        }
    }
}

TEST(KokkosArrayFFT, RealForwardWritesOneBannerPerCallAndOthersNone)
{
    const auto xr = make_real(2, 3);
    const auto xc = make_complex(2, 3);
    // Capturing starts after the inputs are built, so the text collected comes from the five
    // transforms alone.
    testing::internal::CaptureStdout();
    (void)dft_rc(xr, 0);
    (void)dft_rc(xr, 1);
    (void)dft_cc(xc, 0);
    (void)idft_cc(xc, 0);
    (void)idft_cr(xc, 0);
    // One comparison checks both rules: the two dft_rc calls account for the two lines, one for
    // each axis, and further output from the three complex-input calls would make the strings
    // differ.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CORVANE_KOKKOSARRAY_FFTW\nCORVANE_KOKKOSARRAY_FFTW\n");
}
