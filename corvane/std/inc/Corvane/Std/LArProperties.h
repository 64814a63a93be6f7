// Liquid-argon properties used by the drift and response components, with
// the source of each number.
#ifndef CORVANE_STD_LARPROPERTIES_H
#define CORVANE_STD_LARPROPERTIES_H

#include "Corvane/Util/Export.h"
#include "Corvane/Util/Units.h"

namespace Corvane::Std::LAr {

    // Energy per electron-ion pair: 23.6 eV (Miyajima et al. 1974).
    constexpr double wvalue = 23.6 * units::eV;
    // Density at the normal boiling point: 1.3954 g/cm^3 (kept as a plain
    // number in g/cm^3 because it only enters the recombination formulas).
    constexpr double density_g_cm3 = 1.3954;
    // Temperature of the liquid in the drift formulas below: 87 K, near the
    // normal boiling point (87.3 K), where the 1.6 mm/us below was quoted.
    constexpr double temperature = 87.0 * units::kelvin;
    // Electron drift speed at 500 V/cm and 87 K: about 1.6 mm/us (K. McDonald,
    // "Electron diffusion in liquid argon", 2009).
    constexpr double drift_speed_500 = 1.6 * units::mm / units::us;
    // Longitudinal diffusion coefficient: 4 cm^2/s, the Einstein value
    // kT mu / e used by ICARUS (LArTPC doc-db 532), a lower limit;
    // MicroBooNE measured 3.74 cm^2/s at 273.9 V/cm.
    constexpr double diffusion_long = 4.0 * units::cm2 / units::s;
    // Transverse diffusion coefficient: about 13 cm^2/s, Derenzo's measurement
    // at 2.7 kV/cm (as quoted by K. McDonald 2009).
    constexpr double diffusion_tran = 13.0 * units::cm2 / units::s;
    // Electron lifetime: 10 ms, the single-phase far-detector goal that
    // ProtoDUNE-SP exceeded (> 30 ms measured).
    constexpr double electron_lifetime = 10.0 * units::ms;

    // Field and temperature dependence of the electron drift, from the
    // parametrisation of Y. Li et al., "Measurement of longitudinal electron
    // diffusion in liquid argon", NIM A 816 (2016) 160 (arXiv:1508.07059),
    // fitted to their measurements between 100 and 2000 V/cm and to earlier
    // drift-speed data. Fields in V/cm, temperatures in K (the formulas use
    // kV/cm as the paper does).
    //
    // Electron mobility in cm^2/(V s):
    //   mu(E, T) = (a0 + a1 E + a2 E^1.5 + a3 E^2.5) / (1 + (a1/a0) E + a4 E^2 + a5 E^3) (T / 89 K)^-1.5
    // with a0 = 551.6 (the zero-field mobility at 89 K), a1 = 7158.3,
    // a2 = 4440.43, a3 = 4.29, a4 = 43.63, a5 = 0.2053. At 87 K it gives
    // 1.60 mm/us at 500 V/cm, the speed quoted above; from 0.5 to 2 kV/cm
    // it lies within 3 % of Walkowiak's independent fit (NIM A 449 (2000)
    // 288), and at 273.9 V/cm within 4 % of the 1.098 mm/us MicroBooNE uses.
    CORVANE_EXPORT double electron_mobility_cm2_Vs(double e_v_per_cm, double temperature_K = temperature);
    // Electron drift speed v = mu E, in mm/ns.
    CORVANE_EXPORT double drift_speed(double e_v_per_cm, double temperature_K = temperature);
    // Longitudinal diffusion coefficient D_L = mu eps_L / e, in mm^2/ns, from
    // the electrons' characteristic longitudinal energy eps_L = e D_L / mu in
    // eV, with mu = v / E the mobility above (as the paper defines and fits
    // it: the generalised Einstein relation writes the same D_L as
    // kT_L mu_L / e with the differential mobility mu_L = dv/dE and a
    // longitudinal temperature T_L; multiplying eps_L by mu_L would give
    // 3.3 cm^2/s at 500 V/cm, below the Einstein value):
    //   eps_L(E, T) = (b0 + b1 E + b2 E^2) / (1 + (b1/b0) E + b3 E^2) (T / 87 K)
    // with b0 = 0.0075 (kT at 87 K: the Einstein value at low field), b1 = 742.9,
    // b2 = 3269.6, b3 = 31678.2. It gives about 6.6 cm^2/s at 500 V/cm
    // and 6.3 cm^2/s at 273.9 V/cm, above the Einstein value 4 cm^2/s.
    CORVANE_EXPORT double longitudinal_diffusion(double e_v_per_cm, double temperature_K = temperature);

}  // namespace Corvane::Std::LAr

#endif
