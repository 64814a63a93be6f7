// Depos along straight tracks, one depo set per event.
#ifndef CORVANE_STD_TRACKDEPOSOURCE_H
#define CORVANE_STD_TRACKDEPOSOURCE_H

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoSetSource.h"
#include "Corvane/Std/Recombination.h"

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
    //   recombination, efield, density, wvalue: see Recombination.h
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
        double recombination(double dedx) const { return m_recombination.surviving_fraction(dedx); }

       private:
        struct Track {
            Point start;
            Vector dir;
            double length, time, dqdx;
        };
        // The depos track tr is cut into.
        int steps_of(const Track& tr) const;
        std::vector<std::vector<Track>> m_events;
        double m_step = 1.0;
        Recombination m_recombination;
        std::size_t m_next = 0;
        bool m_eos_sent = false;
    };

}  // namespace Corvane::Std

#endif
