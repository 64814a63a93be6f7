// Discrete Fourier transforms of Kokkos views: 1-D on a per-thread Eigen FFT
// engine, 2-D along one axis through host copies and the toolkit's Array
// transforms. Axis convention of the 2-D transforms (dim): 0 transforms each
// row along its columns (ticks), 1 each column along its rows (wires).
#ifndef CORVANEPARDRIFT_KOKKOSARRAY_FFTW_H
#define CORVANEPARDRIFT_KOKKOSARRAY_FFTW_H

#include "CorvanePardrift/KokkosArray.h"
#include "Corvane/Util/Array.h"

#include <Eigen/Core>
#include <unsupported/Eigen/FFT>

#include <cassert>
#include <complex>
#include <cstring>
#include <iostream>

namespace Corvane::KokkosArray {

    static_assert(sizeof(Kokkos::complex<float>) == sizeof(std::complex<float>),
                  "Kokkos and standard complex floats must share their memory layout");

    namespace detail {
        // One engine per host thread; it keeps its per-length set-up between calls.
        // Default flags: unscaled forward, 1/N inverse, full spectrum of real input.
        inline Eigen::FFT<float>& thread_fft()
        {
            thread_local Eigen::FFT<float> gEigenFFT;
            return gEigenFFT;
        }

        // The view's elements as a host Eigen array of the same shape.
        template <class EigenArray, class ViewType>
        EigenArray to_host_array(const ViewType& in)
        {
            assert(in.span_is_contiguous());
            auto h_in = Kokkos::create_mirror_view(in);
            Kokkos::deep_copy(h_in, in);
            EigenArray arr(in.extent(0), in.extent(1));
            std::memcpy(static_cast<void*>(arr.data()), static_cast<const void*>(h_in.data()),
                        sizeof(typename EigenArray::Scalar) * arr.size());
            return arr;
        }

        // A new view (made by gen_2d_view) holding the host array's elements.
        template <class ViewType, class EigenArray>
        ViewType from_host_array(const EigenArray& arr)
        {
            ViewType out = gen_2d_view<ViewType>(Index(arr.rows()), Index(arr.cols()), 0);
            auto h_out = Kokkos::create_mirror_view(out);
            std::memcpy(static_cast<void*>(h_out.data()), static_cast<const void*>(arr.data()),
                        sizeof(typename EigenArray::Scalar) * arr.size());
            Kokkos::deep_copy(out, h_out);
            return out;
        }
    }  // namespace detail

    // Forward DFT of N samples into N bins, unscaled:
    // X[k] = sum_n x[n] exp(-2 pi i k n / N).
    inline array_xc dft(const array_xf& in)
    {
        auto h_in = Kokkos::create_mirror_view(in);
        Kokkos::deep_copy(h_in, in);
        // Eigen's FFT needs addressable (non-const mapped) input; it does not write it.
        const Eigen::Map<Eigen::VectorXf> samples(h_in.data(), Eigen::Index(in.extent(0)));
        Eigen::VectorXcf spectrum;
        if (samples.size() > 1) {
            detail::thread_fft().fwd(spectrum, samples);
        }
        else {
            // kissfft faults on length 1; the transform of fewer than two
            // samples is the samples themselves.
            spectrum = samples.cast<std::complex<float>>();
        }

        array_xc out(Kokkos::view_alloc(std::string("out"), Kokkos::WithoutInitializing), spectrum.size());
        auto h_out = Kokkos::create_mirror_view(out);
        std::memcpy(static_cast<void*>(h_out.data()), static_cast<const void*>(spectrum.data()),
                    sizeof(std::complex<float>) * spectrum.size());
        Kokkos::deep_copy(out, h_out);
        return out;
    }

    // Inverse DFT of the N-bin spectrum of a real sequence, scaled by 1/N,
    // so idft(dft(x)) == x up to rounding.
    inline array_xf idft(const array_xc& in)
    {
        auto h_in = Kokkos::create_mirror_view(in);
        Kokkos::deep_copy(h_in, in);
        const Eigen::Map<Eigen::VectorXcf> spectrum(reinterpret_cast<std::complex<float>*>(h_in.data()),
                                                          Eigen::Index(in.extent(0)));
        Eigen::VectorXf samples;
        if (spectrum.size() > 1) {
            detail::thread_fft().inv(samples, spectrum);
        }
        else {
            samples = spectrum.real();
        }

        array_xf out(Kokkos::view_alloc(std::string("out"), Kokkos::WithoutInitializing), samples.size());
        auto h_out = Kokkos::create_mirror_view(out);
        std::memcpy(static_cast<void*>(h_out.data()), static_cast<const void*>(samples.data()),
                    sizeof(float) * samples.size());
        Kokkos::deep_copy(out, h_out);
        return out;
    }

    // Real to complex DFT along dim, full spectrum, shape kept. Announces
    // itself on standard output on every call.
    inline array_xxc dft_rc(const array_xxf& in, int dim = 0)
    {
        std::cout << "CORVANE_KOKKOSARRAY_FFTW" << std::endl;
        const auto arr = detail::to_host_array<Array::array_xxf>(in);
        const Array::array_xxc spec = Array::dft_rc(arr, dim);
        return detail::from_host_array<array_xxc>(spec);
    }

    // Complex forward DFT along dim, unscaled.
    inline array_xxc dft_cc(const array_xxc& in, int dim = 0)
    {
        const auto arr = detail::to_host_array<Array::array_xxc>(in);
        const Array::array_xxc spec = Array::dft_cc(arr, dim);
        return detail::from_host_array<array_xxc>(spec);
    }

    // Complex inverse DFT along dim, scaled by 1/N.
    inline array_xxc idft_cc(const array_xxc& in, int dim = 0)
    {
        const auto arr = detail::to_host_array<Array::array_xxc>(in);
        const Array::array_xxc wave = Array::idft_cc(arr, dim);
        return detail::from_host_array<array_xxc>(wave);
    }

    // Complex to real inverse DFT along dim, scaled by 1/N.
    inline array_xxf idft_cr(const array_xxc& in, int dim = 0)
    {
        const auto arr = detail::to_host_array<Array::array_xxc>(in);
        const Array::array_xxf wave = Array::idft_cr(arr, dim);
        return detail::from_host_array<array_xxf>(wave);
    }

}  // namespace Corvane::KokkosArray

#endif
