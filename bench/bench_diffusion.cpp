// Speed of the diffusion sampling: constructing a binned diffusion, gathering
// charge per impact (its host merging stage in particular) and the batch
// kernels of the dense-matrix path, and the sampling kernels alone against a
// streaming copy of their patch bins. Standard output is switched off while
// timing, as a runner that discards it does.
#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/NormalPool.h"
#include "CorvanePardrift/detail/Philox.h"

#include "Corvane/Iface/IRandom.h"
#include "Corvane/Iface/SimpleDepo.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <random>
#include <unordered_map>

using namespace Corvane;
using Corvane::Pardrift::BinnedDiffusion_transform;
using BDT = BinnedDiffusion_transform;

namespace {

    // 480 wires at 5 mm pitch, 10 impact bins each; 6000 ticks of 500 ns.
    const Pimpos g_pimpos(480, 0.0, 479 * 5.0);
    const Binning g_tbins(6000, 0.0, 6000 * 500.0);

    // Depos with time sigma of 1 to 2 ticks and pitch sigma of 1 to 4 impact bins.
    void add_depos(BDT& bdt, int ndepos)
    {
        std::mt19937 gen(12345);
        std::uniform_real_distribution<double> time(100000, 2900000), pitch(10, 2380), tsig(500, 1000), psig(0.5, 2.0);
        for (int i = 0; i < ndepos; ++i) {
            const double t = time(gen), p = pitch(gen);
            bdt.add(std::make_shared<SimpleDepo>(t, Point(0, p, 0), -5000.0), tsig(gen), psig(gen));
        }
    }

    struct Quiet {
        Quiet() { std::cout.setstate(std::ios::failbit); }
        ~Quiet() { std::cout.clear(); }
    };

    void BM_ConstructAfterFirst(benchmark::State& state)
    {
        for (auto _ : state) {
            BDT bdt(g_pimpos, g_tbins, 3.0, nullptr, BDT::linear);
            benchmark::DoNotOptimize(&bdt);
        }
    }
    BENCHMARK(BM_ConstructAfterFirst);

    void BM_GetChargeVec(benchmark::State& state)
    {
        const int ndepos = int(state.range(0));
        double part3 = 0, bins = 0;
        for (auto _ : state) {
            state.PauseTiming();
            BDT bdt(g_pimpos, g_tbins, 3.0, nullptr, BDT::linear);
            add_depos(bdt, ndepos);
            std::vector<int> impacts;
            for (int r = -5; r <= 5; ++r) {
                impacts.push_back(r);
            }
            std::vector<std::vector<std::tuple<int, int, double>>> lists(impacts.size());
            state.ResumeTiming();
            {
                Quiet quiet;
                bdt.get_charge_vec(lists, impacts);
            }
            part3 += Pardrift::g_get_charge_vec_time_part3;
            for (const auto& l : lists) {
                bins += l.size();
            }
        }
        state.counters["depos"] = ndepos;
        state.counters["part3_s"] = part3 / state.iterations();
        state.counters["entries"] = bins / state.iterations();
        state.counters["part3_entries_per_s"] = bins / part3;
    }
    BENCHMARK(BM_GetChargeVec)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

    // The per-diffusion hash-map merging of the lists, over the same patches
    // laid out as the batch stage leaves them: the figure to beat.
    void BM_HashMapMergingReference(benchmark::State& state)
    {
        const int ndepos = int(state.range(0));
        BDT bdt(g_pimpos, g_tbins, 3.0, nullptr, BDT::linear);
        add_depos(bdt, ndepos);
        const Binning& pb = g_pimpos.impact_binning();
        // Patch sizes, offsets, patches and weights from the host samplers.
        std::vector<int> poff, toff, np, nt;
        std::vector<std::vector<float>> patches;
        std::vector<std::vector<double>> weights;
        {
            Quiet quiet;
            for (const auto& diff : bdt.diffusions()) {
                diff->set_sampling(g_tbins, pb, 3.0, nullptr, 2);
                const auto& p = diff->patch();
                poff.push_back(diff->poffset_bin());
                toff.push_back(diff->toffset_bin());
                np.push_back(p.rows());
                nt.push_back(p.cols());
                patches.emplace_back(p.data(), p.data() + p.size());
                weights.push_back(diff->weights());
                diff->clear_sampling();
            }
        }
        std::map<int, int> map_redimp_vec, map_imp_ch, map_imp_redimp;
        for (int r = -5; r <= 5; ++r) {
            map_redimp_vec[r] = r + 5;
        }
        for (int w = 0; w < g_pimpos.region_binning().nbins(); ++w) {
            const auto imps = g_pimpos.wire_impacts(w);
            for (int imp = imps.first; imp < imps.second; ++imp) {
                map_imp_ch[imp] = w;
                map_imp_redimp[imp] = imp - g_pimpos.wire_impact(w);
            }
        }
        double entries = 0, seconds = 0;
        for (auto _ : state) {
            std::vector<std::vector<std::tuple<int, int, double>>> lists(11);
            std::vector<std::unordered_map<long, int>> maps(11);
            const double start = omp_get_wtime();
            for (std::size_t idx = 0; idx < patches.size(); ++idx) {
                for (int pbin = 0; pbin < np[idx]; ++pbin) {
                    const int abs_pbin = pbin + poff[idx];
                    if (abs_pbin < 0 || abs_pbin >= pb.nbins()) {
                        continue;
                    }
                    const double weight = weights[idx][pbin];
                    const int channel = map_imp_ch[abs_pbin];
                    const int redimp = map_imp_redimp[abs_pbin];
                    const int a = map_redimp_vec[redimp], b = map_redimp_vec[redimp + 1];
                    auto &m1 = maps.at(a), &m2 = maps.at(b);
                    auto &v1 = lists.at(a), &v2 = lists.at(b);
                    for (int tbin = 0; tbin < nt[idx]; ++tbin) {
                        const int abs_tbin = tbin + toff[idx];
                        const double charge = patches[idx][pbin + tbin * np[idx]];
                        const long key = long(channel * 100000 + abs_tbin);
                        auto it = m1.find(key);
                        if (it != m1.end()) {
                            std::get<2>(v1[it->second]) += charge * weight;
                        }
                        else {
                            m1[key] = int(v1.size());
                            v1.emplace_back(channel, abs_tbin, charge * weight);
                        }
                        it = m2.find(key);
                        if (it != m2.end()) {
                            std::get<2>(v2[it->second]) += charge * (1 - weight);
                        }
                        else {
                            m2[key] = int(v2.size());
                            v2.emplace_back(channel, abs_tbin, charge * (1 - weight));
                        }
                    }
                }
                for (auto& m : maps) {
                    m.clear();
                }
            }
            seconds += omp_get_wtime() - start;
            for (const auto& l : lists) {
                entries += l.size();
            }
            benchmark::DoNotOptimize(lists.data());
        }
        state.counters["depos"] = ndepos;
        state.counters["merge_s"] = seconds / state.iterations();
        state.counters["entries_per_s"] = entries / seconds;
    }
    BENCHMARK(BM_HashMapMergingReference)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

    void BM_ChargeMatrixKokkos(benchmark::State& state)
    {
        const int ndepos = int(state.range(0));
        for (auto _ : state) {
            state.PauseTiming();
            BDT bdt(g_pimpos, g_tbins, 3.0, nullptr, BDT::linear);
            add_depos(bdt, ndepos);
            const auto ib = bdt.impact_bin_range(3.0);
            const auto tb = bdt.time_bin_range(3.0);
            KokkosArray::array_xxf out("out", ib.second - ib.first, tb.second - tb.first);
            std::vector<int> impacts;
            state.ResumeTiming();
            Quiet quiet;
            bdt.get_charge_matrix_kokkos(out, impacts, ib.first, tb.first);
            Kokkos::fence();
        }
        state.counters["depos"] = ndepos;
    }
    BENCHMARK(BM_ChargeMatrixKokkos)->Arg(100000)->Unit(benchmark::kMillisecond);

    // A random source that only switches fluctuation on: the batch kernels
    // draw on the normal-number pool or on keyed counters, and take at most
    // a key from the source itself.
    class PoolOnlyRandom : public IRandom {
       public:
        int binomial(int, double) override { return 0; }
        int poisson(double) override { return 0; }
        double normal(double mean, double) override { return mean; }
        double uniform(double begin, double) override { return begin; }
        double exponential(double mean) override { return mean; }
        int range(int first, int) override { return first; }
    };

    // Depos of a dense-like plane: 1 to 3 bins of sigma along each axis,
    // about 40 bins a patch as on the dense workload.
    void add_dense_like_depos(BDT& bdt, int ndepos)
    {
        std::mt19937 gen(2468);
        std::uniform_real_distribution<double> time(100000, 2900000), pitch(10, 2380), tsig(250, 700), psig(0.25, 0.7);
        for (int i = 0; i < ndepos; ++i) {
            const double t = time(gen), p = pitch(gen);
            bdt.add(std::make_shared<SimpleDepo>(t, Point(0, p, 0), -5000.0), tsig(gen), psig(gen));
        }
    }

    // Seconds of one streaming copy of nfloats floats between two views of
    // the default execution space, best of repeats: reading and writing
    // every patch bin once at memory speed, with the same threads.
    double copy_floor_seconds(std::size_t nfloats, int repeats = 5)
    {
        BDT::fl_vt from(Kokkos::view_alloc(std::string("CopyFrom"), Kokkos::WithoutInitializing), nfloats);
        BDT::fl_vt to(Kokkos::view_alloc(std::string("CopyTo"), Kokkos::WithoutInitializing), nfloats);
        using range = Kokkos::RangePolicy<KokkosArray::exec_space>;
        Kokkos::parallel_for(
            "FillCopyFloor", range(0, nfloats), KOKKOS_LAMBDA(const std::size_t i) {
                from(i) = 1.0f;
                to(i) = 0.0f;
            });
        Kokkos::fence();
        double best = 1e30;
        for (int r = 0; r < repeats; ++r) {
            const double start = omp_get_wtime();
            Kokkos::parallel_for(
                "StreamingCopy", range(0, nfloats), KOKKOS_LAMBDA(const std::size_t i) { to(i) = from(i); });
            Kokkos::fence();
            best = std::min(best, omp_get_wtime() - start);
        }
        return best;
    }

    // Wall and process CPU seconds of one run, each the best of repeats:
    // on one thread the CPU seconds stay meaningful on a machine whose
    // other work takes the cores away.
    struct Seconds {
        double wall = 1e30, cpu = 1e30;
        template <class F>
        void time(F&& f)
        {
            const double start = omp_get_wtime();
            const std::clock_t cpu_start = std::clock();
            f();
            cpu = std::min(cpu, double(std::clock() - cpu_start) / CLOCKS_PER_SEC);
            wall = std::min(wall, omp_get_wtime() - start);
        }
    };

    // Times one pass of drawing one keyed normal number (a Philox block and
    // the normal quantile of its uniform number, as the fluctuation draws)
    // into each bin of out, keeping in best the smaller times: what any
    // fluctuation that needs a random number a bin costs at least.
    void time_normal_per_bin(const BDT::fl_vt& out, Seconds& best)
    {
        const std::size_t nbins = out.extent(0);
        using range = Kokkos::RangePolicy<KokkosArray::exec_space>;
        best.time([&]() {
            Kokkos::parallel_for(
                "NormalPerBin", range(0, nbins), KOKKOS_LAMBDA(const std::size_t i) {
                    const auto w = Pardrift::detail::philox4x32(
                        Pardrift::detail::Words4{{std::uint32_t(i), std::uint32_t(i >> 32), 7u, 11u}}, 0x1234u,
                        0x5678u);
                    out(i) = float(Pardrift::detail::normal_from_words(w.w[0], w.w[1]));
                });
            Kokkos::fence();
        });
    }

    // Seconds of the sampling kernels (preparation and products, with the
    // fluctuation bdt is made with) on its depos, best of repeats and of
    // the best given.
    Seconds sampling_seconds(BDT& bdt, int repeats, Seconds best = {})
    {
        Quiet quiet;
        for (int r = 0; r < repeats; ++r) {
            best.time([&]() {
                const auto batch = bdt.prepare_batch(false);
                bdt.set_sampling_bat(batch.npatches, batch.nt_d, batch.np_d, batch.patch_idx, batch.pvecs_d,
                                     batch.tvecs_d, batch.patch_d, batch.normals, batch.gdata, batch.pvec_idx,
                                     batch.tvec_idx);
                Kokkos::fence();
            });
        }
        return best;
    }

    // The sampling kernels alone on one dense-like plane, against the
    // streaming copy of its patch bins: prepare_s is the batch preparation
    // (sizes, offsets, factors), products_s the patches' products,
    // normalisation and, with range(1) = 1 (keyed draws) or 2 (the pool's
    // numbers), fluctuation. With fluctuation, over_normal_floor compares
    // the call with the unfluctuated call plus one keyed normal number a bin.
    void BM_SamplingKernels(benchmark::State& state)
    {
        const int ndepos = int(state.range(0));
        const bool fluctuate = state.range(1) != 0;
        BDT bdt(g_pimpos, g_tbins, 3.0, fluctuate ? std::make_shared<PoolOnlyRandom>() : nullptr, BDT::linear);
        if (state.range(1) == 2) {
            Pardrift::FluctuationDraws draws;
            draws.source = Pardrift::FluctuationDraws::pool;
            bdt.set_fluctuation_draws(draws);
        }
        add_dense_like_depos(bdt, ndepos);
        double bins = 0, seconds = 0, prepare = 0;
        {
            Quiet quiet;
            // Untimed warm-up: the pool generates its numbers on first use.
            bdt.prepare_batch(false);
        }
        for (auto _ : state) {
            Quiet quiet;
            const double start = omp_get_wtime();
            const auto batch = bdt.prepare_batch(false);
            prepare += omp_get_wtime() - start;
            bdt.set_sampling_bat(batch.npatches, batch.nt_d, batch.np_d, batch.patch_idx, batch.pvecs_d, batch.tvecs_d,
                                 batch.patch_d, batch.normals, batch.gdata, batch.pvec_idx, batch.tvec_idx);
            Kokkos::fence();
            const double elapsed = omp_get_wtime() - start;
            state.SetIterationTime(elapsed);
            seconds += elapsed;
            bins = double(batch.total);
        }
        const double per_call = seconds / state.iterations();
        const double floor = copy_floor_seconds(std::size_t(bins));
        state.counters["threads"] = KokkosArray::exec_space().concurrency();
        state.counters["bins"] = bins;
        state.counters["prepare_s"] = prepare / state.iterations();
        state.counters["products_s"] = per_call - prepare / state.iterations();
        state.counters["ns_per_bin"] = 1e9 * per_call / bins;
        state.counters["copy_floor_s"] = floor;
        state.counters["over_floor"] = per_call / floor;
        if (fluctuate) {
            // Best of fifteen rounds, in wall and in CPU seconds (the latter
            // the figure to read on one thread of a busy machine). Each
            // round times the call and both parts of its floor one after
            // the other, so that a slow spell of a shared machine weighs on
            // both sides of the ratio alike.
            BDT smooth_bdt(g_pimpos, g_tbins, 3.0, nullptr, BDT::linear);
            add_dense_like_depos(smooth_bdt, ndepos);
            BDT::fl_vt normal_out(Kokkos::view_alloc(std::string("NormalFloor"), Kokkos::WithoutInitializing),
                                  std::size_t(bins));
            Seconds call, normals, smooth;
            for (int round = 0; round < 15; ++round) {
                call = sampling_seconds(bdt, 1, call);
                time_normal_per_bin(normal_out, normals);
                smooth = sampling_seconds(smooth_bdt, 1, smooth);
            }
            state.counters["normal_floor_s"] = smooth.wall + normals.wall;
            state.counters["over_normal_floor"] = call.wall / (smooth.wall + normals.wall);
            state.counters["cpu_over_normal_floor"] = call.cpu / (smooth.cpu + normals.cpu);
            state.counters["cpu_ns_per_bin"] = 1e9 * call.cpu / bins;
            state.counters["cpu_floor_ns_per_bin"] = 1e9 * (smooth.cpu + normals.cpu) / bins;
        }
    }
    BENCHMARK(BM_SamplingKernels)
        ->Args({170000, 0})
        ->Args({170000, 1})
        ->Args({170000, 2})
        ->ArgNames({"depos", "fluct"})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    Kokkos::initialize(argc, argv);
    {
        // The first construction in a process makes the shared pool.
        const double start = omp_get_wtime();
        {
            BDT first(g_pimpos, g_tbins, 3.0, nullptr, BDT::linear);
        }
        std::cerr << "first construction: " << omp_get_wtime() - start << " s\n";
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
    }
    Kokkos::finalize();
    return 0;
}
