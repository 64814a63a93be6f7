#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/DepoTable.h"
#include "CorvanePardrift/detail/ChargeGather.h"

#include "test_diffusion_fixtures.h"

#include "Corvane/Util/Exceptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <tuple>
#include <unordered_map>

using namespace pardrift_diffusion_test;
using Corvane::Pardrift::BinnedDiffusion_transform;
using Corvane::Pardrift::GausDesc;
using BDT = BinnedDiffusion_transform;
using ChargeLists = std::vector<std::vector<std::tuple<int, int, double>>>;
using Cell = std::tuple<int, int, int>;  // list, channel, tick

namespace {

    const std::vector<int> g_redimps{-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5};

    ChargeLists charge_vec(BDT& bdt, std::vector<int> impacts = g_redimps)
    {
        ChargeLists lists(impacts.size());
        QuietStdout quiet;
        bdt.get_charge_vec(lists, impacts);
        return lists;
    }

    std::map<Cell, double> cells_of(const ChargeLists& lists)
    {
        std::map<Cell, double> cells;
        for (std::size_t i = 0; i < lists.size(); ++i) {
            for (const auto& [channel, tick, charge] : lists[i]) {
                cells[{int(i), channel, tick}] += charge;
            }
        }
        return cells;
    }

    // Charge per (wire, tick): rows of a dense impact-bin matrix summed over
    // each wire's impact bins, or list entries summed over the lists.
    std::map<std::pair<int, int>, double> wire_ticks(const Corvane::KokkosArray::array_xxf& out, int start_pitch,
                                                     int start_tick, int nimp_per_wire)
    {
        auto h = Kokkos::create_mirror_view(out);
        Kokkos::deep_copy(h, out);
        std::map<std::pair<int, int>, double> sums;
        for (std::size_t r = 0; r < h.extent(0); ++r) {
            for (std::size_t k = 0; k < h.extent(1); ++k) {
                if (h(r, k) != 0) {
                    sums[{(int(r) + start_pitch) / nimp_per_wire, int(k) + start_tick}] += h(r, k);
                }
            }
        }
        return sums;
    }
    std::map<std::pair<int, int>, double> wire_ticks(const ChargeLists& lists)
    {
        std::map<std::pair<int, int>, double> sums;
        for (const auto& list : lists) {
            for (const auto& [channel, tick, charge] : list) {
                sums[{channel, tick}] += charge;
            }
        }
        return sums;
    }

    double total(const ChargeLists& lists)
    {
        double sum = 0;
        for (const auto& list : lists) {
            for (const auto& entry : list) {
                sum += std::get<2>(entry);
            }
        }
        return sum;
    }

    // The dense matrix over the collection's bin ranges, and its origin.
    struct Dense {
        Corvane::KokkosArray::array_xxf out;
        int start_pitch, start_tick;
    };
    Dense charge_matrix(BDT& bdt)
    {
        const auto ib = bdt.impact_bin_range(bdt.get_nsigma());
        const auto tb = bdt.time_bin_range(bdt.get_nsigma());
        Dense dense{Corvane::KokkosArray::array_xxf("out", std::max(ib.second - ib.first, 1),
                                                    std::max(tb.second - tb.first, 1)),
                    ib.first, tb.first};
        std::vector<int> impacts;
        QuietStdout quiet;
        bdt.get_charge_matrix_kokkos(dense.out, impacts, dense.start_pitch, dense.start_tick);
        return dense;
    }

    double sum_of(const Corvane::KokkosArray::array_xxf& out)
    {
        // A range over the cells, not an MDRange: not every back end reduces
        // over an MDRange.
        double sum = 0;
        const long rows = long(out.extent(0));
        Kokkos::parallel_reduce(
            "SumOut", Kokkos::RangePolicy<Corvane::KokkosArray::exec_space>(0, rows * long(out.extent(1))),
            KOKKOS_LAMBDA(const long c, double& local) { local += out(c % rows, c / rows); }, sum);
        return sum;
    }

}  // namespace

TEST(BinnedDiffusion, AcceptanceTouchesClosedIntervalsAndTestsTimeFirst)
{
    const Pimpos pimpos = make_pimpos();  // impact binning [-2.5, 47.5] mm
    const Binning tbins = make_tbins();   // [0, 50000] ns
    struct Case {
        const char* what;
        double t, tsigma, p, psigma;
        bool accepted;
        int outside_time, outside_pitch;
    };
    const Case cases[] = {
        {"inside", 20000, 1000, 20, 1, true, 0, 0},
        {"point on the time minimum", 0, 0, 20, 1, true, 0, 0},
        {"point on the time maximum", 50000, 0, 20, 1, true, 0, 0},
        {"point just past the time maximum", 50000.001, 0, 20, 1, false, 1, 0},
        {"3 sigma reach the time minimum", -3000, 1000, 20, 1, true, 0, 0},
        {"3 sigma miss the time minimum", -3001, 1000, 20, 1, false, 1, 0},
        {"point on the pitch maximum", 20000, 1000, 47.5, 0, true, 0, 0},
        {"3 sigma miss the pitch minimum", 20000, 1000, -5.6, 1, false, 0, 1},
        {"outside both counts time only", -1e6, 1000, 1e3, 1, false, 1, 0},
        {"negative width is a zero cut", 20000, -1000, 20, 1, false, 1, 0},
    };
    for (const auto& c : cases) {
        BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
        EXPECT_EQ(bdt.add(make_depo(c.t, c.p, -100), c.tsigma, c.psigma), c.accepted) << c.what;
        EXPECT_EQ(bdt.outside_time(), c.outside_time) << c.what;
        EXPECT_EQ(bdt.outside_pitch(), c.outside_pitch) << c.what;
        EXPECT_EQ(bdt.diffusions().size(), c.accepted ? 1u : 0u) << c.what;
    }
}

// The depos of a face offered through its table are accepted, counted,
// ordered and sampled exactly as when they are added one by one. The pitch
// axis has three non-zero components and the origin is moved, so that a term
// of the pitch position left out, or summed in another order, changes it.
TEST(BinnedDiffusion, TableAddMatchesAddingTheDeposOneByOne)
{
    const Pimpos pimpos(10, 0.0, 45.0, Vector(0, 0.6, 0.8), Vector(0.13, 0.8, -0.6), Point(3.3, -1.7, 2.9));
    const Binning tbins = make_tbins();  // [0, 50000] ns
    const double drift_speed = 0.0016;   // mm/ns
    struct Case {
        double t, x, y, z, charge, extent_long, extent_tran;
    };
    // Distinct values throughout: inside, outside in time, outside in
    // pitch, a point in time on the window's end, and a zero pitch width.
    const Case cases[] = {
        {21000, 1.5, 17.2, -3.1, -1200, 1.9, 0.7}, {-9000, 2.5, 20.1, 4.3, -800, 0.4, 0.3},
        {33000, -4.5, 95.0, 7.7, -950, 2.3, 0.9},  {50000, 0.5, 25.3, 1.1, -430, 0.0, 1.3},
        {12000, 8.5, 30.9, -6.2, -2100, 3.1, 0.0}, {47000.5, -2.5, 5.4, 2.2, -610, 1.1, 0.45},
        {8000, 6.5, -60.0, 0.4, -700, 0.8, 0.6},
    };
    IDepo::vector depos;
    for (const auto& c : cases) {
        depos.push_back(
            std::make_shared<SimpleDepo>(c.t, Point(c.x, c.y, c.z), c.charge, nullptr, c.extent_long, c.extent_tran));
    }

    for (const double nsigma : {3.0, 2.5}) {
        BDT one(pimpos, tbins, nsigma, nullptr, BDT::linear);
        for (const auto& depo : depos) {
            one.add(depo, depo->extent_long() / drift_speed, depo->extent_tran());
        }
        BDT table(pimpos, tbins, nsigma, nullptr, BDT::linear);
        table.add(Corvane::Pardrift::DepoTable(depos), drift_speed);

        ASSERT_GT(one.outside_time(), 0);
        ASSERT_GT(one.outside_pitch(), 0);
        EXPECT_EQ(table.outside_time(), one.outside_time());
        EXPECT_EQ(table.outside_pitch(), one.outside_pitch());
        EXPECT_EQ(table.num_diffusions(), one.diffusions().size());
        EXPECT_EQ(table.time_range(nsigma), one.time_range(nsigma));
        EXPECT_EQ(table.pitch_range(1.5), one.pitch_range(1.5));
        EXPECT_EQ(table.impact_bin_range(nsigma), one.impact_bin_range(nsigma));

        // The batch samples the table's records: the same matrix, bit for bit.
        const Dense a = charge_matrix(one), b = charge_matrix(table);
        ASSERT_EQ(a.start_pitch, b.start_pitch);
        ASSERT_EQ(a.start_tick, b.start_tick);
        auto ha = Kokkos::create_mirror_view(a.out);
        auto hb = Kokkos::create_mirror_view(b.out);
        Kokkos::deep_copy(ha, a.out);
        Kokkos::deep_copy(hb, b.out);
        ASSERT_EQ(ha.extent(0), hb.extent(0));
        ASSERT_EQ(ha.extent(1), hb.extent(1));
        EXPECT_GT(sum_of(a.out), 0);
        EXPECT_EQ(std::memcmp(ha.data(), hb.data(), ha.size() * sizeof(float)), 0);

        // Asked for, the diffusions are the same objects' values, in order.
        const auto& made = table.diffusions();
        ASSERT_EQ(made.size(), one.diffusions().size());
        for (std::size_t i = 0; i < made.size(); ++i) {
            const auto& want = *one.diffusions()[i];
            EXPECT_EQ(made[i]->depo(), want.depo()) << i;
            EXPECT_EQ(made[i]->time_desc().center, want.time_desc().center) << i;
            EXPECT_EQ(made[i]->time_desc().sigma, want.time_desc().sigma) << i;
            EXPECT_EQ(made[i]->pitch_desc().center, want.pitch_desc().center) << i;
            EXPECT_EQ(made[i]->pitch_desc().sigma, want.pitch_desc().sigma) << i;
        }
    }
}

// A depo added after a table's joins its diffusions at the end, and a
// second table is taken one depo at a time after the first.
TEST(BinnedDiffusion, AddingAfterATableKeepsTheOrder)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    const IDepo::vector first{make_depo(11000, 12.5, -300), make_depo(22000, 3.5, -400)};
    const IDepo::vector second{make_depo(99e6, 7.5, -500), make_depo(33000, 30.5, -600)};
    const auto single = make_depo(44000, 20.5, -700);
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    bdt.add(Corvane::Pardrift::DepoTable(first), 0.0016);
    bdt.add(single, 1000, 1);
    bdt.add(Corvane::Pardrift::DepoTable(second), 0.0016);
    const auto& diffs = bdt.diffusions();
    ASSERT_EQ(diffs.size(), 4u);
    EXPECT_EQ(diffs[0]->depo(), first[0]);
    EXPECT_EQ(diffs[1]->depo(), first[1]);
    EXPECT_EQ(diffs[2]->depo(), single);
    EXPECT_EQ(diffs[3]->depo(), second[1]);
    EXPECT_EQ(diffs[2]->time_desc().sigma, 1000);
    EXPECT_EQ(bdt.outside_time(), 1);
    EXPECT_EQ(bdt.num_diffusions(), 4u);
}

TEST(BinnedDiffusion, RangesSpanTheDiffusionsAndClampToTheBinnings)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 2.5, nullptr, BDT::linear);
    EXPECT_EQ(bdt.time_range(3), std::make_pair(0.0, 0.0));
    EXPECT_EQ(bdt.pitch_range(3), std::make_pair(0.0, 0.0));
    EXPECT_EQ(bdt.time_bin_range(3), std::make_pair(0, 1));
    EXPECT_EQ(bdt.impact_bin_range(3), std::make_pair(5, 6));

    bdt.add(make_depo(20000, 10.0, -100), 1000, 1.0);
    bdt.add(make_depo(1000, 40.0, -100), 500, 2.0);
    EXPECT_EQ(bdt.time_range(2.5), std::make_pair(-250.0, 22500.0));
    EXPECT_EQ(bdt.pitch_range(2.0), std::make_pair(8.0, 44.0));
    EXPECT_EQ(bdt.time_bin_range(2.5), std::make_pair(0, 46));
    EXPECT_EQ(bdt.impact_bin_range(4.0), std::make_pair(17, 100));
}

TEST(BinnedDiffusion, ChargeListsAndSparseMatricesAgree)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    const std::tuple<double, double, double, double, double> depos[] = {
        {20000, 700, 20.2, 1.3, -5000},
        {20300, 600, 21.0, 0.9, -3000},
        {9000, 0.0, 3.1, 0.0, -700},
        {30000, 800, -1.5, 1.0, -2000},  // clipped at the plane's lower edge
    };
    for (const auto strategy : {BDT::constant, BDT::linear}) {
        SCOPED_TRACE(strategy == BDT::constant ? "constant" : "linear");
        BDT batch(pimpos, tbins, 3.0, nullptr, strategy), host(pimpos, tbins, 3.0, nullptr, strategy);
        for (const auto& [t, ts, p, ps, q] : depos) {
            ASSERT_TRUE(batch.add(make_depo(t, p, q), ts, ps));
            ASSERT_TRUE(host.add(make_depo(t, p, q), ts, ps));
        }
        const auto lists = charge_vec(batch);

        std::vector<Eigen::SparseMatrix<float>> matrices(g_redimps.size(), Eigen::SparseMatrix<float>(100, 10));
        std::vector<Eigen::SparseMatrix<float>*> pointers;
        for (auto& m : matrices) {
            pointers.push_back(&m);
        }
        std::vector<int> impacts = g_redimps;
        {
            QuietStdout quiet;
            host.get_charge_matrix(pointers, impacts);
        }
        std::map<Cell, double> sparse_cells;
        for (std::size_t i = 0; i < matrices.size(); ++i) {
            for (int k = 0; k < matrices[i].outerSize(); ++k) {
                for (Eigen::SparseMatrix<float>::InnerIterator it(matrices[i], k); it; ++it) {
                    sparse_cells[{int(i), int(it.col()), int(it.row())}] += it.value();
                }
            }
        }
        const auto list_cells = cells_of(lists);
        ASSERT_EQ(list_cells.size(), sparse_cells.size());
        for (const auto& [cell, charge] : list_cells) {
            ASSERT_EQ(sparse_cells.count(cell), 1u);
            // The batch path carries magnitudes; the host path keeps the sign.
            EXPECT_NEAR(charge, -sparse_cells.at(cell), 0.02) << std::get<0>(cell) << " " << std::get<1>(cell);
            EXPECT_GE(charge, -1e-6);
        }
    }
}

TEST(BinnedDiffusion, ConstantStrategySplitsEachBinInHalves)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::constant);
    bdt.add(make_depo(20250, 9.8, -800), 0.0, 0.0);  // one impact bin, one tick
    const auto lists = charge_vec(bdt);
    // Impact bin 24 of wire 2 spans reduced impacts -1 and 0.
    ASSERT_EQ(lists[4].size(), 1u);
    ASSERT_EQ(lists[5].size(), 1u);
    EXPECT_EQ(lists[4][0], std::make_tuple(2, 40, 400.0));
    EXPECT_EQ(lists[5][0], std::make_tuple(2, 40, 400.0));
    EXPECT_EQ(total(lists), 800.0);
}

TEST(BinnedDiffusion, EntriesMergeWithinADiffusionOnly)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    bdt.add(make_depo(20250, 12.1, -800), 0.0, 0.4);
    bdt.add(make_depo(20250, 12.1, -800), 0.0, 0.4);
    const auto lists = charge_vec(bdt);
    for (const auto& list : lists) {
        // Each diffusion merges its own shares into one entry per (wire, tick)
        // and list; the second diffusion appends its own copy of each.
        ASSERT_EQ(list.size() % 2, 0u);
        const std::size_t half = list.size() / 2;
        for (std::size_t k = 0; k < half; ++k) {
            EXPECT_EQ(list[k], list[k + half]);
            for (std::size_t j = 0; j < k; ++j) {
                EXPECT_NE(std::get<0>(list[j]) * 1000 + std::get<1>(list[j]),
                          std::get<0>(list[k]) * 1000 + std::get<1>(list[k]));
            }
        }
    }
    EXPECT_NEAR(total(lists), 1600.0, 1e-3);
}

TEST(BinnedDiffusion, ListIndexingFollowsTheCallersImpacts)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    {
        // Reduced impacts that are not listed send their charge to list 0.
        BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::constant);
        bdt.add(make_depo(20250, 12.1, -800), 0.0, 0.0);
        const auto lists = charge_vec(bdt, {7, 8});
        EXPECT_EQ(lists[0].size(), 1u);  // both halves merge in list 0
        EXPECT_EQ(lists[0][0], std::make_tuple(2, 40, 800.0));
        EXPECT_TRUE(lists[1].empty());
    }
    {
        BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::constant);
        bdt.add(make_depo(20250, 12.1, -800), 0.0, 0.0);
        EXPECT_THROW(charge_vec(bdt, {}), std::out_of_range);
    }
}

TEST(BinnedDiffusion, OneBinPitchPatchAtThePlaneEdgeSharesWithinTheBin)
{
    // A Gaussian clipped to the plane's first impact bin: its charge lies at
    // the bin's lower edge, so most of it belongs to the lower position, and
    // neither share may change sign.
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    ASSERT_TRUE(bdt.add(make_depo(20250, -2.75, -1000), 0.0, 0.1));
    const auto lists = charge_vec(bdt);
    const GausDesc pd(-2.75, 0.1);
    const double weight = pd.weight(-2.5, 0.5, 1, pd.binint(-2.5, 0.5, 1))[0];
    ASSERT_GT(weight, 0.5);
    ASSERT_LT(weight, 1.0);
    // Impact bin 0 spans reduced impacts -5 and -4 of wire 0.
    ASSERT_EQ(lists[0].size(), 1u);
    ASSERT_EQ(lists[1].size(), 1u);
    EXPECT_NEAR(std::get<2>(lists[0][0]), 1000 * weight, 1e-3);
    EXPECT_NEAR(std::get<2>(lists[1][0]), 1000 * (1 - weight), 1e-3);
}

TEST(BinnedDiffusion, KernelsUseTheWholeSigmasOfNsigma)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 3.9, nullptr, BDT::constant);
    ASSERT_TRUE(bdt.add(make_depo(20250, 12.25, -800), 1000, 0.0));  // +-3 sigma: ticks 34 to 46
    ASSERT_TRUE(bdt.add(make_depo(-3200, 12.25, -800), 1000, 0.0));  // 3 sigma end below tick 0
    ASSERT_TRUE(bdt.add(make_depo(53700, 12.25, -800), 1000, 0.0));  // 3 sigma start past the end
    const auto lists = charge_vec(bdt);
    int lo = 1000, hi = -1;
    for (const auto& list : lists) {
        for (const auto& [channel, tick, charge] : list) {
            lo = std::min(lo, tick);
            hi = std::max(hi, tick);
        }
    }
    EXPECT_EQ(lo, 34);
    EXPECT_EQ(hi, 46);
    EXPECT_NEAR(total(lists), 800, 1e-3);
}

TEST(BinnedDiffusion, DenseMatrixHoldsEveryPatchsMagnitude)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    bdt.add(make_depo(20000, 20.2, -5000), 700, 1.3);
    bdt.add(make_depo(20250, 20.25, 300), 0.0, 0.0);   // one bin, positive charge
    bdt.add(make_depo(20250, 20.25, -200), 0.0, 0.0);  // the same cell again
    const Dense dense = charge_matrix(bdt);
    EXPECT_NEAR(sum_of(dense.out), 5500, 5500 * 1e-6);

    auto h = Kokkos::create_mirror_view(dense.out);
    Kokkos::deep_copy(h, dense.out);
    double first_row = 0, first_col = 0;
    for (std::size_t k = 0; k < h.extent(1); ++k) {
        first_row += h(0, k);
    }
    for (std::size_t r = 0; r < h.extent(0); ++r) {
        first_col += h(r, 0);
    }
    EXPECT_GT(first_row, 0);
    EXPECT_GT(first_col, 0);

    // The same charge per wire and tick as the lists (which share bins).
    BDT again(pimpos, tbins, 3.0, nullptr, BDT::linear);
    again.add(make_depo(20000, 20.2, -5000), 700, 1.3);
    again.add(make_depo(20250, 20.25, 300), 0.0, 0.0);
    again.add(make_depo(20250, 20.25, -200), 0.0, 0.0);
    const auto from_lists = wire_ticks(charge_vec(again));
    const auto from_matrix = wire_ticks(dense.out, dense.start_pitch, dense.start_tick, 10);
    ASSERT_EQ(from_lists.size(), from_matrix.size());
    for (const auto& [cell, charge] : from_matrix) {
        EXPECT_NEAR(from_lists.at(cell), charge, 1e-2);
    }
}

// The guard at its exact edge: the matrix of exactly the patch's bins is
// taken, one row or column fewer, or an origin one bin off, is refused.
TEST(BinnedDiffusion, DenseMatrixGuardHoldsAtItsExactEdge)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    bdt.add(make_depo(20000, 20.2, -5000), 700, 1.3);
    const auto ib = bdt.impact_bin_range(3.0);
    const auto tb = bdt.time_bin_range(3.0);
    const int rows = ib.second - ib.first, cols = tb.second - tb.first;
    struct Case {
        const char* what;
        int rows, cols, start_pitch, start_tick;
        bool taken;
    };
    const Case cases[] = {
        {"exact fit", rows, cols, ib.first, tb.first, true},
        {"one row fewer", rows - 1, cols, ib.first, tb.first, false},
        {"one column fewer", rows, cols - 1, ib.first, tb.first, false},
        {"origin one pitch bin late", rows, cols, ib.first + 1, tb.first, false},
        {"origin one tick late", rows, cols, ib.first, tb.first + 1, false},
    };
    QuietStdout quiet;
    std::vector<int> impacts;
    for (const Case& c : cases) {
        Corvane::KokkosArray::array_xxf out("out", c.rows, c.cols);
        if (c.taken) {
            EXPECT_NO_THROW(bdt.get_charge_matrix_kokkos(out, impacts, c.start_pitch, c.start_tick)) << c.what;
            EXPECT_NEAR(sum_of(out), 5000.0, 0.1) << c.what;
        }
        else {
            EXPECT_THROW(bdt.get_charge_matrix_kokkos(out, impacts, c.start_pitch, c.start_tick), Corvane::ValueError)
                << c.what;
            EXPECT_EQ(sum_of(out), 0.0) << c.what;
        }
    }
}

TEST(BinnedDiffusion, DenseMatrixRefusesAPatchOutsideIt)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    bdt.add(make_depo(20000, 20.2, -5000), 700, 1.3);
    bdt.add(make_depo(40000, 40.2, -5000), 700, 1.3);
    Corvane::KokkosArray::array_xxf out("out", 30, 30);
    std::vector<int> impacts;
    QuietStdout quiet;
    try {
        bdt.get_charge_matrix_kokkos(out, impacts, 30, 30);
        FAIL() << "no error for patch 1";
    }
    catch (const Corvane::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("patch 1 "), std::string::npos) << e.what();
    }
    EXPECT_EQ(sum_of(out), 0.0);
}

TEST(BinnedDiffusion, WidePatchesKeepAllTheirCharge)
{
    // Time sigma of 10 ticks: +-3 sigma span 61 ticks, more than the usual slot.
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins(200);
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    bdt.add(make_depo(50000, 20.2, -5000), 5000, 1.3);
    bdt.add(make_depo(20000, 24.0, -1000), 700, 8.0);  // 97 impact bins
    const auto lists = charge_vec(bdt);
    EXPECT_NEAR(total(lists), 6000, 6000 * 1e-6);
    const Dense dense = charge_matrix(bdt);
    EXPECT_NEAR(sum_of(dense.out), 6000, 6000 * 1e-6);
}

TEST(BinnedDiffusion, ListEntriesOfLongWindowsKeepTheirWireAndTick)
{
    // 200000 ticks: wire w, tick t + 100000 and wire w + 1, tick t must stay
    // distinct cells. All reduced impacts go to the one listed list.
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins(200000);
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::constant);
    bdt.add(make_depo(50000000, 2.5, -1e6), 10000000, 0.5);  // +-60000 ticks, across wires 0 and 1
    const auto from_lists = wire_ticks(charge_vec(bdt, {0}));
    const Dense dense = charge_matrix(bdt);
    const auto from_matrix = wire_ticks(dense.out, dense.start_pitch, dense.start_tick, 10);
    ASSERT_EQ(from_lists.size(), from_matrix.size());
    for (const auto& [cell, charge] : from_matrix) {
        ASSERT_NEAR(from_lists.at(cell), charge, 1e-6 * 1e6) << cell.first << " " << cell.second;
    }
}

TEST(BinnedDiffusion, NoDiffusionsLeaveTheListsAndMatrixUntouched)
{
    const Pimpos pimpos = make_pimpos();
    const Binning tbins = make_tbins();
    BDT bdt(pimpos, tbins, 3.0, nullptr, BDT::linear);
    ChargeLists lists(11, {{1, 2, 3.0}});
    std::vector<int> impacts = g_redimps;
    testing::internal::CaptureStdout();
    bdt.get_charge_vec(lists, impacts);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("total patch size: 0 WeightStrat: 2\n"), std::string::npos);
    EXPECT_NE(out.find("debug: patch values: 0 0\n"), std::string::npos);
    EXPECT_NE(out.find("get_charge_vec() : m_fluctuate : 0\n"), std::string::npos);
    EXPECT_EQ(lists, ChargeLists(11, {{1, 2, 3.0}}));

    Corvane::KokkosArray::array_xxf matrix("out", 4, 4);
    testing::internal::CaptureStdout();
    bdt.get_charge_matrix_kokkos(matrix, impacts, 0, 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("zubo: DEBUG: npatches: 0\n"), std::string::npos);
    EXPECT_EQ(sum_of(matrix), 0.0);
}

namespace {

    using Corvane::Pardrift::detail::GatherStop;
    using Corvane::Pardrift::detail::ImpactBinLists;

    // Patches laid out as plain vectors, with the interface the gathering reads.
    struct TestPatches {
        std::vector<int> np_, nt_, poffset, toffset;
        std::vector<std::vector<double>> weights;  // per patch, per pitch bin
        std::vector<std::vector<float>> charges;   // per patch, pitch bin + tick * np

        unsigned long size() const { return np_.size(); }
        int np(unsigned long i) const { return np_[i]; }
        int nt(unsigned long i) const { return nt_[i]; }
        int pitch_offset(unsigned long i) const { return poffset[i]; }
        int tick_offset(unsigned long i) const { return toffset[i]; }
        double weight(unsigned long i, int pbin) const { return weights[i][pbin]; }
        double charge(unsigned long i, int pbin, int tbin) const { return charges[i][pbin + tbin * np_[i]]; }
    };

    // Random patches over nbins impact bins, some reaching past either edge
    // and some without ticks. Charges span ten decades, so that sums taken
    // in another order round differently.
    TestPatches random_patches(int npatches, int nbins, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::uniform_int_distribution<int> np(1, 14), nt(0, 9), poffset(-4, nbins - 3), toffset(0, 60);
        std::uniform_real_distribution<double> unit(0.0, 1.0), decade(-5.0, 5.0);
        TestPatches p;
        for (int i = 0; i < npatches; ++i) {
            p.np_.push_back(np(gen));
            p.nt_.push_back(nt(gen));
            p.poffset.push_back(poffset(gen));
            p.toffset.push_back(toffset(gen));
            std::vector<double> w(p.np_.back());
            for (auto& x : w) {
                x = unit(gen);
            }
            p.weights.push_back(w);
            std::vector<float> q(std::size_t(p.np_.back()) * p.nt_.back());
            for (auto& x : q) {
                x = float(std::pow(10.0, decade(gen)) * (unit(gen) < 0.2 ? -1 : 1));
            }
            p.charges.push_back(q);
        }
        return p;
    }

    // Ten impact bins per wire; bin b lies between reduced impacts b % 10 and
    // b % 10 + 1 of wire b / 10, which are lists b % 10 and b % 10 + 1. The
    // bins of one wire send both shares to list 0, as unlisted reduced
    // impacts do.
    ImpactBinLists ten_bins_per_wire(int nwires)
    {
        ImpactBinLists bins;
        for (int b = 0; b < 10 * nwires; ++b) {
            const bool unlisted = b / 10 == 2;
            bins.channel.push_back(b / 10);
            bins.list_lo.push_back(unlisted ? 0 : b % 10);
            bins.list_hi.push_back(unlisted ? 0 : b % 10 + 1);
        }
        return bins;
    }

    // The walk the gathering must reproduce: patch by patch, pitch bin by
    // pitch bin, tick by tick, the lower share then the upper one, merged per
    // list through a hash map of channel * 100000 + tick cleared after each
    // patch. Returns where it stopped: the first bin naming a missing list.
    // pitch_backwards walks each patch's pitch bins the other way round.
    GatherStop serial_gather(const TestPatches& p, const ImpactBinLists& bins, ChargeLists& lists,
                             bool pitch_backwards = false)
    {
        std::vector<std::unordered_map<long, std::size_t>> position(lists.size());
        auto add = [&](int list, int channel, int tick, double charge) {
            const long key = long(channel * 100000 + tick);
            auto it = position[list].find(key);
            if (it != position[list].end()) {
                std::get<2>(lists[list][it->second]) += charge;
            }
            else {
                position[list][key] = lists[list].size();
                lists[list].emplace_back(channel, tick, charge);
            }
        };
        for (unsigned long i = 0; i < p.size(); ++i) {
            for (int k = 0; k < p.np(i); ++k) {
                const int pbin = pitch_backwards ? p.np(i) - 1 - k : k;
                const int abs_pbin = pbin + p.pitch_offset(i);
                if (abs_pbin < 0 || abs_pbin >= bins.nbins()) {
                    continue;
                }
                const int lo = bins.list_lo[abs_pbin], hi = bins.list_hi[abs_pbin];
                if (std::size_t(lo) >= lists.size() || std::size_t(hi) >= lists.size()) {
                    return {i, pbin};
                }
                const double weight = p.weight(i, pbin);
                for (int tbin = 0; tbin < p.nt(i); ++tbin) {
                    const double charge = p.charge(i, pbin, tbin);
                    const int tick = tbin + p.tick_offset(i);
                    add(lo, bins.channel[abs_pbin], tick, charge * weight);
                    add(hi, bins.channel[abs_pbin], tick, charge * (1 - weight));
                }
            }
            for (auto& map : position) {
                map.clear();
            }
        }
        return {p.size(), 0};
    }

    // Lists equal bit for bit, entry by entry.
    void expect_same_lists(const ChargeLists& got, const ChargeLists& expected)
    {
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t l = 0; l < got.size(); ++l) {
            ASSERT_EQ(got[l].size(), expected[l].size()) << "list " << l;
            for (std::size_t k = 0; k < got[l].size(); ++k) {
                const auto& [gw, gt, gq] = got[l][k];
                const auto& [ew, et, eq] = expected[l][k];
                ASSERT_TRUE(gw == ew && gt == et && std::memcmp(&gq, &eq, sizeof(double)) == 0)
                    << "list " << l << " entry " << k << ": (" << gw << ", " << gt << ", " << gq << ") instead of ("
                    << ew << ", " << et << ", " << eq << ")";
            }
        }
    }

}  // namespace

// A split of the patches that dropped or repeated a patch at a run's edge,
// merged across patches, placed runs out of order, or added a cell's shares
// in another order would change the lists.
TEST(ChargeGathering, ListsMatchTheSerialWalkBitForBitForAnySplit)
{
    const ImpactBinLists bins = ten_bins_per_wire(12);
    const TestPatches patches = random_patches(700, bins.nbins(), 4321);
    // The lists only grow: what they held stays in front.
    ChargeLists expected(11, {{7, 7, 0.5}});
    const GatherStop serial_stop = serial_gather(patches, bins, expected);
    ASSERT_EQ(serial_stop.patch, patches.size());
    {
        // The charges are such that the order of additions shows: the same
        // shares added in another order give other entries.
        ChargeLists backwards(11, {{7, 7, 0.5}});
        serial_gather(patches, bins, backwards, true);
        for (auto* lists : {&expected, &backwards}) {
            for (auto& list : *lists) {
                std::sort(list.begin(), list.end());
            }
        }
        ASSERT_NE(backwards, expected);
        expected.assign(11, {{7, 7, 0.5}});
        serial_gather(patches, bins, expected);
    }
    const GatherStop stop = Corvane::Pardrift::detail::first_unlisted_bin(patches, bins, 11);
    EXPECT_EQ(stop.patch, patches.size());
    for (const long runs : {0L, 1L, 2L, 3L, 8L, 17L, 5000L}) {
        SCOPED_TRACE("runs " + std::to_string(runs));
        ChargeLists lists(11, {{7, 7, 0.5}});
        Corvane::Pardrift::detail::gather_charge_lists(patches, bins, lists, stop, runs);
        expect_same_lists(lists, expected);
    }
}

// With fewer lists than the bins name, gathering keeps what a serial walk
// appends before its first bin naming a missing list, even when that bin
// lies in the middle of a patch and of a run.
TEST(ChargeGathering, StopsWhereTheSerialWalkMeetsAMissingList)
{
    ImpactBinLists bins = ten_bins_per_wire(12);
    for (int b = 0; b < bins.nbins(); ++b) {
        if (bins.channel[b] == 7 && b % 10 >= 4) {
            bins.list_hi[b] = 11;  // one past the lists
        }
    }
    const TestPatches patches = random_patches(300, bins.nbins(), 99);
    ChargeLists expected(11);
    const GatherStop serial_stop = serial_gather(patches, bins, expected);
    ASSERT_LT(serial_stop.patch, patches.size());
    const GatherStop stop = Corvane::Pardrift::detail::first_unlisted_bin(patches, bins, 11);
    EXPECT_EQ(stop.patch, serial_stop.patch);
    EXPECT_EQ(stop.pbin, serial_stop.pbin);
    for (const long runs : {1L, 3L, 8L}) {
        SCOPED_TRACE("runs " + std::to_string(runs));
        ChargeLists lists(11);
        Corvane::Pardrift::detail::gather_charge_lists(patches, bins, lists, stop, runs);
        expect_same_lists(lists, expected);
    }
}
