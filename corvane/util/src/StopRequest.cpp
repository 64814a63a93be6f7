#include "Corvane/Util/StopRequest.h"

#include <atomic>

namespace Corvane {

    namespace {
        // Lock-free, so a signal handler may set it, and any thread (Kokkos'
        // and OpenMP's included) may be the one the signal interrupts.
        std::atomic<int> g_stop_signal{0};
        static_assert(std::atomic<int>::is_always_lock_free, "the stop flag must be lock-free");
    }  // namespace

    bool StopRequest::record(int sig) noexcept
    {
        int none = 0;
        return g_stop_signal.compare_exchange_strong(none, sig);
    }

    int StopRequest::signal() noexcept { return g_stop_signal.load(); }

    void StopRequest::clear() noexcept { g_stop_signal = 0; }

    void throw_if_stop_requested(const std::string& what)
    {
        if (const int sig = StopRequest::signal()) {
            BOOST_THROW_EXCEPTION(StopRequested() << errmsg{what + ": stopped by signal " + std::to_string(sig)});
        }
    }

}  // namespace Corvane
