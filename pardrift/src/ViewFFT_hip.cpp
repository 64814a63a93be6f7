// The 2-D view transforms on HIP: VkFFT (a header-only FFT library, built for
// HIP here) with one application per shape, run on the stream of Kokkos'
// default HIP instance so they order with the kernels.
#include "CorvanePardrift/detail/ViewFFT.h"

#include "Corvane/Util/Exceptions.h"

#define VKFFT_BACKEND 2  // HIP
#include <vkFFT.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace Corvane::Pardrift::detail {

    namespace {

        std::string shape_text(long rows, long cols) { return std::to_string(rows) + " x " + std::to_string(cols); }

        void check(VkFFTResult result, const char* what, long rows, long cols)
        {
            if (result != VKFFT_SUCCESS) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{std::string("VkFFT ") + what + " failed (VkFFTResult " +
                                                               std::to_string(int(result)) + ") for a " +
                                                               shape_text(rows, cols) + " transform"});
            }
        }

        // A VkFFT application and what its configuration points at.
        struct Plan {
            hipDevice_t device = 0;
            hipStream_t stream = nullptr;
            uint64_t buffer_size = 0;
            VkFFTApplication app = {};
            ~Plan() { deleteVkFFT(&app); }
        };

        // Plans by (rows, cols), made once and destroyed before Kokkos goes.
        std::mutex g_plans_mutex;
        std::map<std::pair<long, long>, std::unique_ptr<Plan>>* g_plans = nullptr;

        Plan& plan_for(long rows, long cols)
        {
            std::lock_guard<std::mutex> lock(g_plans_mutex);
            if (!g_plans) {
                g_plans = new std::map<std::pair<long, long>, std::unique_ptr<Plan>>();
                Kokkos::push_finalize_hook([]() {
                    std::lock_guard<std::mutex> hook_lock(g_plans_mutex);
                    delete g_plans;
                    g_plans = nullptr;
                });
            }
            auto& slot = (*g_plans)[{rows, cols}];
            if (slot) {
                return *slot;
            }
            auto plan = std::make_unique<Plan>();
            if (hipGetDevice(&plan->device) != hipSuccess) {
                BOOST_THROW_EXCEPTION(RuntimeError()
                                      << errmsg{"no HIP device for a " + shape_text(rows, cols) + " transform"});
            }
            plan->stream = Kokkos::Experimental::HIP().hip_stream();
            plan->buffer_size = uint64_t(sizeof(Kokkos::complex<float>)) * uint64_t(rows) * uint64_t(cols);
            VkFFTConfiguration configuration = {};
            configuration.FFTdim = 2;
            // The views are column-major: the rows axis is the fastest, VkFFT's first.
            configuration.size[0] = uint64_t(rows);
            configuration.size[1] = uint64_t(cols);
            configuration.device = &plan->device;
            configuration.stream = &plan->stream;
            configuration.num_streams = 1;
            configuration.bufferSize = &plan->buffer_size;
            configuration.normalize = 1;  // the inverse is scaled by 1 / (rows cols)
            const VkFFTResult made = initializeVkFFT(&plan->app, configuration);
            if (made != VKFFT_SUCCESS) {
                plan->app = {};  // nothing for deleteVkFFT to release twice
            }
            check(made, "planning", rows, cols);
            slot = std::move(plan);
            return *slot;
        }

        void transform(const KokkosArray::array_xxc& data, int inverse)
        {
            const long rows = long(data.extent(0)), cols = long(data.extent(1));
            if (rows == 0 || cols == 0) {
                return;
            }
            if (!data.span_is_contiguous() || long(data.stride(1)) != rows) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"a 2-D transform needs a contiguous view"});
            }
            Plan& plan = plan_for(rows, cols);
            void* buffer = data.data();
            VkFFTLaunchParams params = {};
            params.buffer = &buffer;
            check(VkFFTAppend(&plan.app, inverse, &params), "transform", rows, cols);
        }

    }  // namespace

    void dft2d_inplace(const KokkosArray::array_xxc& data) { transform(data, -1); }

    void idft2d_inplace(const KokkosArray::array_xxc& data) { transform(data, 1); }

    // The products run as passes of their own between whole transforms.
    void convolve_sum_inplace(const std::vector<KokkosArray::array_xxc>& inputs,
                              const std::vector<KokkosArray::array_xxc>& spectra, const KokkosArray::array_xxc& out)
    {
        convolve_sum_by_whole_transforms(inputs, spectra, out);
    }

}  // namespace Corvane::Pardrift::detail
