#include "Corvane/Util/Array.h"
#include "FFTPlans.h"

#include <algorithm>
#include <exception>
#include <mutex>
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

    namespace {
        // Rows a block of the pass along dim 0 holds: its gather reads a few
        // cache lines of each column, and its lines stay in the L2 cache.
        constexpr long k_block_rows = 8;
        // Columns a block of the pass along dim 1 holds.
        constexpr long k_block_cols = 4;
        // Arrays at least this large share their blocks out over the host threads.
        constexpr long k_threaded_cells = 1L << 16;

        // Runs body(first, count) over blocks of `block` items of nitems,
        // on the host threads for large arrays. Blocks depend on the shape
        // alone, so each line meets the same plan for any thread count. An
        // exception (a block buffer that cannot be had) is passed on after
        // the loop: it must not leave a parallel region.
        template <class Body>
        void for_blocks(long nitems, long block, long cells, Body body)
        {
            const long nblocks = (nitems + block - 1) / block;
            const int nthreads = cells >= k_threaded_cells ? int(std::min<long>(detail::fft_threads(), nblocks)) : 1;
            std::exception_ptr failure;
            std::mutex failure_lock;
#pragma omp parallel for num_threads(nthreads) schedule(dynamic) if (nthreads > 1)
            for (long b = 0; b < nblocks; ++b) {
                const long first = b * block;
                try {
                    body(first, std::min(block, nitems - first));
                }
                catch (...) {
                    std::lock_guard<std::mutex> guard(failure_lock);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                }
            }
            if (failure) {
                std::rethrow_exception(failure);
            }
        }

        // Rows [first, first + count) of a column-major rows x cols array
        // as contiguous lines of cols values each: row first + r at r * cols.
        template <class T>
        void gather_rows(const T* in, long rows, long cols, long first, long count, T* lines)
        {
            for (long c = 0; c < cols; ++c) {
                const T* from = in + first + c * rows;
                for (long r = 0; r < count; ++r) {
                    lines[r * cols + c] = from[r];
                }
            }
        }

        // Every row transformed along the columns (dim 0), out = in
        // allowed: a block of rows is gathered into contiguous lines,
        // transformed and scattered back, times factor.
        void rows_pass(const cfloat* in, cfloat* out, long rows, long cols, FFTDirection direction, float factor)
        {
            for_blocks(rows, k_block_rows, rows * cols, [&](long first, long count) {
                auto* lines = static_cast<cfloat*>(detail::block_buffer(0, sizeof(cfloat) * std::size_t(count * cols)));
                gather_rows(in, rows, cols, first, count, lines);
                detail::execute_block_c2c(int(cols), int(count), lines, direction);
                for (long c = 0; c < cols; ++c) {
                    cfloat* to = out + first + c * rows;
                    for (long r = 0; r < count; ++r) {
                        to[r] = lines[r * cols + c] * factor;
                    }
                }
            });
        }

        // The first ncols columns transformed along the rows (dim 1): each
        // block of columns is copied into its buffer and transformed there,
        // and sink(first, count, lines) takes the block's count * rows values
        // from the buffer.
        template <class Sink>
        void cols_pass_into(const cfloat* in, long rows, long ncols, FFTDirection direction, Sink sink)
        {
            for_blocks(ncols, k_block_cols, rows * ncols, [&](long first, long count) {
                const long n = count * rows;
                auto* lines = static_cast<cfloat*>(detail::block_buffer(0, sizeof(cfloat) * std::size_t(n)));
                std::copy(in + first * rows, in + first * rows + n, lines);
                detail::execute_block_c2c(int(rows), int(count), lines, direction);
                sink(first, count, static_cast<const cfloat*>(lines));
            });
        }

        // The first ncols columns transformed along the rows (dim 1), out =
        // in allowed, times factor.
        void cols_pass(const cfloat* in, cfloat* out, long rows, long ncols, FFTDirection direction, float factor)
        {
            cols_pass_into(in, rows, ncols, direction, [&](long first, long count, const cfloat* lines) {
                cfloat* to = out + first * rows;
                for (long i = 0; i < count * rows; ++i) {
                    to[i] = lines[i] * factor;
                }
            });
        }

        // acc (+)= x * w over n elements, as Eigen's array product, so that
        // the bits are those of the same product taken over whole columns.
        void add_product(cfloat* acc, const cfloat* x, const cfloat* w, long n, Accumulate how)
        {
            using line = Eigen::Array<cfloat, Eigen::Dynamic, 1>;
            Eigen::Map<line> to(acc, n);
            const Eigen::Map<const line> a(x, n), b(w, n);
            if (how == Accumulate::assign) {
                to = a * b;
            }
            else {
                to += a * b;
            }
        }

        // The real transform along dim 0 of every row into bins 0 .. cols/2
        // of out, the first pass of the 2-D real transform.
        void real_rows_pass(const float* in, cfloat* out, long rows, long cols)
        {
            const long nbins = cols / 2 + 1;
            for_blocks(rows, k_block_rows, rows * cols, [&](long first, long count) {
                auto* lines = static_cast<float*>(detail::block_buffer(0, sizeof(float) * std::size_t(count * cols)));
                auto* spectra =
                    static_cast<cfloat*>(detail::block_buffer(1, sizeof(cfloat) * std::size_t(count * nbins)));
                gather_rows(in, rows, cols, first, count, lines);
                detail::execute_block_r2c(int(cols), int(count), lines, spectra);
                for (long k = 0; k < nbins; ++k) {
                    cfloat* to = out + first + k * rows;
                    for (long r = 0; r < count; ++r) {
                        to[r] = spectra[r * nbins + k];
                    }
                }
            });
        }

        // Column k of the full spectrum of a real array, k > cols/2, from
        // column cols - k of its half: rows reversed around row 0, conjugated.
        void mirror_column(const cfloat* half, long rows, long cols, long k, cfloat* to)
        {
            const cfloat* from = half + (cols - k) * rows;
            to[0] = std::conj(from[0]);
            for (long r = 1; r < rows; ++r) {
                to[r] = std::conj(from[rows - r]);
            }
        }
    }  // namespace

    void dft2_cc(const cfloat* in, cfloat* out, long rows, long cols)
    {
        if (rows * cols == 0) {
            return;
        }
        rows_pass(in, out, rows, cols, FFTDirection::forward, 1.0f);
        cols_pass(out, out, rows, cols, FFTDirection::forward, 1.0f);
    }

    void idft2_cc(const cfloat* in, cfloat* out, long rows, long cols)
    {
        if (rows * cols == 0) {
            return;
        }
        cols_pass(in, out, rows, cols, FFTDirection::backward, 1.0f);
        // The whole 1/(rows * cols) in the last pass: one rounding of the
        // scale instead of a pass of its own.
        rows_pass(out, out, rows, cols, FFTDirection::backward, 1.0f / (float(rows) * float(cols)));
    }

    void dft2_rc(const float* in, cfloat* out, long rows, long cols)
    {
        if (rows * cols == 0) {
            return;
        }
        const long nbins = cols / 2 + 1;
        real_rows_pass(in, out, rows, cols);
        cols_pass(out, out, rows, nbins, FFTDirection::forward, 1.0f);
        for_blocks(cols - nbins, k_block_cols, rows * (cols - nbins), [&](long first, long count) {
            for (long k = nbins + first; k < nbins + first + count; ++k) {
                mirror_column(out, rows, cols, k, out + k * rows);
            }
        });
    }

    void dft2_cc_product(cfloat* data, const cfloat* weights, cfloat* acc, long rows, long cols, Accumulate how)
    {
        if (rows * cols == 0) {
            return;
        }
        rows_pass(data, data, rows, cols, FFTDirection::forward, 1.0f);
        cols_pass_into(data, rows, cols, FFTDirection::forward, [&](long first, long count, const cfloat* lines) {
            const long at = first * rows, n = count * rows;
            add_product(acc + at, lines, weights + at, n, how);
            std::fill(data + at, data + at + n, cfloat());
        });
    }

    void idft2_cc_after_rc_product(cfloat* acc, const float* data, cfloat* work, const cfloat* weights, long rows,
                                   long cols, Accumulate how)
    {
        if (rows * cols == 0) {
            return;
        }
        const long nbins = cols / 2 + 1;
        real_rows_pass(data, work, rows, cols);
        cols_pass(work, work, rows, nbins, FFTDirection::forward, 1.0f);
        // The inverse's pass along the rows, each block's columns gathered
        // as acc + spectrum * weights.
        for_blocks(cols, k_block_cols, rows * cols, [&](long first, long count) {
            auto* lines = static_cast<cfloat*>(detail::block_buffer(0, sizeof(cfloat) * std::size_t(count * rows)));
            auto* mirrored = static_cast<cfloat*>(detail::block_buffer(1, sizeof(cfloat) * std::size_t(rows)));
            for (long k = first; k < first + count; ++k) {
                const cfloat* spectrum = work + k * rows;
                if (k >= nbins) {
                    mirror_column(work, rows, cols, k, mirrored);
                    spectrum = mirrored;
                }
                cfloat* line = lines + (k - first) * rows;
                if (how == Accumulate::add) {
                    std::copy(acc + k * rows, acc + (k + 1) * rows, line);
                }
                add_product(line, spectrum, weights + k * rows, rows, how);
            }
            detail::execute_block_c2c(int(rows), int(count), lines, FFTDirection::backward);
            std::copy(lines, lines + count * rows, acc + first * rows);
        });
        // The whole 1/(rows * cols) in the last pass, as idft2_cc.
        rows_pass(acc, acc, rows, cols, FFTDirection::backward, 1.0f / (float(rows) * float(cols)));
    }

    array_xxc dft2_cc(const array_xxc& arr)
    {
        array_xxc out(arr.rows(), arr.cols());
        dft2_cc(arr.data(), out.data(), arr.rows(), arr.cols());
        return out;
    }

    array_xxc idft2_cc(const array_xxc& arr)
    {
        array_xxc out(arr.rows(), arr.cols());
        idft2_cc(arr.data(), out.data(), arr.rows(), arr.cols());
        return out;
    }

    array_xxc dft2_rc(const array_xxf& arr)
    {
        array_xxc out(arr.rows(), arr.cols());
        dft2_rc(arr.data(), out.data(), arr.rows(), arr.cols());
        return out;
    }

    void dft_cc_inplace(array_xxc& arr, int dim) { dft_cc(arr.data(), arr.data(), arr.rows(), arr.cols(), dim); }

    void idft_cc_inplace(array_xxc& arr, int dim) { idft_cc(arr.data(), arr.data(), arr.rows(), arr.cols(), dim); }

}  // namespace Corvane::Array
