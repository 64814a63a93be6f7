// One-dimensional sampled sequences and their discrete Fourier transforms.
#ifndef CORVANE_UTIL_WAVEFORM_H
#define CORVANE_UTIL_WAVEFORM_H

#include "Corvane/Util/Export.h"

#include <complex>
#include <utility>
#include <vector>

namespace Corvane::Waveform {

    using real_t = float;
    using complex_t = std::complex<float>;
    using realseq_t = std::vector<real_t>;
    using compseq_t = std::vector<complex_t>;

    // Forward DFT, unscaled, all N bins: X[k] = sum_n x[n] exp(-2 pi i k n / N).
    CORVANE_EXPORT compseq_t dft(const realseq_t& wave);
    // Inverse DFT scaled by 1/N, real part kept: idft(dft(x)) == x.
    CORVANE_EXPORT realseq_t idft(const compseq_t& spectrum);
    // Forward and inverse complex DFTs (unscaled forward, 1/N inverse).
    CORVANE_EXPORT compseq_t dft_cc(const compseq_t& wave);
    CORVANE_EXPORT compseq_t idft_cc(const compseq_t& spectrum);

    // (index of the first non-zero sample, one past the last non-zero one);
    // (size, size) when every sample is zero.
    CORVANE_EXPORT std::pair<int, int> edge(const realseq_t& wave);

}  // namespace Corvane::Waveform

#endif
