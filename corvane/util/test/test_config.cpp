// Configuration access, JSON files, log sinks and name suggestions.
#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/String.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <fstream>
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
    const Configuration v = parse_json("{\n  // the source\n  \"a\": [1, 2,],\n  /* and */ \"b\": {\"c\": 3,},\n}", "job");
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
        {"charge", &arrays, ""},       // nothing close
        {"Transform", &types, ""},     // a part of a name is not a misspelling of it
        {"anything", nullptr, ""},     // no candidates
    };
    const std::vector<std::string> none;
    for (const auto& c : cases) {
        EXPECT_EQ(String::nearest(c.word, c.candidates ? *c.candidates : none), c.expected) << c.word;
    }
}
