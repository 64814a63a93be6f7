// Gaussian noise waveforms with a given amplitude spectrum, reproducible from
// a seed whatever the thread count.
#ifndef CORVANE_STD_NOISEGENERATOR_H
#define CORVANE_STD_NOISEGENERATOR_H

#include "Corvane/Std/NoiseSpectrum.h"
#include "Corvane/Util/Export.h"

#include <array>
#include <complex>
#include <cstdint>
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
        void draw(const NoiseSpectrum& spectrum, std::uint64_t seed, const std::vector<std::uint64_t>& streams,
                  const std::vector<float*>& rows);

       private:
        std::vector<std::complex<float>> m_work;
        std::vector<std::uint32_t> m_words;  // random words of the pairs in flight, one block a thread
    };

}  // namespace Corvane::Std

#endif
