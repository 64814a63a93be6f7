// Speed of the plug-in's Kokkos FFT against the toolkit's FFTW transforms on
// the plane windows of the benchmark workloads, on the host.
//
// fft2d/WxT times one 2-D forward and one 2-D inverse transform of a W x T
// complex window in place, as the device convolution runs them: kokkos_s by
// the Kokkos FFT on a view, fftw_s by the toolkit's FFTW 1-D plans on host
// memory along ticks and along wires, and view_s by the view transforms the
// build chose (detail/ViewFFT.h: on a host build FFTW's 2-D plans, what the
// device convolution runs), interleaved in the same iterations; ratio =
// kokkos_s / fftw_s, view_ratio = view_s / fftw_s. kokkos_cpu_s, fftw_cpu_s
// and cpu_ratio are the same in the
// process's CPU time, the steadier figure on a busy machine at one thread
// (at more threads, waiting workers count too). The shapes are the windows of bench/workloads/cosmic.json and
// dense.json with their fast widths, and the full plane of bench_convolution.
// Run with OMP_NUM_THREADS=n (and taskset) for n threads: both take their
// thread count from Kokkos' host execution space.
#include "CorvanePardrift/KokkosArray.h"
#include "CorvanePardrift/detail/HostLoops.h"
#include "CorvanePardrift/detail/KokkosFFT.h"
#include "CorvanePardrift/detail/KokkosThreads.h"
#include "CorvanePardrift/detail/ViewFFT.h"

#include "Corvane/Util/Array.h"

#include <Kokkos_Core.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <complex>
#include <ctime>
#include <random>
#include <vector>

using namespace Corvane;
namespace detail = Corvane::Pardrift::detail;

namespace {

    double seconds_since(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    double process_cpu_seconds()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
    }

    void BM_FFT2D(benchmark::State& state)
    {
        const int nwires = int(state.range(0)), nticks = int(state.range(1));
        std::vector<std::complex<float>> cells(std::size_t(nwires) * nticks);
        std::mt19937 gen(5);
        std::uniform_real_distribution<float> value(-1, 1);
        for (auto& c : cells) {
            c = {value(gen), value(gen)};
        }
        KokkosArray::array_xxc view(Kokkos::view_alloc(std::string("window"), Kokkos::WithoutInitializing), nwires,
                                    nticks);
        Kokkos::View<Kokkos::complex<float>**, Kokkos::LayoutLeft, Kokkos::HostSpace,
                     Kokkos::MemoryTraits<Kokkos::Unmanaged>>
            cells_h(reinterpret_cast<Kokkos::complex<float>*>(cells.data()), nwires, nticks);
        Kokkos::deep_copy(view, cells_h);
        KokkosArray::array_xxc seam_view(Kokkos::view_alloc(std::string("seam window"), Kokkos::WithoutInitializing),
                                         nwires, nticks);
        Kokkos::deep_copy(seam_view, cells_h);

        // First calls make the plans and the work view of both.
        detail::kokkos_dft2d_inplace(view);
        detail::kokkos_idft2d_inplace(view);
        Kokkos::fence();
        std::complex<float>* data = cells.data();
        Array::dft_cc(data, data, nwires, nticks, 0);
        Array::idft_cc(data, data, nwires, nticks, 0);
        detail::dft2d_inplace(seam_view);
        detail::idft2d_inplace(seam_view);
        Kokkos::fence();

        double kokkos_s = 0, fftw_s = 0, view_s = 0, kokkos_cpu_s = 0, fftw_cpu_s = 0;
        int calls = 0;
        for (auto _ : state) {
            auto start = std::chrono::steady_clock::now();
            double cpu_start = process_cpu_seconds();
            detail::kokkos_dft2d_inplace(view);
            detail::kokkos_idft2d_inplace(view);
            Kokkos::fence();
            const double s = seconds_since(start);
            kokkos_cpu_s += process_cpu_seconds() - cpu_start;
            state.SetIterationTime(s);
            kokkos_s += s;

            start = std::chrono::steady_clock::now();
            cpu_start = process_cpu_seconds();
            Array::dft_cc(data, data, nwires, nticks, 0);
            Array::dft_cc(data, data, nwires, nticks, 1);
            Array::idft_cc(data, data, nwires, nticks, 1);
            Array::idft_cc(data, data, nwires, nticks, 0);
            fftw_s += seconds_since(start);
            fftw_cpu_s += process_cpu_seconds() - cpu_start;

            start = std::chrono::steady_clock::now();
            detail::dft2d_inplace(seam_view);
            detail::idft2d_inplace(seam_view);
            Kokkos::fence();
            view_s += seconds_since(start);
            ++calls;
        }
        state.counters["kokkos_s"] = kokkos_s / calls;
        state.counters["fftw_s"] = fftw_s / calls;
        state.counters["view_s"] = view_s / calls;
        state.counters["ratio"] = kokkos_s / fftw_s;
        state.counters["view_ratio"] = view_s / fftw_s;
        state.counters["kokkos_cpu_s"] = kokkos_cpu_s / calls;
        state.counters["fftw_cpu_s"] = fftw_cpu_s / calls;
        state.counters["cpu_ratio"] = kokkos_cpu_s / fftw_cpu_s;
        state.counters["cells"] = double(cells.size());
        state.counters["host_threads"] = detail::host_threads();
    }

}  // namespace

BENCHMARK(BM_FFT2D)
    ->Name("fft2d")
    ->ArgNames({"wires", "ticks"})
    ->Args({768, 1750})   // cosmic, face 0 plane 1
    ->Args({343, 1536})   // cosmic, face 1 plane 2
    ->Args({945, 1750})   // dense, face 0 plane 1
    ->Args({864, 1750})   // dense, face 1 plane 1
    ->Args({480, 1750})   // dense, face 0 plane 2
    ->Args({1000, 6000})  // a full plane over the whole readout
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

int main(int argc, char** argv)
{
    detail::before_kokkos_initialize();
    Kokkos::initialize(argc, argv);
    detail::after_kokkos_initialize();
    {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
    }
    Kokkos::finalize();
    return 0;
}
