// The 2-D view transforms for back ends whose memory the host can reach,
// by FFTW on the views' memory, on the host threads.
//
// A (rows, cols) view is column-major, so the transforms along rows (the
// wires of a window) run on contiguous columns, but those along cols (the
// ticks) would stride by a whole column. FFTW's estimated plans for such
// strided batches are several times slower than its measured ones on
// window widths such as 768 (a stride of 6 KiB), and measuring takes a
// second or more a shape. So the strided axis is transformed in blocks of
// a few adjacent rows, each copied into a contiguous buffer of the thread
// (one cache line of each column in, transformed, and back): the plans are
// then for contiguous lines only, estimated, made in milliseconds, and
// depend on the lengths alone, and every block meets the same plan
// whatever the thread count, so results do not depend on it.
#include "CorvanePardrift/detail/ViewFFT.h"

#include "Corvane/Util/Exceptions.h"

#include <fftw3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace Corvane::Pardrift::detail {

    static_assert(k_views_host_accessible,
                  "FFTW transforms the views in place and needs host-accessible view memory: build the device FFT "
                  "implementation of detail/ViewFFT.h for this Kokkos back end instead of ViewFFT_host.cpp");
    static_assert(sizeof(Kokkos::complex<float>) == sizeof(fftwf_complex),
                  "Kokkos and FFTW complex floats must share their memory layout");

    namespace {

        // Rows of the strided axis a thread carries through its buffer at
        // once: 8 complex floats are one 64-byte cache line of a column.
        constexpr int k_block_rows = 8;

        struct PlanKey {
            int n;        // transform length
            int howmany;  // contiguous lines of n, one after another
            int sign;     // FFTW_FORWARD or FFTW_BACKWARD
            bool operator<(const PlanKey& o) const
            {
                return std::tie(n, howmany, sign) < std::tie(o.n, o.howmany, o.sign);
            }
        };

        // Estimated, single-threaded, in-place plans, made once per key on a
        // scratch buffer of FFTW's alignment and kept for the process (the
        // keys are lengths of windows, of which a job meets few). They run
        // only on data of that alignment: plans for any alignment give up
        // FFTW's SIMD codelets and take 2.5 times as long. FFTW's
        // planner is not thread-safe: the toolkit's transforms plan under a
        // lock of their own, so planning is made safe process-wide too.
        class PlanCache {
           public:
            fftwf_plan get(const PlanKey& key)
            {
                std::lock_guard<std::mutex> guard(m_lock);
                if (!m_planner_safe) {
                    fftwf_make_planner_thread_safe();
                    m_planner_safe = true;
                }
                auto found = m_plans.find(key);
                if (found != m_plans.end()) {
                    return found->second;
                }
                fftwf_complex* scratch = fftwf_alloc_complex(std::size_t(key.n) * key.howmany);
                fftwf_plan plan = fftwf_plan_many_dft(1, &key.n, key.howmany, scratch, nullptr, 1, key.n, scratch,
                                                      nullptr, 1, key.n, key.sign, FFTW_ESTIMATE);
                fftwf_free(scratch);
                if (plan == nullptr) {
                    BOOST_THROW_EXCEPTION(RuntimeError()
                                          << errmsg{"FFTW could not plan " + std::to_string(key.howmany) +
                                                    " transforms of " + std::to_string(key.n) + " points"});
                }
                m_plans.emplace(key, plan);
                return plan;
            }

           private:
            std::mutex m_lock;
            std::map<PlanKey, fftwf_plan> m_plans;
            bool m_planner_safe = false;
        };

        PlanCache& plans()
        {
            // Never destroyed: a plan may run until the process ends.
            static auto* cache = new PlanCache;
            return *cache;
        }

        void transform(const KokkosArray::array_xxc& data, int sign)
        {
            const long rows = long(data.extent(0)), cols = long(data.extent(1));
            if (rows == 0 || cols == 0) {
                return;
            }
            if (cols > 1 && long(data.stride(1)) != rows) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"a 2-D transform needs a contiguous view"});
            }
            // Kernels writing the view may still run on an asynchronous back end.
            Kokkos::fence();
            auto* cells = reinterpret_cast<fftwf_complex*>(data.data());
            const long nblocks = (rows + k_block_rows - 1) / k_block_rows;
            const int tail_rows = int(rows - (nblocks - 1) * k_block_rows);
            const fftwf_plan along_cols = plans().get({int(cols), k_block_rows, sign});
            const fftwf_plan along_cols_tail = plans().get({int(cols), tail_rows, sign});
            const fftwf_plan along_rows = plans().get({int(rows), 1, sign});
            const int threads = int(std::min<long>(Kokkos::DefaultHostExecutionSpace::concurrency(), nblocks));

#pragma omp parallel num_threads(threads) if (threads > 1)
            {
                fftwf_complex* lines = fftwf_alloc_complex(std::size_t(std::max(k_block_rows * cols, rows)));
#pragma omp for schedule(static)
                for (long block = 0; block < nblocks; ++block) {
                    const long row0 = block * k_block_rows;
                    const int nrows = int(std::min<long>(k_block_rows, rows - row0));
                    fftwf_complex* first = cells + row0;
                    for (long c = 0; c < cols; ++c) {
                        for (int r = 0; r < nrows; ++r) {
                            lines[r * cols + c][0] = first[c * rows + r][0];
                            lines[r * cols + c][1] = first[c * rows + r][1];
                        }
                    }
                    fftwf_execute_dft(nrows == k_block_rows ? along_cols : along_cols_tail, lines, lines);
                    for (long c = 0; c < cols; ++c) {
                        for (int r = 0; r < nrows; ++r) {
                            first[c * rows + r][0] = lines[r * cols + c][0];
                            first[c * rows + r][1] = lines[r * cols + c][1];
                        }
                    }
                }
                // Columns off FFTW's alignment (every other one when rows
                // is odd) go through the buffer, so all meet the one plan.
#pragma omp for schedule(static)
                for (long c = 0; c < cols; ++c) {
                    fftwf_complex* column = cells + c * rows;
                    if (fftwf_alignment_of(reinterpret_cast<float*>(column)) == 0) {
                        fftwf_execute_dft(along_rows, column, column);
                    }
                    else {
                        std::copy(&column[0][0], &column[0][0] + 2 * rows, &lines[0][0]);
                        fftwf_execute_dft(along_rows, lines, lines);
                        std::copy(&lines[0][0], &lines[0][0] + 2 * rows, &column[0][0]);
                    }
                }
                fftwf_free(lines);
            }
        }

    }  // namespace

    void dft2d_inplace(const KokkosArray::array_xxc& data) { transform(data, FFTW_FORWARD); }

    void idft2d_inplace(const KokkosArray::array_xxc& data)
    {
        transform(data, FFTW_BACKWARD);
        // FFTW's inverse is unscaled.
        const float scale = 1.0f / float(data.extent(0) * data.extent(1));
        auto cells = data;
        Kokkos::parallel_for(
            "IdftScale",
            Kokkos::MDRangePolicy<KokkosArray::exec_space, Kokkos::Rank<2, Kokkos::Iterate::Left>>(
                {0, 0}, {long(data.extent(0)), long(data.extent(1))}),
            KOKKOS_LAMBDA(const long i, const long j) { cells(i, j) *= scale; });
    }

    // The products run as passes of their own between whole transforms: a
    // version that finished each column of the sum in cache (the products
    // inside the wires-axis pass) measured no faster on these windows.
    void convolve_sum_inplace(const std::vector<KokkosArray::array_xxc>& inputs,
                              const std::vector<KokkosArray::array_xxc>& spectra, const KokkosArray::array_xxc& out)
    {
        convolve_sum_by_whole_transforms(inputs, spectra, out);
    }

}  // namespace Corvane::Pardrift::detail
