// Helpers shared by the plug-in's tests: reading log lines and silencing the
// diagnostic listings on standard output.
#ifndef PARDRIFT_TEST_SUPPORT_H
#define PARDRIFT_TEST_SUPPORT_H

#include "Corvane/Util/Logging.h"

#include <spdlog/sinks/ostream_sink.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace pardrift_test {

    // Collects the lines of every logger while it lives, at debug level, in
    // the given spdlog pattern ("%v": the message alone).
    class LogCapture {
       public:
        explicit LogCapture(const std::string& pattern = "%v")
            : m_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(m_text))
        {
            m_sink->set_pattern(pattern);
            Corvane::Log::add_sink(m_sink);
            Corvane::Log::set_level("debug");
        }
        ~LogCapture()
        {
            Corvane::Log::remove_sink(m_sink);
            Corvane::Log::set_level("info");
        }
        LogCapture(const LogCapture&) = delete;
        LogCapture& operator=(const LogCapture&) = delete;

        std::string text() const { return m_text.str(); }
        // The lines without their line ends.
        std::vector<std::string> lines() const
        {
            std::vector<std::string> found;
            std::istringstream in(text());
            for (std::string line; std::getline(in, line);) {
                found.push_back(line);
            }
            return found;
        }
        // The lines that start with prefix.
        std::vector<std::string> starting(const std::string& prefix) const
        {
            std::vector<std::string> found;
            for (const auto& line : lines()) {
                if (line.rfind(prefix, 0) == 0) {
                    found.push_back(line);
                }
            }
            return found;
        }
        // How often piece occurs in the collected text.
        int count(const std::string& piece) const
        {
            const std::string all = text();
            int n = 0;
            for (auto at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) {
                ++n;
            }
            return n;
        }

       private:
        std::ostringstream m_text;
        std::shared_ptr<spdlog::sinks::ostream_sink_mt> m_sink;
    };

    // Sets std::cout's failbit for its lifetime, as a runner that discards
    // standard output does, so diagnostic listings are skipped.
    class QuietStdout {
       public:
        QuietStdout() : m_state(std::cout.rdstate()) { std::cout.setstate(std::ios::failbit); }
        ~QuietStdout() { std::cout.clear(m_state); }
        QuietStdout(const QuietStdout&) = delete;
        QuietStdout& operator=(const QuietStdout&) = delete;

       private:
        std::ios::iostate m_state;
    };

}  // namespace pardrift_test

#endif
