// The small forward DFTs (butterflies) of the Kokkos FFT's passes, on R
// values held by one work item, callable from host tests.
//
// butterfly<R>(v) replaces v[0 .. R-1] by y[k] = sum_n v[n] exp(-2 pi i n k / R)
// for the radices the passes use (2, 3, 4, 5, 7, 8). The inverse transform
// conjugates its input and output instead of having butterflies of its own.
#ifndef CORVANEPARDRIFT_DETAIL_FFTBUTTERFLIES_H
#define CORVANEPARDRIFT_DETAIL_FFTBUTTERFLIES_H

#include <Kokkos_Complex.hpp>
#include <Kokkos_Core.hpp>

namespace Corvane::Pardrift::detail {

    using fft_complex = Kokkos::complex<float>;

    // -i z: a quarter turn clockwise, without a multiplication.
    KOKKOS_INLINE_FUNCTION fft_complex times_minus_i(fft_complex z) { return {z.imag(), -z.real()}; }

    // The DFT of an odd prime length P by its symmetric pairs: for n and
    // P - n the exponentials are conjugate, so with a_n = v[n] + v[P-n] and
    // b_n = v[n] - v[P-n], y[k] = v[0] + sum a_n cos(2 pi n k / P) - i sum b_n
    // sin(2 pi n k / P) and y[P-k] the same with + i. cosines[j] and sines[j]
    // hold cos and sin of 2 pi j / P.
    template <int P>
    KOKKOS_FORCEINLINE_FUNCTION void odd_prime_butterfly(fft_complex* v, const float* cosines, const float* sines)
    {
        constexpr int H = (P - 1) / 2;
        fft_complex sums[H], differences[H];
        fft_complex total = v[0];
        for (int n = 1; n <= H; ++n) {
            sums[n - 1] = v[n] + v[P - n];
            differences[n - 1] = v[n] - v[P - n];
            total += sums[n - 1];
        }
        const fft_complex first = v[0];
        for (int k = 1; k <= H; ++k) {
            fft_complex even = first, odd(0, 0);
            for (int n = 1; n <= H; ++n) {
                const int j = (n * k) % P;
                even += sums[n - 1] * cosines[j];
                odd += differences[n - 1] * sines[j];
            }
            v[k] = even + times_minus_i(odd);
            v[P - k] = even - times_minus_i(odd);
        }
        v[0] = total;
    }

    template <int R>
    KOKKOS_FORCEINLINE_FUNCTION void butterfly(fft_complex* v);

    template <>
    KOKKOS_FORCEINLINE_FUNCTION void butterfly<2>(fft_complex* v)
    {
        const fft_complex a = v[0], b = v[1];
        v[0] = a + b;
        v[1] = a - b;
    }

    template <>
    KOKKOS_FORCEINLINE_FUNCTION void butterfly<3>(fft_complex* v)
    {
        // cos and sin of 2 pi j / 3
        const float cosines[3] = {1.0f, -0.5f, -0.5f};
        const float sines[3] = {0.0f, 0.866025403784438647f, -0.866025403784438647f};
        odd_prime_butterfly<3>(v, cosines, sines);
    }

    template <>
    KOKKOS_FORCEINLINE_FUNCTION void butterfly<4>(fft_complex* v)
    {
        const fft_complex s02 = v[0] + v[2], d02 = v[0] - v[2];
        const fft_complex s13 = v[1] + v[3], d13 = times_minus_i(v[1] - v[3]);
        v[0] = s02 + s13;
        v[1] = d02 + d13;
        v[2] = s02 - s13;
        v[3] = d02 - d13;
    }

    template <>
    KOKKOS_FORCEINLINE_FUNCTION void butterfly<5>(fft_complex* v)
    {
        // cos and sin of 2 pi j / 5
        const float cosines[5] = {1.0f, 0.309016994374947424f, -0.809016994374947424f, -0.809016994374947424f,
                                  0.309016994374947424f};
        const float sines[5] = {0.0f, 0.951056516295153572f, 0.587785252292473129f, -0.587785252292473129f,
                                -0.951056516295153572f};
        odd_prime_butterfly<5>(v, cosines, sines);
    }

    template <>
    KOKKOS_FORCEINLINE_FUNCTION void butterfly<7>(fft_complex* v)
    {
        // cos and sin of 2 pi j / 7
        const float cosines[7] = {1.0f,
                                  0.623489801858733531f,
                                  -0.222520933956314404f,
                                  -0.900968867902419126f,
                                  -0.900968867902419126f,
                                  -0.222520933956314404f,
                                  0.623489801858733531f};
        const float sines[7] = {0.0f,
                                0.781831482468029809f,
                                0.974927912181823607f,
                                0.433883739117558120f,
                                -0.433883739117558120f,
                                -0.974927912181823607f,
                                -0.781831482468029809f};
        odd_prime_butterfly<7>(v, cosines, sines);
    }

    // Two interleaved DFTs of 4 (even and odd inputs) joined by the roots
    // exp(-2 pi i k / 8).
    template <>
    KOKKOS_FORCEINLINE_FUNCTION void butterfly<8>(fft_complex* v)
    {
        constexpr float half_sqrt2 = 0.707106781186547524f;
        fft_complex even[4] = {v[0], v[2], v[4], v[6]};
        fft_complex odd[4] = {v[1], v[3], v[5], v[7]};
        butterfly<4>(even);
        butterfly<4>(odd);
        const fft_complex turned[4] = {
            odd[0],
            fft_complex(half_sqrt2 * (odd[1].real() + odd[1].imag()), half_sqrt2 * (odd[1].imag() - odd[1].real())),
            times_minus_i(odd[2]),
            fft_complex(half_sqrt2 * (odd[3].imag() - odd[3].real()), -half_sqrt2 * (odd[3].real() + odd[3].imag()))};
        for (int k = 0; k < 4; ++k) {
            v[k] = even[k] + turned[k];
            v[k + 4] = even[k] - turned[k];
        }
    }

}  // namespace Corvane::Pardrift::detail

#endif
