// Amplitude spectra of electronics noise: the shaped-white-noise model and
// spectra measured on a detector, read from a file.
#ifndef CORVANE_STD_NOISEAMPLITUDES_H
#define CORVANE_STD_NOISEAMPLITUDES_H

#include "Corvane/Util/Export.h"

#include <string>
#include <vector>

namespace Corvane::Std {

    // The noise of one channel over n ticks as the RMS of |X_k|, the unscaled
    // forward DFT of its waveform, for every bin k = 0 ... n-1 (symmetric:
    // bin k and bin n-k hold the same value). A waveform drawn with it has
    // variance sum_k S_k^2 / n^2 (Parseval).
    struct CORVANE_EXPORT NoiseAmplitudes {
        std::vector<float> amplitude;  // mV
        int nticks() const { return int(amplitude.size()); }
        // Expected RMS of the waveform, mV.
        double rms() const;
    };

    // White noise through the CR-(RC)^n shaper of the signal (peaking time
    // t_p = n tau): |G(f)| = x / (1 + x^2)^((n+1)/2) with x = 2 pi f tau, the
    // shaper's own transfer function, which peaks at f = 1 / (2 pi tau sqrt(n))
    // and passes no DC. Scaled so that rms() is rms_mV.
    CORVANE_EXPORT NoiseAmplitudes shaped_noise_spectrum(int nticks, double tick, double peaking, int order,
                                                         double rms_mV);

    // Noise spectra measured per wire plane, from a JSON file:
    //   {"tick": 500.0, "nsamples": 6000,
    //    "planes": [[S_0, S_1, ..., S_nsamples/2], ...]}
    // tick in ns; one list per plane of a face in plane order, holding the
    // RMS of |X_k| in mV over the bins 0 ... nsamples/2 of waveforms of
    // nsamples ticks (NumPy: np.sqrt(np.mean(abs(np.fft.rfft(w)) ** 2, axis=0))
    // over noise waveforms w of one plane).
    class CORVANE_EXPORT MeasuredNoiseSpectra {
       public:
        // ValueError naming the file and key for anything that can never work.
        explicit MeasuredNoiseSpectra(const std::string& path);

        int nplanes() const { return int(m_planes.size()); }
        double tick() const { return m_tick; }
        // Plane's spectrum for waveforms of nticks ticks at the file's tick:
        // linear in frequency between the measured bins, scaled by
        // sqrt(nticks / nsamples) so the RMS per tick stays the measured one.
        NoiseAmplitudes resampled(int plane, int nticks) const;

       private:
        double m_tick = 0;
        int m_nsamples = 0;
        std::vector<std::vector<double>> m_planes;
    };

}  // namespace Corvane::Std

#endif
