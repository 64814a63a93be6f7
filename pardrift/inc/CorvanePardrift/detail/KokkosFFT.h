// Batched mixed-radix FFTs of complex views written with Kokkos alone, so
// that they run on any back end Kokkos runs on, with no FFT library there.
//
// Every line of a (rows, cols) view is transformed along one axis by
// Stockham passes of radix 2, 3, 4, 5, 7 or 8 (self-sorting, so no digit
// reversal). Lengths must have no prime factor above 7, as fft_best_length
// chooses them; any other length is refused.
#ifndef CORVANEPARDRIFT_DETAIL_KOKKOSFFT_H
#define CORVANEPARDRIFT_DETAIL_KOKKOSFFT_H

#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/KokkosArray.h"

namespace Corvane::Pardrift::detail {

    enum class FFTDirection { forward, inverse };

    // How the passes meet memory. line_blocks: one launch per axis, each
    // team taking a block of lines through all passes in its scratch memory
    // (one read and one write of the view). view_passes: one launch per pass
    // over every line, between the view and a work view of its size, the
    // last pass in place; for lines longer than a team's scratch memory
    // holds. automatic: line_blocks where the line fits. Where it does not,
    // or the back end cannot say how much team scratch memory it has (Kokkos
    // 3.4's OpenMP target), line_blocks and automatic run as view_passes.
    enum class FFTMethod { automatic, line_blocks, view_passes };

    // Transforms data in place along one axis, with the axis convention of
    // the toolkit's array transforms: dim 0 transforms each row along its
    // columns (the ticks of a window), dim 1 each column along its rows (the
    // wires). Forward: X[k] = sum_n x[n] exp(-2 pi i n k / N), unscaled;
    // inverse: the conjugate exponent, scaled by 1 / N. The view must be
    // contiguous (column stride = rows). Throws ValueError, before touching
    // the data, for a dim other than 0 or 1, a length with a prime factor
    // above 7, or a view that is not contiguous. Launches kernels on the
    // default execution space and does not fence.
    PARDRIFT_EXPORT void kokkos_dft_inplace(const KokkosArray::array_xxc& data, int dim, FFTDirection direction,
                                            FFTMethod method = FFTMethod::automatic);

    // The unscaled 2-D DFT over both axes, in place (dim 0, then dim 1).
    PARDRIFT_EXPORT void kokkos_dft2d_inplace(const KokkosArray::array_xxc& data);

    // The inverse of kokkos_dft2d_inplace, scaled by 1 / (rows cols). Both
    // axes are checked before either is transformed.
    PARDRIFT_EXPORT void kokkos_idft2d_inplace(const KokkosArray::array_xxc& data);

}  // namespace Corvane::Pardrift::detail

#endif
