// Stages of branches: one input fanned out to several nodes (one transform
// per anode) and their frames joined into one frame of the event.
#include "Corvane/App/FrameJoin.h"
#include "Corvane/App/Pipeline.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Util/JsonFile.h"

#include "test_app_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace Corvane;
using namespace Corvane::App;
using Corvane::App::test::ScratchDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {
    // Instance names carry tag (components live once per process); "@" in
    // the text stands for it.
    Job make_job(std::string json, const ScratchDir& dir, const std::string& tag)
    {
        for (std::size_t at; (at = json.find("@")) != std::string::npos;) {
            json.replace(at, 1, tag);
        }
        return Job::from_json(parse_json(json, "job"), "job.json", dir.str());
    }

    // Two one-plane anodes: "a" reads channels 0-9 at a 5 mm pitch, "b"
    // channels 100-109 at 10 mm, so one depo lands on other wires of each.
    std::string branch_job(const std::string& pipeline, const std::string& b_extra = "",
                           const std::string& b_anode = "\"first_channel\": 100", const std::string& a_extra = "")
    {
        return R"({"plugins": ["CorvaneStd", "CorvaneAppTest"], "components": [
            {"type": "TestAnode", "name": "a@", "data": {"ident": 0, "planes": 1, "first_channel": 0}},
            {"type": "TestAnode", "name": "b@", "data": {"ident": 1, "planes": 1, "pitch": 10.0, )" +
               b_anode + R"(}},
            {"type": "DepoFileSource", "name": "@", "data": {"filename": "depos.json"}},
            {"type": "TestDepoFramer", "name": "a@", "data": {"anode": "TestAnode:a@")" +
               a_extra + R"(}},
            {"type": "TestDepoFramer", "name": "b@", "data": {"anode": "TestAnode:b@")" +
               b_extra + R"(}},
            {"type": "TestDepoFramer", "name": "c@", "data": {"anode": "TestAnode:a@"}},
            {"type": "TestDepoFault", "name": "f@"},
            {"type": "TestFrameLog", "name": "in_a@", "data": {"label": "in_a", "logfile": "log.txt"}},
            {"type": "TestFrameLog", "name": "all@", "data": {"label": "all", "logfile": "log.txt"}},
            {"type": "FrameFileSink", "name": "@", "data": {"filename": "frames.npz"}}],
          "pipeline": )" +
               pipeline + "}";
    }

    const char* fan_out = R"(["DepoFileSource:@",
        {"branches": [["TestDepoFramer:a@", "TestFrameLog:in_a@"], ["TestDepoFramer:b@"]]},
        "TestFrameLog:all@", "FrameFileSink:@"])";

    std::vector<std::int32_t> ints(const Formats::NpzReader& npz, const std::string& key)
    {
        return npz.get(key).values<std::int32_t>(key);
    }
}  // namespace

// Each branch takes the set; the joined frame holds branch a's traces, then
// b's; a sink inside a branch takes that branch's frame; the end of the
// stream reaches every sink once; progress counts each trace once.
TEST(Branches, JoinTheBranchesFramesInBranchOrder)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    Pipeline pipeline(make_job(branch_job(fan_out), dir, "join"));
    pipeline.setup();
    std::vector<Progress> seen;
    std::vector<BranchProgress> branches;
    RunOptions options;
    options.on_progress = [&](const Progress& p) { seen.push_back(p); };
    options.on_branch = [&](const BranchProgress& p) { branches.push_back(p); };
    EXPECT_EQ(pipeline.run(options), 2);

    // Set 0: depos at z 2.5 and 12.5 mm: wires 0 and 2 of a, 0 and 1 of b.
    // Set 1: z 47.5 and 80 mm: wire 9 of a (80 is outside it), 4 and 8 of b.
    EXPECT_EQ(test::read_text(dir / "log.txt"),
              "in_a frame 0: 0 2\n"
              "all frame 0: 0 2 100 101\n"
              "in_a frame 1: 9\n"
              "all frame 1: 9 104 108\n"
              "in_a end\n"
              "all end\n");
    const Formats::NpzReader npz(dir / "frames.npz");
    EXPECT_EQ(ints(npz, "trace_channel_0"), (std::vector<std::int32_t>{0, 2, 100, 101}));
    EXPECT_EQ(ints(npz, "trace_tbin_1"), (std::vector<std::int32_t>{0, 0, 0}));
    EXPECT_EQ(npz.get("trace_samples_1").values<float>("s"), (std::vector<float>{-10, -10, -7}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].traces_out, 4u);  // a's two reached two sinks, once counted
    EXPECT_EQ(seen[1].traces_out, 3u);

    ASSERT_EQ(branches.size(), 4u);
    const int expected[][3] = {{0, 1, 2}, {0, 2, 2}, {1, 1, 2}, {1, 2, 2}};  // ident, branch, branches
    for (std::size_t i = 0; i < branches.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(branches[i].ident, expected[i][0]);
        EXPECT_EQ(branches[i].branch, expected[i][1]);
        EXPECT_EQ(branches[i].branches, expected[i][2]);
        EXPECT_EQ(branches[i].label, i % 2 ? "TestDepoFramer:bjoin" : "TestDepoFramer:ajoin");
        EXPECT_GE(branches[i].input_seconds, branches[i].seconds);
    }
    EXPECT_EQ(branches[1].seconds_left, 0.0);
    EXPECT_EQ(branch_progress_text(branches[0]).rfind("depo set 0: branch 1/2 (TestDepoFramer:ajoin) in ", 0), 0u);

    // The job as run records the stage as the file gave it.
    const Configuration stage = pipeline.job_record().configuration["pipeline"][1];
    EXPECT_EQ(stage["branches"][0][1].asString(), "TestFrameLog:in_ajoin");
    EXPECT_EQ(stage["branches"][1].size(), 1u);
}

// A fan-in straight into the frame sink hands it each branch's frame as it
// comes instead of the joined frame: the frames' arrays are those of the
// joined frame (written when a node stands between them) byte for byte,
// progress counts each trace once, and every branch is reported.
TEST(Branches, FramesGoToTheSinkBranchByBranchAsIfJoined)
{
    const std::string direct = R"(["DepoFileSource:@",
        {"branches": [["TestDepoFramer:a@", "TestFrameLog:in_a@"], ["TestDepoFramer:b@"]]}, "FrameFileSink:@"])";
    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "deflated" : "stored");
        const std::string tag = compress ? "deflated" : "stored";
        ScratchDir joined_dir, direct_dir;
        std::string setting = R"("filename": "frames.npz")";
        const auto job_of = [&](const std::string& pipeline) {
            std::string job = branch_job(pipeline);
            job.replace(job.find(setting), setting.size(), setting + (compress ? "" : R"(, "compress": false)"));
            return job;
        };
        for (auto* dir : {&joined_dir, &direct_dir}) {
            std::filesystem::copy(test::data_file("two_sets.json"), *dir / "depos.json");
        }
        Pipeline joined(make_job(job_of(fan_out), joined_dir, "joined" + tag));
        joined.setup();
        EXPECT_EQ(joined.run(RunOptions()), 2);
        Pipeline streamed(make_job(job_of(direct), direct_dir, "direct" + tag));
        streamed.setup();
        std::vector<Progress> seen;
        std::vector<BranchProgress> branches;
        RunOptions options;
        options.on_progress = [&](const Progress& p) { seen.push_back(p); };
        options.on_branch = [&](const BranchProgress& p) { branches.push_back(p); };
        EXPECT_EQ(streamed.run(options), 2);

        const Formats::NpzReader want(joined_dir / "frames.npz", true), got(direct_dir / "frames.npz", true);
        EXPECT_EQ(ints(got, "trace_channel_0"), (std::vector<std::int32_t>{0, 2, 100, 101}));
        for (const char* name :
             {"trace_channel", "trace_tbin", "trace_length", "trace_samples", "frame_time", "frame_tick"}) {
            for (const char* n : {"_0", "_1"}) {
                const std::string key = std::string(name) + n;
                EXPECT_TRUE(got.packed(key).bytes == want.packed(key).bytes) << key;
                EXPECT_EQ(got.packed(key).crc, want.packed(key).crc) << key;
            }
        }
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].traces_out, 4u);  // a's two reached two sinks, once counted
        EXPECT_EQ(seen[1].traces_out, 3u);
        EXPECT_EQ(branches.size(), 4u);
        EXPECT_EQ(direct_dir.files(), (std::vector<std::string>{"depos.json", "frames.npz", "log.txt"}));
    }
}

// A branch failing after another has handed its frame to the sink leaves
// nothing of that frame in the archive (no scratch file either); the frame
// before it is kept, and the error names the failing branch's node.
TEST(Branches, ABranchFailingMidFrameLeavesThatFrameOut)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    std::string job = branch_job(R"(["DepoFileSource:@",
        {"branches": [["TestDepoFramer:a@"], ["TestDepoFault:f@", "TestDepoFramer:b@"]]}, "FrameFileSink:@"])");
    const std::string fault = R"({"type": "TestDepoFault", "name": "f@"},)";
    job.replace(job.find(fault), fault.size(),
                R"({"type": "TestDepoFault", "name": "f@", "data": {"on_ident": 1, "fail": true}},)");
    Pipeline pipeline(make_job(job, dir, "midframe"));
    pipeline.setup();
    try {
        pipeline.run(RunOptions());
        ADD_FAILURE() << "the failing branch went unnoticed";
    }
    catch (const Exception& e) {
        EXPECT_THAT(e.what(), HasSubstr("TestDepoFault:fmidframe"));
        EXPECT_THAT(e.what(), HasSubstr("test failure, as the job cued"));
    }
    pipeline.finalize();
    const Formats::NpzReader npz(dir / "frames.npz");
    EXPECT_EQ(ints(npz, "trace_channel_0"), (std::vector<std::int32_t>{0, 2, 100, 101}));
    EXPECT_FALSE(npz.has("trace_channel_1"));
    EXPECT_FALSE(npz.has("trace_samples_1"));
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"depos.json", "frames.npz"}));
}

// A stop asked for while an event's branches run, after the first has
// handed its frame to the sink, drops the frame's pieces: the input reaches
// no sink, as when the frames were joined first.
TEST(Branches, AStopMidFrameDropsItsPieces)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    Pipeline pipeline(make_job(branch_job(R"(["DepoFileSource:@",
        {"branches": [["TestDepoFramer:a@"], ["TestDepoFramer:b@"]]}, "FrameFileSink:@"])"),
                               dir, "stopmid"));
    pipeline.setup();
    bool asked = false;
    RunOptions options;
    options.on_branch = [&](const BranchProgress&) { asked = true; };
    options.stop_requested = [&] { return asked ? 2 : 0; };
    EXPECT_EQ(pipeline.run(options), 0);
    pipeline.finalize();
    const Formats::NpzReader npz(dir / "frames.npz");
    EXPECT_FALSE(npz.has("trace_channel_0"));
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"depos.json", "frames.npz"}));
}

// The Python module's path: the nodes without the sinks, branches joined.
TEST(Branches, ThroughNodesJoinsWithoutTheSinks)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    Pipeline pipeline(make_job(branch_job(fan_out), dir, "nodes"));
    pipeline.setup();
    boost::any data;
    ASSERT_TRUE(pipeline.next_input(data));
    const auto frame = boost::any_cast<IFrame::pointer>(pipeline.through_nodes(data));
    ASSERT_TRUE(frame);
    std::vector<int> channels;
    for (const auto& trace : *frame->traces()) {
        channels.push_back(trace->channel());
    }
    EXPECT_EQ(channels, (std::vector<int>{0, 2, 100, 101}));
    EXPECT_FALSE(std::filesystem::exists(dir / "log.txt"));  // no sink was called
}

// Stages of branches that cannot work are refused at set-up, before any
// data flows, naming the stage and the branches.
TEST(Branches, RefusesBranchesThatCannotBeJoined)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    struct Case {
        std::string pipeline, b_extra, b_anode, message, a_extra = "";
    };
    const Case cases[] = {
        {R"(["DepoFileSource:@", {"branches": [["TestDepoFramer:a@"], ["TestFrameLog:in_a@"]]}, "FrameFileSink:@"])",
         "", "\"first_channel\": 100",
         "pipeline entry \"TestFrameLog:in_a@\" takes a frame but is given a depo set by \"DepoFileSource:@\""},
        {R"(["DepoFileSource:@", {"branches": [["TestDepoFramer:a@"], ["TestDepoFault:f@"]]}, "FrameFileSink:@"])", "",
         "\"first_channel\": 100", "pipeline entry 1, branch 1 ends with a depo set"},
        {R"(["DepoFileSource:@", {"branches": [["TestDepoFramer:a@"], ["DepoFileSource:@"]]}, "FrameFileSink:@"])", "",
         "\"first_channel\": 100", "\"DepoFileSource:@\" is a source"},
        {R"(["DepoFileSource:@", {"branches": [["TestDepoFramer:a@"], ["TestDepoFramer:a@"]]}, "FrameFileSink:@"])", "",
         "\"first_channel\": 100",
         "pipeline entry 1: \"TestDepoFramer:a@\" is in branch 0 and branch 1; a component takes each input once"},
        {fan_out, R"(, "tick": 250.0)", "\"first_channel\": 100",
         "pipeline entry 1: branch 0 (TestDepoFramer:a@) samples at a \"tick\" of 500 ns but branch 1 "
         "(TestDepoFramer:b@) at 250 ns"},
        {fan_out, R"(, "readout_time": 999800.0)", "\"first_channel\": 100",
         "pipeline entry 1: branch 0 (TestDepoFramer:a@) reads out 1000250 ns (2000 ticks) but branch 1 "
         "(TestDepoFramer:b@) 999800 ns (1999 ticks)",
         R"(, "readout_time": 1000250.0)"},
        {fan_out, "", "\"first_channel\": 5",
         "pipeline entry 1: branch 0 (TestDepoFramer:a@) and branch 1 (TestDepoFramer:b@) both read channel 5 "
         "(anodes \"TestAnode:a@\" and \"TestAnode:b@\")"},
        {R"(["DepoFileSource:@", {"branches": [["TestDepoFramer:a@"], ["TestDepoFramer:c@"]]}, "FrameFileSink:@"])", "",
         "\"first_channel\": 100", "both read channel 0 (anodes \"TestAnode:a@\" and \"TestAnode:a@\")"},
        {R"(["DepoFileSource:@", {"branches": [["TestDepoFramer:a@"]]}])", "", "\"first_channel\": 100",
         "must end with a sink (\"pipeline entry 1\" is not one)"},
    };
    int k = 0;
    for (const auto& c : cases) {
        const std::string tag = "bad" + std::to_string(k++);
        std::string message = c.message;
        for (std::size_t at; (at = message.find("@")) != std::string::npos;) {
            message.replace(at, 1, tag);
        }
        Pipeline pipeline(make_job(branch_job(c.pipeline, c.b_extra, c.b_anode, c.a_extra), dir, tag));
        try {
            pipeline.setup();
            ADD_FAILURE() << "accepted " << c.pipeline << c.b_extra << c.b_anode;
        }
        catch (const Exception& e) {
            EXPECT_THAT(e.what(), HasSubstr(message)) << c.pipeline;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "frames.npz"));
}

namespace {
    IFrame::pointer frame(int ident, std::vector<int> channels, double time = 0.0, double tick = 500.0,
                          SampleUnit unit = SampleUnit::millivolt, int nticks = 1700)
    {
        ITrace::vector traces;
        for (int channel : channels) {
            traces.push_back(std::make_shared<SimpleTrace>(channel, 0, ITrace::ChargeSequence{float(channel)}));
        }
        return std::make_shared<SimpleFrame>(ident, time, traces, tick, unit, nticks);
    }
}  // namespace

// What the branches give must make one frame: the same ident, time, tick,
// readout window and unit, no channel twice across branches, all or none at
// the end.
TEST(Branches, JoinRefusesFramesOfDifferentEvents)
{
    struct Case {
        IFrame::pointer second;
        std::string message;  // empty: joined
    };
    const Case cases[] = {
        {frame(3, {7, 5}), ""},
        {frame(4, {7}), "branch 0 gives frame 3 but branch 1 gives frame 4"},
        {frame(3, {7}, 100.0), "branch 0 starts its frame at 0 ns but branch 1 at 100 ns"},
        {frame(3, {7}, 0.0, 250.0), "branch 0 samples at a tick of 500 ns but branch 1 at 250 ns"},
        {frame(3, {7}, 0.0, 500.0, SampleUnit::adc_count), "branch 0 gives samples in mV but branch 1 in ADC"},
        {frame(3, {7}, 0.0, 500.0, SampleUnit::millivolt, 1699),
         "branch 0 gives a readout window of 1700 ticks but branch 1 of 1699 ticks"},
        {frame(3, {9, 2}), "branch 0 and branch 1 both give channel 2"},
        {nullptr, "branch 1 ended the stream (gave no frame) while branch 0 gave frame 3"},
    };
    for (const auto& c : cases) {
        const std::vector<BranchFrame> parts = {{"branch 0", frame(3, {2, 1})}, {"branch 1", c.second}};
        if (c.message.empty()) {
            const auto joined = join_branch_frames(parts, "stage");
            std::vector<int> channels;
            for (const auto& trace : *joined->traces()) {
                channels.push_back(trace->channel());
                EXPECT_EQ(trace->charge().at(0), float(trace->channel()));  // each trace kept whole
            }
            EXPECT_EQ(channels, (std::vector<int>{2, 1, 7, 5}));  // as they come, in branch order
            EXPECT_EQ(joined->ident(), 3);
            EXPECT_EQ(joined->nticks(), 1700);  // the branches' window, kept
            continue;
        }
        try {
            join_branch_frames(parts, "stage");
            ADD_FAILURE() << "joined: " << c.message;
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("stage: " + c.message));
        }
        // The same checks made a frame at a time, for frames not joined.
        try {
            BranchFrameChecks checks("stage");
            for (const auto& part : parts) {
                checks.check(part);
            }
            checks.finish();
            ADD_FAILURE() << "passed a frame at a time: " << c.message;
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("stage: " + c.message));
        }
    }
    EXPECT_FALSE(join_branch_frames({{"branch 0", nullptr}, {"branch 1", nullptr}}, "stage"));
}

// Through the real program: a set that runs longer than a few seconds gets
// a line as each branch ends, with the time left; --quiet drops them, as
// it drops the per-set line; a quick set gets none.
TEST(Branches, LongSetsReportEachBranch)
{
    ScratchDir dir;
    std::filesystem::copy(test::data_file("two_sets.json"), dir / "depos.json");
    const std::string slow = R"(["DepoFileSource:@",
        {"branches": [["TestDepoFault:sa@", "TestDepoFramer:a@"], ["TestDepoFault:sb@", "TestDepoFramer:b@"]]},
        "FrameFileSink:@"])";
    std::string job = branch_job(slow);
    // Each branch pauses 2 s on every set: the second ends 4 s into the set.
    job.replace(job.find(R"({"type": "TestDepoFault", "name": "f@"},)"),
                std::string(R"({"type": "TestDepoFault", "name": "f@"},)").size(),
                R"({"type": "TestDepoFault", "name": "sa@", "data": {"sleep_ms": 2000}},
                   {"type": "TestDepoFault", "name": "sb@", "data": {"sleep_ms": 2000}},)");
    for (std::size_t at; (at = job.find("@")) != std::string::npos;) {
        job.replace(at, 1, "");
    }
    test::write_text(dir / "slow.json", job);
    std::string quick = job;
    for (std::size_t at; (at = quick.find("\"sleep_ms\": 2000")) != std::string::npos;) {
        quick.replace(at, 16, "\"sleep_ms\": 0");
    }
    test::write_text(dir / "quick.json", quick);

    test::Outcome o = test::corvane(dir.str(), "run slow.json --count 1");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(std::regex_search(
        o.err, std::regex(R"(depo set 0: branch 2/2 \(TestDepoFramer:b\) in [0-9.]+ s, 0.00 s left in the set)")))
        << o.err;
    EXPECT_THAT(o.err, HasSubstr("depo set 0 (1/1): 2 depos in, 4 traces out"));

    o = test::corvane(dir.str(), "run slow.json --count 1 --quiet --set FrameFileSink.filename=quiet.npz");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("branch")));

    o = test::corvane(dir.str(), "run quick.json");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("depo set 1 (2/2)"));
    EXPECT_THAT(o.err, Not(HasSubstr("branch")));
}
