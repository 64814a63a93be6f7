// A counter-based random generator callable in kernels: the numbers of a
// draw depend on its counter and key alone, so any draw can be made by any
// thread, in any order, on any back end.
#ifndef CORVANEPARDRIFT_DETAIL_PHILOX_H
#define CORVANEPARDRIFT_DETAIL_PHILOX_H

#include <Kokkos_Core.hpp>

#include <cstdint>

namespace Corvane::Pardrift::detail {

    // Four 32-bit words.
    struct Words4 {
        std::uint32_t w[4];
    };

    // Philox4x32-10 (Salmon, Moraes, Dror and Shaw, "Parallel random
    // numbers: as easy as 1, 2, 3", SC 2011): ten rounds of two 32 x 32 ->
    // 64-bit multiplications, with the key bumped by the Weyl constants
    // between rounds.
    KOKKOS_INLINE_FUNCTION Words4 philox4x32(Words4 x, std::uint32_t key0, std::uint32_t key1)
    {
        constexpr std::uint64_t m0 = 0xD2511F53u, m1 = 0xCD9E8D57u;
        constexpr std::uint32_t w0 = 0x9E3779B9u, w1 = 0xBB67AE85u;
        for (int round = 0; round < 10; ++round) {
            if (round > 0) {
                key0 += w0;
                key1 += w1;
            }
            const std::uint64_t p0 = m0 * x.w[0], p1 = m1 * x.w[2];
            x = Words4{{std::uint32_t(p1 >> 32) ^ x.w[1] ^ key0, std::uint32_t(p1),
                        std::uint32_t(p0 >> 32) ^ x.w[3] ^ key1, std::uint32_t(p0)}};
        }
        return x;
    }

    // A uniform number in (0, 1) from two words, on the grid of 2^-53 shifted
    // by half a step, so that neither 0 nor 1 comes out.
    KOKKOS_INLINE_FUNCTION double open_unit53(std::uint32_t hi, std::uint32_t lo)
    {
        const std::uint64_t bits = (std::uint64_t(hi >> 5) << 26) | std::uint64_t(lo >> 6);
        // bits < 2^53: converted as a signed integer, which is one
        // instruction where an unsigned one needs a test of the top bit.
        return (double(std::int64_t(bits)) + 0.5) * (1.0 / 9007199254740992.0);  // 2^-53
    }

    // The standard normal quantile of u in (0, 1), by Acklam's rational
    // approximations (relative error below 1.2e-9): one rational function
    // of (u - 1/2)^2 on the central 95 %, one of sqrt(-2 ln u) in the tails,
    // so most numbers cost no log, square root or cosine.
    KOKKOS_INLINE_FUNCTION double normal_quantile(double u)
    {
        constexpr double a0 = -3.969683028665376e+01, a1 = 2.209460984245205e+02, a2 = -2.759285104469687e+02,
                         a3 = 1.383577518672690e+02, a4 = -3.066479806614716e+01, a5 = 2.506628277459239e+00;
        constexpr double b0 = -5.447609879822406e+01, b1 = 1.615858368580409e+02, b2 = -1.556989798598866e+02,
                         b3 = 6.680131188771972e+01, b4 = -1.328068155288572e+01;
        constexpr double c0 = -7.784894002430293e-03, c1 = -3.223964580411365e-01, c2 = -2.400758277161838e+00,
                         c3 = -2.549732539343734e+00, c4 = 4.374664141464968e+00, c5 = 2.938163982698783e+00;
        constexpr double d0 = 7.784695709041462e-03, d1 = 3.224671290700398e-01, d2 = 2.445134137142996e+00,
                         d3 = 3.754408661907416e+00;
        constexpr double low = 0.02425;
        if (u > low && u < 1 - low) {
            // Both polynomials by Estrin's scheme, in powers r, r^2 and r^4:
            // three dependent steps where Horner's rule takes five, so that
            // a draw waiting for its normal number waits less.
            const double q = u - 0.5, r = q * q, r2 = r * r, r4 = r2 * r2;
            const double numerator = (a0 * r + a1) * r4 + (a2 * r + a3) * r2 + (a4 * r + a5);
            const double denominator = (b0 * r + b1) * r4 + (b2 * r + b3) * r2 + (b4 * r + 1);
            return numerator * q / denominator;
        }
        const double tail = u <= low ? u : 1 - u;
        const double q = Kokkos::Experimental::sqrt(-2 * Kokkos::Experimental::log(tail));
        const double x =
            (((((c0 * q + c1) * q + c2) * q + c3) * q + c4) * q + c5) / ((((d0 * q + d1) * q + d2) * q + d3) * q + 1);
        return u <= low ? x : -x;
    }

    // A standard normal number from two words: the quantile of their 53-bit
    // uniform number (tails out to 8.3 sigma).
    KOKKOS_INLINE_FUNCTION double normal_from_words(std::uint32_t hi, std::uint32_t lo)
    {
        return normal_quantile(open_unit53(hi, lo));
    }

}  // namespace Corvane::Pardrift::detail

#endif
