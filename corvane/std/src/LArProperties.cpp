/*
 * Computes electron transport in liquid argon from the field in V/cm and the temperature in K. The
 * mobility is a fitted ratio in the field, and drift speed and longitudinal diffusion both
 * multiply it by a second factor, so a change to that fit moves all three results.
 */
#include "Corvane/Std/LArProperties.h"

#include <cmath>

namespace Corvane::Std::LAr {

    double electron_mobility_cm2_Vs(double e_v_per_cm, double temperature_K)
    {
        constexpr double a0 = 551.6, a1 = 7158.3, a2 = 4440.43, a3 = 4.29, a4 = 43.63, a5 = 0.2053;
        constexpr double t0 = 89.0;            // K
        const double e = e_v_per_cm / 1000.0;  // kV/cm
        // At zero field the ratio reduces to a0, the mobility at t0. A negative field would give
        // NaN through the fractional powers.
        const double mu_89 = (a0 + a1 * e + a2 * std::pow(e, 1.5) + a3 * std::pow(e, 2.5)) /
                             (1.0 + (a1 / a0) * e + a4 * e * e + a5 * e * e * e);
        return mu_89 * std::pow(temperature_K / t0, -1.5);
    }

    double drift_speed(double e_v_per_cm, double temperature_K)
    {
        // cm^2/(V s) times V/cm is cm/s.
        return electron_mobility_cm2_Vs(e_v_per_cm, temperature_K) * e_v_per_cm * units::cm / units::s;
    }

    double longitudinal_diffusion(double e_v_per_cm, double temperature_K)
    {
        constexpr double b0 = 0.0075, b1 = 742.9, b2 = 3269.6, b3 = 31678.2;
        constexpr double t1 = 87.0;            // K
        const double e = e_v_per_cm / 1000.0;  // kV/cm
        const double eps_l_eV = (b0 + b1 * e + b2 * e * e) / (1.0 + (b1 / b0) * e + b3 * e * e) * (temperature_K / t1);
        // cm^2/(V s) times eV / e (volts) is cm^2/s.
        return electron_mobility_cm2_Vs(e_v_per_cm, temperature_K) * eps_l_eV * units::cm2 / units::s;
    }

}  // namespace Corvane::Std::LAr
