#include "Corvane/App/Interrupt.h"

#include <atomic>
#include <csignal>

#include <signal.h>

namespace Corvane::App {

    namespace {
        // Lock-free, so the handler may set it, and any thread (Kokkos' and
        // OpenMP's included) may be the one the signal interrupts.
        std::atomic<int> g_stop_signal{0};
        static_assert(std::atomic<int>::is_always_lock_free, "the stop flag must be lock-free");
        struct sigaction g_previous_int, g_previous_term, g_previous_xfsz;

        extern "C" void on_stop_signal(int sig)
        {
            int none = 0;
            if (!g_stop_signal.compare_exchange_strong(none, sig)) {
                // The second signal: its default action, now (signal() and
                // raise() are async-signal-safe).
                std::signal(sig, SIG_DFL);
                std::raise(sig);
            }
        }
    }  // namespace

    InterruptGuard::InterruptGuard()
    {
        g_stop_signal = 0;
        struct sigaction action = {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;  // a slow write resumes; the flag is checked after it
        sigaction(SIGINT, &action, &g_previous_int);
        sigaction(SIGTERM, &action, &g_previous_term);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGXFSZ, &ignore, &g_previous_xfsz);
    }

    InterruptGuard::~InterruptGuard()
    {
        sigaction(SIGINT, &g_previous_int, nullptr);
        sigaction(SIGTERM, &g_previous_term, nullptr);
        sigaction(SIGXFSZ, &g_previous_xfsz, nullptr);
    }

    int InterruptGuard::stop_signal() { return g_stop_signal.load(); }

}  // namespace Corvane::App
