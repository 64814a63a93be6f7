#include "Corvane/Std/ElectronicsResponse.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Units.h"

#include <cmath>
#include <string>

namespace Corvane::Std {

    ElectronicsResponse::ElectronicsResponse(double gain_mV_per_fC, double peaking, int order)
        : m_gain(gain_mV_per_fC), m_peaking(peaking), m_order(order)
    {
        if (!(peaking > 0.0) || order < 1) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"electronics response: peaking time " + std::to_string(peaking) +
                                            " ns and order " + std::to_string(order) +
                                            " (the peaking time must be positive and the order at least 1)"});
        }
        m_tau = m_peaking / m_order;
        // (t/tau)^n exp(-t/tau) peaks at t = n tau with height n^n exp(-n).
        const double peak_shape = std::exp(m_order * std::log(double(m_order)) - m_order);
        m_norm = m_gain / units::fC / peak_shape;
        // Constants of integral_to, which plane responses call for every
        // tick of every path: the gamma functions are computed once.
        m_integral = m_norm * m_tau * std::tgamma(m_order + 1.0);
        m_log_gamma = std::lgamma(m_order + 2.0);
    }

    double ElectronicsResponse::operator()(double t) const
    {
        if (t <= 0.0) {
            return 0.0;
        }
        const double x = t / m_tau;
        return m_norm * std::exp(m_order * std::log(x) - x);
    }

    double ElectronicsResponse::support(double fraction) const
    {
        // The shape falls monotonically after the peak: step out until it is small.
        const double peak = (*this)(m_peaking);
        double t = m_peaking;
        while ((*this)(t) > fraction * peak) {
            t += 0.1 * m_tau;
        }
        return t;
    }

    std::vector<double> ElectronicsResponse::sample(double period) const
    {
        std::vector<double> out;
        const double tend = support();
        for (int i = 0; i * period <= tend; ++i) {
            out.push_back((*this)(i * period));
        }
        return out;
    }

    double ElectronicsResponse::integral() const
    {
        // integral of (t/tau)^n exp(-t/tau) dt = tau n!
        return m_integral;
    }

    double ElectronicsResponse::integral_to(double t) const
    {
        if (t <= 0.0) {
            return 0.0;
        }
        const double x = t / m_tau;
        const int n = m_order;
        double p = 0.0;
        if (x < n + 1.0) {
            // Early on P(n + 1, x) is tiny: sum its series
            // x^(n+1) e^-x / (n+1)! (1 + x/(n+2) + x^2/((n+2)(n+3)) + ...),
            // which has no cancellation.
            double term = 1.0, sum = 1.0;
            for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
                term *= x / (n + 1 + k);
                sum += term;
            }
            p = std::exp((n + 1) * std::log(x) - x - m_log_gamma) * sum;
        }
        else {
            // Later 1 - P is the small part: 1 - P = e^-x sum_{k=0}^{n} x^k / k!.
            double term = 1.0, sum = 1.0;
            for (int k = 1; k <= n; ++k) {
                term *= x / k;
                sum += term;
            }
            p = 1.0 - std::exp(-x) * sum;
        }
        return integral() * p;
    }

}  // namespace Corvane::Std
