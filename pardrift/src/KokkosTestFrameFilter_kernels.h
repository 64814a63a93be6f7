// The Kokkos benchmark behind KokkosTestFrameFilter, kept in a Kokkos source
// of its own so the component's source stays free of Kokkos headers.
#ifndef CORVANEPARDRIFT_SRC_KOKKOSTESTFRAMEFILTER_KERNELS_H
#define CORVANEPARDRIFT_SRC_KOKKOSTESTFRAMEFILTER_KERNELS_H

namespace Corvane::Pardrift::detail {

    // Fills all-ones y (N), x (M) and A (N x M), times nrepeat reductions of
    // y^T A x and prints the result check, the time and the bandwidth.
    void run_yax_benchmark();

}  // namespace Corvane::Pardrift::detail

#endif
