/*
 * Times the product y^T A x as a parallel reduction over the rows of A and prints the memory
 * bandwidth reached. The operands are filled with ones on the host and copied to the execution
 * space before the clock starts, so every repetition has the same known result to check against.
 */
#include "KokkosTestFrameFilter_kernels.h"

#include <Kokkos_Core.hpp>

#include <cstdio>

namespace Corvane::Pardrift::detail {

    void run_yax_benchmark()
    {
        const int N = 4096;
        const int M = 1024;
        const int nrepeat = 100;

        using exec_space = Kokkos::DefaultExecutionSpace;
        // Default layout of the execution space (row-major on host back ends).
        using matrix_t = Kokkos::View<double**, exec_space>;
        using vector_t = Kokkos::View<double*, exec_space>;

        vector_t y("y", N);
        vector_t x("x", M);
        matrix_t A("A", N, M);
        // The views may live in memory the host cannot reach, so they are filled through host
        // mirrors and then copied.
        auto h_y = Kokkos::create_mirror_view(y);
        auto h_x = Kokkos::create_mirror_view(x);
        auto h_A = Kokkos::create_mirror_view(A);
        for (int i = 0; i < N; ++i) {
            h_y(i) = 1.0;
        }
        for (int i = 0; i < M; ++i) {
            h_x(i) = 1.0;
        }
        for (int j = 0; j < N; ++j) {
            for (int i = 0; i < M; ++i) {
                h_A(j, i) = 1.0;
            }
        }
        Kokkos::deep_copy(y, h_y);
        Kokkos::deep_copy(x, h_x);
        Kokkos::deep_copy(A, h_A);

        Kokkos::Timer timer;
        for (int repeat = 0; repeat < nrepeat; ++repeat) {
            double result = 0.0;
            Kokkos::parallel_reduce(
                "yAx", Kokkos::RangePolicy<exec_space>(0, N),
                KOKKOS_LAMBDA(const int j, double& update) {
                    // Each row's dot product is summed serially within one work item; only the
                    // rows run in parallel.
                    double temp = 0.0;
                    for (int i = 0; i < M; ++i) {
                        temp += A(j, i) * x(i);
                    }
                    update += y(j) * temp;
                },
                result);
            if (repeat == nrepeat - 1) {
                std::printf("  Computed result for %d x %d is %lf\n", N, M, result);
            }
            const double solution = double(N) * double(M);
            // Exact comparison works here: every partial sum is a whole number no larger than 4096
            // * 1024 = 4194304, which a double holds exactly, so the order of the reduction cannot
            // change the result.
            if (result != solution) {
                std::printf("  Error: result( %lf ) != solution( %lf )\n", result, solution);
            }
        }
        // parallel_reduce into a host scalar has completed when it returns.
        const double time = timer.seconds();

        // A, x and y are each read once per repetition.
        const double Gbytes = 1.0e-9 * double(sizeof(double) * (M + M * N + N));
        // One repetition reads 4199424 doubles, about 33.6 MB; the bandwidth multiplies that by
        // the repetitions and divides by the total time.
        std::printf("  N( %d ) M( %d ) nrepeat ( %d ) problem( %g MB ) time( %g s ) bandwidth( %g GB/s )\n", N, M,
                    nrepeat, Gbytes * 1000, time, Gbytes * nrepeat / time);
        std::fflush(stdout);
    }

}  // namespace Corvane::Pardrift::detail
