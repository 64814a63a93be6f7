#include "Corvane/Util/Array.h"
#include "FFTPlans.h"

namespace Corvane::Array {

    namespace {
        using detail::FFTBatch;
        using detail::FFTDirection;

        // dim 0: each row along the columns; dim 1: each column along the rows.
        FFTBatch batch_of(Eigen::Index rows, Eigen::Index cols, int dim)
        {
            if (dim == 0) {
                return {int(cols), int(rows), int(rows), 1};
            }
            return {int(rows), int(cols), 1, int(rows)};
        }

        array_xxc transform_cc(const array_xxc& arr, int dim, FFTDirection direction)
        {
            array_xxc out(arr.rows(), arr.cols());
            if (arr.size() == 0) {
                return out;
            }
            const FFTBatch batch = batch_of(arr.rows(), arr.cols(), dim);
            detail::execute_c2c(batch, arr.data(), out.data(), direction);
            if (direction == FFTDirection::backward) {
                out *= 1.0f / float(batch.n);
            }
            return out;
        }

        void transform_cc_inplace(array_xxc& arr, int dim, FFTDirection direction)
        {
            if (arr.size() == 0) {
                return;
            }
            const FFTBatch batch = batch_of(arr.rows(), arr.cols(), dim);
            detail::execute_c2c(batch, arr.data(), arr.data(), direction);
            if (direction == FFTDirection::backward) {
                arr *= 1.0f / float(batch.n);
            }
        }
    }  // namespace

    array_xxc dft_rc(const array_xxf& arr, int dim)
    {
        array_xxc out(arr.rows(), arr.cols());
        if (arr.size() == 0) {
            return out;
        }
        const FFTBatch batch = batch_of(arr.rows(), arr.cols(), dim);
        // The real transform fills bins 0 .. n/2 of each transform in place in
        // the output's layout; the rest follow from conjugate symmetry.
        detail::execute_r2c(batch, arr.data(), out.data());
        // Walk memory in order: along dim 0 the transforms are interleaved
        // (bin k of every row is one contiguous column), along dim 1 each
        // transform is one contiguous column.
        const int n = batch.n;
        std::complex<float>* data = out.data();
        if (dim == 0) {
            const long rows = arr.rows();
            for (int k = n / 2 + 1; k < n; ++k) {
                const std::complex<float>* from = data + long(n - k) * rows;
                std::complex<float>* to = data + long(k) * rows;
                for (long r = 0; r < rows; ++r) {
                    to[r] = std::conj(from[r]);
                }
            }
        }
        else {
            for (int b = 0; b < batch.howmany; ++b) {
                std::complex<float>* line = data + long(b) * batch.dist;
                for (int k = n / 2 + 1; k < n; ++k) {
                    line[k] = std::conj(line[n - k]);
                }
            }
        }
        return out;
    }

    array_xxc dft_cc(const array_xxc& arr, int dim) { return transform_cc(arr, dim, FFTDirection::forward); }

    array_xxc idft_cc(const array_xxc& arr, int dim) { return transform_cc(arr, dim, FFTDirection::backward); }

    array_xxf idft_cr(const array_xxc& arr, int dim) { return transform_cc(arr, dim, FFTDirection::backward).real(); }

    void dft_cc_inplace(array_xxc& arr, int dim) { transform_cc_inplace(arr, dim, FFTDirection::forward); }

    void idft_cc_inplace(array_xxc& arr, int dim) { transform_cc_inplace(arr, dim, FFTDirection::backward); }

}  // namespace Corvane::Array
