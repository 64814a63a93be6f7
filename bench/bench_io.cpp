// Cost of writing outputs set by set: the same depos (or traces) written as
// many small sets or as one set, through the file sinks a job uses. Each set
// leaves the archive recoverable, so a cost per set that grew with the sets
// already written would make long jobs of small sets quadratic.
//
// Benchmarks (names are sink/sets/items_per_set):
//   DepoFileSink   depo sets of items_per_set depos to an .npz (7 arrays a set)
//   FrameFileSink  frames of items_per_set one-tick traces to an .npz (6 arrays a frame)
//   FrameHdf5Sink  the same frames to HDF5 (a group of 4 datasets a frame,
//                  the file flushed after each)
// Counters: sets, members (arrays written), and time_per_set, the wall time of
// the whole file (index and rename included) over the sets; it stays flat as
// sets grows when the cost of a set does not depend on the sets before it.
//
// The deflate level of frames (names are FrameSamples/unit/level, unit 0 for
// mV, 1 for ADC): one frame's samples, 2000 traces of 6000 ticks, written as
// an archive member at the level, on the host threads (OMP_NUM_THREADS).
// The samples are made like those of the workloads: in mV, signals whose
// values span many decades around zero (float32 mantissas deflate poorly);
// in ADC, a baseline with noise of 2.8 counts rms and a few pulses. Counters:
// percent (the member's size against its samples'), and MB_per_s of samples.
// Files go to $TMPDIR (default /tmp) and are removed.
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Std/DepoFileSink.h"
#include "Corvane/Std/FrameFileSink.h"
#include "Corvane/Std/FrameHdf5Sink.h"
#include "Corvane/Formats/NpyNpz.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

using namespace Corvane;

namespace {
    std::string scratch_file(const std::string& name)
    {
        const char* tmp = std::getenv("TMPDIR");
        return (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                ("bench_io-" + std::to_string(::getpid()) + "-" + name))
            .string();
    }

    Configuration sink_config(const std::string& path)
    {
        Configuration cfg(Json::objectValue);
        cfg["filename"] = path;
        return cfg;
    }

    void set_counters(benchmark::State& state, int sets, int arrays_per_set)
    {
        state.counters["sets"] = sets;
        state.counters["members"] = double(sets) * arrays_per_set;
        state.counters["time_per_set"] = benchmark::Counter(
            double(sets), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    }

    void BM_DepoFileSink(benchmark::State& state)
    {
        const int sets = int(state.range(0)), per_set = int(state.range(1));
        std::vector<IDepoSet::pointer> input;
        for (int s = 0; s < sets; ++s) {
            IDepo::vector depos;
            for (int d = 0; d < per_set; ++d) {
                depos.push_back(std::make_shared<SimpleDepo>(1000.0 + d, Point(100.0, d, s), -100.0));
            }
            input.push_back(std::make_shared<SimpleDepoSet>(s, depos));
        }
        const std::string path = scratch_file("depos.npz");
        for (auto _ : state) {
            Std::DepoFileSink sink;
            sink.configure(sink_config(path));
            for (const auto& set : input) {
                sink(set);
            }
            sink(nullptr);
        }
        std::filesystem::remove(path);
        set_counters(state, sets, 7);
    }

    // Frames of per_set one-tick traces, written by a fresh Sink to path.
    template <class Sink>
    void write_frames(benchmark::State& state, const std::string& path, int arrays_per_set)
    {
        const int sets = int(state.range(0)), per_set = int(state.range(1));
        std::vector<IFrame::pointer> input;
        for (int s = 0; s < sets; ++s) {
            ITrace::vector traces;
            for (int t = 0; t < per_set; ++t) {
                traces.push_back(std::make_shared<SimpleTrace>(t, s, ITrace::ChargeSequence{-100.0f}));
            }
            input.push_back(std::make_shared<SimpleFrame>(s, 0.0, traces, 500.0));
        }
        for (auto _ : state) {
            Sink sink;
            sink.configure(sink_config(path));
            for (const auto& frame : input) {
                sink(frame);
            }
            sink(nullptr);
        }
        std::filesystem::remove(path);
        set_counters(state, sets, arrays_per_set);
    }

    void BM_FrameFileSink(benchmark::State& state)
    {
        write_frames<Std::FrameFileSink>(state, scratch_file("frames.npz"), 6);
    }

    void BM_FrameHdf5Sink(benchmark::State& state)
    {
        write_frames<Std::FrameHdf5Sink>(state, scratch_file("frames.h5"), 4);
    }

    // 10,000 items as 1, 1000 and 10,000 sets, and 1000 sets of one item,
    // so both the per-set cost and its growth with the set count show.
    void io_cases(benchmark::internal::Benchmark* b)
    {
        b->ArgNames({"sets", "items_per_set"});
        b->Args({1, 10000})->Args({1000, 1})->Args({1000, 10})->Args({10000, 1});
        b->Unit(benchmark::kMillisecond)->UseRealTime();
    }

    // One frame's samples in mV (unit 0) or ADC counts (unit 1).
    Formats::NpyArray frame_samples(int unit)
    {
        constexpr std::size_t traces = 2000, ticks = 6000;
        std::mt19937 gen(17);
        std::normal_distribution<double> normal;
        std::uniform_real_distribution<double> uniform;
        if (unit == 0) {
            std::vector<float> mv(traces * ticks);
            for (std::size_t t = 0; t < traces; ++t) {
                // A bipolar pulse whose tails fall off over many decades, and
                // the rounding-level ripple of a transform around it.
                const double peak = 10.0 + 300.0 * uniform(gen), at = 500.0 + 5000.0 * uniform(gen);
                for (std::size_t k = 0; k < ticks; ++k) {
                    const double x = (double(k) - at) / 20.0;
                    mv[t * ticks + k] = float(peak * x * std::exp(-0.5 * x * x) + 1e-6 * normal(gen));
                }
            }
            return Formats::NpyArray::from(mv);
        }
        std::vector<std::int16_t> adc(traces * ticks);
        for (std::size_t t = 0; t < traces; ++t) {
            const double baseline = t % 3 == 2 ? 400.0 : 2048.0;
            const double peak = uniform(gen) < 0.2 ? 100.0 * uniform(gen) : 0.0, at = 6000.0 * uniform(gen);
            for (std::size_t k = 0; k < ticks; ++k) {
                const double x = (double(k) - at) / 10.0;
                adc[t * ticks + k] =
                    std::int16_t(std::lround(baseline + 2.8 * normal(gen) + peak * std::exp(-0.5 * x * x)));
            }
        }
        return Formats::NpyArray::from(adc);
    }

    void BM_FrameSamples(benchmark::State& state)
    {
        const int unit = int(state.range(0)), level = int(state.range(1));
        const Formats::NpyArray samples = frame_samples(unit);
        const std::string path = scratch_file("samples.npz");
        for (auto _ : state) {
            Formats::NpzWriter npz(path, level);
            npz.add("trace_samples_0", samples);
            npz.close();
        }
        state.counters["percent"] = 100.0 * double(std::filesystem::file_size(path)) / double(samples.data.size());
        state.counters["MB_per_s"] =
            benchmark::Counter(double(samples.data.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
        std::filesystem::remove(path);
    }
}  // namespace

BENCHMARK(BM_FrameSamples)
    ->ArgNames({"unit", "level"})
    ->ArgsProduct({{0, 1}, {1, 2, 3, 4, 6}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DepoFileSink)->Apply(io_cases);
BENCHMARK(BM_FrameFileSink)->Apply(io_cases);
BENCHMARK(BM_FrameHdf5Sink)->Apply(io_cases);

BENCHMARK_MAIN();
