// Finding a sample that is not finite in a frame's traces: a component that
// makes samples refuses such a frame, naming itself and the frame, instead
// of passing NaN or infinity on to every later stage and file.
#ifndef CORVANE_IFACE_FINITESAMPLES_H
#define CORVANE_IFACE_FINITESAMPLES_H

#include "Corvane/Iface/ITrace.h"

#include <cmath>
#include <string>

namespace Corvane {

    // "channel C tick T is inf" for the first sample of the trace that is not
    // finite, or an empty string.
    inline std::string non_finite_sample(const ITrace& trace)
    {
        const auto& samples = trace.charge();
        for (std::size_t k = 0; k < samples.size(); ++k) {
            if (!std::isfinite(samples[k])) {
                return "channel " + std::to_string(trace.channel()) + " tick " +
                       std::to_string(long(trace.tbin()) + long(k)) + " is " +
                       (std::isnan(samples[k]) ? "nan"
                        : samples[k] > 0       ? "inf"
                                               : "-inf");
            }
        }
        return "";
    }

    // The same for the first such sample of any of the traces.
    inline std::string non_finite_sample(const ITrace::vector& traces)
    {
        for (const auto& trace : traces) {
            if (trace) {
                std::string found = non_finite_sample(*trace);
                if (!found.empty()) {
                    return found;
                }
            }
        }
        return "";
    }

}  // namespace Corvane

#endif
