// Cost of reading a Geant4 segment table (SegmentDepoSource): the configure
// step that reads and checks the whole table in a child process and turns
// each row into a segment, and the depos made as the sets are pulled.
//
// Benchmarks (names are stage/segments):
//   read   configure on a table of that many segments, 100 events
//   depos  every set pulled once (segments 4 mm long, 1 mm step: 4 depos each)
// Counters: segments per second, and depos per second for depos (wall time:
// the reading is done by a child process).
// The table (11 float64 fields and an int32 trackID, chunked and deflated as
// h5py writes it with compression="gzip") goes to $TMPDIR (default /tmp) and
// is removed.
#include "Corvane/Std/SegmentDepoSource.h"
#include "Corvane/Util/Logging.h"

#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace Corvane;

namespace {
    constexpr int k_events = 100;

    struct Row {
        std::int32_t trackID;
        double eventID, x_start, y_start, z_start, t0_start, x_end, y_end, z_end, t0_end, dE, dx;
    };

    // A table of n segments: tracks of 4 mm steps along z, one track an event.
    std::string write_table(std::size_t n)
    {
        const char* tmp = std::getenv("TMPDIR");
        const std::string path = (std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
                                  ("bench_segments-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".h5"))
                                     .string();
        std::vector<Row> rows(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t event = i * k_events / n;
            const double z = 0.4 * double(i % 1000);
            rows[i] = {std::int32_t(i), double(event), 10.0, 50.0, z, 100.0, 10.0, 50.0, z + 0.4, 100.0013, 0.84, 0.4};
        }
        const hid_t type = H5Tcreate(H5T_COMPOUND, sizeof(Row));
        H5Tinsert(type, "trackID", HOFFSET(Row, trackID), H5T_NATIVE_INT32);
        const char* names[] = {"eventID", "x_start", "y_start", "z_start", "t0_start", "x_end",
                               "y_end",   "z_end",   "t0_end",  "dE",      "dx"};
        for (int f = 0; f < 11; ++f) {
            H5Tinsert(type, names[f], HOFFSET(Row, eventID) + f * sizeof(double), H5T_NATIVE_DOUBLE);
        }
        const hsize_t dims = n, chunk = std::min<hsize_t>(n, 4096);
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hid_t space = H5Screate_simple(1, &dims, nullptr);
        const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(create, 1, &chunk);
        H5Pset_deflate(create, 4);
        const hid_t set = H5Dcreate2(file, "segments", type, space, H5P_DEFAULT, create, H5P_DEFAULT);
        H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data());
        for (const hid_t id : {set, create, space, type}) {
            H5Idec_ref(id);
        }
        H5Fclose(file);
        return path;
    }

    Configuration source_config(const std::string& path)
    {
        Configuration cfg(Json::objectValue);
        cfg["filename"] = path;
        return cfg;
    }

    void BM_Read(benchmark::State& state)
    {
        const std::size_t n = std::size_t(state.range(0));
        const std::string path = write_table(n);
        for (auto _ : state) {
            Std::SegmentDepoSource source;
            source.configure(source_config(path));
            benchmark::DoNotOptimize(source.expected_count());
        }
        std::filesystem::remove(path);
        state.counters["segments"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
    }

    void BM_Depos(benchmark::State& state)
    {
        const std::size_t n = std::size_t(state.range(0));
        const std::string path = write_table(n);
        Std::SegmentDepoSource source;
        double depos = 0;
        for (auto _ : state) {
            state.PauseTiming();
            source.configure(source_config(path));  // back to the first set
            state.ResumeTiming();
            IDepoSet::pointer set;
            while (source(set) && set) {
                depos += double(set->depos()->size());
            }
        }
        std::filesystem::remove(path);
        state.counters["segments"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
        state.counters["depos"] = benchmark::Counter(depos, benchmark::Counter::kIsRate);
    }
}  // namespace

BENCHMARK(BM_Read)->Name("read")->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Depos)->Name("depos")->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    Log::set_level("warn");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
