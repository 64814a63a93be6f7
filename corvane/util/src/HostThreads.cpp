#include "Corvane/Util/HostThreads.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace Corvane {

    namespace {
        std::atomic<int> g_adopted_count{0};
        std::atomic<int> g_archive_count{0};
        std::mutex g_runtime_lock;
        std::string g_runtime;
    }  // namespace

    int HostThreads::available()
    {
        int n = int(std::thread::hardware_concurrency());
        cpu_set_t cpus;
        if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
            n = CPU_COUNT(&cpus);
        }
        if (const char* env = std::getenv("OMP_NUM_THREADS")) {
            // OpenMP's form is a list of counts per nesting level; the first
            // is the one that applies here.
            const int limit = std::atoi(env);
            if (limit > 0) {
                n = std::min(n, limit);
            }
        }
        return std::max(1, n);
    }

    int HostThreads::count()
    {
        const int adopted = g_adopted_count.load(std::memory_order_relaxed);
        if (adopted > 0) {
            return adopted;
        }
        // Taken once: a binding runtime may later narrow the calling thread's
        // affinity mask to one CPU, which must not shrink the count.
        static const int initial = available();
        return initial;
    }

    void HostThreads::adopt(int n, const std::string& description)
    {
        g_adopted_count.store(std::max(1, n), std::memory_order_relaxed);
        std::lock_guard<std::mutex> guard(g_runtime_lock);
        g_runtime = description;
    }

    int HostThreads::archive_count()
    {
        const int n = g_archive_count.load(std::memory_order_relaxed);
        return n > 0 ? n : count();
    }

    void HostThreads::set_archive_count(int n) { g_archive_count.store(std::max(0, n), std::memory_order_relaxed); }

    std::string HostThreads::runtime()
    {
        std::lock_guard<std::mutex> guard(g_runtime_lock);
        return g_runtime;
    }

    void HostThreads::default_binding()
    {
        // OpenMP runtimes read OMP_PROC_BIND when they load, and an unset
        // binding means none; "false" says the same to whoever reads it later.
        setenv("OMP_PROC_BIND", "false", 0);
    }

}  // namespace Corvane
