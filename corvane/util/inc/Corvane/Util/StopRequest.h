// A process-wide request to stop, set by a program's signal handler and
// read by components whose set-up or per-input work runs long, so that a
// stop asked for while they compute ends the run in seconds.
#ifndef CORVANE_UTIL_STOPREQUEST_H
#define CORVANE_UTIL_STOPREQUEST_H

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Export.h"

#include <string>

namespace Corvane {

    // Thrown by throw_if_stop_requested: the work was abandoned on request,
    // it did not fail.
    struct CORVANE_EXPORT StopRequested : virtual public Exception {};

    namespace StopRequest {
        // Record a stop asked for by signal sig (> 0). Only the first one is
        // kept; returns false when a stop was already recorded. Lock-free
        // and async-signal-safe, so a signal handler may call it.
        CORVANE_EXPORT bool record(int sig) noexcept;
        // The signal of the recorded stop, 0 when none was.
        CORVANE_EXPORT int signal() noexcept;
        // Forget a recorded stop (a new run begins).
        CORVANE_EXPORT void clear() noexcept;
    }  // namespace StopRequest

    // Throw StopRequested, saying what was abandoned, when a stop is recorded.
    CORVANE_EXPORT void throw_if_stop_requested(const std::string& what);

}  // namespace Corvane

#endif
