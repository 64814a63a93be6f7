// Depos along straight tracks, one depo set per event.
#ifndef CORVANE_STD_TRACKDEPOSOURCE_H
#define CORVANE_STD_TRACKDEPOSOURCE_H

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoSetSource.h"

#include <vector>

namespace Corvane::Std {

    // Configuration (mm, ns, MeV, electrons):
    //   step         depo spacing along a track (default 1 mm)
    //   events       list of events; each event is an object with "tracks",
    //                a list of tracks:
    //     start      [x, y, z]
    //     end        [x, y, z], or "direction" [dx, dy, dz] with "length"
    //     time       time at the start (default 0); later depos add the
    //                flight time at the speed of light
    //     dqdx       ionization electrons reaching the drift per mm, or
    //     dedx       energy loss per mm (MeV/mm; 0.21 is 2.1 MeV/cm, a
    //                minimum-ionizing particle), turned into electrons by
    //                the W-value and the recombination model below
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
    // Depo i of a track sits at the middle of the track's segment
    // [i step, (i + 1) step) (the last one may be shorter) with the charge of
    // that segment, negative (electrons).
    class CORVANE_EXPORT TrackDepoSource : public IDepoSetSource, public IConfigurable {
       public:
        TrackDepoSource();
        ~TrackDepoSource() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;

        bool operator()(output_pointer& out) override;
        int expected_count() const override { return int(m_events.size()); }
        void skip(int n) override { m_next += n; }

        // Survival fraction of ionization electrons for energy loss dedx (MeV/mm).
        double recombination(double dedx) const;

       private:
        struct Track {
            Point start;
            Vector dir;
            double length, time, dqdx;
        };
        std::vector<std::vector<Track>> m_events;
        double m_step = 1.0;
        std::string m_model = "box";
        double m_alpha = 0.93, m_beta = 0.212, m_birks_a = 0.800, m_birks_k = 0.0486, m_fraction = 1.0;
        double m_efield = 500.0, m_density = 1.3954, m_wvalue = 23.6e-6;
        std::size_t m_next = 0;
        bool m_eos_sent = false;
    };

}  // namespace Corvane::Std

#endif
