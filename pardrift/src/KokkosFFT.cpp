// The Kokkos FFT's kernels: blocks of lines taken through every pass in team
// scratch memory (one launch per axis), or, for lines too long for scratch,
// one launch per Stockham pass over the whole view; plans and the work view
// are kept between calls.
#include "CorvanePardrift/detail/KokkosFFT.h"

#include "CorvanePardrift/detail/FFTButterflies.h"
#include "CorvanePardrift/detail/KokkosFFTPlanCache.h"

#include "Corvane/Util/Exceptions.h"

#include <fmt/format.h>
#include <Kokkos_Core.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <type_traits>

namespace Corvane::Pardrift::detail {

    namespace {

        using exec_space = KokkosArray::exec_space;
        using cells_view = Kokkos::View<fft_complex*, exec_space, Kokkos::MemoryTraits<Kokkos::Unmanaged>>;

        // Iteration orders of a pass: the index whose cells are adjacent in
        // memory runs fastest, so that neighbouring work items (vector lanes,
        // GPU threads) touch neighbouring cells.
        struct LinesInner {};     // lines adjacent: transforms along the columns
        struct ElementsInner {};  // elements adjacent: transforms along the rows

        // One work item of a Stockham pass of radix R on a line whose element
        // e lies at base + e * element_stride. Work item j < N / R, with
        // k = j mod L (L the sub-transform length so far), reads inputs
        // r = 0 ... R-1 at j + r N/R, multiplies them by the pass's twiddles
        // (twiddles[(r - 1) L + k], none when L = 1), and writes the
        // butterfly's outputs at (j - k) R + k + r L. In the last pass
        // (L R = N) those are the positions it read, so the last pass may run
        // in place.
        template <int R>
        KOKKOS_FORCEINLINE_FUNCTION void stockham_item(const fft_complex* source, fft_complex* target,
                                                       const fft_complex* twiddles, const int sub_length,
                                                       const int stride_inputs, const long element_stride,
                                                       const long base, const int j, const bool conjugate_input,
                                                       const bool conjugate_output, const float output_scale)
        {
            const int k = j % sub_length;
            fft_complex v[R];
            for (int r = 0; r < R; ++r) {
                v[r] = source[base + (j + long(r) * stride_inputs) * element_stride];
                if (conjugate_input) {
                    v[r] = Kokkos::conj(v[r]);
                }
            }
            if (sub_length > 1) {
                for (int r = 1; r < R; ++r) {
                    v[r] *= twiddles[(r - 1) * sub_length + k];
                }
            }
            butterfly<R>(v);
            const long first_output = long(j - k) * R + k;
            for (int r = 0; r < R; ++r) {
                target[base + (first_output + long(r) * sub_length) * element_stride] =
                    conjugate_output ? Kokkos::conj(v[r]) * output_scale : v[r];
            }
        }

        // One Stockham pass of radix R over every line of the whole view.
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
            KOKKOS_INLINE_FUNCTION void operator()(ElementsInner, const int j, const int line) const { apply(line, j); }

            KOKKOS_INLINE_FUNCTION void apply(const int line, const int j) const
            {
                stockham_item<R>(source.data(), target.data(), twiddles.data() + twiddle_offset, sub_length,
                                 stride_inputs, element_stride, line * line_stride, j, conjugate_input,
                                 conjugate_output, output_scale);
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
                case 2:
                    run_pass<2>(s);
                    break;
                case 3:
                    run_pass<3>(s);
                    break;
                case 4:
                    run_pass<4>(s);
                    break;
                case 5:
                    run_pass<5>(s);
                    break;
                case 7:
                    run_pass<7>(s);
                    break;
                case 8:
                    run_pass<8>(s);
                    break;
                default:
                    BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{fmt::format("no FFT pass of radix {}", radix)});
            }
        }

        // The passes of a plan as plain values a kernel can capture.
        constexpr int k_max_passes = 32;  // a length below 2^31 has at most 31 factors
        struct PassList {
            int npasses;
            int radices[k_max_passes];
            int sub_lengths[k_max_passes];
            int twiddle_offsets[k_max_passes];
        };

        PassList pass_list(const KokkosFFTPlan& plan)
        {
            PassList list{};
            list.npasses = int(plan.radices().size());
            for (int p = 0; p < list.npasses; ++p) {
                list.radices[p] = plan.radices()[p];
                list.sub_lengths[p] = plan.sub_length(p);
                list.twiddle_offsets[p] = plan.twiddle_offset(p);
            }
            return list;
        }

        using team_policy = Kokkos::TeamPolicy<exec_space>;
        using member_type = team_policy::member_type;
        using scratch_view =
            Kokkos::View<fft_complex*, exec_space::scratch_memory_space, Kokkos::MemoryTraits<Kokkos::Unmanaged>>;

        // Scratch memory of a team for `lines` lines of length, in the two
        // buffers the passes alternate between.
        std::size_t block_scratch_bytes(int length, int lines)
        {
            return 2 * scratch_view::shmem_size(std::size_t(length) * std::size_t(lines));
        }

        // All passes of a block of lines in the team's scratch memory: the
        // block is read once, transformed where it stays in cache, and
        // written back once. In scratch, element e of the block's line l lies
        // at e * block + l, so the lines of one element are adjacent
        // whichever axis the view is transformed along.
        struct LineBlockTransform {
            fft_complex* cells;
            const fft_complex* twiddles;
            PassList passes;
            int length, nlines, block;
            long element_stride, line_stride;
            bool inverse;
            float output_scale;

            struct PassStep {
                int sub_length;
                const fft_complex* twiddles;
                int nb;  // lines of this block
            };

            // One pass of radix R over the block, from source to target.
            template <int R>
            KOKKOS_INLINE_FUNCTION void run_pass(const member_type& team, const PassStep& step,
                                                 const fft_complex* source, fft_complex* target) const
            {
                const int stride_inputs = length / R;
                Kokkos::parallel_for(Kokkos::TeamThreadRange(team, stride_inputs), [&](const int j) {
                    Kokkos::parallel_for(Kokkos::ThreadVectorRange(team, step.nb), [&](const int l) {
                        stockham_item<R>(source, target, step.twiddles, step.sub_length, stride_inputs, block, l, j,
                                         false, false, 1.0f);
                    });
                });
            }

            KOKKOS_INLINE_FUNCTION void operator()(const member_type& team) const
            {
                const int first_line = team.league_rank() * block;
                const int nb = nlines - first_line < block ? nlines - first_line : block;
                const long nscratch = long(length) * block;
                scratch_view front(team.team_scratch(1), nscratch), back(team.team_scratch(1), nscratch);
                fft_complex* source = front.data();
                fft_complex* target = back.data();
                const long first_cell = first_line * line_stride;
                Kokkos::parallel_for(Kokkos::TeamThreadRange(team, length), [&](const int e) {
                    Kokkos::parallel_for(Kokkos::ThreadVectorRange(team, nb), [&](const int l) {
                        const fft_complex x = cells[first_cell + l * line_stride + e * element_stride];
                        source[long(e) * block + l] = inverse ? Kokkos::conj(x) : x;
                    });
                });
                team.team_barrier();
                for (int p = 0; p < passes.npasses; ++p) {
                    const PassStep step{passes.sub_lengths[p], twiddles + passes.twiddle_offsets[p], nb};
                    switch (passes.radices[p]) {
                        case 2:
                            run_pass<2>(team, step, source, target);
                            break;
                        case 3:
                            run_pass<3>(team, step, source, target);
                            break;
                        case 4:
                            run_pass<4>(team, step, source, target);
                            break;
                        case 5:
                            run_pass<5>(team, step, source, target);
                            break;
                        case 7:
                            run_pass<7>(team, step, source, target);
                            break;
                        default:
                            run_pass<8>(team, step, source, target);
                            break;
                    }
                    team.team_barrier();
                    fft_complex* done = target;
                    target = source;
                    source = done;
                }
                Kokkos::parallel_for(Kokkos::TeamThreadRange(team, length), [&](const int e) {
                    Kokkos::parallel_for(Kokkos::ThreadVectorRange(team, nb), [&](const int l) {
                        const fft_complex x = source[long(e) * block + l];
                        cells[first_cell + l * line_stride + e * element_stride] =
                            inverse ? Kokkos::conj(x) * output_scale : x;
                    });
                });
            }
        };

        // Lines per team: a block of both buffers near k_block_bytes stays in
        // a core's cache on the host; at least one line, at most 16, and no
        // more than the back end's scratch memory holds.
        constexpr std::size_t k_block_bytes = 256 * 1024;

        // The most level-1 scratch memory a team may ask for: the back end's
        // bound where its team policy tells it, else none. Kokkos 3.4's
        // OpenMP target policy does not tell it, and its team scratch is not
        // sound for every team size, so there the passes run over the view.
        template <class Policy, class = void>
        struct TeamScratchBound {
            static std::size_t level1() { return 0; }
        };
        template <class Policy>
        struct TeamScratchBound<Policy, std::void_t<decltype(Policy::scratch_size_max(1))>> {
            static std::size_t level1() { return std::size_t(Policy::scratch_size_max(1)); }
        };

        int lines_per_block(int length, int nlines)
        {
            const std::size_t per_line = block_scratch_bytes(length, 1);
            const std::size_t budget = std::min(k_block_bytes, TeamScratchBound<team_policy>::level1());
            const int block = int(std::min<std::size_t>(16, std::max<std::size_t>(1, budget / per_line)));
            return std::min(block, std::max(nlines, 1));
        }

        // Whether a team's scratch memory holds one line's two buffers.
        bool fits_in_scratch(int length)
        {
            return block_scratch_bytes(length, 1) <= TeamScratchBound<team_policy>::level1();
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
                BOOST_THROW_EXCEPTION(
                    ValueError() << errmsg{
                        fmt::format("a Kokkos FFT of length {} along {} of a {} x {} view was asked for (it "
                                    "takes lengths whose only prime factors are 2, 3, 5 and 7): size the axis "
                                    "with fft_best_length",
                                    KokkosFFTPlan::factorization(int(length)), axis_description(dim), rows, cols)});
            }
            if (length <= 1 || rows * cols == 0) {
                return nullptr;  // nothing to transform
            }
            return resources().plans.get(int(length));
        }

        // Runs the passes of plan along dim over the whole view, ending in
        // data: the passes alternate between data and the work view, and the
        // last one runs in place when the one before it ended in data.
        void transform_by_view_passes(const KokkosArray::array_xxc& data, int dim, FFTDirection direction,
                                      const KokkosFFTPlan& plan)
        {
            const long rows = long(data.extent(0)), cols = long(data.extent(1));
            const cells_view cells(data.data(), std::size_t(rows * cols));
            FFTResources& kept = resources();
            std::lock_guard<std::mutex> guard(kept.work_lock);
            const int npasses = int(plan.radices().size());
            const cells_view work = npasses > 1 ? kept.work_cells(std::size_t(rows * cols)) : cells;
            const bool inverse = direction == FFTDirection::inverse;
            PassSetting setting{
                cells, cells, &plan, 0, int(dim == 0 ? rows : cols), dim == 0 ? rows : 1, dim == 0 ? 1 : rows,
                false, false, 1.0f};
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

        // Transforms blocks of lines along dim, one team each, in scratch memory.
        void transform_by_line_blocks(const KokkosArray::array_xxc& data, int dim, FFTDirection direction,
                                      const KokkosFFTPlan& plan)
        {
            const int rows = int(data.extent(0)), cols = int(data.extent(1));
            const int length = plan.length(), nlines = dim == 0 ? rows : cols;
            const int block = lines_per_block(length, nlines);
            const LineBlockTransform transform{data.data(),
                                               plan.twiddles().data(),
                                               pass_list(plan),
                                               length,
                                               nlines,
                                               block,
                                               dim == 0 ? long(rows) : 1L,
                                               dim == 0 ? 1L : long(rows),
                                               direction == FFTDirection::inverse,
                                               1.0f / float(length)};
            const int nblocks = (nlines + block - 1) / block;
            Kokkos::parallel_for("FFTLineBlocks",
                                 team_policy(nblocks, Kokkos::AUTO)
                                     .set_scratch_size(1, Kokkos::PerTeam(block_scratch_bytes(length, block))),
                                 transform);
        }

        void transform_axis(const KokkosArray::array_xxc& data, int dim, FFTDirection direction,
                            const KokkosFFTPlan& plan, FFTMethod method)
        {
            if (method != FFTMethod::view_passes && !fits_in_scratch(plan.length())) {
                method = FFTMethod::view_passes;
            }
            if (method == FFTMethod::automatic) {
                method = FFTMethod::line_blocks;
            }
            if (method == FFTMethod::line_blocks) {
                transform_by_line_blocks(data, dim, direction, plan);
            }
            else {
                transform_by_view_passes(data, dim, direction, plan);
            }
        }

    }  // namespace

    void kokkos_dft_inplace(const KokkosArray::array_xxc& data, int dim, FFTDirection direction, FFTMethod method)
    {
        if (const auto plan = plan_for(data, dim)) {
            transform_axis(data, dim, direction, *plan, method);
        }
    }

    void kokkos_dft2d_inplace(const KokkosArray::array_xxc& data)
    {
        const auto along_columns = plan_for(data, 0), along_rows = plan_for(data, 1);
        if (along_columns) {
            transform_axis(data, 0, FFTDirection::forward, *along_columns, FFTMethod::automatic);
        }
        if (along_rows) {
            transform_axis(data, 1, FFTDirection::forward, *along_rows, FFTMethod::automatic);
        }
    }

    void kokkos_idft2d_inplace(const KokkosArray::array_xxc& data)
    {
        const auto along_columns = plan_for(data, 0), along_rows = plan_for(data, 1);
        if (along_rows) {
            transform_axis(data, 1, FFTDirection::inverse, *along_rows, FFTMethod::automatic);
        }
        if (along_columns) {
            transform_axis(data, 0, FFTDirection::inverse, *along_columns, FFTMethod::automatic);
        }
    }

}  // namespace Corvane::Pardrift::detail
