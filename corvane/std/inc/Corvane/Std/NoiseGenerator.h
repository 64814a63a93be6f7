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
    CORVANE_EXPORT std::array<std::uint32_t, 4> philox4x32(std::array<std::uint32_t, 4> counter,
                                                           std::array<std::uint32_t, 2> key);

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
    };

}  // namespace Corvane::Std

#endif
