#include "FFTPlans.h"

#include "Corvane/Util/HostThreads.h"

#include <fftw3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <tuple>
#include <type_traits>
#include <vector>

namespace Corvane::detail {

    namespace {
        // Arrays at least this large are transformed in pieces on several threads.
        constexpr long k_threaded_elements = 1L << 18;
        // A large batch is cut into at most this many pieces of whole
        // transforms. The cut depends on the batch alone, never on the thread
        // count, so every transform meets the same plan whatever the threads.
        constexpr int k_max_pieces = 64;

        enum class Kind { c2c_forward, c2c_backward, r2c };
        // user: the caller's arrays at any address; block: contiguous lines
        // in aligned block buffers.
        enum class Layout { user, block };

        struct PlanKey {
            Kind kind;
            FFTBatch batch;
            bool in_place;
            Layout layout = Layout::user;
            bool operator<(const PlanKey& o) const
            {
                return std::tie(kind, batch.n, batch.howmany, batch.stride, batch.dist, in_place, layout) <
                       std::tie(o.kind, o.batch.n, o.batch.howmany, o.batch.stride, o.batch.dist, o.in_place, o.layout);
            }
        };

        // FFTW's planner is not thread-safe; executing a plan on new arrays
        // is. A run meets a new shape of transform for nearly every window
        // size, so the cache keeps the k_max_plans used last: a plan in use
        // on another thread when it leaves the cache is destroyed once that
        // thread is done with it.
        class PlanCache {
           public:
            using Plan = std::shared_ptr<std::remove_pointer_t<fftwf_plan>>;
            static constexpr std::size_t k_max_plans = 1024;

            PlanCache() = default;
            ~PlanCache() { m_plans.clear(); }

            // The plan for key, made when it is new on in and out (never touched),
            // or for a block plan on aligned scratch of its own.
            Plan get(const PlanKey& key, void* in, void* out)
            {
                std::vector<Plan> leaving;  // destroyed after the lock is let go: their deleter takes it
                std::lock_guard<std::mutex> guard(m_lock);
                auto it = m_plans.find(key);
                if (it != m_plans.end()) {
                    it->second.last_use = ++m_clock;
                    return it->second.plan;
                }
                Plan plan(make(key, in, out), [this](fftwf_plan p) {
                    std::lock_guard<std::mutex> destroying(m_lock);
                    fftwf_destroy_plan(p);
                });
                while (m_plans.size() >= k_max_plans) {
                    auto oldest = std::min_element(m_plans.begin(), m_plans.end(), [](const auto& a, const auto& b) {
                        return a.second.last_use < b.second.last_use;
                    });
                    leaving.push_back(std::move(oldest->second.plan));
                    m_plans.erase(oldest);
                }
                m_plans.emplace(key, Entry{plan, ++m_clock});
                // The guard goes before `leaving`, declared earlier.
                return plan;
            }

           private:
            struct Entry {
                Plan plan;
                unsigned long last_use;
            };

            // Plans are made on the caller's own arrays: estimated plans
            // never read or write the arrays they are made on (FFTW's
            // planner measures nothing under FFTW_ESTIMATE), and planning on
            // them needs no scratch copies. Scratch arrays the size of the
            // batch would be allocated by FFTW, whose allocator aborts the
            // process when memory runs out, where the caller's arrays were
            // allocated, and checked, by the caller. Every plan is made for
            // any alignment: FFTW's aligned plans round differently, so
            // results would otherwise depend on where the allocator put an
            // array (and on estimated plans they were not faster for our
            // shapes).
            static fftwf_plan make(const PlanKey& key, void* in, void* out)
            {
                if (key.layout == Layout::block) {
                    return make_block(key);
                }
                const FFTBatch& b = key.batch;
                const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
                if (key.kind == Kind::r2c) {
                    return fftwf_plan_many_dft_r2c(1, &b.n, b.howmany, static_cast<float*>(in), nullptr, b.stride,
                                                   b.dist, static_cast<fftwf_complex*>(out), nullptr, b.stride, b.dist,
                                                   flags);
                }
                const int sign = key.kind == Kind::c2c_forward ? FFTW_FORWARD : FFTW_BACKWARD;
                return fftwf_plan_many_dft(1, &b.n, b.howmany, static_cast<fftwf_complex*>(in), nullptr, b.stride,
                                           b.dist, static_cast<fftwf_complex*>(out), nullptr, b.stride, b.dist, sign,
                                           flags);
            }

            // Block plans are made on fftwf_malloc'd scratch, aligned as the
            // block buffers are, without FFTW_UNALIGNED: they may use SIMD
            // codelets, and every block buffer meets them with the same
            // alignment. Complex in place; real out of place, lines of n
            // reals into lines of n/2 + 1 bins.
            static fftwf_plan make_block(const PlanKey& key)
            {
                const int n = key.batch.n, howmany = key.batch.howmany;
                const int nbins = n / 2 + 1;
                const unsigned flags = FFTW_ESTIMATE;
                fftwf_plan plan = nullptr;
                if (key.kind == Kind::r2c) {
                    float* in = fftwf_alloc_real(std::size_t(n) * howmany);
                    fftwf_complex* out = fftwf_alloc_complex(std::size_t(nbins) * howmany);
                    plan = fftwf_plan_many_dft_r2c(1, &n, howmany, in, nullptr, 1, n, out, nullptr, 1, nbins, flags);
                    fftwf_free(in);
                    fftwf_free(out);
                }
                else {
                    fftwf_complex* lines = fftwf_alloc_complex(std::size_t(n) * howmany);
                    const int sign = key.kind == Kind::c2c_forward ? FFTW_FORWARD : FFTW_BACKWARD;
                    plan = fftwf_plan_many_dft(1, &n, howmany, lines, nullptr, 1, n, lines, nullptr, 1, n, sign, flags);
                    fftwf_free(lines);
                }
                return plan;
            }

            std::mutex m_lock;
            std::map<PlanKey, Entry> m_plans;
            unsigned long m_clock = 0;
        };

        PlanCache& cache()
        {
            static PlanCache plans;
            return plans;
        }
    }  // namespace

    namespace {
        // Transforms at least this long have their work buffers reserved.
        constexpr long k_reserved_length = 1L << 16;
        // The work buffers of one running transform of length n, in complex
        // values of n: a prime length is run by Rader's algorithm (a buffer
        // of n - 1 values, and its inner transforms' own, less than n more)
        // or Bluestein's (one of the power of two at least 2n - 1, under 4n).
        constexpr long k_buffers_per_length = 4;

        // FFTW's plans for long transforms allocate work buffers while they
        // are made and each time they run, and FFTW's allocator aborts the
        // process when memory runs out. Before `workers` transforms of
        // length n run at once, the memory their buffers may take is
        // allocated here, where running out is a std::bad_alloc the caller
        // reports, and let go just before they start, so that it is there
        // for FFTW's own allocations.
        void reserve_fftw_buffers(long n, int workers)
        {
            if (n < k_reserved_length) {
                return;
            }
            const std::size_t bytes =
                std::size_t(workers) * std::size_t(n) * k_buffers_per_length * sizeof(std::complex<float>);
            // Called through a volatile pointer, so that the compiler cannot
            // drop an allocation whose memory is never used.
            void* (*volatile allocate)(std::size_t) = &::operator new;
            ::operator delete(allocate(bytes));  // std::bad_alloc when the memory is not there
        }

        // Large batches are cut into pieces of whole transforms, which the
        // host threads share, each piece run by a single-threaded plan: the
        // transforms of a batch are independent, and this keeps the speed
        // predictable where FFTW's own threaded plans, estimated rather than
        // measured, can be far slower than one thread.
        template <class In, class Out, class RunBatch>
        void run_split(const FFTBatch& batch, In* in, Out* out, RunBatch run_batch)
        {
            const long elements = long(batch.n) * batch.howmany;
            const int nthreads = HostThreads::count();
            if (elements < k_threaded_elements || batch.howmany < 2) {
                reserve_fftw_buffers(batch.n, 1);
                run_batch(batch, in, out);
                return;
            }
            // One thread runs the same pieces, so it meets the same plans.
            const int piece = (batch.howmany + k_max_pieces - 1) / k_max_pieces;
            const int npieces = (batch.howmany + piece - 1) / piece;
            const int nworkers = std::min(nthreads, npieces);
            reserve_fftw_buffers(batch.n, nworkers);
#pragma omp parallel for num_threads(nworkers) schedule(dynamic) if (nworkers > 1)
            for (int ipiece = 0; ipiece < npieces; ++ipiece) {
                const int first = ipiece * piece;
                const int count = std::min(piece, batch.howmany - first);
                const long offset = long(first) * batch.dist;
                run_batch(FFTBatch{batch.n, count, batch.stride, batch.dist}, in + offset, out + offset);
            }
        }
    }  // namespace

    int fft_threads() { return HostThreads::count(); }

    namespace {
        struct FFTWFree {
            void operator()(void* p) const { fftwf_free(p); }
        };
        struct BlockBuffers {
            std::unique_ptr<void, FFTWFree> data[2];
            std::size_t bytes[2] = {0, 0};
        };
    }  // namespace

    void* block_buffer(int slot, std::size_t nbytes)
    {
        thread_local BlockBuffers buffers;
        if (buffers.bytes[slot] < nbytes) {
            buffers.data[slot].reset();
            buffers.data[slot].reset(fftwf_malloc(nbytes));
            if (!buffers.data[slot]) {
                throw std::bad_alloc();
            }
            buffers.bytes[slot] = nbytes;
        }
        return buffers.data[slot].get();
    }

    void execute_block_c2c(int n, int howmany, std::complex<float>* lines, FFTDirection direction)
    {
        if (n <= 0 || howmany <= 0) {
            return;
        }
        const Kind kind = direction == FFTDirection::forward ? Kind::c2c_forward : Kind::c2c_backward;
        auto* data = reinterpret_cast<fftwf_complex*>(lines);
        const PlanCache::Plan plan =
            cache().get(PlanKey{kind, FFTBatch{n, howmany, 1, n}, true, Layout::block}, data, data);
        fftwf_execute_dft(plan.get(), data, data);
    }

    void execute_block_r2c(int n, int howmany, const float* lines, std::complex<float>* spectra)
    {
        if (n <= 0 || howmany <= 0) {
            return;
        }
        auto* in = const_cast<float*>(lines);
        auto* out = reinterpret_cast<fftwf_complex*>(spectra);
        const PlanCache::Plan plan =
            cache().get(PlanKey{Kind::r2c, FFTBatch{n, howmany, 1, n}, false, Layout::block}, in, out);
        fftwf_execute_dft_r2c(plan.get(), in, out);
    }

    void execute_c2c(const FFTBatch& batch, const std::complex<float>* in, std::complex<float>* out,
                     FFTDirection direction)
    {
        if (batch.n <= 0 || batch.howmany <= 0) {
            return;
        }
        const Kind kind = direction == FFTDirection::forward ? Kind::c2c_forward : Kind::c2c_backward;
        run_split(batch, in, out,
                  [kind](const FFTBatch& part, const std::complex<float>* src, std::complex<float>* dst) {
                      const PlanKey key{kind, part, src == dst};
                      auto* fin = reinterpret_cast<fftwf_complex*>(const_cast<std::complex<float>*>(src));
                      auto* fout = reinterpret_cast<fftwf_complex*>(dst);
                      const PlanCache::Plan plan = cache().get(key, fin, fout);
                      fftwf_execute_dft(plan.get(), fin, fout);
                  });
    }

    void execute_r2c(const FFTBatch& batch, const float* in, std::complex<float>* out)
    {
        if (batch.n <= 0 || batch.howmany <= 0) {
            return;
        }
        run_split(batch, in, out, [](const FFTBatch& part, const float* src, std::complex<float>* dst) {
            const PlanKey key{Kind::r2c, part, static_cast<const void*>(src) == static_cast<const void*>(dst)};
            auto* fin = const_cast<float*>(src);
            auto* fout = reinterpret_cast<fftwf_complex*>(dst);
            const PlanCache::Plan plan = cache().get(key, fin, fout);
            fftwf_execute_dft_r2c(plan.get(), fin, fout);
        });
    }

}  // namespace Corvane::detail
