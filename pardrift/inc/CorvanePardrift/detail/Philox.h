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
        return (double(bits) + 0.5) * (1.0 / 9007199254740992.0);  // 2^-53
    }

    // A uniform number in [0, 1) from one word.
    KOKKOS_INLINE_FUNCTION double unit32(std::uint32_t w) { return double(w) * (1.0 / 4294967296.0); }

    // A standard normal number by Box-Muller from three words: a 53-bit
    // radius uniform (tails out to 8.5 sigma) and a 32-bit phase.
    KOKKOS_INLINE_FUNCTION double normal_from_words(std::uint32_t r_hi, std::uint32_t r_lo, std::uint32_t phase)
    {
        const double r = Kokkos::Experimental::sqrt(-2.0 * Kokkos::Experimental::log(open_unit53(r_hi, r_lo)));
        return r * Kokkos::Experimental::cos(6.283185307179586 * unit32(phase));
    }

}  // namespace Corvane::Pardrift::detail

#endif
