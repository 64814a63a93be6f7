/*
 * Maps between points in space and positions along the pitch and wire directions of a wire plane,
 * and numbers the fine impact positions around each wire. Two binnings cover the same span, one
 * bin per wire and several per wire.
 */
#include "Corvane/Util/Pimpos.h"

namespace Corvane {

    namespace {
        double half_pitch(int nwires, double minwirepitch, double maxwirepitch)
        {
            // Five wires from -6 to 6 give 1.5, so the region bins run from -7.5 to 7.5 with a
            // wire at each centre. A single wire has no spacing to divide by and gets 0.5.
            return nwires > 1 ? 0.5 * (maxwirepitch - minwirepitch) / (nwires - 1) : 0.5;
        }
    }  // namespace

    Pimpos::Pimpos(int nwires, double minwirepitch, double maxwirepitch, const Vector& wire, const Vector& pitch,
                   const Point& origin, int nimpact_per_wire)
        : m_regionbins(nwires, minwirepitch - half_pitch(nwires, minwirepitch, maxwirepitch),
                       maxwirepitch + half_pitch(nwires, minwirepitch, maxwirepitch)),
          m_impactbins(nwires * nimpact_per_wire, m_regionbins.min(), m_regionbins.max()),
          m_nimpbins_per_wire(nimpact_per_wire),
          m_origin(origin)
    {
        m_axis[1] = wire.norm();
        m_axis[2] = pitch.norm();
        m_axis[0] = m_axis[2].cross(m_axis[1]).norm();  // pitch x wire: +x for the default axes
    }

    double Pimpos::distance(const Point& pt, int axis) const { return (pt - m_origin).dot(m_axis[axis]); }

    Point Pimpos::transform(double pitch_distance, double wire_distance) const
    {
        return m_origin + m_axis[2] * pitch_distance + m_axis[1] * wire_distance;
    }

    int Pimpos::wire_impact(int wire) const { return wire * m_nimpbins_per_wire + m_nimpbins_per_wire / 2; }

    std::pair<int, int> Pimpos::wire_impacts(int wire) const
    {
        // At 10 per wire, wire 2 gives {20, 31} and wire 3 starts at 30, so neighbours share the
        // position on their common border.
        const int first = wire * m_nimpbins_per_wire;
        return {first, first + m_nimpbins_per_wire + 1};
    }

}  // namespace Corvane
