// Named spdlog loggers that share one set of sinks (standard error by default).
#ifndef CORVANE_UTIL_LOGGING_H
#define CORVANE_UTIL_LOGGING_H

#include "Corvane/Util/Export.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace Corvane::Log {

    using logptr_t = std::shared_ptr<spdlog::logger>;

    // The logger of this name, made on first use with the shared sinks.
    // share is accepted for callers that ask for the shared logger explicitly;
    // every logger of a name is the same object.
    CORVANE_EXPORT logptr_t logger(const std::string& name, bool share = true);

    // Level of every logger, present and future: "trace", "debug", "info",
    // "warn", "error", "critical" or "off". An unknown name raises ValueError.
    CORVANE_EXPORT void set_level(const std::string& level);
    // Add a sink to every logger, present and future (tests use this to read lines).
    CORVANE_EXPORT void add_sink(const spdlog::sink_ptr& sink);
    CORVANE_EXPORT void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace Corvane::Log

#endif
