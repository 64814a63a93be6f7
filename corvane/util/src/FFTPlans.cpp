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
        // Arrays at least this large are transformed on several threads.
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
            PlanCache() : m_nthreads(std::min(8, usable_threads())) {}

            int threads() const { return m_nthreads; }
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
            const int m_nthreads;
        };

        PlanCache& cache()
        {
            static PlanCache plans;
            return plans;
        }

        bool is_aligned(const void* p) { return fftwf_alignment_of(reinterpret_cast<float*>(const_cast<void*>(p))) == 0; }
    }  // namespace

    namespace {
        // Large batches are split into one sub-batch per thread, each run by a
        // single-threaded plan: the transforms of a batch are independent, and
        // this keeps the speed predictable where FFTW's own threaded plans,
        // estimated rather than measured, can be far slower than one thread.
        template <class In, class Out, class RunBatch>
        void run_split(const FFTBatch& batch, In* in, Out* out, RunBatch run_batch)
        {
            const long elements = long(batch.n) * batch.howmany;
            const int nthreads = cache().threads();
            const int nparts = elements >= k_threaded_elements && batch.howmany >= 2 * nthreads ? nthreads : 1;
            if (nparts == 1) {
                run_batch(batch, in, out);
                return;
            }
#pragma omp parallel for num_threads(nparts) schedule(static)
            for (int part = 0; part < nparts; ++part) {
                const int first = int(long(batch.howmany) * part / nparts);
                const int last = int(long(batch.howmany) * (part + 1) / nparts);
                const long offset = long(first) * batch.dist;
                run_batch(FFTBatch{batch.n, last - first, batch.stride, batch.dist}, in + offset, out + offset);
            }
        }
    }  // namespace

    int fft_threads() { return cache().threads(); }

    void execute_c2c(const FFTBatch& batch, const std::complex<float>* in, std::complex<float>* out,
                     FFTDirection direction)
    {
        if (batch.n <= 0 || batch.howmany <= 0) {
            return;
        }
        const Kind kind = direction == FFTDirection::forward ? Kind::c2c_forward : Kind::c2c_backward;
        run_split(batch, in, out, [kind](const FFTBatch& part, const std::complex<float>* src, std::complex<float>* dst) {
            const PlanKey key{kind, part, src == dst, is_aligned(src) && is_aligned(dst)};
            fftwf_plan plan = cache().get(key);
            auto* fin = reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(src));
            fftwf_execute_dft(plan, fin, reinterpret_cast<fftwf_complex*>(dst));
        });
    }

    void execute_r2c(const FFTBatch& batch, const float* in, std::complex<float>* out)
    {
        if (batch.n <= 0 || batch.howmany <= 0) {
            return;
        }
        run_split(batch, in, out, [](const FFTBatch& part, const float* src, std::complex<float>* dst) {
            const PlanKey key{Kind::r2c, part, static_cast<const void*>(src) == static_cast<const void*>(dst),
                              is_aligned(src) && is_aligned(dst)};
            fftwf_plan plan = cache().get(key);
            fftwf_execute_dft_r2c(plan, const_cast<float*>(src), reinterpret_cast<fftwf_complex*>(dst));
        });
    }

}  // namespace Corvane::detail
