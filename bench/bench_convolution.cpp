// Speed of the convolution paths over a full-plane window, each against the
// 2-D transforms the physics of the window needs and against the bare FFTW
// passes the path itself makes of the same shapes.
//
// Counters: stage_s is the mean seconds per call of the stage; fft2d_floor_s
// the 2-D FFT floor of its window (bench/floors: one 2-D complex transform a
// mirror pair, a 2-D real one for the centre group, one 2-D inverse, measured
// FFTW plans), ratio the stage over it; floor_s the bare 1-D passes of the
// path, ratio_passes the stage over them; for the host path, floor_cached_s
// and ratio_cached count only the passes a call makes once its response
// matrices are cached. The matrix benchmark also reports
// vector_over_matrix when the vector benchmark ran before it.
//
// The host path runs on two kinds of charge: "sparse", a few entries per
// group scattered over a full-plane window, and "dense", a plane of the
// dense workload (960 x 1750 window, 3.5 M entries in runs of ticks as the
// sampling makes them), where packing the lists matters. ChargePacking
// times the packing of one dense mirror pair alone (pack_s, with
// entries_per_s). page_faults is the mean number of minor page faults per
// call of the stage (its arrays' first-touched pages).
//
// DeviceConvolution runs the device path's convolution (scatter of sampled
// patches into pair views, view transforms, products, one inverse) on the
// patches of random depos over a plane of the dense window's size, and
// beside it, in the same iterations, the host path's convolution of the
// charge lists the same patches make: device_over_vector is the quotient of
// their times, fft2d_floor_s the window's 2-D FFT floor and floor_s the bare
// FFTW passes the device path runs.
#include "Floors.h"

#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/ImpactTransform.h"
#include "CorvanePardrift/KokkosArray.h"
#include "CorvanePardrift/detail/ChargePacking.h"
#include "CorvanePardrift/detail/HostLoops.h"

#include "Corvane/Iface/IImpactResponse.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Util/Binning.h"
#include "Corvane/Util/Pimpos.h"
#include "Corvane/Util/Array.h"
#include "Corvane/Util/Units.h"
#include "Corvane/Util/Waveform.h"

#include <Kokkos_Core.hpp>
#include <benchmark/benchmark.h>

#include <fftw3.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace Corvane;
using Corvane::Pardrift::ImpactTransform;

namespace {

    constexpr int k_nwires = 1000;     // wires of the window, a fast length
    constexpr int k_nticks = 6000;     // ticks of the window, a fast length
    constexpr int k_resp_ticks = 200;  // ticks of each response's spectrum
    constexpr int k_resp_wires = 21;
    constexpr int k_entries_per_group = 20000;

    class BenchResponse : public IImpactResponse {
       public:
        BenchResponse(int impact, int nbins) : m_impact(impact)
        {
            Waveform::realseq_t wave(nbins, 0.0f);
            for (int t = 0; t < 60; ++t) {
                wave[t] = float(std::sin(0.3 * impact + 0.4 * t) * std::exp(-0.05 * t));
            }
            m_spectrum = Waveform::dft(wave);
        }
        int impact() const override { return m_impact; }
        const Waveform::compseq_t& spectrum() const override { return m_spectrum; }
        int waveform_length() const override { return 60; }

       private:
        int m_impact;
        Waveform::compseq_t m_spectrum;
    };

    // Ten impact spacings per 5 mm pitch, responses over 21 wires.
    class BenchPlaneResponse : public IPlaneImpactResponse {
       public:
        BenchPlaneResponse()
        {
            for (int k = -m_kmax; k <= m_kmax; ++k) {
                m_resp.push_back(std::make_shared<BenchResponse>(k, k_resp_ticks));
            }
        }
        IImpactResponse::pointer closest(double relpitch) const override
        {
            const int k = std::clamp(int(std::lround(relpitch / 0.5)), -m_kmax, m_kmax);
            return m_resp[k + m_kmax];
        }
        double pitch() const override { return 5.0; }
        double impact() const override { return 0.5; }
        int nwires() const override { return k_resp_wires; }
        int nbins() const override { return k_resp_ticks; }
        double tick() const override { return 0.5 * units::us; }

       private:
        int m_kmax = 110;
        std::vector<IImpactResponse::pointer> m_resp;
    };

    const ImpactTransform::Window k_window{0, k_nwires, 0, k_nticks};
    const ImpactTransform::Window k_dense_window{0, 960, 0, 1750};
    constexpr int k_dense_entries = 3500000;

    std::vector<ImpactTransform::charge_list_t> make_charge(int ngroups)
    {
        std::mt19937 gen(12345);
        std::uniform_int_distribution<int> wire(0, k_nwires - 1), tick(0, k_nticks - 1);
        std::uniform_real_distribution<double> charge(0.0, 1000.0);
        std::vector<ImpactTransform::charge_list_t> lists(ngroups);
        for (auto& list : lists) {
            for (int i = 0; i < k_entries_per_group; ++i) {
                list.emplace_back(wire(gen), tick(gen), charge(gen));
            }
        }
        return lists;
    }

    // Charge as the sampling of many depos gives it: per depo, runs of
    // consecutive ticks on one or two wires in the lists of a few
    // neighbouring groups, depos in random order over the window.
    std::vector<ImpactTransform::charge_list_t> make_dense_charge(int ngroups, const ImpactTransform::Window& w,
                                                                  long nentries)
    {
        std::mt19937 gen(777);
        std::uniform_int_distribution<int> wire(w.start_ch + 1, w.end_ch - 3), tick(w.start_tick, w.end_tick - 40),
            group(0, ngroups - 3), nticks(8, 30);
        std::uniform_real_distribution<double> charge(0.0, 100.0);
        std::vector<ImpactTransform::charge_list_t> lists(ngroups);
        long made = 0;
        while (made < nentries) {
            const int w0 = wire(gen), t0 = tick(gen), g0 = group(gen), nt = nticks(gen);
            for (int g = g0; g < g0 + 3; ++g) {
                for (int dw = 0; dw < 2; ++dw) {
                    for (int t = t0; t < t0 + nt; ++t) {
                        lists[g].emplace_back(w0 + dw, t, charge(gen));
                    }
                    made += nt;
                }
            }
        }
        return lists;
    }

    long minor_page_faults()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    }

    double seconds_since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // Bare FFTW plans and buffers for batches of 1-D transforms, estimated,
    // with FFTW's own threads for large arrays at the toolkit's thread count,
    // executed out of place.
    class FFTFloor {
       public:
        FFTFloor()
        {
            fftwf_init_threads();
            m_nthreads = Corvane::Array::fft_threads();
            const long n = long(k_nwires) * k_nticks;
            m_cin = fftwf_alloc_complex(n);
            m_cout = fftwf_alloc_complex(n);
            m_rin = fftwf_alloc_real(n);
            std::fill(m_rin, m_rin + n, 0.5f);
            for (long i = 0; i < n; ++i) {
                m_cin[i][0] = 0.5f;
                m_cin[i][1] = 0.25f;
            }
        }
        ~FFTFloor()
        {
            for (auto p : m_plans) {
                fftwf_destroy_plan(p);
            }
            fftwf_free(m_cin);
            fftwf_free(m_cout);
            fftwf_free(m_rin);
        }

        // dim 0: every row along the ticks; dim 1: every column along the wires.
        fftwf_plan c2c(int rows, int cols, int dim, int sign)
        {
            int n, howmany, stride, dist;
            batch(rows, cols, dim, n, howmany, stride, dist);
            threads_for(long(rows) * cols);
            return keep(fftwf_plan_many_dft(1, &n, howmany, m_cin, nullptr, stride, dist, m_cout, nullptr, stride, dist,
                                            sign, FFTW_ESTIMATE));
        }
        fftwf_plan r2c(int rows, int cols, int dim)
        {
            int n, howmany, stride, dist;
            batch(rows, cols, dim, n, howmany, stride, dist);
            threads_for(long(rows) * cols);
            return keep(fftwf_plan_many_dft_r2c(1, &n, howmany, m_rin, nullptr, stride, dist, m_cout, nullptr, stride,
                                                dist, FFTW_ESTIMATE));
        }

       private:
        static void batch(int rows, int cols, int dim, int& n, int& howmany, int& stride, int& dist)
        {
            if (dim == 0) {
                n = cols, howmany = rows, stride = rows, dist = 1;
            }
            else {
                n = rows, howmany = cols, stride = 1, dist = rows;
            }
        }
        void threads_for(long elements) { fftwf_plan_with_nthreads(elements >= (1L << 18) ? m_nthreads : 1); }
        fftwf_plan keep(fftwf_plan p)
        {
            m_plans.push_back(p);
            return p;
        }

        int m_nthreads = 1;
        fftwf_complex* m_cin = nullptr;
        fftwf_complex* m_cout = nullptr;
        float* m_rin = nullptr;
        std::vector<fftwf_plan> m_plans;
    };

    // The transforms of the host path, in its order: per mirror pair the
    // charge forward along ticks and wires, the response along wires and the
    // product back along wires; the same for the centre group from real
    // input; one inverse along ticks for all; and per group and wire offset
    // one inverse and one forward 1-D transform of a response row.
    struct VectorFloorPlans {
        std::vector<fftwf_plan> sequence;
        // For windows of up to k_nwires x k_nticks.
        VectorFloorPlans(FFTFloor& f, int nwires, int nticks)
        {
            const fftwf_plan c0 = f.c2c(nwires, nticks, 0, FFTW_FORWARD);
            const fftwf_plan c1 = f.c2c(nwires, nticks, 1, FFTW_FORWARD);
            const fftwf_plan i1 = f.c2c(nwires, nticks, 1, FFTW_BACKWARD);
            const fftwf_plan i0 = f.c2c(nwires, nticks, 0, FFTW_BACKWARD);
            const fftwf_plan r0 = f.r2c(nwires, nticks, 0);
            const fftwf_plan resp_inv = f.c2c(k_resp_ticks, 1, 1, FFTW_BACKWARD);
            const fftwf_plan resp_fwd = f.r2c(1, nticks, 0);
            for (int pair = 0; pair < 5; ++pair) {
                sequence.insert(sequence.end(), {c0, c1, c1, i1});
            }
            sequence.insert(sequence.end(), {r0, c1, c1, i1, i0});
            for (int row = 0; row < 6 * k_resp_wires; ++row) {
                sequence.insert(sequence.end(), {resp_inv, resp_fwd});
            }
            // With the response matrices cached, a call needs only the charge
            // transforms: three per pair and for the centre, and the last one.
            for (int pair = 0; pair < 5; ++pair) {
                cached.insert(cached.end(), {c0, c1, i1});
            }
            cached.insert(cached.end(), {r0, c1, i1, i0});
        }
        std::vector<fftwf_plan> cached;
    };

    // The transforms of the matrix path: the charge rows forward along ticks
    // and wires, the response matrix along wires, the product back along
    // wires, the sum back along ticks, and the response's 1-D pair.
    struct MatrixFloorPlans {
        std::vector<fftwf_plan> sequence;
        explicit MatrixFloorPlans(FFTFloor& f)
        {
            sequence = {f.r2c(k_nwires, k_nticks, 0),
                        f.c2c(k_nwires, k_nticks, 1, FFTW_FORWARD),
                        f.c2c(k_nwires, k_nticks, 1, FFTW_FORWARD),
                        f.c2c(k_nwires, k_nticks, 1, FFTW_BACKWARD),
                        f.c2c(k_nwires, k_nticks, 0, FFTW_BACKWARD),
                        f.c2c(k_resp_ticks, 1, 1, FFTW_BACKWARD),
                        f.r2c(1, k_nticks, 0)};
        }
    };

    double run_floor(const std::vector<fftwf_plan>& sequence)
    {
        const auto start = std::chrono::steady_clock::now();
        for (auto p : sequence) {
            fftwf_execute(p);
        }
        return seconds_since(start);
    }

    FFTFloor& floor_buffers()
    {
        static FFTFloor floor;
        return floor;
    }

    double g_vector_stage_s = 0;

    Bench::Transform2DFloor& fft2d_floor()
    {
        static Bench::Transform2DFloor floor;
        return floor;
    }

    enum class Charge { sparse, dense };

    void BM_VectorConvolution(benchmark::State& state, Charge kind)
    {
        const BenchPlaneResponse pir;
        const auto groups = ImpactTransform::impact_groups(pir);
        const ImpactTransform::Window window = kind == Charge::sparse ? k_window : k_dense_window;
        const auto charge = kind == Charge::sparse ? make_charge(groups.num_group)
                                                   : make_dense_charge(groups.num_group, window, k_dense_entries);
        const VectorFloorPlans plans(floor_buffers(), window.nwires(), window.nticks());
        {
            // Warm-up: the toolkit makes its plans on first use.
            auto lists = charge;
            ImpactTransform::convolve_vector(lists, groups.vec_map_resp, groups.num_pad_wire, window, "bench");
        }
        fft2d_floor().run(window.nwires(), window.nticks(), groups.num_group);  // plans and pages
        double stage_s = 0, floor_s = 0, cached_floor_s = 0, fft2d_s = 0;
        long calls = 0, faults = 0;
        for (auto _ : state) {
            auto lists = charge;
            const long faults_before = minor_page_faults();
            const auto start = std::chrono::steady_clock::now();
            auto result = ImpactTransform::convolve_vector(lists, groups.vec_map_resp, groups.num_pad_wire, window,
                                                           "bench response");
            benchmark::DoNotOptimize(result.data());
            const double s = seconds_since(start);
            faults += minor_page_faults() - faults_before;
            state.SetIterationTime(s);
            stage_s += s;
            floor_s += run_floor(plans.sequence);
            cached_floor_s += run_floor(plans.cached);
            fft2d_s += fft2d_floor().run(window.nwires(), window.nticks(), groups.num_group).seconds;
            ++calls;
        }
        state.counters["stage_s"] = stage_s / calls;
        state.counters["fft2d_floor_s"] = fft2d_s / calls;
        state.counters["ratio"] = stage_s / fft2d_s;
        state.counters["floor_s"] = floor_s / calls;
        state.counters["ratio_passes"] = stage_s / floor_s;
        state.counters["transforms_2d"] = 25;
        state.counters["floor_cached_s"] = cached_floor_s / calls;
        state.counters["ratio_cached"] = stage_s / cached_floor_s;
        state.counters["host_threads"] = Pardrift::detail::host_threads();
        state.counters["page_faults"] = double(faults) / double(calls);
        if (kind == Charge::sparse) {
            g_vector_stage_s = stage_s / calls;
        }
    }

    // One dense mirror pair packed into its complex array, the array zeroed
    // untimed between calls; the argument is the number of runs the entries
    // are sorted in (0: as the convolution chooses, which with one thread is
    // no sorting).
    void BM_ChargePacking(benchmark::State& state)
    {
        const auto& w = k_dense_window;
        const auto lists = make_dense_charge(11, w, k_dense_entries);
        const std::vector<Pardrift::detail::PackSource> sources{{&lists[3], -w.start_ch, 1, w.start_tick, 0},
                                                                {&lists[7], w.end_ch - 1, -1, w.start_tick, 1}};
        std::vector<std::complex<float>> pair(std::size_t(w.nwires()) * w.nticks());
        const Pardrift::detail::PackTarget target{reinterpret_cast<float*>(pair.data()), w.nwires(), w.nticks(), 2};
        Pardrift::detail::ChargePacker packer;
        const Pardrift::detail::PackSplit split{long(state.range(0))};
        packer.pack(target, sources, Pardrift::detail::PackSum::in_float, split);  // buffers and pages
        double total = 0;
        for (auto _ : state) {
            std::fill(pair.begin(), pair.end(), std::complex<float>());
            const auto start = std::chrono::steady_clock::now();
            packer.pack(target, sources, Pardrift::detail::PackSum::in_float, split);
            benchmark::DoNotOptimize(pair.data());
            const double s = seconds_since(start);
            state.SetIterationTime(s);
            total += s;
        }
        const double entries = double(lists[3].size() + lists[7].size());
        state.counters["pack_s"] = total / double(state.iterations());
        state.counters["entries"] = entries;
        state.counters["entries_per_s"] = entries * double(state.iterations()) / total;
        state.counters["host_threads"] = Pardrift::detail::host_threads();
    }

    void BM_MatrixConvolution(benchmark::State& state)
    {
        const BenchPlaneResponse pir;
        const auto groups = ImpactTransform::impact_groups(pir);
        // Rows as the matrix path sizes them for this window: the fast length
        // of nW * 10 pitch bins and about twice its padding.
        const int rows = 10 * k_nwires + 16;
        KokkosArray::array_xxf f_data = KokkosArray::Zero<KokkosArray::array_xxf>(rows, k_nticks);
        {
            auto h = Kokkos::create_mirror_view(f_data);
            Kokkos::deep_copy(h, f_data);
            std::mt19937 gen(54321);
            std::uniform_int_distribution<int> row(0, rows - 1), tick(0, k_nticks - 1);
            for (int i = 0; i < 11 * k_entries_per_group; ++i) {
                h(row(gen), tick(gen)) += 100.0f;
            }
            Kokkos::deep_copy(f_data, h);
        }
        const MatrixFloorPlans plans(floor_buffers());
        ImpactTransform::convolve_matrix(f_data, groups.vec_map_resp, k_window, "bench");  // warm-up
        double stage_s = 0, floor_s = 0;
        long calls = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            auto result = ImpactTransform::convolve_matrix(f_data, groups.vec_map_resp, k_window, "bench response");
            benchmark::DoNotOptimize(result.data());
            const double s = seconds_since(start);
            state.SetIterationTime(s);
            stage_s += s;
            floor_s += run_floor(plans.sequence);
            ++calls;
        }
        state.counters["stage_s"] = stage_s / calls;
        state.counters["floor_s"] = floor_s / calls;
        state.counters["ratio"] = stage_s / floor_s;
        state.counters["transforms_2d"] = 5;
        if (g_vector_stage_s > 0) {
            state.counters["vector_over_matrix"] = g_vector_stage_s / (stage_s / calls);
        }
    }

    // The transforms of the device path: per mirror pair and for the centre
    // group a forward 2-D transform (along ticks, then wires), and one
    // inverse 2-D transform of the sum; responses cached.
    struct DeviceFloorPlans {
        std::vector<fftwf_plan> sequence;
        DeviceFloorPlans(FFTFloor& f, int nwires, int nticks)
        {
            const fftwf_plan c0 = f.c2c(nwires, nticks, 0, FFTW_FORWARD);
            const fftwf_plan c1 = f.c2c(nwires, nticks, 1, FFTW_FORWARD);
            for (int group = 0; group < 6; ++group) {
                sequence.insert(sequence.end(), {c0, c1});
            }
            sequence.insert(sequence.end(),
                            {f.c2c(nwires, nticks, 1, FFTW_BACKWARD), f.c2c(nwires, nticks, 0, FFTW_BACKWARD)});
        }
    };

    void BM_DeviceConvolution(benchmark::State& state)
    {
        const BenchPlaneResponse pir;
        const auto groups = ImpactTransform::impact_groups(pir);
        // A plane whose window is about the dense one: 930 wires, 1700 ticks.
        const int nwires = 930, nticks = 1700;
        const Pimpos pimpos(nwires, 0.0, (nwires - 1) * 5.0, Vector(0, 0, 1), Vector(0, 1, 0), Point(0, 0, 0), 10);
        const Binning tbins(nticks, 0.0, nticks * 500.0);
        auto sampled = [&](auto&& sample) {
            Pardrift::BinnedDiffusion_transform bd(pimpos, tbins, 3.0, nullptr,
                                                   Pardrift::BinnedDiffusion_transform::linear);
            std::mt19937 gen(2468);
            std::uniform_real_distribution<double> pitch(10.0, (nwires - 3) * 5.0), time(5000.0, (nticks - 10) * 500.0),
                width(0.2, 2.0);
            for (int i = 0; i < 20000; ++i) {
                auto depo = std::make_shared<SimpleDepo>(time(gen), Point(0, pitch(gen), 0), 1000.0);
                bd.add(depo, 500.0 * width(gen), width(gen));
            }
            const auto window = ImpactTransform::output_window(bd.impact_bin_range(3.0), bd.time_bin_range(3.0),
                                                               groups.num_group, groups.num_pad_wire, 60);
            return std::make_pair(window, sample(bd));
        };
        const auto [window, charge] = sampled(
            [&](Pardrift::BinnedDiffusion_transform& bd) { return bd.sample_device_charge(groups.vec_impact); });
        const auto lists = sampled([&](Pardrift::BinnedDiffusion_transform& bd) {
                               std::vector<ImpactTransform::charge_list_t> l(groups.num_group);
                               auto impacts = groups.vec_impact;
                               bd.get_charge_vec(l, impacts);
                               return l;
                           }).second;
        const DeviceFloorPlans plans(floor_buffers(), window.nwires(), window.nticks());
        {
            // Warm-up: plans and cached response spectra.
            auto l = lists;
            ImpactTransform::convolve_vector(l, groups.vec_map_resp, groups.num_pad_wire, window, "bench");
            ImpactTransform::convolve_device(charge, groups.vec_map_resp, groups.num_pad_wire, window, "bench");
        }
        fft2d_floor().run(window.nwires(), window.nticks(), groups.num_group);  // plans and pages
        double stage_s = 0, vector_s = 0, floor_s = 0, fft2d_s = 0;
        long calls = 0;
        for (auto _ : state) {
            auto l = lists;
            auto start = std::chrono::steady_clock::now();
            auto host = ImpactTransform::convolve_vector(l, groups.vec_map_resp, groups.num_pad_wire, window, "bench");
            benchmark::DoNotOptimize(host.data());
            vector_s += seconds_since(start);
            start = std::chrono::steady_clock::now();
            auto result =
                ImpactTransform::convolve_device(charge, groups.vec_map_resp, groups.num_pad_wire, window, "bench");
            Kokkos::fence();
            benchmark::DoNotOptimize(result.data());
            const double s = seconds_since(start);
            state.SetIterationTime(s);
            stage_s += s;
            floor_s += run_floor(plans.sequence);
            fft2d_s += fft2d_floor().run(window.nwires(), window.nticks(), groups.num_group).seconds;
            ++calls;
        }
        state.counters["stage_s"] = stage_s / calls;
        state.counters["vector_s"] = vector_s / calls;
        state.counters["device_over_vector"] = stage_s / vector_s;
        state.counters["fft2d_floor_s"] = fft2d_s / calls;
        state.counters["ratio"] = stage_s / fft2d_s;
        state.counters["vector_ratio"] = vector_s / fft2d_s;
        state.counters["floor_s"] = floor_s / calls;
        state.counters["ratio_passes"] = stage_s / floor_s;
        state.counters["transforms_2d"] = 7;
        state.counters["window_wires"] = window.nwires();
        state.counters["window_ticks"] = window.nticks();
        state.counters["patch_bins"] = double(charge.batch.total);
        state.counters["host_threads"] = Pardrift::detail::host_threads();
    }

    // The host convolution's transforms alone on one window shape (wires,
    // ticks, impact groups): per mirror pair a complex forward transform of
    // both axes, the centre group's real forward transform and one complex
    // inverse, made once with the toolkit's 2-D forms (two_d_s, as the
    // convolution makes them) and once as its 1-D passes along each axis in
    // turn (axis_passes_s), beside the window's 2-D FFT floor in the same
    // iterations (fft2d_floor_s); best of the iterations each.
    void BM_WindowTransforms(benchmark::State& state)
    {
        const int nwires = int(state.range(0)), nticks = int(state.range(1)), ngroups = int(state.range(2));
        const int npairs = (ngroups - 1) / 2;
        const long ncells = long(nwires) * nticks;
        std::mt19937 gen(29);
        std::uniform_real_distribution<float> value(-1, 1);
        std::vector<std::complex<float>> charge(static_cast<std::size_t>(ncells)), work(charge.size());
        std::vector<float> centre(charge.size());
        for (long i = 0; i < ncells; ++i) {
            charge[std::size_t(i)] = {value(gen), value(gen)};
            centre[std::size_t(i)] = value(gen);
        }
        auto two_d = [&]() {
            for (int i = 0; i < npairs; ++i) {
                std::copy(charge.begin(), charge.end(), work.begin());
                Array::dft2_cc(work.data(), work.data(), nwires, nticks);
            }
            Array::dft2_rc(centre.data(), work.data(), nwires, nticks);
            Array::idft2_cc(work.data(), work.data(), nwires, nticks);
        };
        auto axis_passes = [&]() {
            for (int i = 0; i < npairs; ++i) {
                std::copy(charge.begin(), charge.end(), work.begin());
                Array::dft_cc(work.data(), work.data(), nwires, nticks, 0);
                Array::dft_cc(work.data(), work.data(), nwires, nticks, 1);
            }
            Array::dft_rc(centre.data(), work.data(), nwires, nticks, 0);
            Array::dft_cc(work.data(), work.data(), nwires, nticks, 1);
            Array::idft_cc(work.data(), work.data(), nwires, nticks, 1);
            Array::idft_cc(work.data(), work.data(), nwires, nticks, 0);
        };
        // The copies of the charge that refill the pair are timed alone and
        // taken off both.
        auto copies = [&]() {
            for (int i = 0; i < npairs; ++i) {
                std::copy(charge.begin(), charge.end(), work.begin());
            }
            benchmark::DoNotOptimize(work.data());
        };
        Bench::Transform2DFloor fft2d;
        two_d();  // plans and pages
        axis_passes();
        fft2d.run(nwires, nticks, ngroups, 1);
        double best_two_d = 1e30, best_axis = 1e30, best_floor = 1e30, best_copies = 1e30;
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            copies();
            best_copies = std::min(best_copies, seconds_since(start));
            start = std::chrono::steady_clock::now();
            two_d();
            const double s = seconds_since(start);
            best_two_d = std::min(best_two_d, s);
            start = std::chrono::steady_clock::now();
            axis_passes();
            best_axis = std::min(best_axis, seconds_since(start));
            best_floor = std::min(best_floor, fft2d.run(nwires, nticks, ngroups, 1).seconds);
            state.SetIterationTime(s);
        }
        const double two_d_s = std::max(0.0, best_two_d - best_copies);
        const double axis_s = std::max(0.0, best_axis - best_copies);
        state.counters["two_d_s"] = two_d_s;
        state.counters["axis_passes_s"] = axis_s;
        state.counters["fft2d_floor_s"] = best_floor;
        state.counters["two_d_ratio"] = best_floor > 0 ? two_d_s / best_floor : 0;
        state.counters["axis_ratio"] = best_floor > 0 ? axis_s / best_floor : 0;
        state.counters["host_threads"] = Array::fft_threads();
    }

}  // namespace

BENCHMARK_CAPTURE(BM_VectorConvolution, sparse, Charge::sparse)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK_CAPTURE(BM_VectorConvolution, dense, Charge::dense)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);
BENCHMARK(BM_ChargePacking)->Arg(0)->Arg(8)->Arg(32)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_MatrixConvolution)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
// Windows of cosmic (672 x 1750, 350 x 1536) and dense (960 x 1750, 480 x 1750), 11 impact groups.
BENCHMARK(BM_WindowTransforms)
    ->Args({672, 1750, 11})
    ->Args({350, 1536, 11})
    ->Args({960, 1750, 11})
    ->Args({480, 1750, 11})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_DeviceConvolution)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

int main(int argc, char** argv)
{
    Kokkos::initialize(argc, argv);
    {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
    }
    Kokkos::finalize();
    return 0;
}
