// Depo sets become frames: the simulation loop of PardriftDepoTransform on a
// small two-face detector with unit-impulse responses, so that every trace can
// be predicted from where and when the charge was put.
#include "test_driver_detector.h"
#include "test_support.h"

#include "CorvanePardrift/DepoTransform.h"
#include "CorvanePardrift/detail/TraceBuilder.h"

#include "Corvane/Iface/IDepoFramer.h"
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>

using namespace Corvane;
using namespace pardrift_test;

namespace {

    constexpr int k_nwires = 40;

    // Anode components as the host would find them by "type:name".
    class FramesAnode : public IAnodePlane {
       public:
        explicit FramesAnode(IAnodePlane::pointer anode = make_two_face_anode(k_nwires)) : m_anode(std::move(anode)) {}
        int ident() const override { return m_anode->ident(); }
        IAnodeFace::vector faces() const override { return m_anode->faces(); }

       private:
        IAnodePlane::pointer m_anode;
    };
    class InsensitiveAnode : public FramesAnode {
       public:
        InsensitiveAnode() : FramesAnode(make_two_face_anode(k_nwires, false)) {}
    };
    class ShortAnode : public FramesAnode {
       public:
        ShortAnode() : FramesAnode(make_two_face_anode(k_nwires, true, 1)) {}
    };
    // The two-face anode with face 1's u wires wrapped onto face 0's u
    // channels in reverse (face 1 u wire w reads channel 1000 + 39 - w, as
    // a wire wound around the frame's edge comes back mirrored), or the
    // same segments each on its own channel.
    IAnodePlane::pointer make_wrapped_anode(bool wrapped)
    {
        const auto plain = make_two_face_anode(k_nwires);
        if (!wrapped) {
            return plain;
        }
        IAnodeFace::vector faces = plain->faces();
        const auto& back = faces[1];
        IWirePlane::vector planes = back->planes();
        const auto& u = planes[0];
        IWire::vector wires;
        for (const auto& w : u->wires()) {
            wires.push_back(std::make_shared<SimpleWire>(w->planeid(), w->ident(), w->index(),
                                                         1000 + k_nwires - 1 - w->index(), w->ray()));
        }
        planes[0] = std::make_shared<SimpleWirePlane>(u->ident(), u->planeid(), wires, *u->pimpos());
        faces[1] = std::make_shared<SimpleAnodeFace>(back->ident(), back->sensitive(), planes);
        return std::make_shared<SimpleAnodePlane>(plain->ident(), faces);
    }
    class WrappedAnode : public FramesAnode {
       public:
        WrappedAnode() : FramesAnode(make_wrapped_anode(true)) {}
    };
    class FramesResponse : public ImpulsePlaneResponse {
       public:
        FramesResponse() : ImpulsePlaneResponse(64) {}
    };

    void register_components()
    {
        static const bool done = [] {
            make_named_factory<FramesAnode, IAnodePlane>("FramesAnode");
            make_named_factory<InsensitiveAnode, IAnodePlane>("InsensitiveAnode");
            make_named_factory<ShortAnode, IAnodePlane>("ShortAnode");
            make_named_factory<WrappedAnode, IAnodePlane>("WrappedAnode");
            make_named_factory<FramesResponse, IPlaneImpactResponse>("FramesResponse");
            for (const char* anode : {"FramesAnode", "InsensitiveAnode", "ShortAnode", "WrappedAnode"}) {
                Factory::lookup<IAnodePlane>(anode, "apa");
            }
            for (const char* name : {"u", "v", "w"}) {
                Factory::lookup<IPlaneImpactResponse>("FramesResponse", name);
            }
            return true;
        }();
        (void)done;
    }

    Configuration frames_config(const std::string& transform, const std::string& anode = "FramesAnode:apa")
    {
        Configuration cfg;
        cfg["anode"] = anode;
        for (const char* name : {"u", "v", "w"}) {
            cfg["pirs"].append(std::string("FramesResponse:") + name);
        }
        cfg["readout_time"] = 1 * units::ms;  // 2000 ticks of 500 ns
        cfg["transform"] = transform;
        return cfg;
    }

    std::shared_ptr<Pardrift::DepoTransform> make_transform(const Configuration& cfg)
    {
        register_components();
        auto dt = std::make_shared<Pardrift::DepoTransform>();
        dt->configure(cfg);
        return dt;
    }

    IDepoSet::pointer depo_set(const IDepo::vector& depos) { return std::make_shared<SimpleDepoSet>(0, depos); }

    IDepo::pointer point_depo(double x, double y, double t, double q, double extent_long = 0, double extent_tran = 0)
    {
        return std::make_shared<SimpleDepo>(t, Point(x, y, 0), q, nullptr, extent_long, extent_tran);
    }

    IFrame::pointer run(Pardrift::DepoTransform& dt, const IDepoSet::pointer& set)
    {
        IFrame::pointer frame;
        EXPECT_TRUE(dt(set, frame));
        return frame;
    }

    // Traces of the frame by channel, as dense waveforms over the readout.
    std::map<int, std::vector<double>> dense(const IFrame::pointer& frame, int nticks)
    {
        std::map<int, std::vector<double>> out;
        for (const auto& trace : *frame->traces()) {
            auto& wave = out[trace->channel()];
            wave.resize(nticks, 0.0);
            for (std::size_t i = 0; i < trace->charge().size(); ++i) {
                wave.at(trace->tbin() + i) += trace->charge()[i];
            }
        }
        return out;
    }

    // Sum of |sample| over the frame, leaving out the listed (channel, tick) cells.
    double abs_sum_except(const IFrame::pointer& frame, const std::set<std::pair<int, int>>& cells)
    {
        double sum = 0;
        for (const auto& trace : *frame->traces()) {
            for (std::size_t i = 0; i < trace->charge().size(); ++i) {
                if (!cells.count({trace->channel(), trace->tbin() + int(i)})) {
                    sum += std::abs(trace->charge()[i]);
                }
            }
        }
        return sum;
    }

    // Channels holding a sample above threshold in magnitude.
    std::vector<int> channels_above(const IFrame::pointer& frame, double threshold)
    {
        std::vector<int> chans;
        for (const auto& trace : *frame->traces()) {
            for (float v : trace->charge()) {
                if (std::abs(v) > threshold) {
                    chans.push_back(trace->channel());
                    break;
                }
            }
        }
        return chans;
    }

    double total_charge(const IFrame::pointer& frame)
    {
        double sum = 0;
        for (const auto& trace : *frame->traces()) {
            sum += std::accumulate(trace->charge().begin(), trace->charge().end(), 0.0);
        }
        return sum;
    }

    class FramesOnEveryPath : public ::testing::TestWithParam<const char*> {};

}  // namespace

// A point-like depo at a wire's centre lands on that wire at its tick, with its
// whole charge magnitude (the batch sampler drops the sign); moving it by one
// pitch moves the trace by one channel, by one tick moves it by one tick.
// Everything else in the frame is the transforms' rounding noise.
TEST(DepoTransformFrames, PointDepoGivesItsChargeAtItsWireAndTick)
{
    auto dt = make_transform(frames_config("transform_vector"));
    struct Case {
        double y, t;
        int channel, tick;
    };
    const Case cases[] = {
        {12 * k_pitch, 100 * units::us, 1012, 200},
        {13 * k_pitch, 100 * units::us, 1013, 200},
        {12 * k_pitch, 100.5 * units::us, 1012, 201},
    };
    for (const auto& c : cases) {
        const auto frame = run(*dt, depo_set({point_depo(100, c.y, c.t, -1000)}));
        ASSERT_TRUE(frame);
        auto waves = dense(frame, 2000);
        std::set<std::pair<int, int>> cells;
        for (int plane = 0; plane < 3; ++plane) {  // face 0's three planes share the geometry
            const int channel = c.channel + 100 * plane;
            ASSERT_TRUE(waves.count(channel)) << channel;
            EXPECT_NEAR(waves[channel][c.tick], 1000.0, 1e-2) << channel;
            cells.insert({channel, c.tick});
        }
        EXPECT_LT(abs_sum_except(frame, cells), 1.0);
        for (const auto& trace : *frame->traces()) {
            EXPECT_LT(trace->channel(), 2000);  // nothing on face 1
        }
    }
}

// A diffused depo spreads over neighbouring wires and ticks but keeps its
// charge magnitude on the vector path. The matrix path keeps only one impact
// row in ten (one per wire), so a depo several impact bins wide keeps about a
// tenth of its charge there.
TEST(DepoTransformFrames, DiffusedDepoKeepsItsChargeOnTheVectorPathAndATenthOnTheMatrixPath)
{
    const auto depo = point_depo(100, 20.2 * k_pitch, 300 * units::us, -5000, 1.0 * units::mm, 2.5 * units::mm);
    const auto vector_frame = run(*make_transform(frames_config("transform_vector")), depo_set({depo}));
    const auto matrix_frame = run(*make_transform(frames_config("transform_matrix")), depo_set({depo}));
    // three planes with the same geometry each see the whole charge
    EXPECT_NEAR(total_charge(vector_frame), 3 * 5000.0, 3 * 5000.0 * 1e-4);
    EXPECT_NEAR(total_charge(matrix_frame), 3 * 500.0, 3 * 500.0 * 0.02);
    EXPECT_GT(vector_frame->traces()->size(), 3u * 3u);  // spread over several wires
}

TEST_P(FramesOnEveryPath, DepoInsideBothBoxesIsSimulatedOnBothFacesAndOutsideDepoIsDropped)
{
    LogCapture logs("%n %l %v");
    auto dt = make_transform(frames_config(GetParam()));
    // x = 0 lies on the face both boxes share; x = 5000 is outside both.
    // The dropped depos come latest first: the logged span runs from earliest to latest.
    const auto frame = run(*dt, depo_set({point_depo(0, 12 * k_pitch, 10 * units::us, -100),
                                          point_depo(5000, 12 * k_pitch, 30 * units::us, -100),
                                          point_depo(5000, 14 * k_pitch, 20 * units::us, -100)}));
    if (std::string(GetParam()) != "transform_matrix") {  // the matrix path keeps no charge of a point on a wire
        EXPECT_EQ(channels_above(frame, 1.0), (std::vector<int>{1012, 1112, 1212, 2012, 2112, 2212}));
    }
    EXPECT_EQ(logs.count("processing 1 depos spanning t:[0.01,0.01]ms"), 2);
    // One kept and two dropped on each face, so the two counts cannot be mixed up.
    EXPECT_EQ(logs.count("sim debug anode: 7, face: 0, dropped 2 depos spanning t:[0.02,0.03]ms, outside "
                         "bb:[(0 -0.5 -10)-->(100 20 10)]cm"),
              1);
    EXPECT_EQ(logs.count("sim debug anode: 7, face: 1, dropped 2 depos"), 1);
}

TEST_P(FramesOnEveryPath, EndOfStreamEmptySetsAndFrameNumbers)
{
    auto cfg = frames_config(GetParam());
    cfg["first_frame_number"] = 5;
    auto dt = make_transform(cfg);
    LogCapture logs("%n %l %v");

    IFrame::pointer out = std::make_shared<SimpleFrame>(99, 0.0, ITrace::vector{}, 1.0);
    EXPECT_TRUE((*dt)(nullptr, out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(logs.text(), "");  // end of stream logs nothing

    const auto first = run(*dt, depo_set({}));
    const auto second = run(*dt, depo_set({}));
    EXPECT_EQ(first->ident(), 5);
    EXPECT_EQ(second->ident(), 6);
    EXPECT_TRUE(first->traces()->empty());
    EXPECT_DOUBLE_EQ(first->tick(), 500.0);
    EXPECT_DOUBLE_EQ(first->time(), 0.0);
    EXPECT_EQ(logs.count("processing"), 0);
    EXPECT_EQ(logs.count("dropped"), 0);
    EXPECT_EQ(logs.count("sim info Pardrift::DepoTransform: total kokkos time: "), 2);
    EXPECT_EQ(logs.count("sim info Pardrift::DepoTransform: total clock time: "), 2);
    for (const char* key : {"1", "2", "3", "4"}) {
        EXPECT_EQ(logs.count(std::string("sim info Pardrift::DepoTransform: timer ") + key + " : "), 2) << key;
    }
    EXPECT_EQ(dt->default_configuration()["first_frame_number"].asInt(), 7);
}

// A channel that reads a wire segment on each face gets one trace, the sum
// of the two segments' signals as the same segments on two channels of the
// unwrapped anode give them, at the place of its first segment with signal.
TEST_P(FramesOnEveryPath, WrappedChannelSumsItsSegments)
{
    // Face 0 u wire 30 and face 1 u wire 9 share channel 1030, their signals
    // overlapping in time; face 1 u wire 20 (channel 1019) is the only
    // segment of its channel with signal.
    const auto set =
        depo_set({point_depo(100, 30.2 * k_pitch, 300 * units::us, -5000, 1.0 * units::mm, 2.5 * units::mm),
                  point_depo(-150, 9.4 * k_pitch, 301 * units::us, -3000, 1.5 * units::mm, 2.0 * units::mm),
                  point_depo(-50, 20 * k_pitch, 200 * units::us, -2000, 0.5 * units::mm, 1.0 * units::mm)});
    const auto plain = run(*make_transform(frames_config(GetParam())), set);
    const auto wrapped = run(*make_transform(frames_config(GetParam(), "WrappedAnode:apa")), set);
    ASSERT_TRUE(plain && wrapped);

    // The unwrapped traces, face 1's u channels renamed to the wrapped ones
    // and summed as floats in face order.
    std::map<int, std::vector<float>> expected;
    std::vector<int> expected_order;
    for (const auto& trace : *plain->traces()) {
        int channel = trace->channel();
        if (channel >= 2000 && channel < 2100) {
            channel = 1000 + k_nwires - 1 - (channel - 2000);
        }
        auto& wave = expected[channel];
        if (wave.empty()) {
            expected_order.push_back(channel);
            wave.assign(2000, 0.0f);
        }
        for (std::size_t i = 0; i < trace->charge().size(); ++i) {
            wave.at(trace->tbin() + i) += trace->charge()[i];
        }
    }
    ASSERT_TRUE(expected.count(1030) && expected.count(1019));
    std::vector<int> order;
    std::map<int, std::vector<float>> got;
    for (const auto& trace : *wrapped->traces()) {
        order.push_back(trace->channel());
        auto& wave = got[trace->channel()];
        ASSERT_TRUE(wave.empty()) << "two traces on channel " << trace->channel();
        wave.assign(2000, 0.0f);
        std::copy(trace->charge().begin(), trace->charge().end(), wave.begin() + trace->tbin());
    }
    EXPECT_EQ(order, expected_order);
    for (const auto& [channel, wave] : expected) {
        ASSERT_TRUE(got.count(channel)) << channel;
        EXPECT_EQ(got[channel], wave) << "channel " << channel;
    }
    // Both segments carry signal on the shared channel, so it is a real sum
    // (the matrix path keeps little of a depo between impact rows).
    const auto both = dense(plain, 2000);
    double face0 = 0, face1 = 0;
    for (int t = 0; t < 2000; ++t) {
        face0 += std::abs(both.at(1030)[t]);
        face1 += std::abs(both.at(2009)[t]);
    }
    EXPECT_GT(face0, 0.0);
    EXPECT_GT(face1, 0.0);
}

namespace {
    // A subclass whose hook moves every depo later by shift and records the
    // planes it was asked for; with a zero shift it changes nothing.
    class ShiftingDepoTransform : public Pardrift::DepoTransform {
       public:
        explicit ShiftingDepoTransform(double shift) : m_shift(shift) {}
        IDepo::pointer modify_depo(WirePlaneId plane, IDepo::pointer depo) override
        {
            ++calls[{plane.face(), plane.index()}];
            if (m_shift == 0) {
                return depo;
            }
            return std::make_shared<SimpleDepo>(depo->time() + m_shift, depo->pos(), depo->charge(), nullptr,
                                                depo->extent_long(), depo->extent_tran());
        }
        std::map<std::pair<int, int>, int> calls;  // calls per (face, plane index)

       private:
        double m_shift;
    };
}  // namespace

// A hook of a subclass is called for every depo of every plane, and what it
// returns is simulated; the component's own hook keeps the depos, and its
// frames are those of a subclass whose hook returns them unchanged.
TEST_P(FramesOnEveryPath, SubclassHookSeesEveryDepoOfEveryPlane)
{
    register_components();
    IDepo::vector depos, later;
    for (int k = 0; k < 6; ++k) {
        const double y = 20 + 13.7 * k, t = 100000 + 7300 * k, q = -500 - 90 * k;
        depos.push_back(point_depo(100 - 31 * k, y, t, q, 1.1 + 0.2 * k, 0.4 + 0.1 * k));
        later.push_back(point_depo(100 - 31 * k, y, t + 20000, q, 1.1 + 0.2 * k, 0.4 + 0.1 * k));
    }
    std::map<std::pair<int, int>, int> expected_calls;
    const auto anode = Factory::find_tn<IAnodePlane>("FramesAnode:apa");
    for (const auto& face : anode->faces()) {
        for (const auto& plane : face->planes()) {
            for (const auto& depo : depos) {
                expected_calls[{plane->planeid().face(), plane->planeid().index()}] +=
                    face->sensitive().inside(depo->pos());
            }
        }
    }

    const auto plain = run(*make_transform(frames_config(GetParam())), depo_set(depos));
    ShiftingDepoTransform keeping(0);
    keeping.configure(frames_config(GetParam()));
    const auto kept = run(keeping, depo_set(depos));
    EXPECT_EQ(keeping.calls, expected_calls);
    ShiftingDepoTransform shifting(20000);
    shifting.configure(frames_config(GetParam()));
    const auto shifted = run(shifting, depo_set(depos));
    EXPECT_EQ(shifting.calls, expected_calls);
    const auto moved = run(*make_transform(frames_config(GetParam())), depo_set(later));

    const int nticks = 2000;
    ASSERT_FALSE(dense(plain, nticks).empty());
    EXPECT_EQ(dense(kept, nticks), dense(plain, nticks));
    EXPECT_EQ(dense(shifted, nticks), dense(moved, nticks));
    EXPECT_NE(dense(shifted, nticks), dense(plain, nticks));
}

INSTANTIATE_TEST_SUITE_P(EveryPath, FramesOnEveryPath,
                         ::testing::Values("transform_vector", "transform_device", "transform_matrix"));

// The device path computes the vector path's frames: the same traces, with
// samples equal to float rounding of the frame's largest one.
TEST(DepoTransformFrames, DevicePathGivesTheVectorPathsFrames)
{
    const auto depos =
        depo_set({point_depo(100, 20.2 * k_pitch, 300 * units::us, -5000, 1.0 * units::mm, 2.5 * units::mm),
                  point_depo(100, 12 * k_pitch, 100 * units::us, -1000),
                  point_depo(100, 12.5 * k_pitch, 101 * units::us, -700, 0.3 * units::mm, 0.0)});
    const auto vector_frame = run(*make_transform(frames_config("transform_vector")), depos);
    const auto device_frame = run(*make_transform(frames_config("transform_device")), depos);
    auto expected = dense(vector_frame, 2000);
    auto got = dense(device_frame, 2000);
    double largest = 0;
    for (const auto& [channel, wave] : expected) {
        for (const double x : wave) {
            largest = std::max(largest, double(std::abs(x)));
        }
    }
    ASSERT_GT(largest, 100.0);
    EXPECT_EQ(got.size(), expected.size());
    for (auto& [channel, wave] : expected) {
        ASSERT_TRUE(got.count(channel)) << channel;
        ASSERT_EQ(got[channel].size(), wave.size());
        for (std::size_t t = 0; t < wave.size(); ++t) {
            EXPECT_NEAR(got[channel][t], wave[t], 1e-5 * largest) << channel << " " << t;
        }
    }
}

TEST(DepoTransformFrames, InsensitiveFacesAreSkippedWithOneLineEachAndZeroTimers)
{
    auto dt = make_transform(frames_config("transform_vector", "InsensitiveAnode:apa"));
    LogCapture logs("%n %l %v");
    const auto frame = run(*dt, depo_set({point_depo(100, 50, 1000, -100)}));
    EXPECT_TRUE(frame->traces()->empty());
    EXPECT_EQ(logs.count("sim debug anode 7 face 0 is marked insensitive, skipping\n"), 1);
    EXPECT_EQ(logs.count("sim debug anode 7 face 1 is marked insensitive, skipping\n"), 1);
    for (const char* key : {"1", "2", "3", "4"}) {
        EXPECT_EQ(logs.count(std::string("timer ") + key + " : 0\n"), 1) << key;
    }
}

// Traces run from the first non-zero sample to the last, zeros inside kept;
// an all-zero waveform gives no trace.
TEST(DepoTransformFrames, TracesAreTrimmedToTheirNonZeroSpan)
{
    using Pardrift::detail::trace_from_waveform;
    EXPECT_EQ(trace_from_waveform(5, Waveform::realseq_t(8, 0.0f)), nullptr);

    Waveform::realseq_t first_only(30, 0.0f);
    first_only[0] = 2.0f;
    const auto one = trace_from_waveform(5, first_only);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->channel(), 5);
    EXPECT_EQ(one->tbin(), 0);
    EXPECT_EQ(one->charge(), ITrace::ChargeSequence{2.0f});

    Waveform::realseq_t two(30, 0.0f);
    two[10] = 1.0f;
    two[20] = -3.0f;
    const auto span = trace_from_waveform(6, two);
    ASSERT_TRUE(span);
    EXPECT_EQ(span->tbin(), 10);
    ASSERT_EQ(span->charge().size(), 11u);
    EXPECT_EQ(span->charge().front(), 1.0f);
    EXPECT_EQ(span->charge().back(), -3.0f);
    EXPECT_EQ(std::count(span->charge().begin(), span->charge().end(), 0.0f), 9);

    // In a simulated frame every trace starts and ends on a non-zero sample.
    auto dt = make_transform(frames_config("transform_vector"));
    const auto frame =
        run(*dt, depo_set({point_depo(100, 3 * k_pitch, 5000.0, -10), point_depo(100, 3 * k_pitch, 10000.0, -20)}));
    ASSERT_FALSE(frame->traces()->empty());
    for (const auto& trace : *frame->traces()) {
        EXPECT_NE(trace->charge().front(), 0.0f);
        EXPECT_NE(trace->charge().back(), 0.0f);
    }
    auto waves = dense(frame, 2000);
    EXPECT_NEAR(waves[1003][10], 10.0, 1e-3);
    EXPECT_NEAR(waves[1003][20], 20.0, 1e-3);
}

// A window that is not a whole number of ticks: 1250 ns of 500 ns ticks gives
// two bins of 625 ns, so a depo at 700 ns falls in bin 1.
TEST(DepoTransformFrames, ReadoutWindowHoldsTheWholeNumberOfTicks)
{
    auto cfg = frames_config("transform_vector");
    cfg["readout_time"] = 1250.0;
    auto dt = make_transform(cfg);
    const auto frame = run(*dt, depo_set({point_depo(100, 5 * k_pitch, 700.0, -10)}));
    for (const auto& trace : *frame->traces()) {
        EXPECT_LE(trace->tbin() + trace->charge().size(), 2u);  // never past the window's two bins
    }
    auto waves = dense(frame, 2);
    EXPECT_NEAR(waves[1005][1], 10.0, 1e-3);
    EXPECT_NEAR(waves[1005][0], 0.0, 1e-3);
}

// Where the loop puts a point charge: each case would land elsewhere (or
// nowhere) under the fault it names.
TEST(DepoTransformFrames, TickBinningStartTimeAndLastWireOfTheWindow)
{
    struct Case {
        const char* fault;
        double start_time, readout_time;  // ns
        double y, t;                      // depo position (mm) and time (ns)
        int channel, tick;
    };
    const Case cases[] = {
        // 1250 ns of 500 ns ticks are 2 bins of 625 ns: 1100 ns is bin 1, not 2.
        {"bin width taken as the tick", 0, 1250, 5 * k_pitch, 1100, 1005, 1},
        // Face 1 sees no depo: its empty range [0, 0] ns lies before the
        // window, which made a negative window length (a hang before).
        {"start time ignored by the binning", 10 * units::us, 1 * units::ms, 5 * k_pitch, 10 * units::us + 2500, 1005,
         5},
        // The window is cut at the plane's 40 wires: its last wire is read too.
        {"read-out stopping a wire early", 0, 1 * units::ms, (k_nwires - 1) * k_pitch, 5000, 1000 + k_nwires - 1, 10},
        {"read-out starting a wire late", 0, 1 * units::ms, 0, 5000, 1000, 10},
    };
    for (const Case& c : cases) {
        auto cfg = frames_config("transform_vector");
        cfg["start_time"] = c.start_time;
        cfg["readout_time"] = c.readout_time;
        auto dt = make_transform(cfg);
        const auto frame = run(*dt, depo_set({point_depo(100, c.y, c.t, -10)}));
        const int nticks = int(c.readout_time / 500.0);
        EXPECT_EQ(frame->nticks(), nticks) << c.fault;  // the frame carries its window
        auto waves = dense(frame, nticks);
        ASSERT_TRUE(waves.count(c.channel)) << c.fault;
        EXPECT_NEAR(waves[c.channel].at(c.tick), 10.0, 1e-3) << c.fault;
        EXPECT_NEAR(total_charge(frame), 30.0, 1e-2) << c.fault;  // once on each plane of face 0
    }
}

// The time width of a depo is its longitudinal extent over the drift speed:
// 2 mm at 1 mm/us is 2 us, 4 ticks (extent times speed would be a point).
TEST(DepoTransformFrames, TimeWidthIsTheLongitudinalExtentOverTheDriftSpeed)
{
    auto dt = make_transform(frames_config("transform_vector"));
    const auto frame = run(*dt, depo_set({point_depo(100, 5 * k_pitch, 500 * units::us + 250, -1000, 2.0)}));
    const auto wave = dense(frame, 2000)[1005];
    double sum = 0, mean = 0, second = 0;
    for (int t = 0; t < int(wave.size()); ++t) {
        sum += wave[t];
        mean += t * wave[t];
        second += double(t) * t * wave[t];
    }
    mean /= sum;
    const double rms = std::sqrt(second / sum - mean * mean);
    EXPECT_NEAR(sum, 1000.0, 1.0);
    EXPECT_NEAR(mean, 1000.0, 0.1);
    EXPECT_NEAR(rms, 4.0, 0.2);  // binned into 500 ns ticks: sqrt(16 + 1/12)
}

// With nsigma 9 or more every sample of the window was NaN (a far-tail bin's
// mass rounded to 0 and its weight divided by it); wide patches now keep
// finite frames and the whole charge.
TEST(DepoTransformFrames, WidePatchesKeepFiniteFramesAndTheCharge)
{
    for (double nsigma : {9.0, 12.0, 30.0}) {
        auto cfg = frames_config("transform_vector");
        cfg["nsigma"] = nsigma;
        auto dt = make_transform(cfg);
        const auto frame = run(*dt, depo_set({point_depo(100, 5.3 * k_pitch, 500 * units::us, -1000, 1.0, 2.0)}));
        for (const auto& trace : *frame->traces()) {
            for (float v : trace->charge()) {
                ASSERT_TRUE(std::isfinite(v)) << nsigma;
            }
        }
        EXPECT_NEAR(total_charge(frame), 3000.0, 0.5) << nsigma;
    }
}

TEST(DepoTransformFrames, ErrorsLeaveTheCounterAndTheOutputAlone)
{
    const auto set = depo_set({point_depo(100, 50, 1000, -100)});
    const IFrame::pointer sentinel = std::make_shared<SimpleFrame>(99, 0.0, ITrace::vector{}, 1.0);

    auto unknown = make_transform(frames_config("transform_fourier"));
    IFrame::pointer out = sentinel;
    try {
        (*unknown)(set, out);
        FAIL() << "no error";
    }
    catch (const ValueError& err) {
        EXPECT_STREQ(err.what(), "No transform function named: transform_fourier");
    }
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(unknown->default_configuration()["first_frame_number"].asInt(), 0);

    auto cfg = frames_config("transform_vector");
    cfg["pirs"].resize(2);
    auto two_responses = make_transform(cfg);
    EXPECT_THROW((*two_responses)(set, out), std::out_of_range);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(two_responses->default_configuration()["first_frame_number"].asInt(), 0);

    auto short_anode = make_transform(frames_config("transform_vector", "ShortAnode:apa"));
    try {
        (*short_anode)(set, out);
        FAIL() << "no error";
    }
    catch (const ValueError& err) {
        const std::string msg = err.what();
        EXPECT_NE(msg.find("anode 7 face 0 plane 1 has 39 wires"), std::string::npos) << msg;
    }
    EXPECT_EQ(out, sentinel);
}

namespace {
    // A set whose depo list is missing, as a faulty upstream component may send.
    class ListlessDepoSet : public IDepoSet {
       public:
        int ident() const override { return 4; }
        IDepo::shared_vector depos() const override { return nullptr; }
    };

    // A subclass whose per-plane modification loses or spoils the depo.
    class SpoilingDepoTransform : public Pardrift::DepoTransform {
       public:
        explicit SpoilingDepoTransform(bool to_null) : m_to_null(to_null) {}
        IDepo::pointer modify_depo(WirePlaneId, IDepo::pointer depo) override
        {
            if (m_to_null) {
                return nullptr;
            }
            return std::make_shared<SimpleDepo>(depo->time(), depo->pos(), depo->charge(), nullptr, std::nan(""), 0.0);
        }

       private:
        bool m_to_null;
    };

    // The message of the error the call raises, or "no error".
    template <class E>
    std::string call_error(Pardrift::DepoTransform& dt, const IDepoSet::pointer& set, IFrame::pointer& out)
    {
        try {
            dt(set, out);
        }
        catch (const E& err) {
            return err.what();
        }
        return "no error";
    }
}  // namespace

// One depo that is not finite (every comparison with NaN is false, so it
// passed every range check) made the transform hang; it is refused, named by
// its index in the set and its field, before anything is simulated.
TEST(DepoTransformFrames, DeposTheSamplerCannotTakeAreRefusedByIndexAndField)
{
    const double nan = std::nan(""), inf = HUGE_VAL;
    struct Case {
        const char* field;
        IDepo::pointer depo;
    };
    const Case cases[] = {
        {"x", point_depo(nan, 50, 1000, -100)},
        {"y", point_depo(100, -inf, 1000, -100)},
        {"z", std::make_shared<SimpleDepo>(1000.0, Point(100, 50, inf), -100.0)},
        {"time", point_depo(100, 50, nan, -100)},
        {"charge", point_depo(100, 50, 1000, inf)},
        {"extent_long", point_depo(100, 50, 1000, -100, nan)},
        {"extent_tran", point_depo(100, 50, 1000, -100, 0, inf)},
    };
    const IFrame::pointer sentinel = std::make_shared<SimpleFrame>(99, 0.0, ITrace::vector{}, 1.0);
    for (const Case& c : cases) {
        auto dt = make_transform(frames_config("transform_vector"));
        IFrame::pointer out = sentinel;
        const auto set = depo_set({point_depo(100, 50, 1000, -100), c.depo});
        const std::string msg = call_error<ValueError>(*dt, set, out);
        EXPECT_NE(msg.find("depo 1 of depo set 0"), std::string::npos) << c.field << ": " << msg;
        EXPECT_NE(msg.find(std::string("its ") + c.field + " is"), std::string::npos) << c.field << ": " << msg;
        EXPECT_EQ(out, sentinel) << c.field;
        EXPECT_EQ(dt->default_configuration()["first_frame_number"].asInt(), 0) << c.field;
    }

    auto dt = make_transform(frames_config("transform_vector"));
    IFrame::pointer out = sentinel;
    EXPECT_NE(call_error<ValueError>(*dt, depo_set({point_depo(100, 50, 1000, -100), nullptr}), out)
                  .find("depo 1 of depo set 0 is null"),
              std::string::npos);
    EXPECT_NE(call_error<ValueError>(*dt, std::make_shared<ListlessDepoSet>(), out).find("depo set 4 has no depo list"),
              std::string::npos);
    EXPECT_EQ(out, sentinel);
}

// A call before configure, or a modify_depo that loses or spoils the depo,
// was dereferenced or sampled; each is a clear error now.
TEST(DepoTransformFrames, UnconfiguredCallsAndSpoiledModificationsAreErrors)
{
    const auto set = depo_set({point_depo(100, 50, 1000, -100)});
    IFrame::pointer out;
    Pardrift::DepoTransform unconfigured;
    EXPECT_NE(call_error<RuntimeError>(unconfigured, set, out).find("not configured"), std::string::npos);

    register_components();
    for (bool to_null : {true, false}) {
        SpoilingDepoTransform dt(to_null);
        dt.configure(frames_config("transform_vector"));
        const std::string msg = call_error<ValueError>(dt, set, out);
        EXPECT_NE(msg.find(to_null ? "no depo (null)" : "its extent_long is nan"), std::string::npos) << msg;
    }
}

// The host reaches the component through its factory and the type-erased call.
TEST(DepoTransformFrames, TypeErasedNodeCallThroughTheFactory)
{
    register_components();
    auto node = Factory::lookup<IDepoFramer>("PardriftDepoTransform", "frames");
    auto cfg = Factory::find<IConfigurable>("PardriftDepoTransform", "frames");
    cfg->configure(frames_config("transform_vector"));
    IFunctionNodeBase& erased = *node;
    boost::any in = depo_set({point_depo(100, 12 * k_pitch, 100 * units::us, -1000)});
    boost::any out;
    ASSERT_TRUE(erased(in, out));
    const auto frame = boost::any_cast<IFrame::pointer>(out);
    ASSERT_TRUE(frame);
    EXPECT_NEAR(dense(frame, 2000)[1012][200], 1000.0, 1e-2);
    EXPECT_THROW(erased(boost::any(42), out), boost::bad_any_cast);
}

// A window whose arrays cannot fit is refused before anything is allocated,
// with its size and the settings that change it; one within the limit runs.
TEST(DepoTransformFrames, WindowsPastTheMemoryLimitAreRefusedWithTheirSize)
{
    for (const char* path : {"transform_vector", "transform_device", "transform_matrix"}) {
        auto cfg = frames_config(path);
        // Even one point charge's window of 24 wires x 5 ticks takes 8 kB:
        // known before any set, so configuring refuses.
        cfg["max_window_gb"] = 1e-6;
        try {
            make_transform(cfg);
            ADD_FAILURE() << path << ": a limit below any window was taken";
        }
        catch (const ValueError& err) {
            const std::string msg = err.what();
            EXPECT_NE(msg.find("even one depo"), std::string::npos) << path << ": " << msg;
            EXPECT_NE(msg.find("\"max_window_gb\""), std::string::npos) << msg;
        }
        // 100 kB holds one point's window but not that of a set spanning
        // the plane's wires and most of the readout.
        cfg["max_window_gb"] = 1e-4;
        auto dt = make_transform(cfg);
        IFrame::pointer out;
        const auto spread = depo_set({point_depo(100, 1 * k_pitch, 5 * units::us, -10),
                                      point_depo(100, (k_nwires - 2) * k_pitch, 900 * units::us, -10)});
        const std::string msg = call_error<ValueError>(*dt, spread, out);
        EXPECT_NE(msg.find("plane window of "), std::string::npos) << path << ": " << msg;
        EXPECT_NE(msg.find(" ticks needs "), std::string::npos) << msg;
        EXPECT_NE(msg.find("\"max_window_gb\""), std::string::npos) << msg;
        EXPECT_NE(msg.find("\"readout_time\""), std::string::npos) << msg;
        EXPECT_EQ(out, nullptr);
        cfg["max_window_gb"] = 0.5;
        auto fits = make_transform(cfg);
        const auto frame = run(*fits, depo_set({point_depo(100, 5 * k_pitch, 5000, -10)}));
        if (std::string(path) != "transform_matrix") {  // the matrix path keeps no charge of a point on a wire
            EXPECT_NEAR(total_charge(frame), 30.0, 0.01);
        }
    }
}

// A readout in the wrong unit left every depo outside and the frame empty
// without a word; a set whose depos all miss the window is warned about, with
// their time span and the window, and one depo inside is enough to keep quiet.
TEST(DepoTransformFrames, SetsEntirelyOutsideTheReadoutAreWarnedAbout)
{
    auto cfg = frames_config("transform_vector");
    cfg["readout_time"] = 1000.0;  // 1 us, meant as 1000 us
    auto dt = make_transform(cfg);
    LogCapture logs("%n %l %v");
    run(*dt, depo_set({point_depo(100, 50, 5 * units::us, -10), point_depo(100, 50, 200 * units::us, -10)}));
    EXPECT_EQ(logs.count("sim warning PardriftDepoTransform: none of the 2 depos of depo set 0 lies in the readout "
                         "window [0, 1] us (their times span [5, 200] us)"),
              1)
        << logs.text();
    run(*dt, depo_set({point_depo(100, 50, 0.5 * units::us, -10), point_depo(100, 50, 200 * units::us, -10)}));
    run(*dt, depo_set({}));
    EXPECT_EQ(logs.count("none of the"), 1);
}
