// PardriftDepoTransform: defaults, configuration, lookups and their errors.
#include "CorvanePardrift/DepoTransform.h"

#include "test_driver_fixtures.h"

#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Util/Logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <sstream>

using namespace Corvane;
using Corvane::Pardrift::DepoTransform;

namespace {

    // Drives DepoTransform::configure with good and bad configurations and checks the outcome
    // through default_configuration(), the accessors anode(), rng() and pirs(), the exception text
    // and the captured log. Tests start from the valid configuration of the fixtures header,
    // change a few keys and configure a local transform. The components it looks up are
    // process-wide instances found by name, so the sampling tick set on a response outlives the
    // transform. A test that configures another tick must therefore first give the responses the
    // same one, and the fixture puts 500 ns back afterwards.
    class DepoTransformConfig : public ::testing::Test {
       protected:
        void SetUp() override
        {
            pardrift_test::register_test_components();
            m_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_log);
            // The pattern gives logger name, level and message without a timestamp, so a test can
            // compare a whole record, such as "sim|error|" followed by the message, for equality.
            m_sink->set_pattern("%n|%l|%v");
            Log::add_sink(m_sink);
        }
        void TearDown() override
        {
            // The sink writes into m_log, which dies with this fixture object, so it has to leave
            // the shared logging before then.
            Log::remove_sink(m_sink);
            // Without this reset, a test that set 100 or 250 ns would make later ones fail,
            // because their configurations rely on the default tick of 500 ns.
            sample_responses_every(0.5 * units::us);
        }

        // The transform refuses a tick other than its responses'.
        static void sample_responses_every(double tick)
        {
            // These are the same objects configure() finds by name, so the new tick takes effect
            // without registering anything again. The cast is needed because set_tick belongs to
            // the test class and not to the interface.
            for (const char* name : {"u", "v", "w"}) {
                std::dynamic_pointer_cast<pardrift_test::TestPlaneImpactResponse>(
                    Factory::find<IPlaneImpactResponse>("TestPlaneImpactResponse", name))
                    ->set_tick(tick);
            }
        }

        std::string log_text() const { return m_log.str(); }

        // Declared before m_sink because the sink keeps a reference to this stream; members are
        // destroyed in reverse order, so the stream outlives the fixture's hold on the sink.
        std::ostringstream m_log;
        spdlog::sink_ptr m_sink;
    };

    IPlaneImpactResponse::pointer pir(const std::string& name)
    {
        return Factory::find<IPlaneImpactResponse>("TestPlaneImpactResponse", name);
    }

    // Returns the message if configure() throws an E. Another standard exception comes back with a
    // prefix, so a comparison with the expected text fails and still shows what was thrown, while
    // "no exception" marks a configure() that succeeded.
    template <class E>
    std::string message_thrown(DepoTransform& dt, const Configuration& cfg)
    {
        try {
            dt.configure(cfg);
        }
        catch (const E& err) {
            return err.what();
        }
        catch (const std::exception& err) {
            return std::string("other exception: ") + err.what();
        }
        return "no exception";
    }

    // Both the log record and the exception carry this text; the exception puts "Zarrow::Ductor: "
    // in front of it.
    const std::string k_pirs_message = "must configure with some plane impact response components";

}  // namespace

TEST_F(DepoTransformConfig, DefaultConfigurationHoldsTheDefaults)
{
    DepoTransform dt;
    const auto cfg = dt.default_configuration();
    EXPECT_EQ(cfg["nsigma"].asDouble(), 3.0);
    EXPECT_TRUE(cfg["fluctuate"].isBool());
    EXPECT_FALSE(cfg["fluctuate"].asBool());
    EXPECT_EQ(cfg["start_time"].asDouble(), 0.0);
    EXPECT_EQ(cfg["readout_time"].asDouble(), 5 * units::ms);
    EXPECT_EQ(cfg["tick"].asDouble(), 0.5 * units::us);
    EXPECT_EQ(cfg["drift_speed"].asDouble(), 1.0 * units::mm / units::us);
    EXPECT_TRUE(cfg["first_frame_number"].isInt());
    // isInt() also accepts a real number with an integral value such as 0.0, so the stored type is
    // checked separately.
    EXPECT_EQ(cfg["first_frame_number"].type(), Json::intValue);
    EXPECT_EQ(cfg["first_frame_number"].asInt(), 0);
    EXPECT_EQ(cfg["anode"].asString(), "");
    EXPECT_EQ(cfg["rng"].asString(), "");
    EXPECT_TRUE(cfg["pirs"].isArray());
    EXPECT_EQ(cfg["pirs"].size(), 0u);
    EXPECT_EQ(cfg["transform"].asString(), "transform_vector");
    EXPECT_EQ(cfg["max_window_gb"].asDouble(), 4.0);
    EXPECT_EQ(cfg["fluctuation"].asString(), "keyed");
    // Reading a missing key of a const Json value yields null without adding the key, and null
    // converts to 0, false or "". The checks against such values would pass for an absent key; the
    // count of 13, one for each key tested above, catches that.
    EXPECT_EQ(cfg.size(), 13u);
}

TEST_F(DepoTransformConfig, ConfiguredValuesAreReportedButLookupsAreNot)
{
    DepoTransform dt;
    auto cfg = pardrift_test::valid_depo_transform_config();
    cfg["fluctuate"] = true;
    cfg["rng"] = "TestRandom:rng";
    cfg["nsigma"] = 2.5;
    cfg["start_time"] = 10.0;
    cfg["readout_time"] = 1000.0;
    cfg["tick"] = 100.0;
    // Must come before configure(), which compares the configured 100 ns with the tick of the
    // responses and throws if they differ.
    sample_responses_every(100.0);
    cfg["drift_speed"] = 0.0016;
    cfg["first_frame_number"] = 7;
    cfg["transform"] = "transform_matrix";
    dt.configure(cfg);

    // Comparing pointers shows that the transform holds the registered instances themselves, and
    // for the responses also that they stay in the order of the "pirs" list.
    EXPECT_EQ(dt.anode(), Factory::find<IAnodePlane>("TestAnode", "apa0"));
    EXPECT_EQ(dt.rng(), Factory::find<IRandom>("TestRandom", "rng"));
    EXPECT_EQ(dt.pirs(), (std::vector<IPlaneImpactResponse::pointer>{pir("u"), pir("v"), pir("w")}));

    const auto got = dt.default_configuration();
    EXPECT_EQ(got["nsigma"].asDouble(), 2.5);
    EXPECT_EQ(got["start_time"].asDouble(), 10.0);
    EXPECT_EQ(got["readout_time"].asDouble(), 1000.0);
    EXPECT_EQ(got["tick"].asDouble(), 100.0);
    EXPECT_EQ(got["drift_speed"].asDouble(), 0.0016);
    EXPECT_EQ(got["first_frame_number"].asInt(), 7);
    EXPECT_EQ(got["transform"].asString(), "transform_matrix");
    // These are never reported from the configured state.
    EXPECT_FALSE(got["fluctuate"].asBool());
    EXPECT_EQ(got["anode"].asString(), "");
    EXPECT_EQ(got["rng"].asString(), "");
    EXPECT_EQ(got["pirs"].size(), 0u);
}

TEST_F(DepoTransformConfig, ReconfigureKeepsUnsetValuesAndReplacesLists)
{
    DepoTransform dt;
    auto cfg = pardrift_test::valid_depo_transform_config();
    cfg["first_frame_number"] = 7;
    cfg["fluctuate"] = true;
    cfg["rng"] = "TestRandom:rng";
    cfg["tick"] = 250.0;
    sample_responses_every(250.0);
    dt.configure(cfg);
    // Establishes that a random source is held at first, so that the null found after the last
    // configuration shows it was dropped.
    ASSERT_NE(dt.rng(), nullptr);

    cfg["nsigma"] = 2.5;
    cfg["start_time"] = 10.0;
    cfg["readout_time"] = 1000.0;
    cfg["drift_speed"] = 0.0016;
    cfg["transform"] = "transform_matrix";
    dt.configure(cfg);
    const auto before = dt.default_configuration();

    Configuration second;
    second["anode"] = "TestAnode:apa0";
    // Response w still samples every 250 ns. If the omitted tick fell back to its default of 500
    // ns, the next configure() would throw.
    second["pirs"].append("TestPlaneImpactResponse:w");
    dt.configure(second);
    EXPECT_EQ(dt.pirs(), (std::vector<IPlaneImpactResponse::pointer>{pir("w")}));
    EXPECT_EQ(dt.rng(), nullptr);  // fluctuate absent: no random source
    // Every value the second configuration left out is the one set before,
    // not its default.
    EXPECT_EQ(dt.default_configuration(), before);
    // Guards the comparison above: if the earlier values had not been taken, both sides could be
    // equal by holding defaults.
    EXPECT_EQ(before["tick"].asDouble(), 250.0);
}

// Each of these made the next call loop for ever, allocate without bound or
// fill the frame with NaN; configure refuses it, names the key, the value and
// the rule, and keeps every number it had.
TEST_F(DepoTransformConfig, ValuesThatCanNeverWorkAreRefusedWithTheKeyAndTheRule)
{
    struct Case {
        const char* key;
        double value;
        const char* rule;
    };
    const double nan = std::nan(""), inf = HUGE_VAL;
    // Each rule must appear in the message, so the number checks have to come before the
    // comparison with the responses' tick, which a tick of 0 or -500 would fail too. For the
    // readout, 499 ns over a 500 ns tick holds no whole tick, while 500 ns, tried after the loop,
    // holds exactly one.
    const Case cases[] = {
        {"tick", 0.0, "above 0 ns"},
        {"tick", -500.0, "above 0 ns"},
        {"tick", nan, "finite"},
        {"readout_time", 499.0, "at least one whole tick"},  // default tick 500 ns
        {"readout_time", -5.0, "at least one whole tick"},
        {"readout_time", 1e13, "can be numbered"},  // 2e10 ticks of 500 ns
        {"readout_time", inf, "finite"},
        {"drift_speed", 0.0, "above 0"},
        {"drift_speed", -0.0016, "above 0"},
        {"nsigma", 0.0, "above 0"},
        {"nsigma", -3.0, "above 0"},
        {"nsigma", 31.0, "at most 30"},
        {"nsigma", nan, "finite"},
        {"start_time", -inf, "finite"},
        {"max_window_gb", 0.0, "above 0 GB"},
        {"max_window_gb", nan, "finite"},
    };
    for (const Case& c : cases) {
        DepoTransform dt;
        dt.configure(pardrift_test::valid_depo_transform_config());
        const auto before = dt.default_configuration();
        auto cfg = pardrift_test::valid_depo_transform_config();
        // Set before the case's own key so that the nsigma cases overwrite it with their bad
        // value.
        cfg["nsigma"] = 4.0;  // a good value given beside the bad one is not kept either
        cfg[c.key] = c.value;
        const std::string msg = message_thrown<ValueError>(dt, cfg);
        // The key is searched for with its quotes, because the bare word can occur in a rule: "at
        // least one whole tick" contains tick even when the refused key is readout_time.
        EXPECT_NE(msg.find(std::string("\"") + c.key + "\""), std::string::npos)
            << c.key << " " << c.value << ": " << msg;
        EXPECT_NE(msg.find(c.rule), std::string::npos) << c.key << " " << c.value << ": " << msg;
        EXPECT_EQ(dt.default_configuration(), before) << c.key << " " << c.value;
    }
    // The edges themselves are taken: one whole tick, 30 sigma.
    DepoTransform dt;
    auto edge = pardrift_test::valid_depo_transform_config();
    edge["readout_time"] = 500.0;
    edge["nsigma"] = 30.0;
    EXPECT_NO_THROW(dt.configure(edge));
}

TEST_F(DepoTransformConfig, RngIsNotReadWithoutFluctuation)
{
    DepoTransform dt;
    auto cfg = pardrift_test::valid_depo_transform_config();
    cfg["fluctuate"] = false;
    // Looking up an instance that was not created throws, as the lookup test below shows, so a
    // quiet configure() proves that the name was not used.
    cfg["rng"] = "TestRandom:no_such_instance";
    EXPECT_NO_THROW(dt.configure(cfg));
    EXPECT_EQ(dt.rng(), nullptr);
}

// The name is stored unchecked here; an unknown one is reported when the transform is called with
// a depo set, as "No transform function named: ...".
TEST_F(DepoTransformConfig, AnyTransformNameIsAccepted)
{
    DepoTransform dt;
    auto cfg = pardrift_test::valid_depo_transform_config();
    cfg["transform"] = "transform_neither";
    EXPECT_NO_THROW(dt.configure(cfg));
    EXPECT_EQ(dt.default_configuration()["transform"].asString(), "transform_neither");
}

TEST_F(DepoTransformConfig, LookupFailuresThrowFactoryException)
{
    struct Case {
        const char* what;
        Configuration cfg;
        std::string message;
    };
    auto with = [](const char* key, const Configuration& value) {
        auto cfg = pardrift_test::valid_depo_transform_config();
        cfg[key] = value;
        return cfg;
    };
    // A null argument leaves the "rng" key out, whereas "" sets it to an empty string; the two
    // cases are expected to fail with the same message.
    auto fluctuating = [&](const Configuration& rng) {
        auto cfg = with("fluctuate", true);
        if (!rng.isNull()) {
            cfg["rng"] = rng;
        }
        return cfg;
    };
    Configuration bad_pirs = pardrift_test::valid_depo_transform_config();
    // Replaces v, the middle entry, so the lookup of u succeeds before this one fails.
    bad_pirs["pirs"][1] = "TestPlaneImpactResponse:nope";
    // The empty configuration lacks both the anode and the responses. Expecting the lookup message
    // rather than the one about missing responses fixes the order: the anode is looked up first.
    const Case cases[] = {
        {"empty configuration", Configuration(), "Empty type:name string"},
        {"empty anode", with("anode", ""), "Empty type:name string"},
        {"missing anode instance", with("anode", "TestAnode:apa9"), "no component \"TestAnode:apa9\" has been created"},
        {"fluctuate without rng", fluctuating(Configuration()), "Empty type:name string"},
        {"fluctuate with empty rng", fluctuating(""), "Empty type:name string"},
        {"fluctuate with missing rng", fluctuating("TestRandom:nope"),
         "no component \"TestRandom:nope\" has been created"},
        {"missing response", bad_pirs, "no component \"TestPlaneImpactResponse:nope\" has been created"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DepoTransform dt;
        EXPECT_EQ(message_thrown<FactoryException>(dt, c.cfg), c.message);
    }
}

TEST_F(DepoTransformConfig, MissingResponsesAreLoggedAndThrown)
{
    auto without_pirs = pardrift_test::valid_depo_transform_config();
    without_pirs.removeMember("pirs");
    auto null_pirs = without_pirs;
    null_pirs["pirs"] = Json::nullValue;
    auto empty_pirs = without_pirs;
    empty_pirs["pirs"] = Json::arrayValue;
    const std::pair<const char*, Configuration> cases[] = {
        {"absent", without_pirs}, {"null", null_pirs}, {"empty", empty_pirs}};
    for (const auto& [what, cfg] : cases) {
        SCOPED_TRACE(what);
        // Emptied for each case because the log is compared as a whole, which also shows that the
        // error is logged exactly once per failed configure().
        m_log.str("");
        DepoTransform dt;
        EXPECT_EQ(message_thrown<ValueError>(dt, cfg), "Zarrow::Ductor: " + k_pirs_message);
        EXPECT_EQ(log_text(), "sim|error|" + k_pirs_message + "\n");
    }
}

TEST_F(DepoTransformConfig, PirsOfTheWrongTypeAreAValueError)
{
    DepoTransform dt;
    dt.configure(pardrift_test::valid_depo_transform_config());
    auto cfg = pardrift_test::valid_depo_transform_config();
    cfg["pirs"] = "TestPlaneImpactResponse:u";
    EXPECT_THROW(dt.configure(cfg), ValueError);
    // The wrong type is refused before the old list is cleared, so the three responses of the
    // first configuration remain.
    EXPECT_EQ(dt.pirs().size(), 3u);
}

// A failed configure leaves what it read before the failure updated, and the
// responses list as far as it got.
TEST_F(DepoTransformConfig, ConfigureIsNotTransactional)
{
    DepoTransform dt;
    dt.configure(pardrift_test::valid_depo_transform_config());

    auto no_pirs = pardrift_test::valid_depo_transform_config();
    no_pirs.removeMember("pirs");
    no_pirs["nsigma"] = 4.0;
    no_pirs["first_frame_number"] = 3;
    no_pirs["transform"] = "transform_matrix";
    EXPECT_THROW(dt.configure(no_pirs), ValueError);
    auto got = dt.default_configuration();
    EXPECT_EQ(got["nsigma"].asDouble(), 4.0);
    EXPECT_EQ(got["first_frame_number"].asInt(), 3);
    EXPECT_EQ(got["transform"].asString(), "transform_vector");  // read after pirs
    EXPECT_EQ(dt.pirs().size(), 3u);                             // kept

    auto bad_second = pardrift_test::valid_depo_transform_config();
    bad_second["pirs"][1] = "TestPlaneImpactResponse:nope";
    EXPECT_THROW(dt.configure(bad_second), FactoryException);
    // The old list of three is cleared and refilled entry by entry: u is added, the second lookup
    // throws, and w is not reached.
    EXPECT_EQ(dt.pirs(), (std::vector<IPlaneImpactResponse::pointer>{pir("u")}));
}

namespace {
    // Responses made for another plane: a default pitch (as a response built
    // without its anode takes) and a finer impact spacing.
    class DefaultPitchResponse : public pardrift_test::TestPlaneImpactResponse {
       public:
        // Spacing and tick are inherited and match the test anode, so the pitch of 4.79 mm against
        // 5 mm is the one mismatch.
        double pitch() const override { return 4.79 * units::mm; }
    };
    class FineSpacingResponse : public pardrift_test::TestPlaneImpactResponse {
       public:
        double impact() const override { return 0.25 * units::mm; }
    };
}  // namespace

// A response that does not fit its plane gave wrong signals with exit 0; it
// is refused when the transform is configured, naming the key and both sizes.
TEST_F(DepoTransformConfig, ResponsesThatDoNotFitTheirPlaneAreRefused)
{
    // A static initialiser runs once per process, so repeating the test does not register the
    // classes again. The lookups create the instances, which configure() then needs to find by
    // name.
    static const bool registered = [] {
        make_named_factory<DefaultPitchResponse, IPlaneImpactResponse>("DefaultPitchResponse");
        make_named_factory<FineSpacingResponse, IPlaneImpactResponse>("FineSpacingResponse");
        Factory::lookup<IPlaneImpactResponse>("DefaultPitchResponse", "u");
        Factory::lookup<IPlaneImpactResponse>("FineSpacingResponse", "u");
        return true;
    }();
    (void)registered;
    struct Case {
        const char* response;
        double tick;  // the transform's, in ns; the responses are sampled every 500 ns
        const char* expected;
        const char* fix;
    };
    // Each case breaks one condition. The first two keep the tick at 500 ns and differ in pitch or
    // impact spacing; the third uses a response that fits the plane but asks for 400 ns.
    const Case cases[] = {
        {"DefaultPitchResponse:u", 500.0,
         "\"pirs\"[0] \"DefaultPitchResponse:u\" has pitch 4.79 mm and impact spacing 0.5 mm, "
         "but plane 0 of face 0 of anode 0 has pitch 5 mm and impact spacing 0.5 mm",
         "\"anode\" key"},
        {"FineSpacingResponse:u", 500.0, "has pitch 5 mm and impact spacing 0.25 mm, but plane 0", "\"anode\" key"},
        {"TestPlaneImpactResponse:u", 400.0,
         "\"tick\" is 400 ns, but \"pirs\"[0] \"TestPlaneImpactResponse:u\" is sampled every 500 ns",
         "the same \"tick\" (in ns)"},
    };
    for (const Case& c : cases) {
        DepoTransform dt;
        auto cfg = pardrift_test::valid_depo_transform_config();
        cfg["pirs"][0] = c.response;
        cfg["tick"] = c.tick;
        const std::string msg = message_thrown<ValueError>(dt, cfg);
        EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
        EXPECT_NE(msg.find(c.fix), std::string::npos) << msg;
    }
}

TEST_F(DepoTransformConfig, NodeContract)
{
    DepoTransform dt;
    dt.configure(pardrift_test::valid_depo_transform_config());
    EXPECT_EQ(dt.category(), NodeCategory::functionNode);
    EXPECT_EQ(dt.concurrency(), 1);

    // Starts as a real frame so that the null seen after the call must have been written by it. A
    // null input marks the end of the stream: the call still returns true and passes the null on.
    IFrame::pointer out = std::make_shared<SimpleFrame>(0, 0.0, ITrace::vector{}, 500.0);
    EXPECT_TRUE(dt(nullptr, out));
    EXPECT_EQ(out, nullptr);

    const IDepo::pointer depo = std::make_shared<SimpleDepo>(0.0, Point(1, 2, 3), -100.0);
    // The component's own hook returns the very same depo for a plane; subclasses override it to
    // change depos before they are simulated.
    EXPECT_EQ(dt.modify_depo(WirePlaneId(WirePlaneLayer::v), depo), depo);
}
