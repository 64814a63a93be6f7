/*
 * Builds frequency-domain noise amplitudes for a waveform, either from an analytic shaper curve
 * scaled to a wanted RMS or by interpolating spectra read from a JSON file. Both fill all nticks
 * bins, with the upper half mirroring the lower, and share one normalization: the root of the
 * summed squares over the bin count is the RMS in time.
 */
#include "Corvane/Std/NoiseAmplitudes.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/JsonFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Corvane::Std {

    // By Parseval's theorem the squared amplitudes sum to n^2 times the mean square in time, hence
    // the division by n outside the root. Amplitudes {0, 2, 2, 2} give sqrt(12) / 4, about 0.87;
    // an empty spectrum gives 0.
    double NoiseAmplitudes::rms() const
    {
        double sum = 0;
        for (float a : amplitude) {
            sum += double(a) * double(a);
        }
        return amplitude.empty() ? 0.0 : std::sqrt(sum) / double(amplitude.size());
    }

    NoiseAmplitudes shaped_noise_spectrum(int nticks, double tick, double peaking, int order, double rms_mV)
    {
        const double pi = std::acos(-1.0);
        const double tau = peaking / order;
        std::vector<double> shape(std::size_t(std::max(nticks, 0)));
        double sum = 0;
        for (int k = 0; k < nticks; ++k) {
            // Bins above the middle stand for negative frequencies: with 8 ticks, bin 6 has the
            // frequency of bin 2.
            const double f = double(std::min(k, nticks - k)) / (nticks * tick);
            const double x = 2 * pi * f * tau;
            shape[std::size_t(k)] = x / std::pow(1 + x * x, 0.5 * (order + 1));
            sum += shape[std::size_t(k)] * shape[std::size_t(k)];
        }
        NoiseAmplitudes spectrum;
        spectrum.amplitude.assign(shape.size(), 0.0f);
        // A window of 0 or 1 tick has no bin besides the zero-frequency one, where the shape is 0,
        // so its spectrum stays all zero instead of dividing by zero.
        if (sum > 0) {
            // sum_k S_k^2 / n^2 = rms^2
            const double scale = rms_mV * nticks / std::sqrt(sum);
            for (std::size_t k = 0; k < shape.size(); ++k) {
                spectrum.amplitude[k] = float(scale * shape[k]);
            }
        }
        return spectrum;
    }

    MeasuredNoiseSpectra::MeasuredNoiseSpectra(const std::string& path)
    {
        const Configuration doc = load_json_file(path);
        // Throws, so the code after each check may rely on what was checked.
        auto fail = [&](const std::string& what) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"noise spectrum file " + path + ": " + what});
        };
        if (!doc.isObject()) {
            fail("expected an object with \"tick\", \"nsamples\" and \"planes\"");
        }
        if (!doc["tick"].isNumeric() || !(doc["tick"].asDouble() > 0) || !std::isfinite(doc["tick"].asDouble())) {
            fail("\"tick\" must be the sampling period in ns, a positive number");
        }
        m_tick = doc["tick"].asDouble();
        if (!doc["nsamples"].isInt() || doc["nsamples"].asInt() < 2) {
            fail("\"nsamples\" must be the length in ticks of the measured waveforms, at least 2");
        }
        m_nsamples = doc["nsamples"].asInt();
        const Configuration& planes = doc["planes"];
        if (!planes.isArray() || planes.empty()) {
            fail("\"planes\" must be a list of spectra, one per plane of a face");
        }
        // The measured lists hold just the non-negative frequencies: 8 samples need 5 bins, 5
        // samples need 3.
        const unsigned nbins = unsigned(m_nsamples / 2 + 1);
        for (unsigned p = 0; p < planes.size(); ++p) {
            const Configuration& list = planes[p];
            if (!list.isArray() || list.size() != nbins) {
                fail(fmt::format("planes[{}] must list {} amplitudes (bins 0 to nsamples/2 of {} ticks)", p, nbins,
                                 m_nsamples));
            }
            std::vector<double> amplitude;
            for (unsigned k = 0; k < nbins; ++k) {
                const Configuration& v = list[k];
                if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < 0) {
                    fail(fmt::format("planes[{}][{}] must be a finite amplitude of at least 0 mV", p, k));
                }
                amplitude.push_back(v.asDouble());
            }
            m_planes.push_back(std::move(amplitude));
        }
    }

    // The factor sqrt(nticks / m_nsamples) offsets the changed number of bins, so the RMS stays
    // about that of the measurement whatever the window length.
    NoiseAmplitudes MeasuredNoiseSpectra::resampled(int plane, int nticks) const
    {
        const auto& measured = m_planes.at(std::size_t(plane));
        const double scale = std::sqrt(double(nticks) / m_nsamples);
        const int last = int(measured.size()) - 1;
        NoiseAmplitudes spectrum;
        spectrum.amplitude.resize(std::size_t(std::max(nticks, 0)));
        for (int k = 0; k < nticks; ++k) {
            // The bin's frequency in units of the measured bin spacing; the
            // measured bins reach the Nyquist frequency, as ours do.
            const double at = double(std::min(k, nticks - k)) * m_nsamples / nticks;
            // With an odd measured length the last bin lies below Nyquist. For 5 samples and 4
            // ticks, bin 2 falls at 2.5 while the last measured bin is 2, so both neighbours clamp
            // to it and its value is held.
            const int below = std::min(int(at), last);
            const int above = std::min(below + 1, last);
            const double w = at - below;
            spectrum.amplitude[std::size_t(k)] =
                float(scale * ((1 - w) * measured[std::size_t(below)] + w * measured[std::size_t(above)]));
        }
        return spectrum;
    }

}  // namespace Corvane::Std
