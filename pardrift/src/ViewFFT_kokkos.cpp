// The 2-D view transforms by the plug-in's own Kokkos FFT, for back ends with
// no FFT library of their own: the views stay in the default execution
// space's memory throughout.
#include "CorvanePardrift/detail/ViewFFT.h"

#include "CorvanePardrift/detail/KokkosFFT.h"

namespace Corvane::Pardrift::detail {

    void dft2d_inplace(const KokkosArray::array_xxc& data) { kokkos_dft2d_inplace(data); }

    void idft2d_inplace(const KokkosArray::array_xxc& data) { kokkos_idft2d_inplace(data); }

    // The products run as passes of their own between whole transforms.
    void convolve_sum_inplace(const std::vector<KokkosArray::array_xxc>& inputs,
                              const std::vector<KokkosArray::array_xxc>& spectra, const KokkosArray::array_xxc& out)
    {
        convolve_sum_by_whole_transforms(inputs, spectra, out);
    }

}  // namespace Corvane::Pardrift::detail
