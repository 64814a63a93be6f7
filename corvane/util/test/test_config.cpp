// Configuration access, JSON files, log sinks, name suggestions, number
// texts, value errors and tables of keys.
#include "Corvane/Util/ConfigKeys.h"
#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/String.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

using namespace Corvane;

TEST(Configuration, GetReturnsDefaultForAbsentOrNullAndConvertsOtherwise)
{
    Configuration cfg = parse_json(R"({"a": 1.5, "n": null, "b": {"c": "x", "i": 7}, "flag": true})", "inline");
    EXPECT_DOUBLE_EQ(get<double>(cfg, "a", 0.0), 1.5);
    EXPECT_DOUBLE_EQ(get<double>(cfg, "missing", 2.5), 2.5);
    EXPECT_DOUBLE_EQ(get<double>(cfg, "n", 3.5), 3.5);
    EXPECT_EQ(get<std::string>(cfg, "b.c"), "x");
    EXPECT_EQ(get<int>(cfg, "b.i", 0), 7);
    EXPECT_DOUBLE_EQ(get<double>(cfg, "b.i", 0.0), 7.0);
    EXPECT_TRUE(get<bool>(cfg, "flag", false));
}

TEST(Configuration, WrongTypeNamesTheKeyAndTheExpectedType)
{
    Configuration cfg = parse_json(R"({"nsigma": "three", "count": 2.5})", "inline");
    try {
        get<double>(cfg, "nsigma", 3.0);
        FAIL() << "no error";
    }
    catch (const ValueError& err) {
        const std::string msg = err.what();
        EXPECT_NE(msg.find("\"nsigma\""), std::string::npos) << msg;
        EXPECT_NE(msg.find("a number"), std::string::npos) << msg;
    }
    EXPECT_THROW(get<int>(cfg, "count", 0), ValueError);
}

TEST(Configuration, PutMakesNestedObjectsFromDottedKeys)
{
    Configuration cfg;
    put(cfg, "a.b.c", Configuration(4));
    put(cfg, "list", std::vector<int>{1, 2});
    EXPECT_EQ(cfg["a"]["b"]["c"].asInt(), 4);
    EXPECT_EQ(cfg["list"].size(), 2u);
    EXPECT_EQ(update(cfg, parse_json(R"({"a": {"d": 1}})", "x"))["a"]["b"]["c"].asInt(), 4);
}

TEST(JsonFile, ErrorsNameTheFileLineAndColumn)
{
    const std::string path = testing::TempDir() + "corvane_bad.json";
    {
        std::ofstream out(path);
        out << "{\n  \"a\": 1,\n  \"b\": ]\n}\n";
    }
    try {
        load_json_file(path);
        FAIL() << "no error";
    }
    catch (const ValueError& err) {
        EXPECT_NE(std::string(err.what()).find(path + ":3:8"), std::string::npos) << err.what();
    }
    std::remove(path.c_str());
    EXPECT_THROW(load_json_file(path), IOError);
}

// Job files may carry comments and a comma before a closing bracket, as the
// runner's help says.
TEST(JsonFile, CommentsAndTrailingCommasAreAccepted)
{
    const Configuration v =
        parse_json("{\n  // the source\n  \"a\": [1, 2,],\n  /* and */ \"b\": {\"c\": 3,},\n}", "job");
    EXPECT_EQ(v["a"].size(), 2u);
    EXPECT_EQ(v["b"]["c"].asInt(), 3);
}

TEST(Logging, SharedLoggersReachAddedSinksAtTheSetLevel)
{
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    sink->set_pattern("%n %l %v");
    Log::add_sink(sink);
    Log::set_level("debug");
    auto l = Log::logger("testlog");
    EXPECT_EQ(l, Log::logger("testlog"));
    l->debug("value {}", 3);
    Log::set_level("info");
    l->debug("hidden");
    Log::remove_sink(sink);
    l->info("after removal");
    EXPECT_EQ(lines.str(), "testlog debug value 3\n");
    EXPECT_THROW(Log::set_level("loud"), ValueError);
}

TEST(String, NearestFindsTheIntendedNameOrNone)
{
    const std::vector<std::string> types = {"Drifter", "PardriftDepoTransform", "DepoFileSource", "Digitizer"};
    const std::vector<std::string> recombination = {"model", "alpha", "beta", "A", "k", "fraction"};
    const std::vector<std::string> arrays = {"x", "y", "z", "t", "q", "extent_long", "extent_tran"};
    struct Case {
        std::string word;
        const std::vector<std::string>* candidates;
        std::string expected;
    };
    const Case cases[] = {
        {"pardriftdepotransform", &types, "PardriftDepoTransform"},  // case alone
        {"Digitiser", &types, "Digitizer"},                          // one letter changed
        {"DepoFileSorce", &types, "DepoFileSource"},                 // one dropped
        {"alhpa", &recombination, "alpha"},                          // two swapped
        {"fractions", &recombination, "fraction"},                   // one added
        {"Q", &arrays, "q"},
        {"extent_lon", &arrays, "extent_long"},
        {"extent_trans", &arrays, "extent_tran"},
        {"charge", &arrays, ""},    // nothing close
        {"Transform", &types, ""},  // a part of a name is not a misspelling of it
        {"anything", nullptr, ""},  // no candidates
    };
    const std::vector<std::string> none;
    for (const auto& c : cases) {
        EXPECT_EQ(String::nearest(c.word, c.candidates ? *c.candidates : none), c.expected) << c.word;
    }
}

// Messages quote numbers as a stream prints them at the same precision, so
// a message reads as it did when each component formatted its own; a long
// digit count is written in full, not cut at a fixed buffer.
TEST(String, NumberTextWritesWhatAStreamWritesAtThatPrecision)
{
    struct Case {
        double value;
        int digits;
        std::string expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0.5, 6, "0.5"},
        {123456.0, 6, "123456"},
        {1234567.0, 6, "1.23457e+06"},  // past six digits: exponent form
        {1e6, 6, "1e+06"},
        {-1.2345e-5, 3, "-1.23e-05"},
        {2.0 / 3.0, 10, "0.6666666667"},  // the response component's ten digits
        {1250.0, 3, "1.25e+03"},          // the picture labels' three digits
        {0.0, 6, "0"},
        {-inf, 6, "-inf"},
        {0.1, 40, "0.1000000000000000055511151231257827021182"},
    };
    for (const auto& c : cases) {
        std::ostringstream stream;
        stream.precision(c.digits);
        stream << c.value;
        EXPECT_EQ(String::number_text(c.value, c.digits), c.expected) << c.expected;
        EXPECT_EQ(String::number_text(c.value, c.digits), stream.str()) << c.expected;
    }
    EXPECT_EQ(String::number_text(1.0 / 3.0), "0.333333");  // six digits by default
}

TEST(Exceptions, ValueErrorCarriesTheMessageUnchanged)
{
    const std::string msg = "\"tick\" is 0 ns (the sampling period must be above 0 ns)";
    try {
        value_error(msg);
        FAIL() << "value_error returned";
    }
    catch (const ValueError& err) {
        EXPECT_EQ(std::string(err.what()), msg);
        EXPECT_EQ(message_of(err), msg);
    }
}

// A table's ranges refuse what can never work, naming the component, key,
// value and rule; the boundaries are exact ("above" excludes its bound);
// numbers of a list are named by index; values of another type are left to
// the reader; implausible numbers give a warning with the habitual unit only
// where that unit makes them plausible.
TEST(ConfigKeys, RangesRefuseAndWarnNamingTheKey)
{
    // A table of keys, laid out a row a key.
    // clang-format off
    const ConfigKeys table("Widget", {
        {"speed", 0.0016, "mm/ns", "drift speed", "", {0, 300, true}, {1e-4, 1e-2}, {"mm/us", 1e-3}},
        {"noise", Json::arrayValue, "mV", "noise per plane", "list of numbers", {0, 1e6}},
        {"label", "x", "", "a name"},
    });
    // clang-format on
    auto cfg_of = [](const char* json) {
        Configuration cfg;
        std::istringstream in(json);
        in >> cfg;
        return cfg;
    };
    const struct {
        const char* cfg;
        const char* refusal;  // empty: accepted
    } cases[] = {
        {R"({"speed": 0})", R"(Widget: "speed" is 0 mm/ns (it must be above 0 and at most 300 mm/ns; drift speed))"},
        {R"({"speed": 1e-300})", ""},
        {R"({"speed": 300})", ""},
        {R"({"speed": 300.001})", R"("speed" is 300.001 mm/ns)"},
        {R"({"noise": [0, 2, -1]})", R"(Widget: "noise"[2] is -1 mV (it must be at least 0 and at most 1e+06 mV)"},
        {R"({"noise": [0, 1e6]})", ""},
        {R"({"speed": "fast", "label": 3})", ""},
    };
    for (const auto& c : cases) {
        try {
            table.check(cfg_of(c.cfg));
            EXPECT_STREQ(c.refusal, "") << c.cfg << ": accepted";
        }
        catch (const ValueError& err) {
            EXPECT_NE(std::string(c.refusal), "") << c.cfg << ": " << err.what();
            EXPECT_NE(std::string(err.what()).find(c.refusal), std::string::npos) << c.cfg << ": " << err.what();
        }
    }
    const auto slip = table.implausible(cfg_of(R"({"speed": 1.6})"));
    ASSERT_EQ(slip.size(), 1u);
    EXPECT_EQ(slip[0],
              "\"speed\" 1.6 mm/ns is 1000× the usual 0.0016 mm/ns and lies outside the plausible range (at "
              "least 0.0001 and at most 0.01 mm/ns): 1.6 mm/us is 0.0016");
    const auto slow = table.implausible(cfg_of(R"({"speed": 1e-6})"));
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_EQ(slow[0].find("mm/us"), std::string::npos) << slow[0];  // 1e-9 mm/ns is no more plausible
    EXPECT_TRUE(table.implausible(cfg_of(R"({"speed": 0.002})")).empty());
}
