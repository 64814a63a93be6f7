#include "Corvane/App/Pipeline.h"
#include "Corvane/Std/DepoFile.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Util/JsonFile.h"

#include "test_app_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvane;
using namespace Corvane::App;
using Corvane::App::test::ScratchDir;
using ::testing::HasSubstr;

namespace {
    // The job from its JSON text, with paths relative to dir. Instance names
    // carry tag: components live once per process, so each test has its own.
    Job make_job(const std::string& text, const ScratchDir& dir, const std::string& tag)
    {
        std::string json = text;
        for (std::size_t at; (at = json.find("@")) != std::string::npos;) {
            json.replace(at, 1, tag);
        }
        return Job::from_json(parse_json(json, "job"), "job.json", dir.str());
    }

    const char* framer_job = R"({
      "plugins": ["CorvaneStd", "CorvaneAppTest"],
      "components": [
        {"type": "TestTerminal", "name": "first@", "data": {"label": "first", "logfile": "finalized.txt"}},
        {"type": "TestAnode", "name": "@"},
        {"type": "DepoFileSource", "name": "@", "data": {"filename": "depos.json"}},
        {"type": "TestDepoFramer", "name": "@", "data": {"anode": "TestAnode:@"}},
        {"type": "FrameFileSink", "name": "@", "data": {"filename": "frames.npz"}},
        {"type": "TestTerminal", "name": "last@", "data": {"label": "last", "logfile": "finalized.txt"}}
      ],
      "pipeline": ["DepoFileSource:@", "TestDepoFramer:@", "FrameFileSink:@"]
    })";

    std::vector<std::int32_t> ints(const Formats::NpzReader& npz, const std::string& key)
    {
        return npz.get(key).values<std::int32_t>(key);
    }
}  // namespace

// Depo sets pass unchanged from a depo file to a depo file, with a
// progress report after each.
TEST(Pipeline, CopiesDepoSetsAndReportsProgress)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    Pipeline pipeline(make_job(R"({"plugins": ["CorvaneStd"], "components": [
        {"type": "DepoFileSource", "name": "copy", "data": {"filename": "depos.json"}},
        {"type": "DepoFileSink", "name": "copy", "data": {"filename": "copy.npz"}}],
        "pipeline": ["DepoFileSource:copy", "DepoFileSink:copy"]})",
                               dir, ""));
    pipeline.setup();
    std::vector<Progress> seen;
    RunOptions options;
    options.on_progress = [&seen](const Progress& p) { seen.push_back(p); };
    EXPECT_EQ(pipeline.run(options), 2);

    const auto in = Std::read_depo_file(dir / "depos.json");
    const auto out = Std::read_depo_file(dir / "copy.npz");
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t s = 0; s < in.size(); ++s) {
        EXPECT_EQ(out[s]->ident(), in[s]->ident());
        for (std::size_t i = 0; i < in[s]->depos()->size(); ++i) {
            EXPECT_EQ(out[s]->depos()->at(i)->pos(), in[s]->depos()->at(i)->pos());
            EXPECT_EQ(out[s]->depos()->at(i)->charge(), in[s]->depos()->at(i)->charge());
        }
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].ordinal, 2);
    EXPECT_EQ(seen[1].total, 2);
    EXPECT_EQ(seen[1].ident, 1);
    EXPECT_EQ(seen[1].depos_in, 2u);
    EXPECT_EQ(seen[1].traces_out, 0u);
    EXPECT_EQ(seen[1].seconds_left, 0.0);
}

// Frames of every set reach the file; terminals are finalized once, in
// reverse order of creation.
TEST(Pipeline, FramesEveryDepoSetAndFinalizesInReverseOrder)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    {
        Pipeline pipeline(make_job(framer_job, dir, "all"));
        pipeline.setup();
        std::size_t traces = 0;
        RunOptions options;
        options.on_progress = [&traces](const Progress& p) { traces += p.traces_out; };
        EXPECT_EQ(pipeline.run(options), 2);
        EXPECT_EQ(traces, 9u);
    }  // the destructor must not finalize a second time
    EXPECT_EQ(test::read_text(dir / "finalized.txt"), "last\nfirst\n");

    const Formats::NpzReader npz(dir / "frames.npz");
    // Set 0: a depo over wire 0 at tick 2 and one over wire 2 at tick 3, seen by all three planes.
    EXPECT_EQ(ints(npz, "trace_channel_0"), (std::vector<std::int32_t>{0, 2, 10, 12, 20, 22}));
    EXPECT_EQ(ints(npz, "trace_tbin_0"), (std::vector<std::int32_t>{2, 3, 2, 3, 2, 3}));
    EXPECT_EQ(npz.get("trace_samples_0").values<float>("s"), (std::vector<float>{-100, -50, -100, -50, -100, -50}));
    // Set 1: one depo over wire 9, the other outside the anode.
    EXPECT_EQ(ints(npz, "trace_channel_1"), (std::vector<std::int32_t>{9, 19, 29}));
}

// --first and --count select a range of sets, as a batch system splits a job.
TEST(Pipeline, FirstAndCountSelectARangeOfSets)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    struct Case {
        int first, count, done, total;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {1, -1, 1, 1, {"1"}},
        {0, 1, 1, 1, {"0"}},
        {0, 0, 0, 0, {}},
    };
    int k = 0;
    for (const auto& c : cases) {
        std::filesystem::remove(dir / "frames.npz");
        Pipeline pipeline(make_job(framer_job, dir, "range" + std::to_string(k++)));
        pipeline.setup();
        RunOptions options;
        options.first = c.first;
        options.count = c.count;
        int total = -2;
        options.on_progress = [&total](const Progress& p) { total = p.total; };
        EXPECT_EQ(pipeline.run(options), c.done);
        if (c.done > 0) {
            EXPECT_EQ(total, c.total);
        }
        const Formats::NpzReader npz(dir / "frames.npz");  // the end of stream is always sent
        std::vector<std::string> frames;
        for (const auto& name : npz.names()) {
            if (name.rfind("frame_time_", 0) == 0) {
                frames.push_back(name.substr(11));
            }
        }
        EXPECT_EQ(frames, c.frames) << "first " << c.first << " count " << c.count;
    }
    // Skipping every set of a source that knows its length is refused
    // before anything is written.
    std::filesystem::remove(dir / "frames.npz");
    Pipeline beyond(make_job(framer_job, dir, "beyond"));
    beyond.setup();
    RunOptions options;
    options.first = 5;
    EXPECT_THROW(beyond.run(options), ValueError);
    beyond.finalize();
    EXPECT_FALSE(std::filesystem::exists(dir / "frames.npz"));
}

// A failure on a later set names the set and the component, and the frames
// written before it are kept in a complete file.
TEST(Pipeline, FailureKeepsEarlierFramesAndNamesTheSet)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    Job job = make_job(framer_job, dir, "fail");
    job.apply(parse_override("TestDepoFramer:fail.fail_on=1"), dir.str());
    Pipeline pipeline(std::move(job));
    pipeline.setup();
    try {
        pipeline.run();
        ADD_FAILURE() << "the failure was not reported";
    }
    catch (const Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("depo set 1 (input 2)"));
        EXPECT_THAT(e.what(), HasSubstr("\"TestDepoFramer:fail\""));
        EXPECT_THAT(e.what(), HasSubstr("test failure on depo set 1"));
    }
    const Formats::NpzReader npz(dir / "frames.npz");
    EXPECT_TRUE(npz.has("trace_channel_0"));
    EXPECT_FALSE(npz.has("trace_channel_1"));
    EXPECT_EQ(test::read_text(dir / "finalized.txt"), "last\nfirst\n");
}

// A pipeline that cannot carry its data is refused before any data flows.
TEST(Pipeline, RefusesPipelinesThatCannotCarryTheirData)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    struct Case {
        std::string pipeline, message;
    };
    const Case cases[] = {
        {R"("DepoFileSource:@", "FrameFileSink:@")",
         "pipeline entry \"FrameFileSink:shape0\" takes a frame but is given a depo set by \"DepoFileSource:shape0\""},
        {R"("DepoFileSource:@", "TestDepoFramer:@")", "must end with a sink"},
        {R"("TestDepoFramer:@", "FrameFileSink:@")", "must start with a source"},
        {R"("DepoFileSource:@", "DepoFileSource:@", "FrameFileSink:@")", "is a source"},
        {R"("DepoFileSource:@", "TestAnode:@", "FrameFileSink:@")", "is not a node"},
        {R"("DepoFileSource:other", "FrameFileSink:@")", "\"DepoFileSource:other\" is not one of the job's components"},
    };
    int k = 0;
    for (const auto& c : cases) {
        std::string text = framer_job;
        text.replace(text.find("\"DepoFileSource:@\", "),
                     std::string(R"("DepoFileSource:@", "TestDepoFramer:@", "FrameFileSink:@")").size(), c.pipeline);
        Pipeline pipeline(make_job(text, dir, "shape" + std::to_string(k++)));
        try {
            pipeline.setup();
            ADD_FAILURE() << "accepted " << c.pipeline;
        }
        catch (const Exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.pipeline;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "frames.npz"));  // no data flowed, no file
}
