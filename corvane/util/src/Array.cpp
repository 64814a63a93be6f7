#include "Corvane/Util/Array.h"
#include "FFTPlans.h"

#include <vector>

namespace Corvane::Array {

    namespace {
        using cfloat = std::complex<float>;
        using detail::FFTBatch;
        using detail::FFTDirection;

        // dim 0: each row along the columns; dim 1: each column along the rows.
        FFTBatch batch_of(long rows, long cols, int dim)
        {
            if (dim == 0) {
                return {int(cols), int(rows), int(rows), 1};
            }
            return {int(rows), int(cols), 1, int(rows)};
        }

        void scale(cfloat* data, long size, float factor)
        {
            // Split over the transforms' threads for large arrays: this pass
            // otherwise costs as much as a threaded transform.
            const int nthreads = size >= (1L << 16) ? detail::fft_threads() : 1;
            float* values = reinterpret_cast<float*>(data);
#pragma omp parallel for schedule(static) num_threads(nthreads) if (nthreads > 1)
            for (long i = 0; i < 2 * size; ++i) {
                values[i] *= factor;
            }
        }

        void transform_cc(const cfloat* in, cfloat* out, long rows, long cols, int dim, FFTDirection direction)
        {
            if (rows * cols == 0) {
                return;
            }
            const FFTBatch batch = batch_of(rows, cols, dim);
            detail::execute_c2c(batch, in, out, direction);
            if (direction == FFTDirection::backward) {
                scale(out, rows * cols, 1.0f / float(batch.n));
            }
        }
    }  // namespace

    int fft_threads() { return detail::fft_threads(); }

    void dft_rc(const float* in, cfloat* out, long rows, long cols, int dim)
    {
        if (rows * cols == 0) {
            return;
        }
        const FFTBatch batch = batch_of(rows, cols, dim);
        // The real transform fills bins 0 .. n/2 of each transform in place in
        // the output's layout; the rest follow from conjugate symmetry.
        detail::execute_r2c(batch, in, out);
        // Walk memory in order: along dim 0 the transforms are interleaved
        // (bin k of every row is one contiguous column), along dim 1 each
        // transform is one contiguous column.
        const int n = batch.n;
        if (dim == 0) {
            for (int k = n / 2 + 1; k < n; ++k) {
                const cfloat* from = out + long(n - k) * rows;
                cfloat* to = out + long(k) * rows;
                for (long r = 0; r < rows; ++r) {
                    to[r] = std::conj(from[r]);
                }
            }
        }
        else {
            for (int b = 0; b < batch.howmany; ++b) {
                cfloat* line = out + long(b) * batch.dist;
                for (int k = n / 2 + 1; k < n; ++k) {
                    line[k] = std::conj(line[n - k]);
                }
            }
        }
    }

    void dft_cc(const cfloat* in, cfloat* out, long rows, long cols, int dim)
    {
        transform_cc(in, out, rows, cols, dim, FFTDirection::forward);
    }

    void idft_cc(const cfloat* in, cfloat* out, long rows, long cols, int dim)
    {
        transform_cc(in, out, rows, cols, dim, FFTDirection::backward);
    }

    void idft_cr(const cfloat* in, float* out, long rows, long cols, int dim)
    {
        // The input need not be a Hermitian spectrum, so the full complex
        // inverse is taken and its real part kept.
        std::vector<cfloat> full(std::size_t(rows * cols));
        transform_cc(in, full.data(), rows, cols, dim, FFTDirection::backward);
        for (std::size_t i = 0; i < full.size(); ++i) {
            out[i] = full[i].real();
        }
    }

    array_xxc dft_rc(const array_xxf& arr, int dim)
    {
        array_xxc out(arr.rows(), arr.cols());
        dft_rc(arr.data(), out.data(), arr.rows(), arr.cols(), dim);
        return out;
    }

    array_xxc dft_cc(const array_xxc& arr, int dim)
    {
        array_xxc out(arr.rows(), arr.cols());
        dft_cc(arr.data(), out.data(), arr.rows(), arr.cols(), dim);
        return out;
    }

    array_xxc idft_cc(const array_xxc& arr, int dim)
    {
        array_xxc out(arr.rows(), arr.cols());
        idft_cc(arr.data(), out.data(), arr.rows(), arr.cols(), dim);
        return out;
    }

    array_xxf idft_cr(const array_xxc& arr, int dim)
    {
        array_xxf out(arr.rows(), arr.cols());
        idft_cr(arr.data(), out.data(), arr.rows(), arr.cols(), dim);
        return out;
    }

    void dft_cc_inplace(array_xxc& arr, int dim) { dft_cc(arr.data(), arr.data(), arr.rows(), arr.cols(), dim); }

    void idft_cc_inplace(array_xxc& arr, int dim) { idft_cc(arr.data(), arr.data(), arr.rows(), arr.cols(), dim); }

}  // namespace Corvane::Array
