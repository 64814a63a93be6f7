// Depos from the energy deposits of a Geant4 simulation, given as an HDF5
// table of straight segments, one depo set per event.
#ifndef CORVANE_STD_SEGMENTDEPOSOURCE_H
#define CORVANE_STD_SEGMENTDEPOSOURCE_H

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoSetSource.h"
#include "Corvane/Std/Recombination.h"
#include "Corvane/Util/Point.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Corvane::Std {

    // Configuration (mm, ns, MeV):
    //   filename     the HDF5 file
    //   dataset      its table of segments (default "segments"): one row a
    //                segment with the fields eventID, x_start, y_start,
    //                z_start, t0_start, x_end, y_end, z_end, t0_end (cm, us),
    //                dE (MeV) and dx (cm), of any integer or floating type;
    //                other fields (trackID, pdgId, dEdx, ...) are not read
    //   step         longest distance between depos along a segment (1 mm)
    //   origin       where the file's origin lies in the detector, mm
    //   time_offset  added to every time, ns
    //   recombination, efield, density, wvalue: see Recombination.h
    // Each event (eventID, a whole number from 0 to 2^31 - 1) becomes one
    // depo set with the eventID as identifier, in the order of the events'
    // first rows in the file; all rows of an event belong to its set,
    // wherever they lie. A segment of length L is cut into
    // n = max(1, ceil(L / step)) equal pieces, each a depo at the piece's
    // middle, at the time interpolated there between t0_start and t0_end,
    // with charge -R(dE/dx) dE / (n wvalue) (electrons). dE/dx is dE / dx,
    // or dE / L where dx is 0. The whole file is read and checked at
    // configure time, in a child process (a damaged file cannot crash the
    // job); depos are made set by set.
    class CORVANE_EXPORT SegmentDepoSource : public IDepoSetSource, public IConfigurable {
       public:
        SegmentDepoSource();
        ~SegmentDepoSource() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;

        bool operator()(output_pointer& out) override;
        int expected_count() const override { return int(m_events.size()); }
        void skip(int n) override;

        // The fields a segments table must have.
        static const std::vector<std::string>& required_fields();

       private:
        // One segment, in the detector's units and frame.
        struct Segment {
            Point start;
            Vector span;  // end - start
            double time, duration;
            double electrons;
            std::uint32_t pieces;
        };
        // An event's segments: a run of m_segments.
        struct Event {
            int ident;
            std::size_t first, count;
        };
        std::vector<Segment> m_segments;
        std::vector<Event> m_events;
        Recombination m_recombination;
        std::size_t m_next = 0;
        bool m_eos_sent = false;
    };

}  // namespace Corvane::Std

#endif
