/*
 * Discrete Fourier transforms of real and complex sequences, plus a search for the non-zero part
 * of a waveform. Forward transforms are unscaled and backward ones are divided by the length, so a
 * round trip restores the input up to rounding. Empty input gives empty output without reaching
 * the FFT.
 */
#include "Corvane/Util/Waveform.h"
#include "FFTPlans.h"

namespace Corvane::Waveform {

    namespace {
        using detail::FFTDirection;

        compseq_t transform(const compseq_t& in, FFTDirection direction)
        {
            compseq_t out(in.size());
            if (in.empty()) {
                return out;
            }
            const int n = int(in.size());
            detail::execute_c2c({n, 1, 1, n}, in.data(), out.data(), direction);
            if (direction == FFTDirection::backward) {
                const float scale = 1.0f / float(n);
                for (auto& v : out) {
                    v *= scale;
                }
            }
            return out;
        }
    }  // namespace

    compseq_t dft(const realseq_t& wave)
    {
        const int n = int(wave.size());
        compseq_t spectrum(wave.size());
        if (n == 0) {
            return spectrum;
        }
        detail::execute_r2c({n, 1, 1, n}, wave.data(), spectrum.data());
        // The real transform yields bins 0 to n/2; the rest are mirrored conjugates. For n = 8,
        // bins 5, 6 and 7 come from 3, 2 and 1.
        for (int k = n / 2 + 1; k < n; ++k) {
            spectrum[k] = std::conj(spectrum[n - k]);
        }
        return spectrum;
    }

    realseq_t idft(const compseq_t& spectrum)
    {
        const compseq_t full = transform(spectrum, FFTDirection::backward);
        realseq_t wave(full.size());
        for (std::size_t i = 0; i < full.size(); ++i) {
            // Drops the imaginary part, which is mere rounding if the spectrum has the symmetry
            // that dft produces.
            wave[i] = full[i].real();
        }
        return wave;
    }

    compseq_t dft_cc(const compseq_t& wave) { return transform(wave, FFTDirection::forward); }

    compseq_t idft_cc(const compseq_t& spectrum) { return transform(spectrum, FFTDirection::backward); }

    // Gives a half-open range: {0, 0, 3, 0, 5, 0} yields {2, 5}, inner zeros included. An empty or
    // all-zero wave yields {n, n}.
    std::pair<int, int> edge(const realseq_t& wave)
    {
        const int n = int(wave.size());
        int first = 0;
        while (first < n && wave[first] == 0.0f) {
            ++first;
        }
        if (first == n) {
            return {n, n};
        }
        int last = n;
        while (last > first && wave[last - 1] == 0.0f) {
            --last;
        }
        return {first, last};
    }

}  // namespace Corvane::Waveform
