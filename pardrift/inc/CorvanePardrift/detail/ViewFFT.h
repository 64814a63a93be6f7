// Two-dimensional discrete Fourier transforms of complex Kokkos views, in
// place, for the device convolution path.
//
// Where the transforms run follows from where the views live, and the build
// compiles one implementation, chosen from the back ends of its Kokkos
// (pardrift/CMakeLists.txt): ViewFFT_host.cpp transforms the views' own
// memory with the toolkit's FFTW plans where the host can reach it (OpenMP,
// Serial, threads; its static_assert on k_views_host_accessible refuses any
// other back end); ViewFFT_cuda.cpp uses cuFFT and ViewFFT_hip.cpp VkFFT, each
// on the stream of Kokkos' default instance; a back end without either
// (OpenMP target offload) takes the FFT written in Kokkos, ViewFFT_kokkos.cpp,
// which -DPARDRIFT_VIEW_FFT=kokkos also selects on a host build.
#ifndef CORVANEPARDRIFT_DETAIL_VIEWFFT_H
#define CORVANEPARDRIFT_DETAIL_VIEWFFT_H

#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/KokkosArray.h"

#include <vector>

namespace Corvane::Pardrift::detail {

    // Whether the host may read and write the views of the default execution space.
    constexpr bool k_views_host_accessible =
        Kokkos::SpaceAccessibility<Kokkos::HostSpace, KokkosArray::exec_space::memory_space>::accessible;

    // Replaces a (rows, cols) view by its unscaled 2-D DFT over both axes:
    // X(p, q) = sum_{i,j} x(i, j) exp(-2 pi i (p i / rows + q j / cols)).
    // The view must be contiguous (a whole allocation or a column range).
    PARDRIFT_EXPORT void dft2d_inplace(const KokkosArray::array_xxc& data);

    // The inverse of dft2d_inplace, scaled by 1 / (rows cols), so that
    // idft2d_inplace(dft2d_inplace(x)) gives x back up to rounding.
    PARDRIFT_EXPORT void idft2d_inplace(const KokkosArray::array_xxc& data);

    // out = idft2d(sum_i dft2d(inputs[i]) * spectra[i]), the products taken
    // cell by cell: the convolution of several inputs with their spectra,
    // summed in frequency and inverted once. Every view has out's shape and
    // is contiguous; out may be inputs[0]. The inputs are left changed.
    // An implementation may fuse the products and the sum into the
    // transforms' passes; those of this tree run them between whole ones.
    PARDRIFT_EXPORT void convolve_sum_inplace(const std::vector<KokkosArray::array_xxc>& inputs,
                                              const std::vector<KokkosArray::array_xxc>& spectra,
                                              const KokkosArray::array_xxc& out);

    // convolve_sum_inplace from whole transforms: each input transformed
    // by dft2d_inplace, its product added into out in a pass of its own,
    // and out inverted by idft2d_inplace.
    PARDRIFT_EXPORT void convolve_sum_by_whole_transforms(const std::vector<KokkosArray::array_xxc>& inputs,
                                                          const std::vector<KokkosArray::array_xxc>& spectra,
                                                          const KokkosArray::array_xxc& out);

    // Throws unless convolve_sum_inplace may take these views.
    void check_convolve_sum_views(const std::vector<KokkosArray::array_xxc>& inputs,
                                  const std::vector<KokkosArray::array_xxc>& spectra,
                                  const KokkosArray::array_xxc& out);

}  // namespace Corvane::Pardrift::detail

#endif
