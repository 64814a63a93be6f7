#include "Floors.h"

#include "Corvane/Util/Array.h"

#include <fftw3.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

namespace Corvane::Bench {

    namespace {
        double seconds_since(std::chrono::steady_clock::time_point start)
        {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }

        // Ordinary values near 1e-20, far from the subnormal range, which
        // repeated unscaled transforms (each growing them by about the
        // window's size) leave far from overflow too.
        class SmallValues {
           public:
            explicit SmallValues(std::uint32_t seed) : m_state(seed) {}
            float next()
            {
                m_state = m_state * 1664525u + 1013904223u;
                return 1e-20f * (float(m_state >> 8) / float(1u << 24) + 0.5f);
            }

           private:
            std::uint32_t m_state;
        };

        // The toolkit's threshold for splitting a batch over threads.
        constexpr long k_threaded_elements = 1L << 18;

        // A "Vm...:   1234 kB" line of /proc/self/status, in bytes.
        std::size_t status_bytes(const std::string& field)
        {
            std::ifstream status("/proc/self/status");
            std::string line;
            while (std::getline(status, line)) {
                if (line.compare(0, field.size(), field) == 0 && line.size() > field.size() &&
                    line[field.size()] == ':') {
                    return std::size_t(std::stoull(line.substr(field.size() + 1))) * 1024;
                }
            }
            return 0;
        }
    }  // namespace

    // One batch of transforms split into one sub-batch per thread, each with a
    // single-threaded plan, executed in parallel: how the toolkit runs large
    // batches (one part for small arrays).
    struct SplitPlan {
        std::vector<fftwf_plan> parts;
        void execute() const
        {
#pragma omp parallel for num_threads(int(parts.size())) schedule(static) if (parts.size() > 1)
            for (int i = 0; i < int(parts.size()); ++i) {
                fftwf_execute(parts[i]);
            }
        }
        ~SplitPlan()
        {
            for (auto plan : parts) {
                fftwf_destroy_plan(plan);
            }
        }
    };

    namespace {
        int parts_for(int n, int howmany, int nthreads)
        {
            return long(n) * howmany >= k_threaded_elements && howmany >= 2 * nthreads ? nthreads : 1;
        }

        // Complex (sign given) or real-to-complex (sign 0) batch of howmany
        // transforms of n points; element j of transform b at b * dist + j * stride.
        std::unique_ptr<SplitPlan> split_plan(int n, int howmany, int stride, int dist, void* in, fftwf_complex* out,
                                              int sign, int nthreads, unsigned rigour)
        {
            const unsigned flags = rigour | FFTW_UNALIGNED;
            auto split = std::make_unique<SplitPlan>();
            const int nparts = parts_for(n, howmany, nthreads);
            for (int part = 0; part < nparts; ++part) {
                const int first = int(long(howmany) * part / nparts);
                const int count = int(long(howmany) * (part + 1) / nparts) - first;
                const long offset = long(first) * dist;
                fftwf_complex* dst = out + offset;
                if (sign == 0) {
                    float* src = static_cast<float*>(in) + offset;
                    split->parts.push_back(fftwf_plan_many_dft_r2c(1, &n, count, src, nullptr, stride, dist, dst,
                                                                   nullptr, stride, dist, flags));
                }
                else {
                    fftwf_complex* src = static_cast<fftwf_complex*>(in) + offset;
                    split->parts.push_back(fftwf_plan_many_dft(1, &n, count, src, nullptr, stride, dist, dst, nullptr,
                                                               stride, dist, sign, flags));
                }
            }
            return split;
        }
    }  // namespace

    // Buffers of one window shape and the plans on them. Batches follow the
    // toolkit's layout: column-major (wire, tick), "along ticks" is nT points
    // at stride nW, "along wires" nW contiguous points per tick.
    struct PathPassesFloor::Plans {
        int nwires, nticks;
        fftwf_complex* pair = nullptr;    // a mirror pair, transformed in place
        fftwf_complex* centre = nullptr;  // the centre group's spectrum
        fftwf_complex* sum = nullptr;     // the accumulated spectrum
        float* real = nullptr;            // the centre group's charge
        std::unique_ptr<SplitPlan> pair_ticks, pair_wires, pair_wires_back;
        std::unique_ptr<SplitPlan> centre_ticks, centre_wires, centre_wires_back;
        std::unique_ptr<SplitPlan> sum_ticks_back, sum_wires_back, response_wires, response_ticks;

        double planning_seconds = 0;  // making every plan below

        Plans(int nw, int nt, int nthreads, unsigned rigour) : nwires(nw), nticks(nt)
        {
            const long n = long(nw) * nt;
            pair = fftwf_alloc_complex(n);
            centre = fftwf_alloc_complex(n);
            sum = fftwf_alloc_complex(n);
            real = fftwf_alloc_real(n);
            const int sign_f = FFTW_FORWARD, sign_b = FFTW_BACKWARD;
            const auto planning = std::chrono::steady_clock::now();
            auto split_plan = [&](int n1, int howmany, int stride, int dist, void* in, fftwf_complex* out, int sign) {
                return Bench::split_plan(n1, howmany, stride, dist, in, out, sign, nthreads, rigour);
            };
            // along ticks: n = nT, howmany = nW, stride = nW, dist = 1
            pair_ticks = split_plan(nt, nw, nw, 1, pair, pair, sign_f);
            centre_ticks = split_plan(nt, nw, nw, 1, real, centre, 0);
            sum_ticks_back = split_plan(nt, nw, nw, 1, sum, sum, sign_b);
            sum_wires_back = split_plan(nw, nt, 1, nw, sum, sum, sign_b);
            response_ticks = split_plan(nt, nw, nw, 1, sum, pair, sign_f);
            // along wires: n = nW, howmany = nT, stride = 1, dist = nW
            pair_wires = split_plan(nw, nt, 1, nw, pair, pair, sign_f);
            pair_wires_back = split_plan(nw, nt, 1, nw, pair, pair, sign_b);
            centre_wires = split_plan(nw, nt, 1, nw, centre, centre, sign_f);
            centre_wires_back = split_plan(nw, nt, 1, nw, centre, centre, sign_b);
            // A response matrix is transformed out of place, from sum into pair.
            response_wires = split_plan(nw, nt, 1, nw, sum, pair, sign_f);
            planning_seconds = seconds_since(planning);
            refill();
        }
        // Ordinary values in every element (which also touches every page).
        void refill()
        {
            const long n = long(nwires) * nticks;
            SmallValues values(12345);
            for (long i = 0; i < n; ++i) {
                real[i] = values.next();
                pair[i][0] = values.next();
                pair[i][1] = values.next();
                centre[i][0] = centre[i][1] = 0.0f;
                sum[i][0] = values.next();
                sum[i][1] = values.next();
            }
        }
        ~Plans()
        {
            fftwf_free(pair);
            fftwf_free(centre);
            fftwf_free(sum);
            fftwf_free(real);
        }
        Plans(const Plans&) = delete;
        Plans& operator=(const Plans&) = delete;
    };

    PathPassesFloor::PathPassesFloor(int nthreads, Planning planning)
        : m_nthreads(nthreads > 0 ? nthreads : Array::fft_threads()), m_planning(planning)
    {
    }

    PathPassesFloor::~PathPassesFloor() = default;

    PathPassesFloor::Plans& PathPassesFloor::plans_for(int nwires, int nticks)
    {
        const auto key = std::make_pair(nwires, nticks);
        auto it = m_plans.find(key);
        if (it != m_plans.end()) {
            return *it->second;
        }
        // One shape's buffers at a time: a full-plane window takes a few
        // hundred MB.
        m_plans.clear();
        const unsigned rigour = m_planning == Planning::measured ? FFTW_MEASURE : FFTW_ESTIMATE;
        return *m_plans.emplace(key, std::make_unique<Plans>(nwires, nticks, m_nthreads, rigour)).first->second;
    }

    PathPassesFloor::Result PathPassesFloor::run(int nwires, int nticks, int ngroups, int repeats, Responses responses,
                                                 Path path)
    {
        Result best;
        if (nwires <= 0 || nticks <= 0 || ngroups <= 0) {
            return best;
        }
        Plans& p = plans_for(nwires, nticks);
        best.planning_seconds = p.planning_seconds;
        const int npairs = (ngroups - 1) / 2;
        const bool device = path == Path::device;
        best.transforms = device ? 2 * (npairs + 1) + 2 : 3 * npairs + 4;
        best.response_transforms = device ? 2 * (npairs + 1) : ngroups;
        best.seconds = best.response_seconds = std::numeric_limits<double>::max();
        for (int r = 0; r < std::max(1, repeats); ++r) {
            p.refill();
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; device && i <= npairs; ++i) {
                p.pair_ticks->execute();
                p.pair_wires->execute();
            }
            if (device) {
                p.sum_wires_back->execute();
                p.sum_ticks_back->execute();
            }
            for (int i = 0; !device && i < npairs; ++i) {
                p.pair_ticks->execute();
                p.pair_wires->execute();
                p.pair_wires_back->execute();
            }
            if (!device) {
                p.centre_ticks->execute();
                p.centre_wires->execute();
                p.centre_wires_back->execute();
                p.sum_ticks_back->execute();
            }
            best.seconds = std::min(best.seconds, seconds_since(start));
            if (responses == Responses::skipped) {
                best.response_seconds = 0;
                continue;
            }

            start = std::chrono::steady_clock::now();
            for (int g = 0; !device && g < ngroups; ++g) {
                p.response_wires->execute();
            }
            for (int g = 0; device && g <= npairs; ++g) {
                p.response_ticks->execute();
                p.response_wires->execute();
            }
            best.response_seconds = std::min(best.response_seconds, seconds_since(start));
        }
        return best;
    }

    // Buffers of one window shape and the 2-D plans on them. FFTW's 2-D
    // arrays are row-major, so the column-major (wire, tick) window is an
    // nT x nW array whose last (contiguous) axis is the wires.
    struct Transform2DFloor::Plans {
        int nwires, nticks;
        fftwf_complex* pair = nullptr;      // a mirror pair, transformed in place
        float* centre = nullptr;            // the centre group's charge
        fftwf_complex* centre_f = nullptr;  // its half spectrum
        fftwf_complex* sum = nullptr;       // the summed spectrum, inverted in place
        fftwf_plan pair_forward = nullptr, centre_forward = nullptr, sum_backward = nullptr;

        Plans(int nw, int nt, int nthreads) : nwires(nw), nticks(nt)
        {
            const long n = long(nw) * nt;
            pair = fftwf_alloc_complex(n);
            centre = fftwf_alloc_real(n);
            centre_f = fftwf_alloc_complex(long(nw / 2 + 1) * nt);
            sum = fftwf_alloc_complex(n);
            fftwf_plan_with_nthreads(nthreads);
            // Measuring overwrites the buffers; refill() follows.
            pair_forward = fftwf_plan_dft_2d(nt, nw, pair, pair, FFTW_FORWARD, FFTW_MEASURE);
            centre_forward = fftwf_plan_dft_r2c_2d(nt, nw, centre, centre_f, FFTW_MEASURE);
            sum_backward = fftwf_plan_dft_2d(nt, nw, sum, sum, FFTW_BACKWARD, FFTW_MEASURE);
            fftwf_plan_with_nthreads(1);
            refill();
        }
        // Ordinary values in every element (which also touches every page).
        void refill()
        {
            const long n = long(nwires) * nticks;
            SmallValues values(54321);
            for (long i = 0; i < n; ++i) {
                centre[i] = values.next();
                pair[i][0] = values.next();
                pair[i][1] = values.next();
                sum[i][0] = values.next();
                sum[i][1] = values.next();
            }
            std::fill_n(reinterpret_cast<float*>(centre_f), 2 * long(nwires / 2 + 1) * nticks, 0.0f);
        }
        ~Plans()
        {
            for (auto plan : {pair_forward, centre_forward, sum_backward}) {
                if (plan) {
                    fftwf_destroy_plan(plan);
                }
            }
            fftwf_free(pair);
            fftwf_free(centre);
            fftwf_free(centre_f);
            fftwf_free(sum);
        }
        Plans(const Plans&) = delete;
        Plans& operator=(const Plans&) = delete;
    };

    Transform2DFloor::Transform2DFloor(int nthreads) : m_nthreads(nthreads > 0 ? nthreads : Array::fft_threads())
    {
        fftwf_init_threads();
    }

    Transform2DFloor::~Transform2DFloor() = default;

    Transform2DFloor::Plans& Transform2DFloor::plans_for(int nwires, int nticks)
    {
        const auto key = std::make_pair(nwires, nticks);
        auto it = m_plans.find(key);
        if (it != m_plans.end()) {
            return *it->second;
        }
        m_plans.clear();  // one shape's buffers at a time
        return *m_plans.emplace(key, std::make_unique<Plans>(nwires, nticks, m_nthreads)).first->second;
    }

    Transform2DFloor::Result Transform2DFloor::run(int nwires, int nticks, int ngroups, int repeats)
    {
        Result best;
        if (nwires <= 0 || nticks <= 0 || ngroups <= 0) {
            return best;
        }
        Plans& p = plans_for(nwires, nticks);
        const int npairs = (ngroups - 1) / 2;
        best.transforms = npairs + 2;
        best.seconds = std::numeric_limits<double>::max();
        for (int r = 0; r < std::max(1, repeats); ++r) {
            p.refill();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < npairs; ++i) {
                fftwf_execute(p.pair_forward);
            }
            fftwf_execute(p.centre_forward);
            fftwf_execute(p.sum_backward);
            best.seconds = std::min(best.seconds, seconds_since(start));
        }
        return best;
    }

    double inverse_fft_batch_seconds(int n, int howmany, int nthreads, int repeats)
    {
        if (nthreads <= 0) {
            nthreads = Array::fft_threads();
        }
        const long size = long(n) * howmany;
        fftwf_complex* data = fftwf_alloc_complex(size);
        const auto plan = split_plan(n, howmany, 1, n, data, data, FFTW_BACKWARD, nthreads, FFTW_ESTIMATE);
        double best = std::numeric_limits<double>::max();
        for (int r = 0; r < repeats; ++r) {
            // Ordinary values: unscaled inverse transforms grow them by about n a pass.
            for (long i = 0; i < size; ++i) {
                data[i][0] = 1e-6f * float(i % 97);
                data[i][1] = -1e-6f * float(i % 89);
            }
            const auto start = std::chrono::steady_clock::now();
            plan->execute();
            best = std::min(best, seconds_since(start));
        }
        fftwf_free(data);
        return best;
    }

    namespace {
        // Bytes that, written over, leave nothing of earlier buffers in the
        // caches: twice the last-level cache, at least 64 MiB.
        std::size_t flush_bytes()
        {
            long llc = 0;
#ifdef _SC_LEVEL3_CACHE_SIZE
            llc = sysconf(_SC_LEVEL3_CACHE_SIZE);
#endif
            return std::max<std::size_t>(std::size_t(64) << 20, 2 * std::size_t(std::max(llc, 0L)));
        }
    }  // namespace

    double streaming_copy_seconds(std::size_t nfloats, int repeats)
    {
        if (nfloats == 0) {
            return 0;
        }
        std::vector<float> from(nfloats), to(nfloats);
        static std::vector<float> flush(flush_bytes() / sizeof(float));
        const int nthreads = std::max(1, omp_get_max_threads());
        // Each thread first touches the part it copies, as the copy's pages
        // are then local to it.
        auto run_parts = [&](std::size_t count_all, auto&& body) {
#pragma omp parallel for num_threads(nthreads) schedule(static) if (nthreads > 1)
            for (int part = 0; part < nthreads; ++part) {
                const std::size_t first = count_all * std::size_t(part) / std::size_t(nthreads);
                const std::size_t last = count_all * std::size_t(part + 1) / std::size_t(nthreads);
                body(first, last - first);
            }
        };
        run_parts(nfloats, [&](std::size_t first, std::size_t count) {
            std::fill_n(from.data() + first, count, 1.0f);
            std::fill_n(to.data() + first, count, 0.0f);
        });
        double best = std::numeric_limits<double>::max();
        for (int r = 0; r < std::max(1, repeats); ++r) {
            run_parts(flush.size(), [&](std::size_t first, std::size_t count) {
                std::fill_n(flush.data() + first, count, float(r));
            });
            const auto start = std::chrono::steady_clock::now();
            run_parts(nfloats, [&](std::size_t first, std::size_t count) {
                std::memcpy(to.data() + first, from.data() + first, count * sizeof(float));
            });
            best = std::min(best, seconds_since(start));
            // Keep the copy and the flush from being elided.
            from[r % nfloats] = to[(r + 1) % nfloats] + flush[r % flush.size()];
        }
        return best;
    }

    std::size_t resident_bytes() { return status_bytes("VmRSS"); }

    std::size_t peak_resident_bytes() { return status_bytes("VmHWM"); }

    bool reset_peak_resident()
    {
        std::ofstream refs("/proc/self/clear_refs");
        refs << "5";
        refs.flush();
        return bool(refs);
    }

}  // namespace Corvane::Bench
