// A self-check of scatter-adding: many small all-ones patches are added with
// atomic float additions into one grid at pseudo-random places in one kernel,
// and the grid's total is compared with the expected one. The helpers can be
// called on their own.
#ifndef CORVANEPARDRIFT_SIMPLE_KOKKOS_H
#define CORVANEPARDRIFT_SIMPLE_KOKKOS_H

#include "CorvanePardrift/Export.h"

#include <Kokkos_Core.hpp>

#include <cstddef>
#include <string>

namespace Corvane::Pardrift {

    // Column-major float grid in the default execution and memory space.
    using matrix_type = Kokkos::View<float**, Kokkos::LayoutLeft, Kokkos::DefaultExecutionSpace>;
    using Scalar = float;

    // Adds Npatch all-ones M0 x M1 patches into a zeroed N0 x N1 grid at origins
    // drawn from rand() after srand(0), in one "ScAdd" kernel. With verbose, it
    // prints the grids, writes the whole output grid to "grid.csv" in the
    // working directory and prints the sum check. wait is accepted and ignored.
    // Returns the seconds the kernel took (timer started just before its
    // launch, read after the fence). Needs M0 <= N0 and M1 <= N1.
    PARDRIFT_EXPORT double quick_check(int N0, int N1, int M0, int M1, int Npatch, bool verbose, int wait);

}  // namespace Corvane::Pardrift

// A new N0 x N1 view labelled "ret", every element val.
PARDRIFT_EXPORT Corvane::Pardrift::matrix_type gen_2D_view(const int N0, const int N1,
                                                           const Corvane::Pardrift::Scalar val);

// Adds patch atomically into grid with patch(0, 0) at grid(x, y); returns 0.
// Needs x + rows(patch) <= rows(grid) and y + columns(patch) <= columns(grid).
PARDRIFT_EXPORT int scatter_add(Corvane::Pardrift::matrix_type grid, const Corvane::Pardrift::matrix_type patch,
                                const int x, const int y);

// The view as text, one line per row, each value followed by a blank; rows and
// columns 0..L and N-L..N-1 are shown, the elided middle as one "... " (a
// "... " line for rows).
PARDRIFT_EXPORT std::string dump(const Corvane::Pardrift::matrix_type& A, const std::size_t length_limit);

#endif
