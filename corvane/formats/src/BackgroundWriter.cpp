/*
 * Runs writes one at a time on a thread the object owns. start() waits for the previous write,
 * hands over the next and returns; what a write throws is kept and rethrown from the next wait(),
 * which start() also calls. One mutex guards the shared state, and one condition variable signals
 * both sides, hence notify_all().
 */
#include "Corvane/Formats/BackgroundWriter.h"

#include <utility>

namespace Corvane::Formats {

    BackgroundWriter::BackgroundWriter() : m_thread([this] { run(); }) {}

    BackgroundWriter::~BackgroundWriter()
    {
        {
            std::unique_lock<std::mutex> guard(m_lock);
            m_changed.wait(guard, [this] { return !m_busy; });
            m_quit = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    void BackgroundWriter::start(std::function<void()> write)
    {
        wait();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_write = std::move(write);
            m_busy = true;
        }
        m_changed.notify_all();
    }

    void BackgroundWriter::wait()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [this] { return !m_busy; });
        if (m_failure) {
            // The exchange clears the stored failure, so it is reported once and a later start()
            // can go ahead.
            std::rethrow_exception(std::exchange(m_failure, nullptr));
        }
    }

    void BackgroundWriter::run()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_changed.wait(guard, [this] { return m_busy || m_quit; });
            if (!m_busy) {
                return;
            }
            // Moved out and run unlocked: m_busy stays true meanwhile, which keeps start() from
            // replacing it.
            std::function<void()> write = std::move(m_write);
            guard.unlock();
            std::exception_ptr failure;
            try {
                write();
            }
            catch (...) {
                failure = std::current_exception();
            }
            write = nullptr;  // what the write held is let go of before it counts as done
            guard.lock();
            m_failure = failure;
            m_busy = false;
            m_changed.notify_all();
        }
    }

}  // namespace Corvane::Formats
