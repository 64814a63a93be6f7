/*
 * Keeps one set of named loggers that write to a common list of sinks, standard error being the
 * first. A logger is made on first request with the sinks and level of that moment. Later changes
 * are therefore applied twice: to the registry for loggers still to come, and to each logger that
 * exists.
 */
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/Exceptions.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace Corvane::Log {

    namespace {
        spdlog::sink_ptr standard_error_sink()
        {
            // The locking kind of sink, since loggers used by different threads write through this
            // one object.
            auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
            sink->set_pattern("[%H:%M:%S.%e] %L [%n] %v");
            return sink;
        }

        // The loggers and sinks of the process, behind one lock.
        struct Registry {
            std::mutex lock;
            std::vector<spdlog::sink_ptr> sinks{standard_error_sink()};
            std::map<std::string, logptr_t> loggers;
            spdlog::level::level_enum level = spdlog::level::info;
        };
        Registry& registry()
        {
            // Made on first use, so static objects of other files can ask for a logger during
            // start-up.
            static Registry reg;
            return reg;
        }
    }  // namespace

    logptr_t logger(const std::string& name, bool /*share*/)
    {
        auto& reg = registry();
        std::lock_guard<std::mutex> guard(reg.lock);
        auto it = reg.loggers.find(name);
        if (it != reg.loggers.end()) {
            return it->second;
        }
        // The logger copies the sink pointers and does not follow the registry's list afterwards,
        // which is why add_sink and remove_sink visit each logger.
        auto made = std::make_shared<spdlog::logger>(name, reg.sinks.begin(), reg.sinks.end());
        made->set_level(reg.level);
        reg.loggers[name] = made;
        return made;
    }

    void set_level(const std::string& level)
    {
        const auto parsed = spdlog::level::from_str(level);
        // spdlog answers off for a name it does not know, so off counts only when spelled out:
        // "loud" is refused here, before any level has changed.
        if (parsed == spdlog::level::off && level != "off") {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"unknown log level \"" + level +
                                                         "\" (use trace, debug, info, warn, error, critical or off)"});
        }
        auto& reg = registry();
        std::lock_guard<std::mutex> guard(reg.lock);
        reg.level = parsed;
        for (auto& kv : reg.loggers) {
            kv.second->set_level(parsed);
        }
    }

    void add_sink(const spdlog::sink_ptr& sink)
    {
        auto& reg = registry();
        std::lock_guard<std::mutex> guard(reg.lock);
        reg.sinks.push_back(sink);
        for (auto& kv : reg.loggers) {
            kv.second->sinks().push_back(sink);
        }
    }

    void remove_sink(const spdlog::sink_ptr& sink)
    {
        auto& reg = registry();
        std::lock_guard<std::mutex> guard(reg.lock);
        // Compares pointers, so the caller must pass the same sink object it added; an unknown one
        // changes nothing.
        auto drop = [&](std::vector<spdlog::sink_ptr>& sinks) {
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
        };
        drop(reg.sinks);
        for (auto& kv : reg.loggers) {
            drop(kv.second->sinks());
        }
    }

}  // namespace Corvane::Log
