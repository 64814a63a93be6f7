// One write at a time on a thread of its own, so that a job computes its
// next set while the last one is written.
#ifndef CORVANE_FORMATS_BACKGROUNDWRITER_H
#define CORVANE_FORMATS_BACKGROUNDWRITER_H

#include "Corvane/Util/Export.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace Corvane::Formats {

    // Runs the writes it is given one after the other on its thread, at most
    // one at a time: start() waits for the write in flight before it hands
    // over the next, so a sink holds at most one set beyond the one being
    // computed. A write that fails is never lost: its exception is passed on
    // by the next start() or wait(), once.
    class CORVANE_EXPORT BackgroundWriter {
       public:
        BackgroundWriter();
        // Waits for the write in flight; an error it had that nobody
        // collected is dropped, as a destructor may not throw (the owner
        // collects it with wait() before).
        ~BackgroundWriter();
        BackgroundWriter(const BackgroundWriter&) = delete;
        BackgroundWriter& operator=(const BackgroundWriter&) = delete;

        // Waits for the write in flight, passing on its error (the new write
        // is then not started), and starts write on the thread.
        void start(std::function<void()> write);
        // Waits until no write is in flight, passing on the error of the
        // last one when it failed.
        void wait();

       private:
        void run();

        std::mutex m_lock;
        std::condition_variable m_changed;
        std::function<void()> m_write;  // handed over, not yet finished
        std::exception_ptr m_failure;   // of the last write, until collected
        bool m_busy = false;
        bool m_quit = false;
        std::thread m_thread;  // last: started once the members above exist
    };

}  // namespace Corvane::Formats

#endif
