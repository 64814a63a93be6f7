// The toolkit's unit system: mm = 1, ns = 1, charge in electrons.
// Multiply a number by its unit when it enters, divide when it leaves.
#ifndef CORVANE_UTIL_UNITS_H
#define CORVANE_UTIL_UNITS_H

namespace Corvane::units {

    // length
    constexpr double millimeter = 1.0;
    constexpr double mm = millimeter;
    constexpr double micrometer = 1e-3 * mm;
    constexpr double um = micrometer;
    constexpr double centimeter = 10.0 * mm;
    constexpr double cm = centimeter;
    constexpr double meter = 1000.0 * mm;
    constexpr double m = meter;
    constexpr double cm2 = cm * cm;

    // time
    constexpr double nanosecond = 1.0;
    constexpr double ns = nanosecond;
    constexpr double microsecond = 1000.0 * ns;
    constexpr double us = microsecond;
    constexpr double millisecond = 1e6 * ns;
    constexpr double ms = millisecond;
    constexpr double second = 1e9 * ns;
    constexpr double s = second;

    // charge: one electron's charge magnitude is the unit
    constexpr double eplus = 1.0;
    constexpr double coulomb = 1.0 / 1.602176634e-19;  // CODATA 2018 elementary charge
    constexpr double fC = 1e-15 * coulomb;

    // energy and potential: MeV = 1 as customary, so a volt is 1e-6 MeV per unit charge
    constexpr double megaelectronvolt = 1.0;
    constexpr double MeV = megaelectronvolt;
    constexpr double electronvolt = 1e-6 * MeV;
    constexpr double eV = electronvolt;
    constexpr double keV = 1e3 * eV;
    constexpr double volt = 1e-6 * MeV / eplus;
    constexpr double V = volt;
    constexpr double kilovolt = 1e3 * volt;
    constexpr double kV = kilovolt;
    constexpr double millivolt = 1e-3 * volt;
    constexpr double mV = millivolt;

    // temperature
    constexpr double kelvin = 1.0;
    constexpr double K = kelvin;

}  // namespace Corvane::units

#endif
