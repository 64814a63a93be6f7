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
    // Electron drift speed at 500 V/cm and 87 K: about 1.6 mm/us (K. McDonald,
    // "Electron diffusion in liquid argon", 2009).
    constexpr double drift_speed_500 = 1.6 * units::mm / units::us;
    // Low-field electron mobility: about 500 cm^2/(V s) (ICARUS, as quoted in
    // LArTPC doc-db 532), as a plain number in cm^2/(V s).
    constexpr double low_field_mobility_cm2_Vs = 500.0;
    // Longitudinal diffusion coefficient: 4 cm^2/s, the Einstein value used
    // by ICARUS (LArTPC doc-db 532); MicroBooNE measured 3.74 cm^2/s at 273.9 V/cm.
    constexpr double diffusion_long = 4.0 * units::cm2 / units::s;
    // Transverse diffusion coefficient: about 13 cm^2/s (Derenzo, at 2.7 kV/cm,
    // as quoted by K. McDonald 2009).
    constexpr double diffusion_tran = 13.0 * units::cm2 / units::s;
    // Electron lifetime: 10 ms, the single-phase far-detector goal that
    // ProtoDUNE-SP exceeded (> 30 ms measured).
    constexpr double electron_lifetime = 10.0 * units::ms;

    // Electron drift speed (mm/ns) at field strength e_v_per_cm (V/cm).
    // A saturating fit v = mu0 E / (1 + mu0 E / v_sat) with mu0 = 500 cm^2/(V s)
    // and v_sat chosen so that v(500 V/cm) = 1.6 mm/us; it then gives
    // 3.34 mm/us at 2.7 kV/cm, against about 3.3 mm/us quoted by McDonald (2009).
    CORVANE_EXPORT double drift_speed(double e_v_per_cm);

}  // namespace Corvane::Std::LAr

#endif
