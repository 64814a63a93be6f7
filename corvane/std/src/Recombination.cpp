/*
 * Computes which fraction of the ionization electrons escapes recombination, given the energy lost
 * per length. A component adds the settings to its own key table with after_keys, then passes its
 * configuration to configure, which has to run before surviving_fraction can use the chosen model,
 * field and density. The fraction is returned as the formula gives it, so the caller handles
 * values outside [0, 1].
 */
#include "Corvane/Std/Recombination.h"

#include "Corvane/Std/LArProperties.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Units.h"

#include <cmath>

namespace Corvane::Std {

    // The list is taken by value and extended at its end, so the component's own keys come first
    // in the table.
    std::vector<ConfigKey> Recombination::after_keys(std::vector<ConfigKey> own)
    {
        Configuration recombination;
        recombination["model"] = "box";
        recombination["alpha"] = 0.93;
        recombination["beta"] = 0.212;
        recombination["A"] = 0.800;
        recombination["k"] = 0.0486;
        recombination["fraction"] = 1.0;
        own.insert(own.end(), {
                                  {"recombination", recombination, "",
                                   "model box (alpha, beta), birks (A, k), constant (fraction) or none"},
                                  // Valid: what any medium can have; plausible: liquid argon.
                                  {"efield",
                                   500.0,
                                   "V/cm",
                                   "drift field the recombination is evaluated at",
                                   "",
                                   {0, 1e6, true},
                                   {50, 5000},
                                   {"kV/cm", 1000}},
                                  {"density",
                                   LAr::density_g_cm3,
                                   "g/cm^3",
                                   "liquid argon density (at the boiling point)",
                                   "",
                                   {0, 100, true},
                                   {1.2, 1.6},
                                   {"kg/m^3", 1e-3}},
                                  {"wvalue",
                                   LAr::wvalue,
                                   "MeV",
                                   "energy to make one electron-ion pair (23.6 eV)",
                                   "",
                                   {1 * units::eV, 1 * units::keV},
                                   {15 * units::eV, 35 * units::eV},
                                   {"eV", units::eV}},
                              });
        return own;
    }

    // The component's name goes in front of the error messages, since several components can share
    // these settings. The parameters of all models are read, whichever model is chosen.
    void Recombination::configure(const Configuration& cfg, const std::string& component)
    {
        const auto fail = [&component](const std::string& key, const std::string& what) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{component + ": " + key + " " + what});
        };
        m_model = get<std::string>(cfg, "recombination.model");
        if (m_model == "box") {
            m_kind = Kind::box;
        }
        else if (m_model == "birks") {
            m_kind = Kind::birks;
        }
        else if (m_model == "constant") {
            m_kind = Kind::constant;
        }
        else if (m_model == "none") {
            m_kind = Kind::none;
        }
        else {
            fail("\"recombination.model\"",
                 "is \"" + m_model + "\" (use \"box\", \"birks\", \"constant\" or \"none\")");
        }
        m_alpha = get<double>(cfg, "recombination.alpha");
        m_beta = get<double>(cfg, "recombination.beta");
        m_birks_a = get<double>(cfg, "recombination.A");
        m_birks_k = get<double>(cfg, "recombination.k");
        m_fraction = get<double>(cfg, "recombination.fraction");
        m_efield = get<double>(cfg, "efield");
        m_density = get<double>(cfg, "density");
        m_wvalue = get<double>(cfg, "wvalue");
        // Density and field divide in surviving_fraction, and the W value divides where energy is
        // turned into electrons. Written as negations, the tests refuse NaN as well.
        if (!(m_efield > 0.0) || !(m_density > 0.0) || !(m_wvalue > 0.0)) {
            fail("\"efield\", \"density\" and \"wvalue\"", "must be positive");
        }
    }

    double Recombination::surviving_fraction(double dedx) const
    {
        // dE/dx in MeV/cm, field in kV/cm: the units of the fitted constants.
        const double dedx_cm = dedx / (units::MeV / units::cm);
        const double efield_kv = m_efield / 1000.0;
        switch (m_kind) {
            case Kind::box: {
                // At 2.1 MeV/cm, 1.4 g/cm^3 and 500 V/cm, xi is 0.212 * 2.1 / (1.4 * 0.5) = 0.636
                // and the fraction log(0.93 + 0.636) / 0.636, about 0.705.
                const double xi = m_beta * dedx_cm / (m_density * efield_kv);
                // A zero xi would divide by zero and gives 1 instead. Where alpha + xi is below 1
                // the logarithm is negative: xi = 0.05 gives about -0.40.
                return xi > 0.0 ? std::log(m_alpha + xi) / xi : 1.0;
            }
            case Kind::birks:
                // The same input as in the box example gives 0.8 / (1 + 0.0486 * 2.1 / 0.7), about
                // 0.698. Without energy loss the result is A itself, not 1.
                return m_birks_a / (1.0 + m_birks_k * dedx_cm / (m_density * efield_kv));
            case Kind::constant:
                return m_fraction;
            case Kind::none:
                break;
        }
        return 1.0;
    }

}  // namespace Corvane::Std
