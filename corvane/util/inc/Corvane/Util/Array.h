// Two-dimensional column-major Eigen arrays and their DFTs along one axis or
// both.
#ifndef CORVANE_UTIL_ARRAY_H
#define CORVANE_UTIL_ARRAY_H

#include "Corvane/Util/Export.h"

#include <Eigen/Core>

#include <complex>

namespace Corvane::Array {

    using array_xxf = Eigen::Array<float, Eigen::Dynamic, Eigen::Dynamic>;
    using array_xxc = Eigen::Array<std::complex<float>, Eigen::Dynamic, Eigen::Dynamic>;

    // Axis convention: dim 0 transforms each row along its columns (ticks in
    // the convolution), dim 1 each column along its rows (wires). Full spectra,
    // shape kept, forward unscaled, inverse scaled by 1/N along the axis.
    // FFTW plans are made once per shape, axis and direction and reused; the
    // functions are safe to call from several threads.
    CORVANE_EXPORT array_xxc dft_rc(const array_xxf& arr, int dim = 0);
    CORVANE_EXPORT array_xxc dft_cc(const array_xxc& arr, int dim = 0);
    CORVANE_EXPORT array_xxc idft_cc(const array_xxc& arr, int dim = 0);
    CORVANE_EXPORT array_xxf idft_cr(const array_xxc& arr, int dim = 0);

    // In-place forms of dft_cc and idft_cc: arr is replaced by its transform
    // along dim without allocating a new array, for callers that transform
    // large arrays repeatedly.
    CORVANE_EXPORT void dft_cc_inplace(array_xxc& arr, int dim = 0);
    CORVANE_EXPORT void idft_cc_inplace(array_xxc& arr, int dim = 0);

    // Threads the transforms use for a large array (HostThreads::count()):
    // its lines are cut into pieces that depend on the shape alone, so the
    // results are the same for any thread count.
    CORVANE_EXPORT int fft_threads();

    // The same transforms on raw column-major data of rows x cols elements,
    // written into caller-owned memory, for arrays that live in other
    // containers (views of a host memory space). The complex forms may
    // transform in place (out == in).
    CORVANE_EXPORT void dft_rc(const float* in, std::complex<float>* out, long rows, long cols, int dim);
    CORVANE_EXPORT void dft_cc(const std::complex<float>* in, std::complex<float>* out, long rows, long cols, int dim);
    CORVANE_EXPORT void idft_cc(const std::complex<float>* in, std::complex<float>* out, long rows, long cols, int dim);
    CORVANE_EXPORT void idft_cr(const std::complex<float>* in, float* out, long rows, long cols, int dim);

    // Transforms along both axes: the full rows x cols spectrum, forward
    // unscaled, inverse scaled by 1/(rows * cols). They equal the two 1-D
    // transforms in turn, within float rounding. Each line is copied into a
    // small aligned buffer of its thread, transformed there with a SIMD plan
    // and copied back (along dim 0 a block of rows at a time, which turns the
    // strided lines into contiguous ones), so the result depends on the shape
    // alone: not on the arrays' addresses nor on the thread count. The
    // complex forms may transform in place (out == in).
    CORVANE_EXPORT void dft2_cc(const std::complex<float>* in, std::complex<float>* out, long rows, long cols);
    CORVANE_EXPORT void idft2_cc(const std::complex<float>* in, std::complex<float>* out, long rows, long cols);
    // The full spectrum of a real array: a real transform along dim 0 gives
    // bins 0 .. cols/2 of each row, those columns are transformed along
    // dim 1, and the other columns follow from conjugate symmetry,
    // X(r, k) = conj(X((rows - r) % rows, cols - k)).
    CORVANE_EXPORT void dft2_rc(const float* in, std::complex<float>* out, long rows, long cols);

    // How a product is taken into an accumulator: acc = x * w, or acc += x * w.
    enum class Accumulate { assign, add };

    // acc (+)= dft2_cc(data) * weights element by element, all rows x cols,
    // with the product taken in the transform's last pass while each block
    // of the spectrum is still in its buffer: the spectrum is never stored,
    // and data is left all zeros, ready to be filled again. The result has
    // the bits of dft2_cc followed by the product.
    CORVANE_EXPORT void dft2_cc_product(std::complex<float>* data, const std::complex<float>* weights,
                                        std::complex<float>* acc, long rows, long cols, Accumulate how);
    // acc = idft2_cc(acc + dft2_rc(data) * weights), or of the product alone
    // when assigned, with the product taken as the inverse's first pass
    // gathers each block: the bits of dft2_rc, the product and idft2_cc in
    // turn, with acc streamed once less. work holds rows x cols complex values.
    CORVANE_EXPORT void idft2_cc_after_rc_product(std::complex<float>* acc, const float* data,
                                                  std::complex<float>* work, const std::complex<float>* weights,
                                                  long rows, long cols, Accumulate how);

    CORVANE_EXPORT array_xxc dft2_cc(const array_xxc& arr);
    CORVANE_EXPORT array_xxc idft2_cc(const array_xxc& arr);
    CORVANE_EXPORT array_xxc dft2_rc(const array_xxf& arr);

}  // namespace Corvane::Array

#endif
