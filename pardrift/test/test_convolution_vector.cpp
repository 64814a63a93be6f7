// The impact groups, the output window, the host convolution path and the
// waveform read-out.
#include "test_convolution_fixtures.h"

#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/ImpactTransform.h"
#include "CorvanePardrift/detail/ChargePacking.h"
#include "CorvanePardrift/detail/ResponseTransformCache.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Pimpos.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <type_traits>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

using namespace pardrift_convolution_test;
using Corvane::Pardrift::BinnedDiffusion_transform;
using Window = ImpactTransform::Window;
using ChargeLists = std::vector<ImpactTransform::charge_list_t>;

namespace {

    // Largest |a - b| relative to the largest |b| (absolute when b is all zero).
    double max_rel_diff(const Array::array_xxf& a, const Array::array_xxf& b)
    {
        EXPECT_EQ(a.rows(), b.rows());
        EXPECT_EQ(a.cols(), b.cols());
        if (a.rows() != b.rows() || a.cols() != b.cols()) {
            return 1e30;
        }
        const double scale = std::max(1.0, double(b.abs().maxCoeff()));
        return double((a - b).abs().maxCoeff()) / scale;
    }

    std::string message_of_call(const std::function<void()>& call)
    {
        try {
            call();
        }
        catch (const ValueError& e) {
            return e.what();
        }
        return "";
    }

    // Plane of nwires wires at 5 mm pitch, first centre at 0, nimp impact
    // bins per wire; 500 ns ticks from 0.
    Pimpos make_plane(int nwires = 20, int nimp = 10)
    {
        return Pimpos(nwires, 0.0, (nwires - 1) * 5.0, Vector(0, 0, 1), Vector(0, 1, 0), Point(0, 0, 0), nimp);
    }

}  // namespace

TEST(ImpactGroups, TenSpacingsPerPitchGiveElevenGroupsWithOffsetsToPad)
{
    const TestPlaneResponse pir(5.0, 0.5, 21, 16, distinct_shape());
    const auto groups = ImpactTransform::impact_groups(pir);
    ASSERT_EQ(groups.num_group, 11);
    EXPECT_EQ(groups.num_pad_wire, 10);
    const std::vector<int> expected_impacts{-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(groups.vec_impact, expected_impacts);
    ASSERT_EQ(groups.vec_map_resp.size(), 11u);
    for (int g = 0; g < 11; ++g) {
        const auto& map_resp = groups.vec_map_resp[g];
        ASSERT_EQ(map_resp.size(), 21u);
        EXPECT_EQ(map_resp.begin()->first, -10);
        EXPECT_EQ(map_resp.rbegin()->first, 10);
        // The response for offset d is the one at the charge's position
        // relative to that wire; the edge groups stay inside their own cell.
        for (const auto& [d, resp] : map_resp) {
            EXPECT_EQ(resp->impact(), std::clamp(position_of(g, d, 11), -105, 105)) << "group " << g << " offset " << d;
        }
    }
    // An even number of wires rounds the padding the same way.
    EXPECT_EQ(ImpactTransform::impact_groups(TestPlaneResponse(5.0, 0.5, 20, 16, distinct_shape())).num_pad_wire, 10);
}

TEST(OutputWindow, FollowsTheRangesWithEvenSpansAndFastLengths)
{
    struct Case {
        std::pair<int, int> impact_range, time_range;
        int pad, npad_time;
        Window expected;
    };
    const Case cases[] = {
        // Spans of 7 wires and 13 ticks are raised to 8 and 14.
        {{100, 131}, {10, 20}, 0, 0, {9, 17, 9, 23}},
        // 8 + 2 * 10 = 28 wires is fast: 10 extra on each side; 14 + 200
        // ticks rounds up to 216, all after the charge.
        {{100, 131}, {10, 20}, 10, 200, {-1, 27, 9, 225}},
        // 8 + 18 = 26 is not fast and 27 is odd: 28, 10 extra on each side,
        // so the window is itself a fast length.
        {{100, 131}, {10, 20}, 9, 0, {-1, 27, 9, 23}},
        // 8 + 26 = 34 rounds up to 35 = 5 x 7, odd: 36, 14 on each side.
        {{100, 131}, {10, 20}, 13, 0, {-5, 31, 9, 23}},
        // A time range starting at 0 starts the window at tick -1.
        {{105, 106}, {0, 1}, 2, 6, {7, 15, -1, 9}},
    };
    for (const auto& c : cases) {
        const Window w = ImpactTransform::output_window(c.impact_range, c.time_range, 11, c.pad, c.npad_time);
        EXPECT_EQ(w.start_ch, c.expected.start_ch);
        EXPECT_EQ(w.end_ch, c.expected.end_ch);
        EXPECT_EQ(w.start_tick, c.expected.start_tick);
        EXPECT_EQ(w.end_tick, c.expected.end_tick);
    }
}

TEST(ConvolveVector, MatchesTheDirectSumOverGroupsOffsetsAndTicks)
{
    struct Case {
        const char* what;
        double pitch, impact;
        int nwires;
        Window window;
        std::vector<std::tuple<int, int, int, double>> entries;  // group, wire, tick, charge
    };
    const Case cases[] = {
        {"mirror pairs, centre, wire and tick wrap-around",
         5.0,
         0.5,
         5,
         {0, 12, -1, 23},
         {{0, 3, 2, 1.0},
          {10, 3, 2, 2.0},
          {2, 0, 5, -1.5},
          {8, 11, 7, 0.75},
          {5, 6, 21, 3.0},
          {7, 9, 0, 1.25},
          {3, 4, 10, 0.5},
          {3, 4, 10, 0.25},
          {9, 1, 4, 2.5},
          {1, 10, 13, -0.5}}},
        {"window shorter than the response",
         5.0,
         0.5,
         5,
         {3, 11, 5, 9},
         {{4, 5, 6, 1.0}, {6, 7, 8, 2.0}, {5, 3, 5, 1.5}}},
        {"five groups, three wires",
         2.0,
         0.5,
         3,
         {-2, 6, 0, 16},
         {{0, 0, 1, 1.0}, {4, 0, 1, 1.0}, {1, 3, 9, -2.0}, {3, 5, 15, 0.5}, {2, -2, 3, 1.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Shape shape = distinct_shape(6);
        const TestPlaneResponse pir(c.pitch, c.impact, c.nwires, 16, shape);
        const auto groups = ImpactTransform::impact_groups(pir);
        ChargeLists charge(groups.num_group);
        for (const auto& [g, w, t, q] : c.entries) {
            charge[g].emplace_back(w, t, q);
        }
        const Array::array_xxf expected = direct_convolution(charge, shape, groups.num_pad_wire, c.window);
        const Array::array_xxf got =
            ImpactTransform::convolve_vector(charge, groups.vec_map_resp, groups.num_pad_wire, c.window, "test");
        EXPECT_LT(max_rel_diff(got, expected), 1e-5);
        for (const auto& list : charge) {
            EXPECT_TRUE(list.empty());
        }
    }
}

TEST(ConvolveVector, UnitImpulseReproducesTheChargeAtItsWireAndTick)
{
    // An impulse for every position of the wire's own cell, edges included:
    // the charge of groups 1 ... 9 stays on its wire, that of an edge group
    // is seen by the neighbour sharing the edge too.
    const TestPlaneResponse pir(5.0, 0.5, 5, 16, impulse_shape(5));
    const auto groups = ImpactTransform::impact_groups(pir);
    const Window window{10, 22, 3, 19};
    const int w = 15, t = 7;
    const double q = 3.5;
    for (int g = 0; g < 11; ++g) {
        SCOPED_TRACE("group " + std::to_string(g));
        ChargeLists charge(11);
        charge[g].emplace_back(w, t, q);
        const Array::array_xxf got =
            ImpactTransform::convolve_vector(charge, groups.vec_map_resp, groups.num_pad_wire, window, "test");
        Array::array_xxf expected = Array::array_xxf::Zero(window.nwires(), window.nticks());
        expected(w - window.start_ch, t - window.start_tick) = float(q);
        if (g == 0) {
            expected(w - 1 - window.start_ch, t - window.start_tick) = float(q);
        }
        if (g == 10) {
            expected(w + 1 - window.start_ch, t - window.start_tick) = float(q);
        }
        EXPECT_LT(max_rel_diff(got, expected), 1e-5);
    }
}

TEST(ConvolveVector, RefusesBadInputBeforeWritingAnything)
{
    const TestPlaneResponse pir(5.0, 0.5, 5, 16, distinct_shape());
    const auto groups = ImpactTransform::impact_groups(pir);
    const Window window{0, 12, -1, 23};

    auto missing_offset = groups.vec_map_resp;
    missing_offset[3].erase(2);
    auto ten_groups = groups.vec_map_resp;
    ten_groups.pop_back();

    struct Case {
        const char* what;
        std::vector<ImpactTransform::response_map_t> responses;
        int nlists;
        std::tuple<int, int, double> entry;
        std::vector<std::string> in_message;
    };
    const Case cases[] = {
        {"wire at the window's end", groups.vec_map_resp, 11, {12, 4, 1.5}, {"wire 12", "[0, 12)"}},
        {"wire before the window", groups.vec_map_resp, 11, {-1, 4, 1.5}, {"wire -1"}},
        {"tick before the window", groups.vec_map_resp, 11, {4, -2, 1.5}, {"tick -2", "[-1, 23)"}},
        {"tick at the window's end", groups.vec_map_resp, 11, {4, 23, 1.5}, {"tick 23"}},
        {"even number of groups", ten_groups, 10, {4, 4, 1.5}, {"10 impact groups"}},
        {"missing wire offset", missing_offset, 11, {4, 4, 1.5}, {"wire offset 2", "impact group 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ChargeLists charge(c.nlists);
        charge[1].emplace_back(4, 4, 2.0);
        charge[c.nlists - 1].push_back(c.entry);
        const ChargeLists before = charge;
        const std::string msg = message_of_call([&] {
            ImpactTransform::convolve_vector(charge, c.responses, groups.num_pad_wire, window, "the test response");
        });
        EXPECT_NE(msg.find("the test response"), std::string::npos) << msg;
        for (const auto& part : c.in_message) {
            EXPECT_NE(msg.find(part), std::string::npos) << msg;
        }
        EXPECT_EQ(charge, before);
    }
}

namespace {

    // Two point charges on wire 10 of a 20-wire plane: at its centre (impact
    // bin 105, group 5) at tick 4, and two spacings above it (bin 107, group 7)
    // at tick 6.
    void add_two_point_charges(BinnedDiffusion_transform& bd)
    {
        ASSERT_TRUE(bd.add(point_depo(4, 50.0, 1000.0), 0.0, 0.0));
        ASSERT_TRUE(bd.add(point_depo(6, 51.0, 500.0), 0.0, 0.0));
    }

}  // namespace

TEST(TransformVector, ConvolvesSampledPointChargesAndLogsItsSummary)
{
    const Pimpos pimpos = make_plane();
    const Binning tbins(40, 0.0, 40 * 500.0);
    const Shape shape = distinct_shape(6);
    auto pir = std::make_shared<TestPlaneResponse>(5.0, 0.5, 5, 16, shape);
    BinnedDiffusion_transform bd(pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear);
    add_two_point_charges(bd);

    LogCapture logs;
    ImpactTransform it(pir, bd);
    {
        QuietStdout quiet;
        EXPECT_TRUE(it.transform_vector());
    }

    const Window w = it.window();
    EXPECT_EQ(w.start_ch, 7);
    EXPECT_EQ(w.end_ch, 15);
    EXPECT_EQ(w.start_tick, 3);
    EXPECT_EQ(w.end_tick, 15);

    ChargeLists charge(11);
    charge[5].emplace_back(10, 4, 1000.0);
    charge[7].emplace_back(10, 6, 500.0);
    const Array::array_xxf expected = direct_convolution(charge, shape, 2, w);
    EXPECT_LT(max_rel_diff(it.decon_data(), expected), 1e-5);

    // The waveform of a wire is its row over the readout's ticks.
    const auto wf = it.waveform(11);
    ASSERT_EQ(wf.size(), 40u);
    for (int tick = 0; tick < 40; ++tick) {
        const float want = tick >= w.start_tick && tick < w.end_tick ? expected(11 - 7, tick - 3) : 0.0f;
        EXPECT_NEAR(wf[tick], want, 1e-3) << "tick " << tick;
    }

    EXPECT_EQ(logs.starting("ImpactTransform::ImpactTransform() : get_charge_vec() Total running time : ").size(), 1u);
    EXPECT_EQ(logs.starting("ImpactTransform::transform_vector: FFT: ").size(), 1u);
    EXPECT_EQ(logs.starting("ImpactTransform::transform_vector: Total: ").size(), 1u);
    const auto shape_lines = logs.starting("ImpactTransform::transform_vector: # of channels: ");
    ASSERT_EQ(shape_lines.size(), 1u);
    EXPECT_EQ(shape_lines[0], "ImpactTransform::transform_vector: # of channels: 8 # of ticks: 12");
    const auto sum_lines = logs.starting("transform_vector: m_decon_data.sum(): ");
    ASSERT_EQ(sum_lines.size(), 1u);
    const double logged_sum =
        std::stod(sum_lines[0].substr(std::string("transform_vector: m_decon_data.sum(): ").size()));
    EXPECT_NEAR(logged_sum, expected.sum(), 1e-3 * std::max(1.0f, std::abs(expected.sum())));
}

TEST(TransformVector, NoChargeGivesZerosAndLogsASumOfZero)
{
    const Pimpos pimpos = make_plane();
    const Binning tbins(40, 0.0, 40 * 500.0);
    auto pir = std::make_shared<TestPlaneResponse>(5.0, 0.5, 5, 16, distinct_shape());
    BinnedDiffusion_transform bd(pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear);

    LogCapture logs;
    ImpactTransform it(pir, bd);
    {
        QuietStdout quiet;
        it.transform_vector();
    }
    EXPECT_GT(it.decon_data().size(), 0);
    EXPECT_EQ(it.decon_data().abs().maxCoeff(), 0.0f);
    const auto sum_lines = logs.starting("transform_vector: m_decon_data.sum(): ");
    ASSERT_EQ(sum_lines.size(), 1u);
    EXPECT_EQ(sum_lines[0], "transform_vector: m_decon_data.sum(): 0");
}

TEST(Waveform, ReadsOnlyReadoutTicksFromAWindowStartingBeforeTickZero)
{
    // Charge at tick 0 puts the window's first column at tick -1, and the
    // response padding takes the window past the 8-tick readout.
    const Pimpos pimpos = make_plane();
    const Binning tbins(8, 0.0, 8 * 500.0);
    const Shape shape = distinct_shape(6);
    auto pir = std::make_shared<TestPlaneResponse>(5.0, 0.5, 5, 16, shape);
    BinnedDiffusion_transform bd(pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear);
    ASSERT_TRUE(bd.add(point_depo(0, 50.0, 1000.0), 0.0, 0.0));

    ImpactTransform it(pir, bd);
    // Before a transform every wire reads as zeros.
    EXPECT_EQ(it.waveform(10), Waveform::realseq_t(8, 0.0f));
    {
        QuietStdout quiet;
        it.transform_vector();
    }
    ASSERT_EQ(it.window().start_tick, -1);
    ASSERT_GT(it.window().end_tick, 8);

    const auto wf = it.waveform(10);
    ASSERT_EQ(wf.size(), 8u);
    const auto h = shape(0);
    for (int tick = 0; tick < 8; ++tick) {
        const float want = tick < int(h.size()) ? float(1000.0 * h[tick]) : 0.0f;
        EXPECT_NEAR(wf[tick], want, 1e-2) << "tick " << tick;
    }
    // Outside the window, and inside it beyond the response's reach: zeros.
    EXPECT_EQ(it.waveform(it.window().end_ch), Waveform::realseq_t(8, 0.0f));
    EXPECT_EQ(it.waveform(it.window().start_ch - 1), Waveform::realseq_t(8, 0.0f));
    const auto far = it.waveform(13);
    EXPECT_LT(*std::max_element(far.begin(), far.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }),
              1e-3f);
}

TEST(TransformVector, RefusesAPlaneResponseThatDoesNotFitThePath)
{
    struct Case {
        const char* what;
        double pitch, impact;
        int nwires, nimp;
        bool matrix_refuses;
        std::string in_message;
    };
    const Case cases[] = {
        {"ten spacings against eight impact positions", 5.0, 0.5, 5, 8, true, "8 impact positions per pitch"},
        {"no whole number of spacings", 5.0, 0.45, 5, 11, true, "pitch / impact spacing is"},
        {"an even number of groups", 4.5, 0.5, 5, 9, false, "10 impact groups"},
        {"an even number of wires", 5.0, 0.5, 4, 10, false, "spans 4 wires"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Pimpos pimpos = make_plane(20, c.nimp);
        const Binning tbins(40, 0.0, 40 * 500.0);
        auto pir = std::make_shared<TestPlaneResponse>(c.pitch, c.impact, c.nwires, 16, distinct_shape());
        BinnedDiffusion_transform bd(pimpos, tbins, 3.0, nullptr, BinnedDiffusion_transform::linear);
        ASSERT_TRUE(bd.add(point_depo(4, 50.0, 1000.0), 0.0, 0.0));

        QuietStdout quiet;
        ImpactTransform vector_path(pir, bd);
        const std::string msg = message_of_call([&] { vector_path.transform_vector(); });
        EXPECT_NE(msg.find("plane response (pitch"), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.in_message), std::string::npos) << msg;
        // Nothing was gathered or convolved.
        EXPECT_EQ(vector_path.decon_data().size(), 0);

        ImpactTransform matrix_path(pir, bd);
        if (c.matrix_refuses) {
            EXPECT_THROW(matrix_path.transform_matrix(), ValueError);
        }
        else {
            EXPECT_TRUE(matrix_path.transform_matrix());
        }
    }
}

namespace {
    // A plane response whose impact responses are made again, on each
    // place(), in one fixed arena: new responses at the old ones' addresses,
    // owned by new shared pointers.
    class PlacedPlaneResponse : public TestPlaneResponse {
       public:
        PlacedPlaneResponse(double pitch, double impact, int nwires, int nbins)
            : TestPlaneResponse(pitch, impact, nwires, nbins), m_arena(2 * m_kmax + 1)
        {
        }
        // The responses go before the arena they live in.
        ~PlacedPlaneResponse() override { m_resp.clear(); }
        void place(const Shape& shape)
        {
            m_resp.clear();  // the old responses are destroyed here
            for (int k = -m_kmax; k <= m_kmax; ++k) {
                auto* at = reinterpret_cast<TestImpactResponse*>(&m_arena[k + m_kmax]);
                new (at) TestImpactResponse(k, shape(k), m_nbins);
                m_resp.emplace_back(at, [](TestImpactResponse* r) { r->~TestImpactResponse(); });
            }
        }

       private:
        std::vector<std::aligned_storage_t<sizeof(TestImpactResponse), alignof(TestImpactResponse)>> m_arena;
    };
}  // namespace

// A cache that kept every window shape a plane ever had would grow with
// each depo set of a long job; one that dropped a matrix another plane
// still uses, or kept none, would rebuild on every call.
TEST(ResponseTransformCache, KeepsEachPlanesLatestWindowOnly)
{
    using Cache = Corvane::Pardrift::detail::ResponseTransformCache<std::vector<float>>;
    const auto resp = std::make_shared<TestImpactResponse>(0, Waveform::realseq_t{1.0f, 0.5f}, 8);
    const ImpactTransform::response_map_t group{{0, resp}};
    Cache cache;
    int builds = 0;
    auto get = [&](int nwires, const void* plane) {
        return cache.get(
            group, 0, nwires, 10,
            [&]() {
                ++builds;
                return std::vector<float>(1);
            },
            plane);
    };
    const int plane_a = 0, plane_b = 0;                         // two planes sharing the group's responses
    const std::size_t cell = sizeof(std::complex<float>) * 10;  // a wire of 10 ticks

    get(4, &plane_a);
    get(4, &plane_a);
    EXPECT_EQ(builds, 1) << "a plane's window met again is taken from the cache";
    get(6, &plane_b);
    EXPECT_EQ(cache.bytes(), (4 + 6) * cell);
    get(8, &plane_a);  // plane a's window changes: its 4-wire matrix goes
    EXPECT_EQ(cache.bytes(), (6 + 8) * cell);
    get(6, &plane_a);  // now both planes hold the 6-wire matrix
    EXPECT_EQ(builds, 3);
    EXPECT_EQ(cache.bytes(), 6 * cell);
    get(12, &plane_b);  // still held by plane a
    EXPECT_EQ(cache.bytes(), (6 + 12) * cell);
    get(6, nullptr);
    EXPECT_EQ(builds, 4);
}

TEST(ConvolveVector, RepeatedCallsWithCachedResponsesGiveIdenticalResults)
{
    // The second call of a window shape takes the response matrices from the
    // process's cache; a new plane response of another shape must not.
    const Window window{0, 12, -1, 23};
    auto run = [&](const IPlaneImpactResponse& pir) {
        const auto groups = ImpactTransform::impact_groups(pir);
        ChargeLists charge(groups.num_group);
        charge[2].emplace_back(5, 3, 1.0);
        charge[8].emplace_back(6, 9, 2.0);
        charge[5].emplace_back(4, 12, -1.0);
        return ImpactTransform::convolve_vector(charge, groups.vec_map_resp, groups.num_pad_wire, window, "test");
    };
    const TestPlaneResponse first(5.0, 0.5, 5, 16, distinct_shape(6));
    const Array::array_xxf a = run(first);
    const Array::array_xxf b = run(first);
    EXPECT_TRUE((a == b).all());

    const TestPlaneResponse other(5.0, 0.5, 5, 16, distinct_shape(3));
    ChargeLists charge(11);
    charge[2].emplace_back(5, 3, 1.0);
    charge[8].emplace_back(6, 9, 2.0);
    charge[5].emplace_back(4, 12, -1.0);
    EXPECT_LT(max_rel_diff(run(other), direct_convolution(charge, distinct_shape(3), 2, window)), 1e-5);

    // Responses freed and others made at the very same addresses must never
    // meet the freed ones' cached matrices: each round's responses live in
    // one fixed arena, so every round's keys are the same pointers.
    PlacedPlaneResponse placed(5.0, 0.5, 5, 16);
    for (int round = 0; round < 4; ++round) {
        const int length = round % 2 ? 3 : 6;
        placed.place(distinct_shape(length));
        EXPECT_LT(max_rel_diff(run(placed), direct_convolution(charge, distinct_shape(length), 2, window)), 1e-5)
            << "round " << round;
    }
}

namespace {

    using Corvane::Pardrift::detail::ChargePacker;
    using Corvane::Pardrift::detail::PackSource;
    using Corvane::Pardrift::detail::PackSplit;
    using Corvane::Pardrift::detail::PackSum;
    using Corvane::Pardrift::detail::PackTarget;

    // n entries on wires [w0, w0 + nwires) and ticks [t0, t0 + nticks), many
    // to a cell, with charges over ten decades so that sums taken in another
    // order round differently.
    ImpactTransform::charge_list_t crowded_list(int n, int w0, int nwires, int t0, int nticks, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::uniform_int_distribution<int> wire(w0, w0 + nwires - 1), tick(t0, t0 + nticks - 1);
        std::uniform_real_distribution<double> unit(0.0, 1.0), decade(-5.0, 5.0);
        ImpactTransform::charge_list_t list;
        for (int i = 0; i < n; ++i) {
            list.emplace_back(wire(gen), tick(gen), std::pow(10.0, decade(gen)) * (unit(gen) < 0.3 ? -1 : 1));
        }
        return list;
    }

    // One thread adding every entry in list order, sources one after another.
    std::vector<float> serial_pack(const PackTarget& shape, const std::vector<PackSource>& sources, PackSum sum,
                                   bool backwards = false)
    {
        std::vector<float> values(std::size_t(shape.rows * shape.cols * shape.step), 0.0f);
        for (const auto& source : sources) {
            const long n = long(source.entries->size());
            for (long k = 0; k < n; ++k) {
                const auto& [w, t, q] = (*source.entries)[backwards ? n - 1 - k : k];
                const long row = source.row_origin + source.row_sign * w, col = t - source.col_origin;
                float& x = values[std::size_t((col * shape.rows + row) * shape.step + source.part)];
                x = sum == PackSum::in_float ? x + float(q) : float(double(x) + q);
            }
        }
        return values;
    }

}  // namespace

// Splitting the entries into runs, bucketing them by column blocks and adding
// the blocks on several threads must give every element its entries in list
// order: a run edge that dropped or repeated an entry, runs placed out of
// order in a block, or a block added backwards would change the bits.
TEST(ChargePacking, EveryElementAddsItsEntriesInListOrderForAnySplit)
{
    const int nrows = 37, ncols = 53;
    const Window window{100, 100 + nrows, -20, -20 + ncols};
    const auto real_list = crowded_list(60000, 100, nrows, -20, ncols, 1);
    const auto mirror_list = crowded_list(45000, 100, nrows, -20, ncols, 2);
    struct Case {
        const char* what;
        int step;
        PackSum sum;
        std::vector<PackSource> sources;
    };
    const Case cases[] = {
        {"mirror pair into a complex array",
         2,
         PackSum::in_float,
         {{&real_list, -window.start_ch, 1, window.start_tick, 0},
          {&mirror_list, window.end_ch - 1, -1, window.start_tick, 1}}},
        {"centre group into a float array, sums in double",
         1,
         PackSum::in_double,
         {{&real_list, -window.start_ch, 1, window.start_tick, 0}}},
    };
    const long column_bytes[] = {long(sizeof(float)) * nrows * 2, long(sizeof(float)) * nrows};
    ChargePacker packer;  // one packer throughout: its kept buffers must not leak between calls
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PackTarget shape{nullptr, nrows, ncols, c.step};
        const std::vector<float> expected = serial_pack(shape, c.sources, c.sum);
        ASSERT_NE(serial_pack(shape, c.sources, c.sum, true), expected);
        const long column = column_bytes[c.step - 1];
        const PackSplit splits[] = {
            {}, {1, 1}, {2, 3 * column}, {3, 1}, {8, column}, {17, 5 * column}, {8}, {100000, 7 * column}};
        for (const auto& split : splits) {
            SCOPED_TRACE("runs " + std::to_string(split.runs) + ", block bytes " + std::to_string(split.block_bytes));
            std::vector<float> got(expected.size(), 0.0f);
            packer.pack({got.data(), nrows, ncols, c.step}, c.sources, c.sum, split);
            ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
        }
    }
}

// One thread adds each list with its elements fetched some entries ahead:
// lists shorter than that distance, at it and just past it must still give
// every entry once, in order, and read nothing past a list's end.
TEST(ChargePacking, ListsAroundThePrefetchDistanceAddEveryEntryOnce)
{
    const int nrows = 11, ncols = 13;
    const Window window{40, 40 + nrows, 5, 5 + ncols};
    const long d = ChargePacker::k_prefetch_entries;
    const long lengths[] = {1, d - 1, d, d + 1, 3 * d + 7};
    ChargePacker packer;
    for (const long n : lengths) {
        SCOPED_TRACE("entries " + std::to_string(n));
        const auto real_list = crowded_list(int(n), 40, nrows, 5, ncols, unsigned(n));
        const auto mirror_list = crowded_list(int(n) + 2, 40, nrows, 5, ncols, unsigned(n) + 1000);
        const std::vector<PackSource> sources{{&real_list, -window.start_ch, 1, window.start_tick, 0},
                                              {&mirror_list, window.end_ch - 1, -1, window.start_tick, 1}};
        const PackTarget shape{nullptr, nrows, ncols, 2};
        const std::vector<float> expected = serial_pack(shape, sources, PackSum::in_float);
        std::vector<float> got(expected.size(), 0.0f);
        packer.pack({got.data(), nrows, ncols, 2}, sources, PackSum::in_float);
        ASSERT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    }
}
