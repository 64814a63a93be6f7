// The 2-D view transforms for a back end whose memory the host cannot reach
// and that has no FFT of its own in this build: each view is copied to host
// memory, transformed there with the toolkit's FFTW transforms (ticks, then
// wires, as on the host back ends) and copied back. Two copies a transform,
// so the results are those of the host back ends.
#include "CorvanePardrift/detail/ViewFFT.h"

#include "Corvane/Util/Array.h"

#include <complex>

namespace Corvane::Pardrift::detail {

    static_assert(sizeof(Kokkos::complex<float>) == sizeof(std::complex<float>),
                  "Kokkos and standard complex floats must share their memory layout");

    namespace {

        template <class Transform>
        void on_host_copy(const KokkosArray::array_xxc& data, Transform transform)
        {
            const long rows = long(data.extent(0)), cols = long(data.extent(1));
            auto host = Kokkos::create_mirror_view(data);
            Kokkos::deep_copy(host, data);
            transform(reinterpret_cast<std::complex<float>*>(host.data()), rows, cols);
            Kokkos::deep_copy(data, host);
        }

    }  // namespace

    void dft2d_inplace(const KokkosArray::array_xxc& data)
    {
        on_host_copy(data, [](std::complex<float>* cells, long rows, long cols) {
            Array::dft_cc(cells, cells, rows, cols, 0);
            Array::dft_cc(cells, cells, rows, cols, 1);
        });
    }

    void idft2d_inplace(const KokkosArray::array_xxc& data)
    {
        on_host_copy(data, [](std::complex<float>* cells, long rows, long cols) {
            Array::idft_cc(cells, cells, rows, cols, 1);
            Array::idft_cc(cells, cells, rows, cols, 0);
        });
    }

}  // namespace Corvane::Pardrift::detail
