// The one thread count of the host layer's parallel passes.
#ifndef CORVANE_UTIL_HOSTTHREADS_H
#define CORVANE_UTIL_HOSTTHREADS_H

#include "Corvane/Util/Export.h"

#include <string>

namespace Corvane {

    // How many threads the host layer's own parallel passes (large FFT
    // batches, whole-array passes) use, so that they and the parallel runtime
    // of the plug-ins share the cores instead of oversubscribing them. The
    // component that brings that runtime up adopts its count; before then (or
    // in a program without one) the count is the CPUs the process may run on,
    // limited by OMP_NUM_THREADS when that is set.
    class CORVANE_EXPORT HostThreads {
       public:
        // The count in use, at least 1.
        static int count();

        // Adopted from the parallel runtime once it is up; description names
        // that runtime for the log ("Kokkos OpenMP", say). n < 1 counts as 1.
        static void adopt(int n, const std::string& description);

        // How many threads the archive writers compress and checksum with:
        // count(), unless set_archive_count() gave more. A process that
        // writes while other processes of its run wait on it (the rank that
        // joins and writes an event whose branches the ranks shared) may
        // take their threads for this.
        static int archive_count();

        // Sets archive_count() to n; n < 1 makes it count() again.
        static void set_archive_count(int n);

        // What adopt() was given, or an empty string before that.
        static std::string runtime();

        // The count before any runtime is adopted: the CPUs this process may
        // run on (its affinity mask), limited by OMP_NUM_THREADS when set.
        static int available();

        // Gives OpenMP's thread binding the value it has anyway (none) when
        // the user has set no OMP_PROC_BIND, so that runtimes which warn about
        // an unset binding stay quiet. A binding the user set is kept.
        static void default_binding();
    };

}  // namespace Corvane

#endif
