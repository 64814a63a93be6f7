// The 2-D view transforms for back ends whose memory the host can reach: the
// toolkit's FFTW transforms, along ticks then wires, on the views' memory.
#include "CorvanePardrift/detail/ViewFFT.h"

#include "Corvane/Util/Array.h"

#include <complex>

namespace Corvane::Pardrift::detail {

    static_assert(k_views_host_accessible,
                  "FFTW transforms the views in place and needs host-accessible view memory: build the device FFT "
                  "implementation of detail/ViewFFT.h for this Kokkos back end instead of ViewFFT_host.cpp");
    static_assert(sizeof(Kokkos::complex<float>) == sizeof(std::complex<float>),
                  "Kokkos and standard complex floats must share their memory layout");

    namespace {
        std::complex<float>* host_data(const KokkosArray::array_xxc& data)
        {
            return reinterpret_cast<std::complex<float>*>(data.data());
        }
    }  // namespace

    void dft2d_inplace(const KokkosArray::array_xxc& data)
    {
        // Kernels writing the view may still run on an asynchronous back end.
        Kokkos::fence();
        const long rows = long(data.extent(0)), cols = long(data.extent(1));
        Array::dft_cc(host_data(data), host_data(data), rows, cols, 0);
        Array::dft_cc(host_data(data), host_data(data), rows, cols, 1);
    }

    void idft2d_inplace(const KokkosArray::array_xxc& data)
    {
        Kokkos::fence();
        const long rows = long(data.extent(0)), cols = long(data.extent(1));
        Array::idft_cc(host_data(data), host_data(data), rows, cols, 1);
        Array::idft_cc(host_data(data), host_data(data), rows, cols, 0);
    }

}  // namespace Corvane::Pardrift::detail
