// Ties the host layer's thread count to the Kokkos that the plug-in runs on.
#ifndef CORVANEPARDRIFT_DETAIL_KOKKOSTHREADS_H
#define CORVANEPARDRIFT_DETAIL_KOKKOSTHREADS_H

#include "Corvane/Util/HostThreads.h"

#include <Kokkos_Core.hpp>

#include <string>

namespace Corvane::Pardrift::detail {

    // Before Kokkos comes up: a binding default, so that a threaded back end
    // does not warn about an unset OMP_PROC_BIND when the user set none.
    inline void before_kokkos_initialize() { HostThreads::default_binding(); }

    // After Kokkos is up: the host layer's passes (FFT batches) take the
    // thread count of Kokkos' host execution space, so the two never run
    // more threads than Kokkos was given (--kokkos-threads,
    // KOKKOS_NUM_THREADS, OMP_NUM_THREADS).
    inline void after_kokkos_initialize()
    {
        const std::string device = Kokkos::DefaultExecutionSpace::name();
        const std::string host = Kokkos::DefaultHostExecutionSpace::name();
        HostThreads::adopt(Kokkos::DefaultHostExecutionSpace::concurrency(),
                           "Kokkos " + device + (device == host ? std::string() : ", host " + host));
    }

}  // namespace Corvane::Pardrift::detail

#endif
