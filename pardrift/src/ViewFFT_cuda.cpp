// The 2-D view transforms on CUDA: cuFFT plans, one per shape, run on the
// stream of Kokkos' default CUDA instance so they order with the kernels.
#include "CorvanePardrift/detail/ViewFFT.h"

#include "Corvane/Util/Exceptions.h"

#include <cufft.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Corvane::Pardrift::detail {

    static_assert(sizeof(Kokkos::complex<float>) == sizeof(cufftComplex),
                  "Kokkos and cuFFT complex floats must share their memory layout");

    namespace {

        // Turns a cuFFT error code into an exception; the shape serves the message alone.
        void check(cufftResult result, const char* what, long rows, long cols)
        {
            if (result != CUFFT_SUCCESS) {
                BOOST_THROW_EXCEPTION(RuntimeError()
                                      << errmsg{std::string("cuFFT ") + what + " failed (cufftResult " +
                                                std::to_string(int(result)) + ") for a " + std::to_string(rows) +
                                                " x " + std::to_string(cols) + " transform"});
            }
        }

        // Plans by (rows, cols), made once and destroyed before Kokkos goes.
        std::mutex g_plans_mutex;
        // Null until the first plan is asked for and again after the finalize hook, which is how
        // plan_for knows to register the hook just once per map. Being a pointer, the map is not
        // left to static destruction, which could come after the CUDA runtime is gone.
        std::map<std::pair<long, long>, cufftHandle>* g_plans = nullptr;

        // Returns the cached plan for a shape or makes it. The lock is held during planning too,
        // so two threads asking for a new shape get one plan. A failure throws before the plan is
        // stored, so the map holds only plans that are ready to run.
        cufftHandle plan_for(long rows, long cols)
        {
            std::lock_guard<std::mutex> lock(g_plans_mutex);
            if (!g_plans) {
                g_plans = new std::map<std::pair<long, long>, cufftHandle>();
                Kokkos::push_finalize_hook([]() {
                    std::lock_guard<std::mutex> hook_lock(g_plans_mutex);
                    for (auto& entry : *g_plans) {
                        cufftDestroy(entry.second);
                    }
                    delete g_plans;
                    g_plans = nullptr;
                });
            }
            // The order of the pair matters: 480 x 1000 and 1000 x 480 have equally many cells but
            // need different plans.
            auto found = g_plans->find({rows, cols});
            if (found != g_plans->end()) {
                return found->second;
            }
            cufftHandle plan;
            // The views are column-major: the rows axis is the fastest, so it
            // is cuFFT's last (innermost) dimension.
            check(cufftPlan2d(&plan, int(cols), int(rows), CUFFT_C2C), "planning", rows, cols);
            check(cufftSetStream(plan, Kokkos::Cuda().cuda_stream()), "setting the stream", rows, cols);
            g_plans->emplace(std::make_pair(rows, cols), plan);
            return plan;
        }

        void transform(const KokkosArray::array_xxc& data, int direction)
        {
            const long rows = long(data.extent(0)), cols = long(data.extent(1));
            // cuFFT rejects a plan with a zero length, so an empty view counts as already
            // transformed.
            if (rows == 0 || cols == 0) {
                return;
            }
            // The plan assumes packed columns; with padding between them cuFFT would transform the
            // wrong cells.
            if (!data.span_is_contiguous() || long(data.stride(1)) != rows) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"a 2-D transform needs a contiguous view"});
            }
            auto* cells = reinterpret_cast<cufftComplex*>(data.data());
            // The same pointer is input and output, which makes the transform in place. Success
            // means the work was accepted, not that it has finished, so the host must fence before
            // reading the cells.
            check(cufftExecC2C(plan_for(rows, cols), cells, cells, direction), "transform", rows, cols);
        }

    }  // namespace

    // Unscaled as well: the whole factor sits in idft2d_inplace, so a forward and an inverse
    // transform restore the values up to rounding.
    void dft2d_inplace(const KokkosArray::array_xxc& data) { transform(data, CUFFT_FORWARD); }

    void idft2d_inplace(const KokkosArray::array_xxc& data)
    {
        transform(data, CUFFT_INVERSE);
        // cuFFT's inverse is unscaled.
        const float scale = 1.0f / float(data.extent(0) * data.extent(1));
        auto cells = data;
        Kokkos::parallel_for(
            "IdftScale",
            Kokkos::MDRangePolicy<KokkosArray::exec_space, Kokkos::Rank<2, Kokkos::Iterate::Left>>(
                {0, 0}, {long(data.extent(0)), long(data.extent(1))}),
            KOKKOS_LAMBDA(const long i, const long j) { cells(i, j) *= scale; });
    }

    // The products run as passes of their own between whole transforms.
    void convolve_sum_inplace(const std::vector<KokkosArray::array_xxc>& inputs,
                              const std::vector<KokkosArray::array_xxc>& spectra, const KokkosArray::array_xxc& out)
    {
        // This calls back into dft2d_inplace and idft2d_inplace above, so the sum uses the same
        // cached plans, and it overwrites the inputs.
        convolve_sum_by_whole_transforms(inputs, spectra, out);
    }

}  // namespace Corvane::Pardrift::detail
