#include "FFTPlans.h"

#include <fftw3.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace Corvane::detail {

    namespace {
        // Arrays at least this large are transformed with FFTW's threads.
        constexpr long k_threaded_elements = 1L << 18;

        // Threads this process may use: the CPUs it is allowed to run on,
        // further limited by OMP_NUM_THREADS when that is set, as for the
        // program's other threaded loops.
        int usable_threads()
        {
            int n = int(std::thread::hardware_concurrency());
            cpu_set_t cpus;
            if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
                n = CPU_COUNT(&cpus);
            }
            if (const char* env = std::getenv("OMP_NUM_THREADS")) {
                const int limit = std::atoi(env);
                if (limit > 0) {
                    n = std::min(n, limit);
                }
            }
            return std::max(1, n);
        }

        enum class Kind { c2c_forward, c2c_backward, r2c };

        struct PlanKey {
            Kind kind;
            FFTBatch batch;
            bool in_place;
            bool aligned;
            bool operator<(const PlanKey& o) const
            {
                return std::tie(kind, batch.n, batch.howmany, batch.stride, batch.dist, in_place, aligned) <
                       std::tie(o.kind, o.batch.n, o.batch.howmany, o.batch.stride, o.batch.dist, o.in_place, o.aligned);
            }
        };

        // FFTW's planner is not thread-safe; executing a plan on new arrays is.
        class PlanCache {
           public:
            PlanCache()
            {
                fftwf_init_threads();
                m_nthreads = std::min(8, usable_threads());
            }
            ~PlanCache()
            {
                for (auto& kv : m_plans) {
                    fftwf_destroy_plan(kv.second);
                }
            }

            fftwf_plan get(const PlanKey& key)
            {
                std::lock_guard<std::mutex> guard(m_lock);
                auto it = m_plans.find(key);
                if (it != m_plans.end()) {
                    return it->second;
                }
                fftwf_plan plan = make(key);
                m_plans[key] = plan;
                return plan;
            }

           private:
            // Plans are made on scratch buffers of the right size so planning
            // never touches the caller's data.
            fftwf_plan make(const PlanKey& key)
            {
                const FFTBatch& b = key.batch;
                const long span = long(b.howmany - 1) * b.dist + long(b.n - 1) * b.stride + 1;
                const long elements = long(b.n) * b.howmany;
                fftwf_plan_with_nthreads(elements >= k_threaded_elements ? m_nthreads : 1);
                unsigned flags = FFTW_ESTIMATE;
                if (!key.aligned) {
                    flags |= FFTW_UNALIGNED;
                }
                auto* out = fftwf_alloc_complex(span);
                fftwf_plan plan = nullptr;
                if (key.kind == Kind::r2c) {
                    auto* in = key.in_place ? reinterpret_cast<float*>(out) : fftwf_alloc_real(span);
                    plan = fftwf_plan_many_dft_r2c(1, &b.n, b.howmany, in, nullptr, b.stride, b.dist, out, nullptr,
                                                   b.stride, b.dist, flags);
                    if (!key.in_place) {
                        fftwf_free(in);
                    }
                }
                else {
                    auto* in = key.in_place ? out : fftwf_alloc_complex(span);
                    const int sign = key.kind == Kind::c2c_forward ? FFTW_FORWARD : FFTW_BACKWARD;
                    plan = fftwf_plan_many_dft(1, &b.n, b.howmany, in, nullptr, b.stride, b.dist, out, nullptr, b.stride,
                                               b.dist, sign, flags);
                    if (!key.in_place) {
                        fftwf_free(in);
                    }
                }
                fftwf_free(out);
                return plan;
            }

            std::mutex m_lock;
            std::map<PlanKey, fftwf_plan> m_plans;
            int m_nthreads = 1;
        };

        PlanCache& cache()
        {
            static PlanCache plans;
            return plans;
        }

        bool is_aligned(const void* p) { return fftwf_alignment_of(reinterpret_cast<float*>(const_cast<void*>(p))) == 0; }
    }  // namespace

    void execute_c2c(const FFTBatch& batch, const std::complex<float>* in, std::complex<float>* out,
                     FFTDirection direction)
    {
        if (batch.n <= 0 || batch.howmany <= 0) {
            return;
        }
        const PlanKey key{direction == FFTDirection::forward ? Kind::c2c_forward : Kind::c2c_backward, batch,
                          in == out, is_aligned(in) && is_aligned(out)};
        fftwf_plan plan = cache().get(key);
        auto* fin = reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(in));
        fftwf_execute_dft(plan, fin, reinterpret_cast<fftwf_complex*>(out));
    }

    void execute_r2c(const FFTBatch& batch, const float* in, std::complex<float>* out)
    {
        if (batch.n <= 0 || batch.howmany <= 0) {
            return;
        }
        const PlanKey key{Kind::r2c, batch, static_cast<const void*>(in) == static_cast<const void*>(out),
                          is_aligned(in) && is_aligned(out)};
        fftwf_plan plan = cache().get(key);
        fftwf_execute_dft_r2c(plan, const_cast<float*>(in), reinterpret_cast<fftwf_complex*>(out));
    }

}  // namespace Corvane::detail
