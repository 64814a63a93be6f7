// Turning one wire's waveform into a trace: from the first non-zero sample to
// the last, zeros inside the span kept.
#ifndef CORVANEPARDRIFT_DETAIL_TRACEBUILDER_H
#define CORVANEPARDRIFT_DETAIL_TRACEBUILDER_H

#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Util/Waveform.h"

namespace Corvane::Pardrift::detail {

    // The trace of channel for wave, or null when every sample is zero (such
    // a wire costs nothing beyond its waveform).
    inline ITrace::pointer trace_from_waveform(int channel, const Waveform::realseq_t& wave)
    {
        const auto span = Waveform::edge(wave);
        if (span.first == int(wave.size())) {
            return nullptr;
        }
        ITrace::ChargeSequence charge(wave.begin() + span.first, wave.begin() + span.second);
        return std::make_shared<SimpleTrace>(channel, span.first, std::move(charge));
    }

}  // namespace Corvane::Pardrift::detail

#endif
