// Discrete Fourier transforms of Kokkos views: 1-D on a per-thread Eigen FFT
// engine, 2-D along one axis by the toolkit's Array transforms on the views'
// host mirrors. Axis convention of the 2-D transforms (dim): 0 transforms each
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
#include <string>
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

        inline const std::complex<float>* host_data(const Kokkos::complex<float>* p)
        {
            return reinterpret_cast<const std::complex<float>*>(p);
        }
        inline std::complex<float>* host_data(Kokkos::complex<float>* p)
        {
            return reinterpret_cast<std::complex<float>*>(p);
        }
        inline const float* host_data(const float* p) { return p; }
        inline float* host_data(float* p) { return p; }

        // Applies the host transform op(in, out, rows, cols) to a contiguous
        // view and returns a new view of the same shape labelled "ret". On
        // host memory spaces the mirrors are the views themselves, so the
        // transform reads the input and writes the result in place of copies;
        // every element of the result is written, so it is not zero-filled first.
        template <class OutView, class InView, class Op>
        OutView transform_2d(const InView& in, Op op)
        {
            assert(in.span_is_contiguous());
            auto h_in = Kokkos::create_mirror_view(in);
            Kokkos::deep_copy(h_in, in);
            OutView out(Kokkos::view_alloc(std::string("ret"), Kokkos::WithoutInitializing), in.extent(0),
                        in.extent(1));
            auto h_out = Kokkos::create_mirror_view(out);
            op(host_data(h_in.data()), host_data(h_out.data()), long(in.extent(0)), long(in.extent(1)));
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
        if (spectrum.size() > 0) {
            std::memcpy(static_cast<void*>(h_out.data()), static_cast<const void*>(spectrum.data()),
                        sizeof(std::complex<float>) * spectrum.size());
        }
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
        if (samples.size() > 0) {
            std::memcpy(static_cast<void*>(h_out.data()), static_cast<const void*>(samples.data()),
                        sizeof(float) * samples.size());
        }
        Kokkos::deep_copy(out, h_out);
        return out;
    }

    // Real to complex DFT along dim, full spectrum, shape kept. Announces
    // itself on standard output on every call.
    inline array_xxc dft_rc(const array_xxf& in, int dim = 0)
    {
        std::cout << "CORVANE_KOKKOSARRAY_FFTW" << std::endl;
        return detail::transform_2d<array_xxc>(in, [dim](const float* src, std::complex<float>* dst, long rows,
                                                         long cols) { Array::dft_rc(src, dst, rows, cols, dim); });
    }

    // Complex forward DFT along dim, unscaled.
    inline array_xxc dft_cc(const array_xxc& in, int dim = 0)
    {
        return detail::transform_2d<array_xxc>(
            in, [dim](const std::complex<float>* src, std::complex<float>* dst, long rows, long cols) {
                Array::dft_cc(src, dst, rows, cols, dim);
            });
    }

    // Complex inverse DFT along dim, scaled by 1/N.
    inline array_xxc idft_cc(const array_xxc& in, int dim = 0)
    {
        return detail::transform_2d<array_xxc>(
            in, [dim](const std::complex<float>* src, std::complex<float>* dst, long rows, long cols) {
                Array::idft_cc(src, dst, rows, cols, dim);
            });
    }

    // Complex to real inverse DFT along dim, scaled by 1/N.
    inline array_xxf idft_cr(const array_xxc& in, int dim = 0)
    {
        return detail::transform_2d<array_xxf>(in, [dim](const std::complex<float>* src, float* dst, long rows,
                                                         long cols) { Array::idft_cr(src, dst, rows, cols, dim); });
    }

}  // namespace Corvane::KokkosArray

#endif
