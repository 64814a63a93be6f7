// Private: cached FFTW float plans for batches of strided 1-D transforms and
// for contiguous lines in aligned block buffers.
#ifndef CORVANE_UTIL_SRC_FFTPLANS_H
#define CORVANE_UTIL_SRC_FFTPLANS_H

#include <complex>
#include <cstddef>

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

    // Transforms of howmany contiguous lines of n points in a block buffer
    // from block_buffer(): line b at b * n. The plans assume the buffers'
    // alignment, so they may use SIMD, and since every block buffer has the
    // same alignment a line's result depends on n and howmany alone.
    // Complex in place, unscaled in both directions.
    void execute_block_c2c(int n, int howmany, std::complex<float>* lines, FFTDirection direction);
    // Real lines (line b at b * n) to their first n/2 + 1 bins (line b at
    // b * (n/2 + 1)), in another block buffer.
    void execute_block_r2c(int n, int howmany, const float* lines, std::complex<float>* spectra);

    // One of two block buffers of this thread (slot 0 or 1) with room for at
    // least nbytes, aligned for FFTW's SIMD; kept for the thread's next call.
    void* block_buffer(int slot, std::size_t nbytes);

}  // namespace Corvane::detail

#endif
