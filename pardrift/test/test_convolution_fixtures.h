// Small synthetic plane responses for the convolution tests, a direct
// (non-FFT) evaluation of the convolution they must reproduce, and a log
// capture.
#ifndef PARDRIFT_TEST_CONVOLUTION_FIXTURES_H
#define PARDRIFT_TEST_CONVOLUTION_FIXTURES_H

#include "test_support.h"

#include "CorvanePardrift/ImpactTransform.h"

#include "Corvane/Iface/IImpactResponse.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/Units.h"
#include "Corvane/Util/Waveform.h"

#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace pardrift_convolution_test {

    using namespace Corvane;
    using Corvane::Pardrift::ImpactTransform;
    using pardrift_test::LogCapture;
    using pardrift_test::QuietStdout;

    // A time response of `wave` samples, padded with zeros to nbins ticks.
    class TestImpactResponse : public IImpactResponse {
       public:
        TestImpactResponse(int impact, const Waveform::realseq_t& wave, int nbins)
            : m_impact(impact), m_wflen(int(wave.size()))
        {
            Waveform::realseq_t padded(nbins, 0.0f);
            for (int i = 0; i < int(wave.size()) && i < nbins; ++i) {
                padded[i] = wave[i];
            }
            m_spectrum = Waveform::dft(padded);
        }
        int impact() const override { return m_impact; }
        const Waveform::compseq_t& spectrum() const override { return m_spectrum; }
        int waveform_length() const override { return m_wflen; }

       private:
        int m_impact;
        int m_wflen;
        Waveform::compseq_t m_spectrum;
    };

    // Time samples of the response at impact position k (in impact spacings
    // from the wire centre).
    using Shape = std::function<Waveform::realseq_t(int k)>;

    // Responses at every impact position k * impact for |k| <= kmax, kmax
    // reaching the outer edge of the outermost wire; closest rounds to the
    // nearest stored position and clamps beyond them.
    class TestPlaneResponse : public IPlaneImpactResponse {
       public:
        TestPlaneResponse(double pitch, double impact, int nwires, int nbins, const Shape& shape)
            : TestPlaneResponse(pitch, impact, nwires, nbins)
        {
            for (int k = -m_kmax; k <= m_kmax; ++k) {
                m_resp.push_back(std::make_shared<TestImpactResponse>(k, shape(k), nbins));
            }
        }
        IImpactResponse::pointer closest(double relpitch) const override
        {
            int k = int(std::lround(relpitch / m_impact));
            k = std::max(-m_kmax, std::min(m_kmax, k));
            return m_resp[k + m_kmax];
        }
        double pitch() const override { return m_pitch; }
        double impact() const override { return m_impact; }
        int nwires() const override { return m_nwires; }
        int nbins() const override { return m_nbins; }
        double tick() const override { return 0.5 * units::us; }

       protected:
        // No responses yet: a subclass makes m_resp, one for every k from
        // -m_kmax to m_kmax.
        TestPlaneResponse(double pitch, double impact, int nwires, int nbins)
            : m_pitch(pitch),
              m_impact(impact),
              m_nwires(nwires),
              m_nbins(nbins),
              m_kmax(int(std::lround((nwires / 2 + 0.5) * pitch / impact)))
        {
        }

        double m_pitch, m_impact;
        int m_nwires, m_nbins, m_kmax;
        std::vector<IImpactResponse::pointer> m_resp;
    };

    // A different, asymmetric shape for every impact position, so that a
    // wrong group, offset sign or mirror changes the result.
    inline Shape distinct_shape(int length = 6)
    {
        return [length](int k) {
            Waveform::realseq_t w(length);
            for (int t = 0; t < length; ++t) {
                w[t] = float(std::sin(0.7 * k + 1.3 * t + 0.2) * std::exp(-0.3 * t));
            }
            return w;
        };
    }

    // A unit impulse at tick 0 for |k| <= kmax, nothing elsewhere.
    inline Shape impulse_shape(int kmax, int length = 4)
    {
        return [kmax, length](int k) {
            Waveform::realseq_t w(length, 0.0f);
            if (std::abs(k) <= kmax) {
                w[0] = 1.0f;
            }
            return w;
        };
    }

    // Impact position (in spacings) whose response group g applies to the
    // wire at offset d, as the groups are laid out from the low pitch edge.
    inline int position_of(int g, int d, int num_group)
    {
        const int nimp = num_group - 1;
        return g - nimp / 2 - d * nimp;
    }

    // Direct evaluation of the host path's result over window: for every
    // entry (w, t, q) of group g and every output element (r, k),
    // q * R(k - (t - start_tick)) with d = r - (w - start_ch); groups above
    // the centre use the mirror group at offset -d; wire offsets beyond pad
    // give nothing; both indices circular. R is the shape's time response
    // cut to the window's ticks.
    inline Array::array_xxf direct_convolution(const std::vector<ImpactTransform::charge_list_t>& charge,
                                               const Shape& shape, int num_pad_wire,
                                               const ImpactTransform::Window& window)
    {
        const int G = int(charge.size());
        const int centre = (G - 1) / 2;
        const int nW = window.nwires(), nT = window.nticks();
        Eigen::ArrayXXd out = Eigen::ArrayXXd::Zero(nW, nT);
        for (int g = 0; g < G; ++g) {
            for (const auto& [w, t, q] : charge[g]) {
                for (int r = 0; r < nW; ++r) {
                    int d = ((r - (w - window.start_ch)) % nW + nW) % nW;
                    if (d > num_pad_wire) {
                        d -= nW;
                    }
                    if (std::abs(d) > num_pad_wire) {
                        continue;
                    }
                    const int k = g <= centre ? position_of(g, d, G) : position_of(2 * centre - g, -d, G);
                    const Waveform::realseq_t h = shape(k);
                    for (int c = 0; c < nT; ++c) {
                        const int tau = ((c - (t - window.start_tick)) % nT + nT) % nT;
                        if (tau < int(h.size())) {
                            out(r, c) += q * h[tau];
                        }
                    }
                }
            }
        }
        return out.cast<float>();
    }

    // A point-like depo (no widths) at the centre of tick `tick` of 500 ns
    // ticks from 0 and at pitch coordinate `pitch`.
    inline IDepo::pointer point_depo(int tick, double pitch, double charge)
    {
        return std::make_shared<SimpleDepo>(tick * 500.0 + 250.0, Point(0, pitch, 0), charge);
    }

}  // namespace pardrift_convolution_test

#endif
