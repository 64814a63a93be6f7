// Private: cached FFTW float plans for batches of strided 1-D transforms.
#ifndef CORVANE_UTIL_SRC_FFTPLANS_H
#define CORVANE_UTIL_SRC_FFTPLANS_H

#include <complex>

namespace Corvane::detail {

    // A batch of howmany transforms of length n; element j of transform b sits
    // at b * dist + j * stride, in input and output alike.
    struct FFTBatch {
        int n;
        int howmany;
        int stride;
        int dist;
    };

    enum class FFTDirection { forward, backward };

    // Complex to complex, unscaled in both directions; in and out may be the same.
    void execute_c2c(const FFTBatch& batch, const std::complex<float>* in, std::complex<float>* out,
                     FFTDirection direction);
    // Threads used for large batches: HostThreads::count().
    int fft_threads();

    // Real to the first n/2 + 1 bins of each transform's spectrum.
    void execute_r2c(const FFTBatch& batch, const float* in, std::complex<float>* out);

}  // namespace Corvane::detail

#endif
