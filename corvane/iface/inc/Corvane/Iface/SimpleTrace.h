// A plain trace value.
#ifndef CORVANE_IFACE_SIMPLETRACE_H
#define CORVANE_IFACE_SIMPLETRACE_H

#include "Corvane/Iface/ITrace.h"

namespace Corvane {

    class CORVANE_EXPORT SimpleTrace : public ITrace {
       public:
        // Copies the samples; the overload below takes over the storage of a temporary or moved
        // vector instead, which spares the copy for long traces.
        SimpleTrace(int channel, int tbin, const ChargeSequence& charge)
            : m_channel(channel), m_tbin(tbin), m_charge(charge)
        {
        }
        SimpleTrace(int channel, int tbin, ChargeSequence&& charge)
            : m_channel(channel), m_tbin(tbin), m_charge(std::move(charge))
        {
        }
        ~SimpleTrace() override;
        int channel() const override { return m_channel; }
        int tbin() const override { return m_tbin; }
        // Sample i belongs to tick tbin + i: with tbin 12 and three samples, the trace covers
        // ticks 12, 13 and 14.
        const ChargeSequence& charge() const override { return m_charge; }

       private:
        int m_channel, m_tbin;
        ChargeSequence m_charge;
    };

}  // namespace Corvane

#endif
