/*
 * Helpers that fill a matrix, add a patch into a larger grid and print a matrix as text, plus a
 * timed check of many overlapping patch additions. The check builds its patch with the fill helper
 * and prints through the text helper, but scatters with a three-index kernel of its own. Views are
 * passed by value as handles, so a kernel writing through its copy changes the caller's data.
 * Kernels are launched without waiting, except in the check, which fences before it reads its
 * timer.
 */
#include "CorvanePardrift/simple_kokkos.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

using Corvane::Pardrift::matrix_type;
using Corvane::Pardrift::Scalar;

namespace {
    using exec_space = Kokkos::DefaultExecutionSpace;
    using policy2_t = Kokkos::MDRangePolicy<exec_space, Kokkos::Rank<2, Kokkos::Iterate::Left>>;
    using policy3_t = Kokkos::MDRangePolicy<exec_space, Kokkos::Rank<3, Kokkos::Iterate::Left>>;
}  // namespace

matrix_type gen_2D_view(const int N0, const int N1, const Scalar val)
{
    matrix_type ret("ret", N0, N1);
    Kokkos::parallel_for(
        "gen_2D_view", policy2_t({0, 0}, {N0, N1}), KOKKOS_LAMBDA(const int i, const int j) { ret(i, j) = val; });
    return ret;
}

// The caller must keep x + N0 and y + N1 within the grid, since the offsets are used as given. The
// addition may still be running on return, so fence or deep_copy before reading the grid.
int scatter_add(matrix_type grid, const matrix_type patch, const int x, const int y)
{
    const int N0 = int(patch.extent(0));
    const int N1 = int(patch.extent(1));
    Kokkos::parallel_for(
        "scatter_add", policy2_t({0, 0}, {N0, N1}),
        KOKKOS_LAMBDA(const int i, const int j) { Kokkos::atomic_add(&grid(x + i, y + j), patch(i, j)); });
    return 0;
}

std::string dump(const matrix_type& A, const std::size_t length_limit)
{
    std::stringstream ss;
    auto h_A = Kokkos::create_mirror_view(A);
    Kokkos::deep_copy(h_A, A);

    const std::size_t N0 = A.extent(0);
    const std::size_t N1 = A.extent(1);
    bool first_row_skip = true;
    for (std::size_t i = 0; i < N0; ++i) {
        // With 100 rows and a limit of 20, rows 21 to 79 collapse into one ellipsis line. If the
        // limit exceeds N0 the unsigned subtraction wraps, but i > length_limit is then never
        // true, so every row prints.
        if (i > length_limit && i < N0 - length_limit) {
            if (first_row_skip) {
                ss << "... \n";
                first_row_skip = false;
            }
            continue;
        }
        bool first_col_skip = true;
        for (std::size_t j = 0; j < N1; ++j) {
            if (j > length_limit && j < N1 - length_limit) {
                if (first_col_skip) {
                    ss << "... ";
                    first_col_skip = false;
                }
                continue;
            }
            ss << double(h_A(i, j)) << " ";
        }
        ss << "\n";
    }
    return ss.str();
}

namespace Corvane::Pardrift {

    // The sum test runs only when verbose, and its verdict is printed, not returned.
    double quick_check(int N0, int N1, int M0, int M1, int Npatch, bool verbose, int /*wait*/)
    {
        matrix_type grid("grid", N0, N1);
        matrix_type A = gen_2D_view(M0, M1, 1.0);

        if (verbose) {
            std::cout << "input grid: \n" << dump(grid, 20) << std::endl;
            std::cout << "A: \n" << dump(A, 20) << std::endl;
        }

        std::srand(0);
        Kokkos::View<int*, exec_space> vec_x("vec_x", Npatch);
        Kokkos::View<int*, exec_space> vec_y("vec_y", Npatch);
        auto h_vec_x = Kokkos::create_mirror_view(vec_x);
        auto h_vec_y = Kokkos::create_mirror_view(vec_y);
        for (int p = 0; p < Npatch; ++p) {
            // Needs N0 >= M0. For N0 = 100 and M0 = 10 the offset lies in 0 to 90, so the patch's
            // last row is at most 99.
            h_vec_x(p) = int(std::rand() / 2147483647.0 * (N0 - M0));
            h_vec_y(p) = int(std::rand() / 2147483647.0 * (N1 - M1));
        }
        Kokkos::deep_copy(vec_x, h_vec_x);
        Kokkos::deep_copy(vec_y, h_vec_y);

        Kokkos::Timer timer;
        Kokkos::parallel_for(
            "ScAdd", policy3_t({0, 0, 0}, {Npatch, M0, M1}), KOKKOS_LAMBDA(const int p, const int i, const int j) {
                // Patches may overlap, so different p can hit one cell at once; a plain += could
                // lose additions.
                Kokkos::atomic_add(&grid(vec_x(p) + i, vec_y(p) + j), A(i, j));
            });
        // Without this wait the timer could stop while the kernel is still running.
        Kokkos::fence();
        const double time = timer.seconds();

        if (verbose) {
            std::cout << "output grid: \n" << dump(grid, 20) << std::endl;
            std::ofstream fout("grid.csv");
            if (fout) {
                fout << dump(grid, 2147483647);
            }

            auto h_grid = Kokkos::create_mirror_view(grid);
            Kokkos::deep_copy(h_grid, grid);
            // Counted in 64-bit integers: a float running total loses added
            // ones once it passes 2^24 and would fail a correct grid.
            const std::int64_t N_expect = std::int64_t(M0) * Npatch * M1;
            std::int64_t N_test = 0;
            for (std::size_t i = 0; i < h_grid.extent(0); ++i) {
                for (std::size_t j = 0; j < h_grid.extent(1); ++j) {
                    // Cells hold whole counts of added ones, so the cast drops no fraction.
                    N_test += std::int64_t(h_grid(i, j));
                }
            }
            std::cout << "Test:" << N_test << ", expect: " << N_expect << std::endl;
            if (N_test == N_expect) {
                std::cout << "Sum check OK:" << std::endl;
            }
            else {
                std::cout << "Sum check fail." << std::endl;
            }
        }
        return time;
    }

}  // namespace Corvane::Pardrift
