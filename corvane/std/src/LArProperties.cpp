#include "Corvane/Std/LArProperties.h"

namespace Corvane::Std::LAr {

    double drift_speed(double e_v_per_cm)
    {
        // mu0 E in mm/ns: 500 cm^2/(V s) x E (V/cm) = 500 E cm/s.
        const double mu0_e = low_field_mobility_cm2_Vs * e_v_per_cm * units::cm / units::s;
        // v_sat so that the fit passes through 1.6 mm/us at 500 V/cm.
        const double mu0_e500 = low_field_mobility_cm2_Vs * 500.0 * units::cm / units::s;
        const double v_sat = mu0_e500 / (mu0_e500 / drift_speed_500 - 1.0);
        return mu0_e / (1.0 + mu0_e / v_sat);
    }

}  // namespace Corvane::Std::LAr
