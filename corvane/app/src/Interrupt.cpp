#include "Corvane/App/Interrupt.h"

#include "Corvane/Util/StopRequest.h"

#include <csignal>

#include <signal.h>

namespace Corvane::App {

    namespace {
        // The stop is recorded in the toolkit's process-wide request, which
        // components with long loops read too.
        struct sigaction g_previous_int, g_previous_term, g_previous_xfsz;

        extern "C" void on_stop_signal(int sig)
        {
            if (!StopRequest::record(sig)) {
                // The second signal: its default action, now (signal() and
                // raise() are async-signal-safe).
                std::signal(sig, SIG_DFL);
                std::raise(sig);
            }
        }
    }  // namespace

    InterruptGuard::InterruptGuard()
    {
        StopRequest::clear();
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

    int InterruptGuard::stop_signal() { return StopRequest::signal(); }

}  // namespace Corvane::App
