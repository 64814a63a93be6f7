// The Kokkos FFT's passes: one kernel launch per Stockham pass over every
// line of the view, plans and a work view kept between calls.
#include "CorvanePardrift/detail/KokkosFFT.h"

#include "CorvanePardrift/detail/FFTButterflies.h"
#include "CorvanePardrift/detail/KokkosFFTPlanCache.h"

#include "Corvane/Util/Exceptions.h"

#include <fmt/format.h>
#include <Kokkos_Core.hpp>

#include <mutex>
#include <string>

namespace Corvane::Pardrift::detail {

    namespace {

        using exec_space = KokkosArray::exec_space;
        using cells_view = Kokkos::View<fft_complex*, exec_space, Kokkos::MemoryTraits<Kokkos::Unmanaged>>;

        // Iteration orders of a pass: the index whose cells are adjacent in
        // memory runs fastest, so that neighbouring work items (vector lanes,
        // GPU threads) touch neighbouring cells.
        struct LinesInner {};     // lines adjacent: transforms along the columns
        struct ElementsInner {};  // elements adjacent: transforms along the rows

        // One Stockham pass of radix R over every line. Work item (line, j),
        // j < N / R, with k = j mod L (L the sub-transform length so far),
        // reads inputs r = 0 ... R-1 at j + r N/R, multiplies them by the
        // pass's twiddles, and writes the butterfly's outputs at
        // (j - k) R + k + r L. In the last pass (L R = N) those are the
        // positions it read, so the last pass may run in place.
        template <int R>
        struct StockhamPass {
            cells_view source, target;
            KokkosFFTPlan::twiddle_view twiddles;
            int twiddle_offset;
            int sub_length;     // L
            int stride_inputs;  // N / R
            long element_stride, line_stride;
            bool conjugate_input, conjugate_output;  // the inverse's first and last passes
            float output_scale;

            KOKKOS_INLINE_FUNCTION void operator()(LinesInner, const int line, const int j) const { apply(line, j); }
            KOKKOS_INLINE_FUNCTION void operator()(ElementsInner, const int j, const int line) const
            {
                apply(line, j);
            }

            KOKKOS_INLINE_FUNCTION void apply(const int line, const int j) const
            {
                const long base = line * line_stride;
                const int k = j % sub_length;
                fft_complex v[R];
                for (int r = 0; r < R; ++r) {
                    v[r] = source(base + (j + long(r) * stride_inputs) * element_stride);
                    if (conjugate_input) {
                        v[r] = Kokkos::conj(v[r]);
                    }
                }
                if (sub_length > 1) {
                    for (int r = 1; r < R; ++r) {
                        v[r] *= twiddles(twiddle_offset + (r - 1) * sub_length + k);
                    }
                }
                butterfly<R>(v);
                const long first_output = long(j - k) * R + k;
                for (int r = 0; r < R; ++r) {
                    fft_complex out = conjugate_output ? Kokkos::conj(v[r]) * output_scale : v[r];
                    target(base + (first_output + long(r) * sub_length) * element_stride) = out;
                }
            }
        };

        // What a pass needs besides its radix.
        struct PassSetting {
            cells_view source, target;
            const KokkosFFTPlan* plan;
            int pass;
            int nlines;
            long element_stride, line_stride;
            bool conjugate_input, conjugate_output;
            float output_scale;
        };

        template <int R>
        void run_pass(const PassSetting& s)
        {
            const int length = s.plan->length();
            const StockhamPass<R> pass{s.source,
                                       s.target,
                                       s.plan->twiddles(),
                                       s.plan->twiddle_offset(s.pass),
                                       s.plan->sub_length(s.pass),
                                       length / R,
                                       s.element_stride,
                                       s.line_stride,
                                       s.conjugate_input,
                                       s.conjugate_output,
                                       s.output_scale};
            if (s.element_stride == 1) {
                using policy = Kokkos::MDRangePolicy<exec_space, Kokkos::Rank<2, Kokkos::Iterate::Left>, ElementsInner>;
                Kokkos::parallel_for("FFTPassAlongRows", policy({0, 0}, {length / R, s.nlines}), pass);
            }
            else {
                using policy = Kokkos::MDRangePolicy<exec_space, Kokkos::Rank<2, Kokkos::Iterate::Left>, LinesInner>;
                Kokkos::parallel_for("FFTPassAlongColumns", policy({0, 0}, {s.nlines, length / R}), pass);
            }
        }

        void run_pass(int radix, const PassSetting& s)
        {
            switch (radix) {
            case 2: run_pass<2>(s); break;
            case 3: run_pass<3>(s); break;
            case 4: run_pass<4>(s); break;
            case 5: run_pass<5>(s); break;
            case 7: run_pass<7>(s); break;
            case 8: run_pass<8>(s); break;
            default: BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{fmt::format("no FFT pass of radix {}", radix)});
            }
        }

        // Plans and the work view, kept between calls and dropped when Kokkos
        // is finalised (views must go before Kokkos does). The work view
        // grows to the largest view transformed; the lock keeps two callers
        // from sharing it.
        struct FFTResources {
            KokkosFFTPlanCache plans{16};
            std::mutex work_lock;
            Kokkos::View<fft_complex*, exec_space> work;

            cells_view work_cells(std::size_t ncells)
            {
                if (work.extent(0) < ncells) {
                    work = Kokkos::View<fft_complex*, exec_space>();
                    work = Kokkos::View<fft_complex*, exec_space>(
                        Kokkos::view_alloc(std::string("FFTWork"), Kokkos::WithoutInitializing), ncells);
                }
                return cells_view(work.data(), ncells);
            }
        };

        FFTResources& resources()
        {
            static FFTResources* kept = [] {
                auto* r = new FFTResources;
                Kokkos::push_finalize_hook([r]() {
                    r->plans.clear();
                    std::lock_guard<std::mutex> guard(r->work_lock);
                    r->work = Kokkos::View<fft_complex*, exec_space>();
                });
                return r;
            }();
            return *kept;
        }

        const char* axis_description(int dim)
        {
            return dim == 0 ? "dim 0 (each row along its columns, the ticks)"
                            : "dim 1 (each column along its rows, the wires)";
        }

        // The plan of data's axis dim, or a ValueError saying why there is none.
        KokkosFFTPlanCache::plan_ptr plan_for(const KokkosArray::array_xxc& data, int dim)
        {
            const long rows = long(data.extent(0)), cols = long(data.extent(1));
            if (dim != 0 && dim != 1) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                          "a Kokkos FFT along dim {} of a {} x {} view was asked for (a 2-D view has "
                                          "dims 0 and 1 only)",
                                          dim, rows, cols)});
            }
            if (cols > 1 && long(data.stride(1)) != rows) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                          "a Kokkos FFT of a {} x {} view whose columns lie {} cells apart was asked "
                                          "for (it transforms contiguous views only): transform a copy",
                                          rows, cols, data.stride(1))});
            }
            const long length = dim == 0 ? cols : rows;
            if (length > 0 && !KokkosFFTPlan::accepts(int(length))) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                          "a Kokkos FFT of length {} along {} of a {} x {} view was asked for (it "
                                          "takes lengths whose only prime factors are 2, 3, 5 and 7): size the axis "
                                          "with fft_best_length",
                                          KokkosFFTPlan::factorization(int(length)), axis_description(dim), rows,
                                          cols)});
            }
            if (length <= 1 || rows * cols == 0) {
                return nullptr;  // nothing to transform
            }
            return resources().plans.get(int(length));
        }

        // Runs the passes of plan along dim, ending in data: the passes
        // alternate between data and the work view, and the last one runs in
        // place when the one before it ended in data.
        void transform_axis(const KokkosArray::array_xxc& data, int dim, FFTDirection direction,
                            const KokkosFFTPlan& plan)
        {
            const long rows = long(data.extent(0)), cols = long(data.extent(1));
            const cells_view cells(data.data(), std::size_t(rows * cols));
            FFTResources& kept = resources();
            std::lock_guard<std::mutex> guard(kept.work_lock);
            const int npasses = int(plan.radices().size());
            const cells_view work = npasses > 1 ? kept.work_cells(std::size_t(rows * cols)) : cells;
            const bool inverse = direction == FFTDirection::inverse;
            PassSetting setting{cells, cells, &plan, 0, int(dim == 0 ? rows : cols),
                                dim == 0 ? rows : 1, dim == 0 ? 1 : rows, false, false, 1.0f};
            for (int pass = 0; pass < npasses; ++pass) {
                const bool last = pass == npasses - 1;
                setting.pass = pass;
                setting.target = last || setting.source.data() == work.data() ? cells : work;
                setting.conjugate_input = inverse && pass == 0;
                setting.conjugate_output = inverse && last;
                setting.output_scale = inverse && last ? 1.0f / float(plan.length()) : 1.0f;
                run_pass(plan.radices()[pass], setting);
                setting.source = setting.target;
            }
        }

    }  // namespace

    void kokkos_dft_inplace(const KokkosArray::array_xxc& data, int dim, FFTDirection direction)
    {
        if (const auto plan = plan_for(data, dim)) {
            transform_axis(data, dim, direction, *plan);
        }
    }

    void kokkos_dft2d_inplace(const KokkosArray::array_xxc& data)
    {
        const auto along_columns = plan_for(data, 0), along_rows = plan_for(data, 1);
        if (along_columns) {
            transform_axis(data, 0, FFTDirection::forward, *along_columns);
        }
        if (along_rows) {
            transform_axis(data, 1, FFTDirection::forward, *along_rows);
        }
    }

    void kokkos_idft2d_inplace(const KokkosArray::array_xxc& data)
    {
        const auto along_columns = plan_for(data, 0), along_rows = plan_for(data, 1);
        if (along_rows) {
            transform_axis(data, 1, FFTDirection::inverse, *along_rows);
        }
        if (along_columns) {
            transform_axis(data, 0, FFTDirection::inverse, *along_columns);
        }
    }

}  // namespace Corvane::Pardrift::detail
