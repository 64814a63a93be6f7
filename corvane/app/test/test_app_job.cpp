/*
 * Checks how a job is read, refused, changed and written back, without running a pipeline.
 * parse_json turns inline text into a Configuration, Job::from_json makes a Job from it with a
 * file name for messages and a folder for relative paths, and Job::apply lays a parsed override
 * over the result. Refusals are expected as ValueError, and mostly their wording is checked too,
 * since it has to lead a user to the faulty place. The one job file that is written to disk is the
 * deeply nested one; the folders /jobs/here, /base and /cwd are used just as path text.
 */
#include "Corvane/App/Job.h"
#include "Corvane/Util/JsonFile.h"

#include "test_app_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvane;
using namespace Corvane::App;
using ::testing::HasSubstr;

TEST(Override, ValueIsJsonWhenItParsesElseText)
{
    // value_json is the expected value as JSON text, parsed before comparing, so a number and a
    // string that look alike stay distinct: 3.5 against "3.5".
    struct Case {
        std::string text, component, key, value_json;
    };
    // The first dot ends the component and the first equals sign after it ends the key. So
    // X.a.b=[1, 2] gives component X with key a.b, and X.eq=a=b gives key eq with the text a=b.
    // Quotes keep a number as text: "5" stays a string.
    const Case cases[] = {
        {"PardriftDepoTransform.transform=transform_matrix", "PardriftDepoTransform", "transform",
         "\"transform_matrix\""},
        {"AnodePlane:apa0.nsigma=3.5", "AnodePlane:apa0", "nsigma", "3.5"},
        {"X.a.b=[1, 2]", "X", "a.b", "[1,2]"},
        {"X.flag=true", "X", "flag", "true"},
        {"X.name=\"5\"", "X", "name", "\"5\""},
        {"X.eq=a=b", "X", "eq", "\"a=b\""},
        {"X.empty=", "X", "empty", "\"\""},
    };
    for (const auto& c : cases) {
        const Override o = parse_override(c.text);
        EXPECT_EQ(o.component, c.component) << c.text;
        EXPECT_EQ(o.key, c.key) << c.text;
        EXPECT_EQ(o.value, parse_json(c.value_json, "expected")) << c.text;
    }
    // In order: no dot and so no key, no equals sign, no component before the dot, and no key
    // after it.
    for (const std::string bad : {"X=5", "X.k", ".k=1", "X.=1"}) {
        EXPECT_THROW(parse_override(bad), ValueError) << bad;
    }
}

// JSON nested beyond the parser's limit: a job file is refused naming the
// file, and a --set value is taken as the string it was given.
TEST(JobFile, DeepNestingNamesTheFileAndAnOverrideBecomesText)
{
    // The brackets balance, so depth is what stops the parser: 5000 levels against the limit of
    // 1000 named in the message below.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const Override o = parse_override("X.deep=" + deep);
    EXPECT_EQ(o.value, Configuration(deep));

    test::ScratchDir dir;
    test::write_text(dir / "deep.json", "{\"components\": " + deep + "}");
    try {
        Job::load(dir / "deep.json");
        ADD_FAILURE() << "a job nested 5000 deep was accepted";
    }
    catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("deep.json: nested deeper than 1000 levels"));
    }
}

TEST(JobPaths, RelativePathValuesFollowTheJobFile)
{
    // Path keys are mixed with ordinary ones at several depths, so the choice must follow the key
    // and not the look of the value: "not/a/path" has slashes but sits under "name".
    const Configuration data = parse_json(R"({
        "filename": "out/f.npz", "geometry": "../anode.json", "cache_file": "/abs/c",
        "output": "", "name": "not/a/path", "count": 3,
        "nested": {"responses": [{"file": "r.json"}, "plain"], "directory": "d", "cache_dir": "c"}})",
                                          "data");
    const Configuration r = resolve_paths(data, "/jobs/here");
    EXPECT_EQ(r["filename"].asString(), "/jobs/here/out/f.npz");
    // The parent step is folded away: /jobs/here joined with ../anode.json becomes
    // /jobs/anode.json.
    EXPECT_EQ(r["geometry"].asString(), "/jobs/anode.json");
    EXPECT_EQ(r["cache_file"].asString(), "/abs/c");  // absolute: kept
    EXPECT_EQ(r["output"].asString(), "");            // empty: kept
    EXPECT_EQ(r["name"].asString(), "not/a/path");    // not a path key
    EXPECT_EQ(r["count"].asInt(), 3);
    EXPECT_EQ(r["nested"]["responses"][0]["file"].asString(), "/jobs/here/r.json");
    // A bare string in the list has no path key of its own, so it stays as written, while the
    // "file" inside its neighbour is resolved.
    EXPECT_EQ(r["nested"]["responses"][1].asString(), "plain");
    EXPECT_EQ(r["nested"]["directory"].asString(), "/jobs/here/d");
    EXPECT_EQ(r["nested"]["cache_dir"].asString(), "/jobs/here/c");
}

// A job of the wrong shape is refused with the file and the place named.
TEST(JobFile, RefusesMalformedJobs)
{
    struct Case {
        std::string json, message;
    };
    // Entries, branches and components are counted from 0 in the messages, so the stage after "S"
    // is entry 1 and its second branch is branch 1. Each message is a fragment that must occur
    // somewhere in the full text.
    const Case cases[] = {
        {"[]", "expected an object"},
        {R"({"pipeline": ["A"], "extra": 1})", "unknown key \"extra\""},
        {R"({"components": []})", "\"pipeline\" is missing or empty"},
        {R"({"pipeline": [1]})", "\"pipeline\" entry 0 is an integer"},
        {R"({"pipeline": ["S", {"branches": []}]})", "\"pipeline\" entry 1 \"branches\" is an empty list"},
        {R"({"pipeline": ["S", {"branches": [["A"], []]}]})", "\"pipeline\" entry 1, branch 1 is an empty list"},
        {R"({"pipeline": ["S", {"branches": "A"}]})", "\"pipeline\" entry 1 \"branches\" is a string"},
        {R"({"pipeline": ["S", {"branches": [["A"]], "join": 1}]})", "entry 1 has unknown key \"join\""},
        {R"({"pipeline": ["S", {"branch": [["A"]]}]})", "entry 1 has unknown key \"branch\""},
        {R"({"pipeline": ["S", {"branches": [["A", {"branches": [["B"]]}]]}]})",
         "\"pipeline\" entry 1, branch 0 entry 1 is a stage of branches: branches inside a branch are not supported"},
        {R"({"pipeline": ["S", {"branches": [["A", 2]]}]})", "\"pipeline\" entry 1, branch 0 entry 1 is an integer"},
        {R"({"pipeline": ["S", [["A"]]]})", "\"pipeline\" entry 1 is an array"},
        {R"({"pipeline": ["A"], "components": [{"name": "x"}]})", "component 0 needs a \"type\""},
        {R"({"pipeline": ["A"], "components": [{"type": "A", "data": 5}]})", "\"data\" is an integer"},
        {R"({"pipeline": ["A"], "components": [{"type": "A", "typo": 5}]})", "unknown key \"typo\""},
        {R"({"pipeline": ["A"], "components": [{"type": "A:b"}]})", "may not contain ':'"},
        {R"({"pipeline": ["A"], "components": [{"type": "A"}, {"type": "A"}]})", "\"A\" is listed twice"},
        {R"({"pipeline": ["A"], "values": [1]})", "\"values\" is an array, expected an object of named values"},
        {R"({"pipeline": ["A"], "values": {"speed": 1}, "components": [{"type": "A", "name": "n",
            "data": {"k": {"list": [0, "$sped"]}}}]})",
         "component \"A:n\" data.k.list[1] takes \"$sped\", but \"values\" has no entry \"sped\""},
    };
    for (const auto& c : cases) {
        try {
            Job::from_json(parse_json(c.json, "job"), "job.json", "/base");
            // ADD_FAILURE records the failure and lets the loop go on, so one wrongly accepted job
            // does not hide the results of later cases.
            ADD_FAILURE() << "accepted " << c.json;
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("job.json"));
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.json;
        }
    }
}

// A stage of branches is read as the file lists it, and written back the same.
TEST(JobFile, ReadsStagesOfBranches)
{
    const Configuration pipeline =
        parse_json(R"(["S", "D", {"branches": [["T:a"], ["T:b", "N:n1"]]}, "K"])", "pipeline");
    const Job job = Job::from_json(
        parse_json(R"({"components": [], "pipeline": )" + pipeline.toStyledString() + "}", "job"), "job.json", "/base");
    // ASSERT ends the test here on a wrong size, because the lines below index into the vector.
    ASSERT_EQ(job.pipeline.size(), 4u);
    EXPECT_EQ(job.pipeline[1].node, "D");
    EXPECT_FALSE(job.pipeline[1].has_branches());
    EXPECT_EQ(job.pipeline[2].branches, (std::vector<std::vector<std::string>>{{"T:a"}, {"T:b", "N:n1"}}));
    // Comparing with the parsed input shows that plain entries are written back as strings and the
    // stage as an object with "branches".
    EXPECT_EQ(pipeline_value(job.pipeline), pipeline);
}

// Components that must agree on a quantity (the drifter's and the
// transform's drift speed) take it from the job's "values", at any depth;
// a value may be a path, taken relative to the job file as in place.
TEST(JobFile, SharedValuesReplaceTheirNames)
{
    const Job job = Job::from_json(parse_json(R"({"pipeline": ["D"], "values": {"speed": 0.0016, "field": [500, 87],
        "geometry": "anode.json"}, "components": [
        {"type": "D", "data": {"drift_speed": "$speed", "nested": {"at": ["$field", "$", 3]}}},
        {"type": "T", "data": {"drift_speed": "$speed", "geometry": "$geometry", "label": "$"}}]})",
                                              "job"),
                                   "job.json", "/base");
    // "$field" is replaced by the whole array as one element, giving [[500, 87], "$", 3] and not a
    // flattened list. A lone "$" names no value and stays text.
    EXPECT_EQ(job.components[0].data,
              parse_json(R"({"drift_speed": 0.0016, "nested": {"at": [[500, 87], "$", 3]}})", "expected"));
    EXPECT_EQ(job.components[1].data,
              parse_json(R"({"drift_speed": 0.0016, "geometry": "/base/anode.json", "label": "$"})", "expected"));
}

TEST(JobFile, OverridesFindTheirComponent)
{
    // T occurs twice and U once, so a bare type is enough to find U but ambiguous for T.
    Job job = Job::from_json(parse_json(R"({"pipeline": ["S"], "components": [
        {"type": "S", "data": {"filename": "in.json"}},
        {"type": "T", "name": "one"}, {"type": "T", "name": "two"}, {"type": "U", "name": "only"}]})",
                                        "job"),
                             "job.json", "/base");
    EXPECT_EQ(job.components[0].data["filename"].asString(), "/base/in.json");

    job.apply(parse_override("S.filename=other.json"), "/cwd");  // command-line paths: the current folder
    EXPECT_EQ(job.components[0].data["filename"].asString(), "/cwd/other.json");
    // This component was listed without "data", so the override has to create both the "deep"
    // object and the "level" inside it.
    job.apply(parse_override("T:two.deep.level=2"), "/cwd");
    EXPECT_EQ(job.components[2].data["deep"]["level"].asInt(), 2);
    job.apply(parse_override("U.x=1"), "/cwd");  // the only U, though named
    EXPECT_EQ(job.components[3].data["x"].asInt(), 1);

    // Three ways to miss: a type shared by two components, a type that is absent, and a known type
    // with an unknown name.
    for (const std::string bad : {"T.x=1", "V.x=1", "T:three.x=1"}) {
        try {
            job.apply(parse_override(bad), "/cwd");
            ADD_FAILURE() << bad << " accepted";
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("T:one, T:two")) << bad;  // the components are listed
        }
    }
}
