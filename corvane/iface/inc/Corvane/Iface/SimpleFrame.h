// A plain frame value (no channel masks, no tags).
#ifndef CORVANE_IFACE_SIMPLEFRAME_H
#define CORVANE_IFACE_SIMPLEFRAME_H

#include "Corvane/Iface/IFrame.h"

namespace Corvane {

    class CORVANE_EXPORT SimpleFrame : public IFrame {
       public:
        // The trace vector is copied once into shared constant storage, so later changes to the
        // caller's vector don't reach the frame, while the traces themselves are shared. Note the
        // order: time comes before the traces and tick after them, both doubles.
        SimpleFrame(int ident, double time, const ITrace::vector& traces, double tick,
                    SampleUnit unit = SampleUnit::millivolt, int nticks = 0)
            : m_ident(ident),
              m_time(time),
              m_tick(tick),
              m_unit(unit),
              m_nticks(nticks),
              m_traces(std::make_shared<const ITrace::vector>(traces))
        {
        }
        ~SimpleFrame() override;
        int ident() const override { return m_ident; }
        double time() const override { return m_time; }
        double tick() const override { return m_tick; }
        ITrace::shared_vector traces() const override { return m_traces; }
        SampleUnit sample_unit() const override { return m_unit; }
        int nticks() const override { return m_nticks; }

       private:
        int m_ident;
        double m_time, m_tick;
        SampleUnit m_unit;
        // Stays 0 unless the caller passes a count; it is not worked out from the lengths of the
        // traces.
        int m_nticks;
        ITrace::shared_vector m_traces;
    };

}  // namespace Corvane

#endif
