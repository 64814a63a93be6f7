// The ionization electrons that escape recombination in liquid argon, for
// the sources that turn an energy loss into charge.
#ifndef CORVANE_STD_RECOMBINATION_H
#define CORVANE_STD_RECOMBINATION_H

#include "Corvane/Util/ConfigKeys.h"
#include "Corvane/Util/Configuration.h"

#include <string>
#include <vector>

namespace Corvane::Std {

    // Configuration (MeV, V/cm, g/cm^3), keys of the component that holds it:
    //   recombination  {"model": "box" | "birks" | "constant" | "none", ...}
    //                box:   R = ln(alpha + xi) / xi, xi = beta dE/dx / (rho E),
    //                       alpha 0.93, beta 0.212 (kV/cm)(g/cm^2)/MeV
    //                       (ArgoNeuT fit as commonly quoted, JINST 2013,
    //                       arXiv:1306.1712; not verified against the paper)
    //                birks: R = A / (1 + k dE/dx / (rho E)), A 0.800,
    //                       k 0.0486 (kV/cm)(g/cm^2)/MeV (ICARUS fit as
    //                       commonly quoted, NIM A 2004; not verified)
    //                constant: R = "fraction"; none: R = 1
    //   efield       field for recombination, V/cm (default 500)
    //   density      g/cm^3 (default 1.3954 at the boiling point)
    //   wvalue       MeV per pair (default 23.6 eV, Miyajima et al. 1974)
    // The electrons of an energy loss dE are R(dE/dx) dE / wvalue.
    class CORVANE_EXPORT Recombination {
       public:
        // The holder's own keys followed by the keys above: its key table.
        static std::vector<ConfigKey> after_keys(std::vector<ConfigKey> own);
        // Reads the keys from cfg (defaults applied, ranges checked); a model
        // that is none of the four, or a field, density or W-value that is
        // not positive, is a ValueError beginning with `component`.
        void configure(const Configuration& cfg, const std::string& component);

        // Surviving fraction for energy loss dedx (MeV/mm), as the model
        // gives it: the box model falls below 0 at small dE/dx.
        double surviving_fraction(double dedx) const;
        double wvalue() const { return m_wvalue; }
        const std::string& model() const { return m_model; }
        double efield() const { return m_efield; }
        double density() const { return m_density; }

       private:
        enum class Kind { box, birks, constant, none };
        std::string m_model = "box";
        Kind m_kind = Kind::box;
        double m_alpha = 0.93, m_beta = 0.212, m_birks_a = 0.800, m_birks_k = 0.0486, m_fraction = 1.0;
        double m_efield = 500.0, m_density = 1.3954, m_wvalue = 23.6e-6;
    };

}  // namespace Corvane::Std

#endif
