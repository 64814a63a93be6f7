// Pitch and impact positions of one wire plane.
#ifndef CORVANE_UTIL_PIMPOS_H
#define CORVANE_UTIL_PIMPOS_H

#include "Corvane/Util/Binning.h"
#include "Corvane/Util/Export.h"
#include "Corvane/Util/Point.h"

#include <utility>

namespace Corvane {

    // Built from N wires whose centres lie at pitch coordinates min ... max,
    // with pitch = (max - min) / (N - 1) and n impact positions per pitch:
    //   region binning: one bin per wire, N bins over [min - pitch/2, max + pitch/2];
    //   impact binning: N * n bins over the same interval;
    //   axis 0 is the drift (x) direction, 1 the wire direction, 2 the pitch direction.
    // Impact bin k lies between impact positions k and k + 1.
    class CORVANE_EXPORT Pimpos {
       public:
        Pimpos(int nwires, double minwirepitch, double maxwirepitch, const Vector& wire = Vector(0, 0, 1),
               const Vector& pitch = Vector(0, 1, 0), const Point& origin = Point(0, 0, 0), int nimpact_per_wire = 10);

        const Binning& region_binning() const { return m_regionbins; }
        const Binning& impact_binning() const { return m_impactbins; }
        int nimpbins_per_wire() const { return m_nimpbins_per_wire; }
        double pitch() const { return m_regionbins.binsize(); }

        const Vector& axis(int i) const { return m_axis[i]; }
        const Point& origin() const { return m_origin; }

        // (point - origin) projected on the given axis.
        double distance(const Point& pt, int axis = 2) const;
        // origin + pitch direction * pitch distance (+ wire direction * wire distance).
        Point transform(double pitch_distance, double wire_distance = 0.0) const;

        // Index of the impact position at the centre of wire w: w * n + n / 2.
        int wire_impact(int wire) const;
        // The n + 1 impact positions from wire w's lower pitch edge to its
        // upper one, end-exclusive: (w * n, w * n + n + 1).
        std::pair<int, int> wire_impacts(int wire) const;

       private:
        Binning m_regionbins, m_impactbins;
        int m_nimpbins_per_wire;
        Vector m_axis[3];
        Point m_origin;
    };

}  // namespace Corvane

#endif
