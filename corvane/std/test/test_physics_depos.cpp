// Track depo source and drifter.
#include "Corvane/Std/AnodePlane.h"
#include "Corvane/Std/Drifter.h"
#include "Corvane/Std/Random.h"
#include "Corvane/Std/TrackDepoSource.h"
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"
#include "Corvane/Util/Units.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <cmath>
#include <sstream>
#include <string>

using namespace Corvane;
using namespace Corvane::Std;

namespace {
    Configuration track(std::vector<double> start, std::vector<double> end, double dqdx, double time = 0.0)
    {
        Configuration t;
        for (double v : start)
            t["start"].append(v);
        for (double v : end)
            t["end"].append(v);
        t["dqdx"] = dqdx;
        t["time"] = time;
        return t;
    }

    // Runs the host threads' passes with n threads while it lives.
    class HostThreadCount {
       public:
        explicit HostThreadCount(int n) : m_count(HostThreads::count()), m_runtime(HostThreads::runtime())
        {
            HostThreads::adopt(n, "test");
        }
        ~HostThreadCount() { HostThreads::adopt(m_count, m_runtime); }

       private:
        int m_count;
        std::string m_runtime;
    };

    // Every field of two sets' depos, in order, the same bit for bit.
    void expect_same_depos(const IDepoSet& a, const IDepoSet& b, const std::string& what)
    {
        ASSERT_EQ(a.depos()->size(), b.depos()->size()) << what;
        for (std::size_t i = 0; i < a.depos()->size(); ++i) {
            const IDepo &x = *a.depos()->at(i), &y = *b.depos()->at(i);
            ASSERT_TRUE(x.pos() == y.pos() && x.time() == y.time() && x.charge() == y.charge() &&
                        x.extent_long() == y.extent_long() && x.extent_tran() == y.extent_tran())
                << what << ": depo " << i;
        }
    }

    double total_charge(const IDepoSet& set)
    {
        double q = 0;
        for (const auto& d : *set.depos())
            q += d->charge();
        return q;
    }
}  // namespace

TEST(TrackDepoSource, CutsTracksIntoStepsOneSetPerEvent)
{
    TrackDepoSource src;
    Configuration cfg;
    Configuration ev0, ev1;
    ev0["tracks"].append(track({0, 0, 0}, {10.5, 0, 0}, 5000.0, 100.0));
    ev1["tracks"].append(track({0, 0, 0}, {0, 3, 4}, 1000.0));
    ev1["tracks"].append(track({1, 1, 1}, {1, 1, 3}, 2000.0));
    cfg["events"].append(ev0);
    cfg["events"].append(ev1);
    src.configure(cfg);
    EXPECT_EQ(src.expected_count(), 2);

    IDepoSet::pointer set;
    ASSERT_TRUE(src(set));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->ident(), 0);
    const auto& d0 = *set->depos();
    ASSERT_EQ(d0.size(), 11u);  // ten whole steps and a half one
    EXPECT_NEAR(total_charge(*set), -5000.0 * 10.5, 1e-6);
    EXPECT_NEAR(d0[0]->pos().x(), 0.5, 1e-12);
    EXPECT_NEAR(d0[10]->pos().x(), 10.25, 1e-12);
    EXPECT_NEAR(d0[10]->charge(), -2500.0, 1e-9);
    EXPECT_GE(d0[0]->time(), 100.0);
    EXPECT_LT(d0[10]->time() - 100.0, 0.1);  // light crosses 10 mm in 0.03 ns

    ASSERT_TRUE(src(set));
    EXPECT_EQ(set->ident(), 1);
    EXPECT_EQ(set->depos()->size(), 5u + 2u);
    EXPECT_NEAR(total_charge(*set), -(1000.0 * 5 + 2000.0 * 2), 1e-6);

    // End of stream once, then nothing.
    ASSERT_TRUE(src(set));
    EXPECT_FALSE(set);
    EXPECT_FALSE(src(set));
}

// A set of many depos is cut on the host threads, a block at a time: every
// depo keeps its track's and its step's place, values and order whatever the
// thread count, across blocks and past tracks that give no depo at all.
TEST(TrackDepoSource, ManyDeposKeepTheirTrackAndStepOnAnyThreadCount)
{
    struct Case {
        double start[3], end[3], dqdx, time;
    };
    // Lengths 5000.5 mm (two blocks and a bit), 1e-12 mm (no depo), 4096 mm
    // (exactly a block), 2.25 mm and 3001 mm, along different directions.
    const Case tracks[] = {
        {{0, 0, 0}, {5000.5, 0, 0}, 100.0, 10.0},    {{7, 7, 7}, {7, 7, 7 + 1e-12}, 3.0, 20.0},
        {{1, 2, 3}, {1, 2, 4099}, 200.0, 30.0},      {{-5, 0, 0}, {-5, 1.35, 1.8}, 300.0, 40.0},
        {{10, 20, 30}, {10, 3021, 30}, 400.0, 50.0},
    };
    Configuration cfg, ev;
    for (const auto& t : tracks) {
        ev["tracks"].append(
            track({t.start[0], t.start[1], t.start[2]}, {t.end[0], t.end[1], t.end[2]}, t.dqdx, t.time));
    }
    cfg["events"].append(ev);

    // Depo i of a track: the middle of [i, i + 1) mm clipped to the track,
    // carrying that piece's charge, later by the light's flight to it.
    std::vector<std::array<double, 5>> expected;  // x, y, z, t, q
    for (const auto& t : tracks) {
        const double d[3] = {t.end[0] - t.start[0], t.end[1] - t.start[1], t.end[2] - t.start[2]};
        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int i = 0; i < length - 1e-9; ++i) {
            const double s0 = i, s1 = std::min(length, i + 1.0), mid = 0.5 * (s0 + s1);
            expected.push_back({t.start[0] + d[0] * mid / length, t.start[1] + d[1] * mid / length,
                                t.start[2] + d[2] * mid / length, t.time + mid / 299.792458, -t.dqdx * (s1 - s0)});
        }
    }
    ASSERT_EQ(expected.size(), 5001u + 0u + 4096u + 3u + 3001u);

    IDepoSet::pointer one;
    for (int threads : {1, 3, 4}) {
        HostThreadCount count(threads);
        TrackDepoSource src;
        src.configure(cfg);
        IDepoSet::pointer set;
        ASSERT_TRUE(src(set));
        ASSERT_EQ(set->depos()->size(), expected.size()) << threads << " threads";
        for (std::size_t n = 0; n < expected.size(); ++n) {
            const IDepo& d = *set->depos()->at(n);
            const auto& e = expected[n];
            ASSERT_TRUE(std::fabs(d.pos().x() - e[0]) < 1e-9 && std::fabs(d.pos().y() - e[1]) < 1e-9 &&
                        std::fabs(d.pos().z() - e[2]) < 1e-9 && std::fabs(d.time() - e[3]) < 1e-9 &&
                        std::fabs(d.charge() - e[4]) < 1e-9)
                << threads << " threads, depo " << n << " at (" << d.pos().x() << ", " << d.pos().y() << ", "
                << d.pos().z() << ") t " << d.time() << " q " << d.charge();
        }
        if (one) {
            expect_same_depos(*one, *set, std::to_string(threads) + " threads against 1");
        }
        else {
            one = set;
        }
    }
}

TEST(TrackDepoSource, EnergyLossGoesThroughRecombinationAndTheWValue)
{
    struct Case {
        const char* model;
        double expect;  // survival fraction at 2.1 MeV/cm, 500 V/cm
    };
    // Box: xi = 0.212 * 2.1 / (1.3954 * 0.5) = 0.638, R = ln(0.93 + xi) / xi.
    // Birks: R = 0.8 / (1 + 0.0486 * 2.1 / (1.3954 * 0.5)).
    const double xi = 0.212 * 2.1 / (1.3954 * 0.5);
    const Case cases[] = {
        {"box", std::log(0.93 + xi) / xi}, {"birks", 0.8 / (1 + 0.0486 * 2.1 / (1.3954 * 0.5))}, {"none", 1.0}};
    for (const auto& c : cases) {
        TrackDepoSource src;
        Configuration cfg;
        Configuration t = track({0, 0, 0}, {0, 0, 10}, 0.0);
        t.removeMember("dqdx");
        t["dedx"] = 2.1 * units::MeV / units::cm;
        Configuration ev;
        ev["tracks"].append(t);
        cfg["events"].append(ev);
        cfg["recombination"]["model"] = c.model;
        src.configure(cfg);
        IDepoSet::pointer set;
        ASSERT_TRUE(src(set));
        // 0.21 MeV per mm over 23.6 eV per pair: 8898 pairs per mm.
        EXPECT_NEAR(total_charge(*set), -10.0 * 0.21 / 23.6e-6 * c.expect, 1e-6 * 1e5) << c.model;
    }
}

TEST(TrackDepoSource, RefusesTracksItCannotCut)
{
    struct Case {
        const char* what;
        void (*change)(Configuration&);
        const char* key;
    };
    const Case cases[] = {
        {"zero step", [](Configuration& c) { c["step"] = 0.0; }, "\"step\""},
        {"no extent",
         [](Configuration& c) { c["events"][0]["tracks"][0]["end"] = c["events"][0]["tracks"][0]["start"]; },
         "events[0].tracks[0]"},
        {"two charge keys", [](Configuration& c) { c["events"][0]["tracks"][0]["dedx"] = 0.2; }, "events[0].tracks[0]"},
        {"bad model", [](Configuration& c) { c["recombination"]["model"] = "magic"; }, "recombination.model"},
        {"short point", [](Configuration& c) { c["events"][0]["tracks"][0]["start"].resize(2); },
         "events[0].tracks[0].start"},
    };
    for (const auto& c : cases) {
        Configuration cfg;
        Configuration ev;
        ev["tracks"].append(track({0, 0, 0}, {0, 0, 10}, 100.0));
        cfg["events"].append(ev);
        c.change(cfg);
        TrackDepoSource src;
        try {
            src.configure(cfg);
            ADD_FAILURE() << c.what << " accepted";
        }
        catch (const ValueError& err) {
            EXPECT_NE(std::string(err.what()).find(c.key), std::string::npos) << c.what << ": " << err.what();
        }
    }
}

namespace {
    // Two faces back to back: face 0 reads x in [0, 1000], face 1 x in [-1000, 0].
    void make_anode(const std::string& name)
    {
        PluginManager::instance().add("CorvaneStd");
        Configuration geo;
        int channel = 0;
        for (int f = 0; f < 2; ++f) {
            const double sign = f == 0 ? 1.0 : -1.0;
            Configuration face;
            Configuration c0(Json::arrayValue), c1(Json::arrayValue);
            for (double v : {0.0, -100.0, -100.0})
                c0.append(v);
            for (double v : {sign * 1000.0, 100.0, 100.0})
                c1.append(v);
            face["sensitive"].append(c0);
            face["sensitive"].append(c1);
            Configuration plane;
            plane["x"] = sign * 4.76;
            plane["angle"] = 0.0;
            plane["pitch"] = 5.0;
            plane["nwires"] = 40;
            plane["first_channel"] = channel;
            channel += 40;
            face["planes"].append(plane);
            geo["faces"].append(face);
        }
        auto anode = Factory::lookup<IConfigurable>("AnodePlane", name);
        Configuration cfg;
        cfg["anode"] = geo;
        anode->configure(cfg);
    }

    IDepo::pointer depo(double x, double t = 0.0, double q = -10000.0)
    {
        return std::make_shared<SimpleDepo>(t, Point(x, 10.0, -20.0), q);
    }
}  // namespace

TEST(Drifter, MovesDeposToTheResponsePlaneOfTheirFace)
{
    make_anode("drift");
    Drifter drifter;
    Configuration cfg;
    cfg["anodes"].append("AnodePlane:drift");
    cfg["response_plane"] = 100.0;
    cfg["drift_speed"] = 1.6e-3;
    cfg["DL"] = 4e-7;
    cfg["DT"] = 1.3e-6;
    cfg["lifetime"] = 1e6;
    drifter.configure(cfg);

    struct Case {
        double x, xresp, distance;
    };
    const Case cases[] = {{604.76, 104.76, 500.0}, {-804.76, -104.76, 700.0}, {104.76, 104.76, 0.0}};
    for (const auto& c : cases) {
        auto in = std::make_shared<SimpleDepoSet>(3, IDepo::vector{depo(c.x, 1000.0)});
        IDepoSet::pointer out;
        ASSERT_TRUE(drifter(in, out));
        ASSERT_EQ(out->depos()->size(), 1u);
        const auto& d = out->depos()->at(0);
        const double t = c.distance / 1.6e-3;
        EXPECT_NEAR(d->pos().x(), c.xresp, 1e-9) << c.x;
        EXPECT_EQ(d->pos().y(), 10.0);
        EXPECT_EQ(d->pos().z(), -20.0);
        EXPECT_NEAR(d->time(), 1000.0 + t, 1e-6) << c.x;
        EXPECT_NEAR(d->extent_long(), std::sqrt(2 * 4e-7 * t), 1e-12) << c.x;
        EXPECT_NEAR(d->extent_tran(), std::sqrt(2 * 1.3e-6 * t), 1e-12) << c.x;
        // Attached over the drift and the last 100 mm the responses cover.
        EXPECT_NEAR(d->charge(), -10000.0 * std::exp(-(t + 100.0 / 1.6e-3) / 1e6), 1e-6) << c.x;
        EXPECT_EQ(d->prior()->pos().x(), c.x);
        EXPECT_EQ(out->ident(), 3);
    }

    // Between the response plane and the wires: moved back, earlier, not
    // diffused, attached over its own 50 mm to the wires.
    auto in = std::make_shared<SimpleDepoSet>(0, IDepo::vector{depo(54.76, 1000.0)});
    IDepoSet::pointer out;
    ASSERT_TRUE(drifter(in, out));
    const auto& d = out->depos()->at(0);
    EXPECT_NEAR(d->time(), 1000.0 - 50.0 / 1.6e-3, 1e-6);
    EXPECT_NEAR(d->charge(), -10000.0 * std::exp(-(50.0 / 1.6e-3) / 1e6), 1e-6);
    EXPECT_EQ(d->extent_long(), 0.0);

    // End of stream passes through.
    ASSERT_TRUE(drifter(nullptr, out));
    EXPECT_FALSE(out);
}

TEST(Drifter, DropsAndCountsDeposOutsideEveryVolume)
{
    make_anode("drop");
    Drifter drifter;
    Configuration cfg;
    cfg["anodes"] = "AnodePlane:drop";
    drifter.configure(cfg);
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    Log::add_sink(sink);
    Log::set_level("info");
    auto in =
        std::make_shared<SimpleDepoSet>(5, IDepo::vector{depo(500.0), depo(1500.0), depo(-2000.0),
                                                         std::make_shared<SimpleDepo>(0.0, Point(10, 500, 0), -1.0)});
    IDepoSet::pointer out;
    ASSERT_TRUE(drifter(in, out));
    Log::remove_sink(sink);
    EXPECT_EQ(out->depos()->size(), 1u);
    EXPECT_NE(lines.str().find("Drifter: set 5: drifted 1 depos, dropped 3 outside every drift volume"),
              std::string::npos)
        << lines.str();
}

namespace {
    // A fresh random source and a fluctuating drifter's configuration on a
    // new anode; its lifetime gives a survival of exp(-0.5) to depos 800 mm
    // from the response plane.
    std::pair<IConfigurable::pointer, Configuration> fluctuating_config(const std::string& anode,
                                                                        const std::string& random)
    {
        make_anode(anode);
        auto rng = Factory::lookup<IConfigurable>("Random", random);
        rng->configure(Configuration());
        Configuration cfg;
        cfg["anodes"] = "AnodePlane:" + anode;
        cfg["fluctuate"] = true;
        cfg["rng"] = "Random:" + random;
        cfg["lifetime"] = 1e6;
        return {rng, cfg};
    }
}  // namespace

TEST(Drifter, FluctuatesReproduciblyWithTheRandomSource)
{
    const auto [rng, cfg] =
        fluctuating_config("fluct", "drift");  // lifetime 1 ms: survival exp(-0.5625) below, 800 mm and the last 100 mm
    Drifter drifter;
    drifter.configure(cfg);
    IDepo::vector many;
    for (int i = 0; i < 200; ++i)
        many.push_back(depo(104.76 + 800.0, 0.0, -1000.0));
    auto in = std::make_shared<SimpleDepoSet>(0, many);
    IDepoSet::pointer a, b;
    ASSERT_TRUE(drifter(in, a));
    rng->configure(Configuration());
    ASSERT_TRUE(drifter(in, b));
    double sum = 0;
    for (std::size_t i = 0; i < many.size(); ++i) {
        const double q = a->depos()->at(i)->charge();
        EXPECT_EQ(q, std::round(q));
        EXPECT_EQ(q, b->depos()->at(i)->charge());
        sum += q;
    }
    // Mean 1000 e^-0.5625 = 569.8, binomial sigma 15.7 per depo, 1.1 for the mean of 200: 5 sigma.
    EXPECT_NEAR(-sum / 200.0, 1000.0 * std::exp(-0.5625), 5.5);
}

// A large set is drifted on the host threads: the kept depos stay in the
// set's order and the random draws for their surviving electrons are made
// in that order, one per depo that loses electrons (none for a depo dropped
// or beyond the wires), so the set and the stream are the same whatever the
// thread count and equal a serial calculation.
TEST(Drifter, LargeSetsKeepTheirOrderAndDrawsOnAnyThreadCount)
{
    const auto [rng, cfg] = fluctuating_config("many", "many");
    // Face 0's depos, face 1's, depos outside both, between the response
    // plane and the wires, and beyond the wires (which lose nothing and draw
    // nothing), interleaved, each with its own charge and time.
    IDepo::vector many;
    for (int i = 0; i < 6000; ++i) {
        const double near_wires = i % 8 == 3 ? 50.0 - 0.005 * i : 1.0 + 0.0005 * i;
        const double xs[] = {150.0 + 0.1 * i, -300.0 - 0.1 * i, 1500.0, near_wires};
        many.push_back(depo(xs[i % 4], 3.0 * i, -(1000.0 + i)));
    }
    auto in = std::make_shared<SimpleDepoSet>(4, many);

    // Signed drift time to the response plane 100 mm before the wires at
    // |x| = 4.76 mm, attachment on the way to the wires at 1.6 mm/us with a
    // 1 ms lifetime, and draws from a source of the same seeds in set order.
    Random serial;
    serial.configure(Configuration());
    const double xresp = 4.76 + 100.0;
    std::vector<std::array<double, 3>> expected;  // x, t, q
    for (int i = 0; i < 6000; ++i) {
        const double x = many[std::size_t(i)]->pos().x(), q = many[std::size_t(i)]->charge();
        if (std::fabs(x) > 1000.0) {
            continue;
        }
        const double t = (std::fabs(x) - xresp) / 1.6e-3, to_wires = t + 100.0 / 1.6e-3;
        const double electrons = to_wires > 0 ? serial.binomial(int(-q), std::exp(-to_wires / 1e6)) : -q;
        expected.push_back({x > 0 ? xresp : -xresp, 3.0 * i + t, -electrons});
    }
    ASSERT_EQ(expected.size(), 4500u);
    const int next_draw = serial.range(0, 1 << 30);

    IDepoSet::pointer one;
    for (int threads : {1, 3, 4}) {
        HostThreadCount count(threads);
        rng->configure(Configuration());
        Drifter drifter;
        drifter.configure(cfg);
        IDepoSet::pointer out;
        ASSERT_TRUE(drifter(in, out));
        ASSERT_EQ(out->depos()->size(), expected.size()) << threads << " threads";
        for (std::size_t k = 0; k < expected.size(); ++k) {
            const IDepo& d = *out->depos()->at(k);
            ASSERT_TRUE(std::fabs(d.pos().x() - expected[k][0]) < 1e-9 && std::fabs(d.time() - expected[k][1]) < 1e-6 &&
                        d.charge() == expected[k][2])
                << threads << " threads, depo " << k << ": x " << d.pos().x() << " t " << d.time() << " q "
                << d.charge() << ", expected " << expected[k][0] << " " << expected[k][1] << " " << expected[k][2];
        }
        // The stream is where the serial draws left it.
        EXPECT_EQ(Factory::find_tn<IRandom>("Random:many")->range(0, 1 << 30), next_draw) << threads << " threads";
        if (one) {
            expect_same_depos(*one, *out, std::to_string(threads) + " threads against 1");
        }
        else {
            one = out;
        }
    }
}

// Drift speed and D_L taken from the field: the depo's time and width follow
// the Li et al. parametrisation at the job's field and temperature (values
// of the paper's formulas evaluated apart from this code).
TEST(Drifter, TakesSpeedAndLongitudinalDiffusionFromTheField)
{
    make_anode("field");
    struct Case {
        double field, kelvin, speed_mm_us, dl_cm2_s;
    };
    const Case cases[] = {
        {273.9, 87.0, 1.13946, 6.3269}, {500.0, 87.0, 1.60113, 6.6270}, {500.0, 89.0, 1.54747, 6.5521}};
    for (const auto& c : cases) {
        Configuration cfg;
        cfg["anodes"] = "AnodePlane:field";
        cfg["drift_speed"] = "field";
        cfg["DL"] = "field";
        cfg["drift_field"] = c.field;
        cfg["temperature"] = c.kelvin;
        Drifter drifter;
        drifter.configure(cfg);
        auto in = std::make_shared<SimpleDepoSet>(0, IDepo::vector{depo(104.76 + 500.0, 0.0)});
        IDepoSet::pointer out;
        ASSERT_TRUE(drifter(in, out));
        const auto& d = out->depos()->at(0);
        const double t = d->time();
        EXPECT_NEAR(500.0 / t / (units::mm / units::us), c.speed_mm_us, 2e-5) << c.field;
        const double dl = d->extent_long() * d->extent_long() / (2 * t);
        EXPECT_NEAR(dl / (units::cm2 / units::s), c.dl_cm2_s, 2e-4) << c.field;
        // The transverse coefficient keeps its own value.
        EXPECT_NEAR(d->extent_tran() * d->extent_tran() / (2 * t), 1.3e-6, 1e-12) << c.field;
    }
}

// Counts of 2^31 electrons and more overflowed the int the random source
// draws: such depos lost their charge. Each count keeps its mean survival.
TEST(Drifter, FluctuatesCountsBeyondTwoToTheThirtyOne)
{
    Drifter drifter;
    drifter.configure(fluctuating_config("large", "large").second);
    struct Case {
        double charge;
    };
    const Case cases[] = {{-2147483647.0}, {-2147483648.0}, {-3e9}, {5e12}, {-1e300}};  // int's end and past it
    for (const auto& c : cases) {
        auto in = std::make_shared<SimpleDepoSet>(0, IDepo::vector{depo(104.76 + 800.0, 0.0, c.charge)});
        IDepoSet::pointer out;
        ASSERT_TRUE(drifter(in, out));
        // Survival over 800 mm and the last 100 mm at 1.6 mm/us with 1 ms lifetime.
        const double p = std::exp(-0.5625), n = std::fabs(c.charge);
        const double q = out->depos()->at(0)->charge();
        // Within 6 binomial sigmas of the mean count, with the depo's sign.
        EXPECT_NEAR(q, c.charge * p, 6 * std::sqrt(n * p * (1 - p))) << c.charge;
        EXPECT_EQ(q, std::round(q)) << c.charge;
    }
}

TEST(Drifter, RefusesConfigurationsItCannotUse)
{
    make_anode("bad");
    struct Case {
        const char* what;
        void (*change)(Configuration&);
    };
    const Case cases[] = {
        {"no anodes", [](Configuration& c) { c["anodes"] = Json::arrayValue; }},
        {"zero speed", [](Configuration& c) { c["drift_speed"] = 0.0; }},
        {"zero lifetime", [](Configuration& c) { c["lifetime"] = 0.0; }},
        {"speed from a field of 1 V/cm",
         [](Configuration& c) {
             c["drift_speed"] = "field";
             c["drift_field"] = 1.0;
         }},
        {"D_L from solid argon",
         [](Configuration& c) {
             c["DL"] = "field";
             c["temperature"] = 50.0;
         }},
        {"speed as another text", [](Configuration& c) { c["drift_speed"] = "fast"; }},
        {"faster than light", [](Configuration& c) { c["drift_speed"] = 300.0; }},
        {"diffusion outgrowing any detector", [](Configuration& c) { c["DL"] = 1e300; }},
        {"negative transverse diffusion", [](Configuration& c) { c["DT"] = -1e-7; }},
    };
    for (const auto& c : cases) {
        Configuration cfg;
        cfg["anodes"] = "AnodePlane:bad";
        c.change(cfg);
        Drifter drifter;
        EXPECT_THROW(drifter.configure(cfg), ValueError) << c.what;
    }
    Configuration cfg;
    cfg["anodes"] = "AnodePlane:nonesuch";
    Drifter drifter;
    EXPECT_THROW(drifter.configure(cfg), FactoryException);
}
