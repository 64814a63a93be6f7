// SIGINT and SIGTERM turned into a request to stop, so a job stopped by a
// user or a batch system still leaves every output complete.
#ifndef CORVANE_APP_INTERRUPT_H
#define CORVANE_APP_INTERRUPT_H

namespace Corvane::App {

    // While an InterruptGuard lives, the first SIGINT or SIGTERM only
    // records its number (the handler sets a flag and nothing else, as a
    // signal handler may); the runner checks it between depo sets and
    // between the steps of one. A second signal ends the process at once by
    // its default action: temporary files stay behind, no final name gets a
    // partial file. SIGXFSZ is ignored, so a file size limit makes writes
    // fail with an error the job reports instead of killing it.
    class InterruptGuard {
       public:
        InterruptGuard();
        ~InterruptGuard();
        InterruptGuard(const InterruptGuard&) = delete;
        InterruptGuard& operator=(const InterruptGuard&) = delete;

        // The number of the first signal caught, 0 when none was.
        static int stop_signal();
    };

}  // namespace Corvane::App

#endif
