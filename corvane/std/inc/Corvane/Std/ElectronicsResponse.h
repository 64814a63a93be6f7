// Response of a semi-Gaussian shaping amplifier to a unit charge impulse.
#ifndef CORVANE_STD_ELECTRONICSRESPONSE_H
#define CORVANE_STD_ELECTRONICSRESPONSE_H

#include "Corvane/Util/Export.h"

#include <vector>

namespace Corvane::Std {

    // CR-(RC)^n shaper with equal time constants tau:
    //   h(t) = A (t/tau)^n exp(-t/tau) for t >= 0, 0 before,
    // whose maximum lies at the peaking time t_p = n tau. A is chosen so that
    // the peak equals gain x charge. Gain is in mV/fC and the output is in mV
    // per electron of impulse charge (1 fC = 6241.5 electrons).
    class CORVANE_EXPORT ElectronicsResponse {
       public:
        // gain_mV_per_fC: e.g. 14 (one of the cold front-end settings 4.7, 7.8,
        // 14, 25 mV/fC); peaking: t_p in ns; order: n >= 1.
        ElectronicsResponse(double gain_mV_per_fC, double peaking, int order = 4);

        // Output in mV at time t (ns) after an impulse of one electron.
        double operator()(double t) const;
        // Output sampled at t = 0, period, 2 period, ... until it has fallen
        // below 1e-6 of its peak after the peak.
        std::vector<double> sample(double period) const;
        // Time after which the output stays below fraction of its peak.
        double support(double fraction = 1e-6) const;
        // Exact integral over t of the output for one electron (mV ns).
        double integral() const;
        // Exact integral of the output from 0 to t (mV ns): tau n! A times the
        // regularised lower incomplete gamma function P(n + 1, t / tau). Its
        // differences give the mean output over a tick exactly.
        double integral_to(double t) const;

        double gain() const { return m_gain; }
        double peaking() const { return m_peaking; }
        int order() const { return m_order; }

       private:
        double m_gain;     // mV/fC
        double m_peaking;  // ns
        int m_order;
        double m_tau;        // ns
        double m_norm;       // mV per electron at the peak
        double m_integral;   // integral(): m_norm tau n!
        double m_log_gamma;  // ln (n + 1)!
    };

}  // namespace Corvane::Std

#endif
