#include "Corvane/App/Interrupt.h"

#include <csignal>

#include <signal.h>

namespace Corvane::App {

    namespace {
        volatile std::sig_atomic_t g_stop_signal = 0;
        struct sigaction g_previous_int, g_previous_term, g_previous_xfsz;

        extern "C" void on_stop_signal(int sig)
        {
            if (g_stop_signal != 0) {
                // The second signal: its default action, now (signal() and
                // raise() are async-signal-safe).
                std::signal(sig, SIG_DFL);
                std::raise(sig);
                return;
            }
            g_stop_signal = sig;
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

    int InterruptGuard::stop_signal() { return int(g_stop_signal); }

}  // namespace Corvane::App
