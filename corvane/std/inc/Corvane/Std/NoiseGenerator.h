// Gaussian noise waveforms with a given amplitude spectrum, reproducible from
// a seed whatever the thread count.
#ifndef CORVANE_STD_NOISEGENERATOR_H
#define CORVANE_STD_NOISEGENERATOR_H

#include "Corvane/Std/NoiseAmplitudes.h"
#include "Corvane/Util/Export.h"

#include <array>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

namespace Corvane::Std {

    // Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and
    // Shaw ("Parallel random numbers: as easy as 1, 2, 3", SC 2011): four
    // random 32-bit words that depend only on the counter and the key, so
    // any draw can be made on any thread in any order.
    inline std::array<std::uint32_t, 4> philox4x32(std::array<std::uint32_t, 4> x, std::array<std::uint32_t, 2> key)
    {
        constexpr std::uint64_t m0 = 0xD2511F53, m1 = 0xCD9E8D57;
        constexpr std::uint32_t w0 = 0x9E3779B9, w1 = 0xBB67AE85;
        for (int round = 0; round < 10; ++round) {
            if (round > 0) {
                key[0] += w0;
                key[1] += w1;
            }
            const std::uint64_t p0 = m0 * x[0], p1 = m1 * x[2];
            x = {std::uint32_t(p1 >> 32) ^ x[1] ^ key[0], std::uint32_t(p1), std::uint32_t(p0 >> 32) ^ x[3] ^ key[1],
                 std::uint32_t(p0)};
        }
        return x;
    }

    // ln(u) for a normal float u > 0, to about 1e-7 relative, in plain
    // arithmetic that a loop over many values can vectorize (the standard
    // library's log cannot be): u = m 2^k with m in [sqrt(1/2), sqrt(2)), and
    // ln m = 2 atanh(s) = 2 (s + s^3/3 + s^5/5 + ...) with s = (m - 1) / (m + 1),
    // |s| < 0.172, so five terms leave an error below float rounding.
    inline float log_by_series(float u)
    {
        std::uint32_t bits;
        std::memcpy(&bits, &u, sizeof bits);
        // Shifting the mantissa by sqrt(1/2)'s bits puts m in [sqrt(1/2), sqrt(2)).
        constexpr std::uint32_t one = 0x3f800000u, root_half = 0x3f3504f3u;
        bits += one - root_half;
        const float k = float(int(bits >> 23) - 127);
        bits = (bits & 0x007fffffu) + root_half;
        float m;
        std::memcpy(&m, &bits, sizeof m);
        const float s = (m - 1.0f) / (m + 1.0f), z = s * s;
        const float atanh_series = 2.0f + z * (2.0f / 3 + z * (2.0f / 5 + z * (2.0f / 7 + z * (2.0f / 9))));
        return s * atanh_series + k * 0.693147182f;  // ln 2
    }

    // cos and sin of the angle 2 pi v for v in [0, 1], to about 1e-7, in
    // arithmetic a loop can vectorize: the nearest quarter turn, then Taylor
    // series over the remaining [-pi/4, pi/4].
    inline void cos_sin_of_turn(float v, float& cos_out, float& sin_out)
    {
        const int quarter = int(4.0f * v + 0.5f);  // v >= 0: truncation rounds to the nearest
        const float r = (v - 0.25f * float(quarter)) * 6.28318530718f;
        const float r2 = r * r;
        const float sin_r =
            r * (1.0f + r2 * (-1.0f / 6 + r2 * (1.0f / 120 + r2 * (-1.0f / 5040 + r2 * (1.0f / 362880)))));
        const float cos_r = 1.0f + r2 * (-1.0f / 2 + r2 * (1.0f / 24 + r2 * (-1.0f / 720 + r2 * (1.0f / 40320))));
        // A quarter turn q maps (cos r, sin r) to (cos, sin) of r + q pi/2.
        const bool odd = (quarter & 1) != 0;
        const float c = odd ? sin_r : cos_r, s = odd ? cos_r : sin_r;
        cos_out = ((quarter + 1) & 2) ? -c : c;
        sin_out = (quarter & 2) ? -s : s;
    }

    // Draws noise waveforms two at a time: one complex inverse DFT of
    // independent complex normals, each bin scaled by the spectrum, gives two
    // independent real waveforms (its real and imaginary parts) with that
    // spectrum. The normals of bin k of pair j come from philox4x32 keyed by
    // the seed at counter (k / 2, streams[j]), so a waveform depends on the
    // seed and its pair's stream alone (give each pair of the job its own,
    // the channel of its first waveform, say).
    class CORVANE_EXPORT NoiseGenerator {
       public:
        // Writes spectrum.nticks() samples (mV) to each of rows, a waveform a
        // row; pair j is rows 2j and 2j+1 and streams holds one entry a pair.
        // The work array is kept for the next call.
        void draw(const NoiseAmplitudes& spectrum, std::uint64_t seed, const std::vector<std::uint64_t>& streams,
                  const std::vector<float*>& rows);

       private:
        std::vector<std::complex<float>> m_work;
        std::vector<std::uint32_t> m_words;  // random words of the pairs in flight, one block a thread
    };

}  // namespace Corvane::Std

#endif
