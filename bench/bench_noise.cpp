// Cost of electronics noise: every channel of examples/anode.json (two faces
// of 1150 + 1150 + 481 wires) over 6000 ticks of 500 ns, through
// NoiseFrameFilter, against the FFT floor of the same transforms (one complex
// inverse DFT of 6000 points per pair of channels, 2782 in all) as bare FFTW
// plans run in the same process. Digitizer: the same frame to ADC counts.
//
// Counters: channels, ticks, transforms, noise_s (the filter's call),
// fft_floor_s, floor_ratio (noise_s over the floor), threads (the host
// threads both use).
#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Std/Digitizer.h"
#include "Corvane/Std/NoiseFrameFilter.h"
#include "Corvane/Util/Array.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/NamedFactory.h"

#include "Floors.h"

#include <benchmark/benchmark.h>

#include <chrono>

using namespace Corvane;

namespace {
    constexpr int k_nticks = 6000;

    IAnodePlane::pointer example_anode()
    {
        static IAnodePlane::pointer anode = [] {
            Configuration cfg;
            cfg["geometry"] = std::string(PARDRIFT_BENCH_EXAMPLES) + "/anode.json";
            Factory::lookup<IConfigurable>("AnodePlane", "bench")->configure(cfg);
            Configuration seeds;
            seeds["seeds"].append(1);
            Factory::lookup<IConfigurable>("Random", "bench")->configure(seeds);
            return Factory::find_tn<IAnodePlane>("AnodePlane:bench");
        }();
        return anode;
    }

    Std::NoiseFrameFilter& noise_filter()
    {
        static Std::NoiseFrameFilter filter;
        static bool configured = false;
        if (!configured) {
            example_anode();
            Configuration cfg;
            cfg["anode"] = "AnodePlane:bench";
            cfg["rng"] = "Random:bench";
            cfg["nticks"] = k_nticks;
            filter.configure(cfg);
            configured = true;
        }
        return filter;
    }

    IFrame::pointer empty_frame() { return std::make_shared<SimpleFrame>(0, 0.0, ITrace::vector{}, 500.0); }

    void BM_noise(benchmark::State& state)
    {
        auto& filter = noise_filter();
        IFrame::pointer out;
        filter(empty_frame(), out);  // spectra and work arrays made once, as in a job's first frame
        double seconds = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            filter(empty_frame(), out);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            benchmark::DoNotOptimize(out);
            out.reset();
        }
        // The floor: the same batches of transforms, one a plane.
        double floor = 0;
        int transforms = 0, channels = 0;
        for (const auto& face : example_anode()->faces()) {
            for (const auto& plane : face->planes()) {
                const int nwires = int(plane->wires().size());
                channels += nwires;
                transforms += (nwires + 1) / 2;
                floor += Bench::inverse_fft_batch_seconds(k_nticks, (nwires + 1) / 2);
            }
        }
        const double per_call = seconds / double(state.iterations());
        state.counters["channels"] = channels;
        state.counters["ticks"] = k_nticks;
        state.counters["transforms"] = transforms;
        state.counters["noise_s"] = per_call;
        state.counters["fft_floor_s"] = floor;
        state.counters["floor_ratio"] = floor > 0 ? per_call / floor : 0;
        state.counters["threads"] = HostThreads::count();
    }
    BENCHMARK(BM_noise)->Name("noise/anode/6000")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

    // The generator alone on one induction plane (1150 channels) into rows
    // allocated once: what drawing costs without the frame's allocations.
    void BM_draw(benchmark::State& state)
    {
        const int nchannels = 1150;
        const auto spectrum = Std::shaped_noise_spectrum(k_nticks, 500.0, 2000.0, 4, 1.0);
        std::vector<std::vector<float>> waves(nchannels, std::vector<float>(k_nticks));
        std::vector<float*> rows;
        std::vector<std::uint64_t> streams;
        for (int c = 0; c < nchannels; ++c) {
            rows.push_back(waves[std::size_t(c)].data());
            if (c % 2 == 0)
                streams.push_back(std::uint64_t(c));
        }
        Std::NoiseGenerator generator;
        generator.draw(spectrum, 1, streams, rows);
        for (auto _ : state) {
            generator.draw(spectrum, 2, streams, rows);
            benchmark::ClobberMemory();
        }
        const double floor = Bench::inverse_fft_batch_seconds(k_nticks, nchannels / 2);
        state.counters["fft_floor_s"] = floor;
        state.counters["threads"] = HostThreads::count();
    }
    BENCHMARK(BM_draw)->Name("noise_draw/plane/6000")->Unit(benchmark::kMillisecond)->UseRealTime();

    void BM_digitize(benchmark::State& state)
    {
        auto& filter = noise_filter();
        IFrame::pointer noisy;
        filter(empty_frame(), noisy);
        Std::Digitizer digitizer;
        Configuration cfg;
        cfg["anode"] = "AnodePlane:bench";
        digitizer.configure(cfg);
        for (auto _ : state) {
            IFrame::pointer out;
            digitizer(noisy, out);
            benchmark::DoNotOptimize(out);
        }
        state.counters["samples"] = double(noisy->traces()->size()) * k_nticks;
    }
    BENCHMARK(BM_digitize)->Name("digitize/anode/6000")->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
