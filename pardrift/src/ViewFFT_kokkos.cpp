// The 2-D view transforms by the plug-in's own Kokkos FFT, for back ends with
// no FFT library of their own: the views stay in the default execution
// space's memory throughout.
#include "CorvanePardrift/detail/ViewFFT.h"

#include "CorvanePardrift/detail/KokkosFFT.h"

namespace Corvane::Pardrift::detail {

    void dft2d_inplace(const KokkosArray::array_xxc& data) { kokkos_dft2d_inplace(data); }

    void idft2d_inplace(const KokkosArray::array_xxc& data) { kokkos_idft2d_inplace(data); }

}  // namespace Corvane::Pardrift::detail
