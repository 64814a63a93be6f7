// The corvane program run as users run it: exit codes, messages, files.
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Formats/Png.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"

#include "test_app_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

using namespace Corvane;
using namespace Corvane::App::test;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {
    // The README's three lines that turn frame N of an archive into a dense
    // channel x tick array, then a print of what the test compares.
    std::string dense_frame_script(const std::string& npz, int frame)
    {
        return "import numpy as np\n"
               "f = np.load('" +
               npz + "'); ch, tb, ln, s = (f[f'trace_{k}_" + std::to_string(frame) +
               "'] for k in ('channel', 'tbin', 'length', 'samples'))\n"
               "dense = np.zeros((ch.max() + 1, (tb + ln).max()), np.float32)\n"
               "for c, t, n, o in zip(ch, tb, ln, np.cumsum(ln) - ln): dense[c, t:t + n] += s[o:o + n]\n"
               "nz = np.argwhere(dense)\n"
               "print(dense.shape, [(int(c), int(t), float(dense[c, t])) for c, t in nz])\n";
    }

}  // namespace

// Every kind of bad input ends with a clear message and exit code 1, never a crash.
TEST(CorvaneCommand, BadInputGivesClearErrorAndNonZeroExit)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    write_text(dir / "missing_q.json", R"({"x": [1], "y": [1], "z": [1], "t": [1]})");
    write_text(dir / "unequal.json", R"({"x": [1, 2], "y": [1], "z": [1, 2], "t": [1, 2], "q": [1, 2]})");
    auto job_with = [](const std::string& source_data, const std::string& sink_data, const std::string& plugin = "",
                       const std::string& pipeline_source = "DepoFileSource") {
        return R"({"plugins": ["CorvaneStd")" + plugin + R"(], "components": [
            {"type": "DepoFileSource", "data": )" +
               source_data + R"(},
            {"type": "DepoFileSink", "data": )" +
               sink_data + R"(}],
            "pipeline": [")" +
               pipeline_source + R"(", "DepoFileSink"]})";
    };
    const std::string ok_source = R"({"filename": "depos.json"})", ok_sink = R"({"filename": "out/d.npz"})";
    std::filesystem::copy(data_file("two_sets.json"), dir / "depos.json");
    struct Case {
        std::string name, job;  // an empty job: no job file is written
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"no_such_job.json", "", {"cannot read JSON file", "no_such_job.json"}},
        {"malformed.json", "{\n  \"plugins\": [\"CorvaneStd\"],\n  \"pipeline\": [\n}", {"malformed.json:4:"}},
        {"plugin.json",
         job_with(ok_source, ok_sink, ", \"NoSuchPlugin\""),
         {"plug-in \"NoSuchPlugin\"", "libNoSuchPlugin.so", "not found in"}},
        {"type.json",
         R"({"plugins": ["CorvaneStd"], "components": [{"type": "NoSuchType"}], "pipeline": ["NoSuchType"]})",
         {"unknown component type \"NoSuchType\"", "CorvaneStd"}},
        {"instance.json",
         job_with(ok_source, ok_sink, "", "DepoFileSource:other"),
         {"\"DepoFileSource:other\" is not one of the job's components"}},
        {"wrongtype.json",
         job_with(ok_source, R"({"filename": "out/d.npz", "compress": "yes"})"),
         {"configuring \"DepoFileSink\"", "\"compress\"", "expected a boolean"}},
        {"missing_q_job.json",
         job_with(R"({"filename": "missing_q.json"})", ok_sink),
         {"configuring \"DepoFileSource\"", "missing_q.json", "\"q\" is missing"}},
        {"unequal_job.json",
         job_with(R"({"filename": "unequal.json"})", ok_sink),
         {"unequal.json", "array \"y\" has 1 entries"}},
        {"no_depos.json", job_with(R"({"filename": "absent.json"})", ok_sink), {"absent.json"}},
        {"outdir.json",
         job_with(ok_source, R"({"filename": "nowhere/d.npz"})"),
         {"output folder", "nowhere\" does not exist"}},
    };
    for (const auto& c : cases) {
        if (!c.job.empty()) {
            write_text(dir / c.name, c.job);
        }
        const Outcome o = corvane(dir.str(), "run " + c.name);
        EXPECT_EQ(o.code, 1) << c.name << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr("corvane: error: ")) << c.name;
        for (const auto& m : c.messages) {
            EXPECT_THAT(o.err, HasSubstr(m)) << c.name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out/d.npz"));  // no failed job left a file

    // Usage mistakes are told apart from failed jobs by exit code 2.
    for (const std::string args : {"", "frobnicate", "run", "run a.json b.json", "run depos.json --first=x",
                                   "run depos.json --bogus", "run depos.json --kokkos-threads 0",
                                   "run depos.json --kokkos-threads=2x", "response depos.json --kokkos-threads"}) {
        EXPECT_EQ(corvane(dir.str(), args).code, 2) << args;
    }
}

// The end-to-end job: depo file, test framer, frame file and pictures. NumPy
// reads the frames back with the README's lines; the pictures decode with
// one coloured panel per plane that saw charge.
TEST(CorvaneCommand, RunWritesFramesNumpyReadsAndPictures)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / "job");
    std::filesystem::create_directory(dir / "job/out");
    std::filesystem::copy(data_file("two_sets.json"), dir / "job/depos.json");
    write_text(dir / "job/job.json", framer_job("depos.json"));

    // Run from another folder: paths follow the job file.
    const Outcome o = corvane(dir.str(), "run job/job.json --stdout inherit");
    ASSERT_EQ(o.code, 0) << o.err;
    const std::regex progress(R"(depo set 0 \(1/2\): 2 depos in, 6 traces out, [0-9.]+ s, [0-9.]+ s left)");
    EXPECT_TRUE(std::regex_search(o.err, progress)) << o.err;
    EXPECT_THAT(o.err, HasSubstr("depo set 1 (2/2): 2 depos in, 3 traces out"));
    EXPECT_THAT(o.out, HasSubstr("TestDepoFramer: frame 1 with 3 traces"));

    write_text(dir / "dense.py", dense_frame_script("job/out/frames.npz", 0));
    const Outcome py = run_in(dir.str(), std::string(CORVANE_APP_PYTHON3) + " dense.py");
    ASSERT_EQ(py.code, 0) << "python3 with numpy (Debian's python3-numpy) is needed: " << py.err;
    EXPECT_EQ(py.out,
              "(23, 4) [(0, 2, -100.0), (2, 3, -50.0), (10, 2, -100.0), (12, 3, -50.0), "
              "(20, 2, -100.0), (22, 3, -50.0)]\n");

    for (int frame : {0, 1}) {
        const Formats::RgbImage image = Formats::read_png(dir / ("job/out/frame_" + std::to_string(frame) + ".png"));
        // Three panels of 40 pixels plus their margins, 200 pixels wide plus margins.
        EXPECT_EQ(image.height() % 3, 0);
        EXPECT_GT(image.width(), 200);
        for (int p = 0; p < 3; ++p) {
            EXPECT_GT(coloured_plot_pixels(image, 200, 40, p), 0) << "frame " << frame << " plane " << p;
        }
    }
}

// Options of run: --set overrides a key (command-line paths follow the
// current folder), --first/--count choose sets, --stdout sends or drops
// components' standard output, --quiet drops progress.
TEST(CorvaneCommand, RunOptionsOverrideSelectAndRedirect)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    std::filesystem::copy(data_file("two_sets.json"), dir / "depos.json");
    write_text(dir / "job.json", framer_job("depos.json"));

    Outcome o = corvane(dir.str(),
                        "run job.json --set FrameFileSink.filename=other.npz --first 1 --count=1 "
                        "--stdout framer.txt --quiet");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("depo set 1 (1/1)")));  // no progress line
    EXPECT_THAT(read_text(dir / "framer.txt"), HasSubstr("TestDepoFramer: frame 1 with 3 traces"));
    EXPECT_EQ(o.out, "");
    const Formats::NpzReader npz(dir / "other.npz");
    EXPECT_TRUE(npz.has("trace_channel_1"));
    EXPECT_FALSE(npz.has("trace_channel_0"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/frames.npz"));

    o = corvane(dir.str(), "run job.json --stdout null --log-level=warn");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("depo set 1 (2/2)"));
    EXPECT_THAT(o.err, Not(HasSubstr("processed 2 depo sets")));  // an info line, below the level

    // Mistakes on the command line exit with 2 and name what is wrong.
    const std::pair<std::string, std::string> mistakes[] = {
        {"--set NoSuch.key=1", "no single component \"NoSuch\""},
        {"--set nodot=3", "--set \"nodot=3\": expected COMPONENT.key=value"},
        {"--set FrameFileSink.=3", "expected COMPONENT.key=value"},
        {"--log-level loud", "--log-level \"loud\" is not a level"},
    };
    for (const auto& [options, message] : mistakes) {
        o = corvane(dir.str(), "run job.json " + options);
        EXPECT_EQ(o.code, 2) << options << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr(message)) << options;
        EXPECT_THAT(o.err, HasSubstr("(see \"corvane --help\")")) << options;
    }

    // One set is "1 depo set", in the summary as in its counts, and its
    // picture is named as written; several pictures by their pattern.
    o = corvane(dir.str(), "run job.json --count 1");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("processed 1 depo set (2 depos, 6 traces) in "));
    EXPECT_THAT(o.err, HasSubstr("picture of frame 0 written as out/frame_0.png"));
    EXPECT_TRUE(std::filesystem::exists(dir / "out/frame_0.png"));
    o = corvane(dir.str(), "run job.json");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("pictures of frames 0-1 written as out/frame_N.png"));
}

// By default the components' standard output is dropped and their per-call
// info lines hidden; the runner's progress and summary show. --stdout inherit
// and --log-level debug bring each back; an explicit info keeps them hidden.
TEST(CorvaneCommand, QuietByDefault)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    std::filesystem::copy(data_file("two_sets.json"), dir / "depos.json");
    write_text(dir / "job.json", framer_job("depos.json"));
    const std::string framer_stdout = "TestDepoFramer: frame 1 with 3 traces", framer_log = "TestDepoFramer: timer";
    struct Case {
        std::string options;
        bool stdout_shown, component_log_shown;
    };
    const Case cases[] = {
        {"", false, false},
        {"--log-level info", false, false},
        {"--stdout inherit", true, false},
        {"--log-level debug", false, true},
    };
    for (const auto& c : cases) {
        const Outcome o = corvane(dir.str(), "run job.json " + c.options);
        ASSERT_EQ(o.code, 0) << c.options << ": " << o.err;
        EXPECT_EQ(o.out.find(framer_stdout) != std::string::npos, c.stdout_shown) << c.options << ": " << o.out;
        EXPECT_EQ(o.err.find(framer_log) != std::string::npos, c.component_log_shown) << c.options << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr("depo set 1 (2/2): 2 depos in, 3 traces out")) << c.options;
        EXPECT_THAT(o.err, ContainsRegex("processed 2 depo sets \\(4 depos, 9 traces\\) in [0-9.]+ s: .*frames 0-1 "
                                         "written to .*out/frames.npz"))
            << c.options;
    }
    const std::string help = corvane(dir.str(), "run --help").out;
    EXPECT_THAT(help, ContainsRegex("--stdout WHERE +where components' standard output goes: null\\s+\\(default"));
    EXPECT_THAT(corvane(dir.str(), "response --help").out, ContainsRegex("null\\s+\\(default: discarded"));
}

// --first beyond the source is an error naming its length, with no file;
// with --first N frames are numbered from N unless the job numbers them.
TEST(CorvaneCommand, FirstChecksTheSourceAndNumbersFrames)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    // Three sets whose identifiers (5, 6, 7) are not their places.
    write_text(dir / "depos.json", R"({"x_5": [100.0], "y_5": [0.0], "z_5": [2.5], "t_5": [1000.0], "q_5": [-1.0],
        "x_6": [100.0], "y_6": [0.0], "z_6": [2.5], "t_6": [1000.0], "q_6": [-1.0],
        "x_7": [100.0], "y_7": [0.0], "z_7": [2.5], "t_7": [1000.0], "q_7": [-1.0]})");
    write_text(dir / "job.json", framer_job("depos.json"));
    write_text(dir / "numbered.json", framer_job("depos.json", R"(, "first_frame_number": 0)"));

    for (const std::string first : {"3", "4"}) {
        const Outcome o = corvane(dir.str(), "run job.json --first " + first);
        EXPECT_EQ(o.code, 1) << first << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr("--first " + first +
                                     " skips every input: \"DepoFileSource\" has 3 depo sets "
                                     "(--first 0 to 2)"));
        EXPECT_FALSE(std::filesystem::exists(dir / "out/frames.npz")) << first;
    }

    struct Case {
        std::string args;
        std::vector<int> frames;
    };
    const Case cases[] = {
        {"run job.json", {5, 6, 7}},         // no --first: the framer's own numbering
        {"run job.json --first 1", {1, 2}},  // numbered from --first
        {"run job.json --first 2 --count 1", {2}},
        {"run numbered.json --first 1", {0, 1}},  // the job's numbering kept
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir / "out/frames.npz");
        const Outcome o = corvane(dir.str(), c.args);
        ASSERT_EQ(o.code, 0) << c.args << ": " << o.err;
        const Formats::NpzReader npz(dir / "out/frames.npz");
        std::vector<int> frames;
        for (int n = 0; n < 10; ++n) {
            if (npz.has("trace_channel_" + std::to_string(n))) {
                frames.push_back(n);
            }
        }
        EXPECT_EQ(frames, c.frames) << c.args;
    }
}

// Random streams restart from a set's identifier, not its place in the run:
// a file holding only set 1 draws what set 1 of a two-set file draws under
// --first 1, so a file a --first piece wrote gives the frames of the whole job.
TEST(CorvaneCommand, RandomStreamsFollowTheSetIdentifier)
{
    const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
    ASSERT_TRUE(src) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    // Depos far from the wires, so the fluctuating drifter draws the
    // survivors of each; set n's charges differ from set m's.
    auto set_json = [](int n, int x0, double q) {
        std::string xs, ys, qs;
        for (int i = 0; i < 40; ++i) {
            xs += (i ? ", " : "") + std::to_string(x0 + 3 * i);
            ys += (i ? ", " : "") + std::to_string(20 + 4 * i);
            qs += (i ? ", " : "") + std::to_string(q - 100 * i);
        }
        const std::string s = "_" + std::to_string(n);
        return "\"x" + s + "\": [" + xs + "], \"y" + s + "\": [" + ys + "], \"z" + s + "\": [" + ys + "], \"t" + s +
               "\": [" + ys + "], \"q" + s + "\": [" + qs + "]";
    };
    write_text(dir / "two.json", "{" + set_json(0, 150, -7000) + ", " + set_json(1, -290, -9000) + "}");
    write_text(dir / "one.json", "{" + set_json(1, -290, -9000) + "}");
    write_text(dir / "job.json", R"({"plugins": ["CorvaneStd"], "components": [
      {"type": "AnodePlane", "name": "small", "data": {"geometry": ")" +
                                     std::string(src) + R"(/examples/small-anode.json"}},
      {"type": "Random", "data": {"seeds": [3, 1, 4]}},
      {"type": "DepoFileSource", "data": {"filename": "two.json"}},
      {"type": "Drifter", "data": {"anodes": ["AnodePlane:small"], "fluctuate": true, "rng": "Random",
        "lifetime": 100000.0}},
      {"type": "DepoFileSink", "data": {"filename": "out.npz"}}],
      "pipeline": ["DepoFileSource", "Drifter", "DepoFileSink"]})");
    const Outcome whole = corvane(dir.str(), "run job.json --set DepoFileSink.filename=whole.npz");
    ASSERT_EQ(whole.code, 0) << whole.err;
    const Outcome piece = corvane(dir.str(), "run job.json --first 1 --set DepoFileSink.filename=piece.npz");
    ASSERT_EQ(piece.code, 0) << piece.err;
    const Outcome alone =
        corvane(dir.str(), "run job.json --set DepoFileSource.filename=one.json --set DepoFileSink.filename=alone.npz");
    ASSERT_EQ(alone.code, 0) << alone.err;
    const Outcome exact = corvane(dir.str(),
                                  "run job.json --set DepoFileSource.filename=one.json --set Drifter.fluctuate=false "
                                  "--set DepoFileSink.filename=exact.npz");
    ASSERT_EQ(exact.code, 0) << exact.err;
    write_text(dir / "compare.py",
               "import numpy as np\n"
               "w, a, b, c = (np.load(n + '.npz') for n in ('whole', 'piece', 'alone', 'exact'))\n"
               "keys = [k + '_1' for k in ('x', 'y', 'z', 't', 'q', 'extent_long', 'extent_tran')]\n"
               "print(all(np.array_equal(w[k], a[k]) and np.array_equal(a[k], b[k]) for k in keys),\n"
               "      not np.array_equal(b['q_1'], c['q_1']))\n");
    const Outcome py = run_in(dir.str(), std::string(CORVANE_APP_PYTHON3) + " compare.py");
    ASSERT_EQ(py.code, 0) << py.err;
    EXPECT_EQ(py.out, "True True\n");  // the same draws, and draws they are
}

// A component that looks another up by an empty "type:name" fails with the
// empty key named, whichever plug-in it comes from.
TEST(CorvaneCommand, EmptyComponentNameSaysWhichKey)
{
    const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
    ASSERT_TRUE(src) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    std::filesystem::copy(data_file("two_sets.json"), dir / "depos.json");
    write_text(dir / "framer.json", framer_job("depos.json"));
    // The transform fails at "rng" before it looks at its responses.
    write_text(dir / "transform.json", R"({
  "plugins": ["CorvaneStd", "CorvanePardrift"],
  "components": [
    {"type": "AnodePlane", "name": "small", "data": {"geometry": ")" +
                                           std::string(src) + R"(/examples/small-anode.json"}},
    {"type": "DepoFileSource", "data": {"filename": "depos.json"}},
    {"type": "PardriftDepoTransform", "data": {"anode": "AnodePlane:small"}},
    {"type": "FrameFileSink", "data": {"filename": "out/frames.npz"}}
  ],
  "pipeline": ["DepoFileSource", "PardriftDepoTransform", "FrameFileSink"]
})");
    const std::pair<std::string, std::string> cases[] = {
        {"run transform.json --set PardriftDepoTransform.fluctuate=true",
         "configuring \"PardriftDepoTransform\": key \"rng\" is empty, where a component's \"type:name\" is needed "
         "(give one in the job's \"data\" or with --set PardriftDepoTransform.rng=TYPE:NAME): Empty type:name string"},
        {"run framer.json --set TestDepoFramer.anode=",
         "configuring \"TestDepoFramer\": key \"anode\" is empty, where a component's \"type:name\" is needed"},
    };
    for (const auto& [args, message] : cases) {
        const Outcome o = corvane(dir.str(), args);
        EXPECT_EQ(o.code, 1) << args << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr(message)) << args;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "out/frames.npz"));
}

TEST(CorvaneCommand, ListConfigAndHelp)
{
    ScratchDir dir;
    Outcome o = corvane(dir.str(), "list --all --plugin CorvaneStd --plugin CorvaneAppTest --plugin NoSuchPlugin");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("NoSuchPlugin  (not found)"));
    EXPECT_TRUE(std::regex_search(o.out, std::regex("IDepoSetSource:.* DepoFileSource")));
    EXPECT_TRUE(
        std::regex_search(o.out, std::regex("IFrameSink:.* FileSink.* FramePictureSink|IFrameSink:.* FrameFileSink")));
    EXPECT_TRUE(std::regex_search(o.out, std::regex("IDepoFramer:.* TestDepoFramer")));
    // Without --all the test suite's types are left out and counted.
    o = corvane(dir.str(), "list");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("IDepoFramer: PardriftDepoTransform\n"));
    EXPECT_THAT(o.out, Not(HasSubstr("KokkosTestFrameFilter")));
    EXPECT_THAT(o.out, HasSubstr("for the test suite not shown: \"corvane list --all\" shows them"));

    o = corvane(dir.str(), "config FramePictureSink:pics --plugin CorvaneStd");
    ASSERT_EQ(o.code, 0) << o.err;
    const Configuration cfg = parse_json(o.out, "config output");
    EXPECT_EQ(cfg["width"].asInt(), 1000);
    EXPECT_TRUE(cfg.isMember("anode"));
    // Numbers read as a person typed them.
    o = corvane(dir.str(), "config PlaneImpactResponse");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("\"grid_distance\" : 4.76,"));
    EXPECT_THAT(o.out, HasSubstr("\"wire_radius\" : 0.075\n"));

    o = corvane(dir.str(), "config NoSuchType --plugin CorvaneStd");
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("unknown component type \"NoSuchType\""));

    for (const std::string command : {"--help", "run --help", "list --help", "config --help"}) {
        o = corvane(dir.str(), command);
        EXPECT_EQ(o.code, 0) << command;
        EXPECT_THAT(o.out, HasSubstr("usage: corvane")) << command;
    }
}

// Misspelt types and keys, nested ones included, are named with the nearest
// name the user may have meant.
TEST(CorvaneCommand, MisspellingsAreNamedWithTheNearestName)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    Outcome o = corvane(dir.str(), "config pardriftdepotransform");
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("unknown component type \"pardriftdepotransform\" (did you mean "
                                 "\"PardriftDepoTransform\"?)"));

    auto track_job = [](const std::string& type, const std::string& extra) {
        return R"({"plugins": ["CorvaneStd"], "components": [
            {"type": ")" +
               type + R"(", "name": "t", "data": {"step": 5.0, )" + extra + R"(
              "events": [{"tracks": [{"start": [0, 0, 0], "end": [10, 0, 0], "time": 0, "dedx": 0.2}]}]}},
            {"type": "DepoFileSink", "data": {"filename": "out/d.npz"}}],
            "pipeline": [")" +
               type + R"(:t", "DepoFileSink"]})";
    };
    write_text(dir / "type.json", track_job("TrackDepoSorce", ""));
    o = corvane(dir.str(), "run type.json");
    EXPECT_EQ(o.code, 1);
    EXPECT_THAT(o.err, HasSubstr("unknown component type \"TrackDepoSorce\" (did you mean \"TrackDepoSource\"?)"));

    write_text(dir / "keys.json",
               track_job("TrackDepoSource", R"("stpe": 1.0, "recombination": {"model": "box", "alhpa": 0.9},)"));
    o = corvane(dir.str(), "run keys.json");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("key \"stpe\" is not among its configuration keys"));
    EXPECT_THAT(o.err, HasSubstr("(did you mean \"step\"?)"));
    EXPECT_THAT(o.err, HasSubstr("key \"recombination.alhpa\" is not among its configuration keys (of "
                                 "\"recombination\": "));
    EXPECT_THAT(o.err, HasSubstr("(did you mean \"recombination.alpha\"?)"));
    EXPECT_THAT(o.err, Not(HasSubstr("\"recombination.model\" is not")));  // a known nested key passes
}

// "corvane cache" lists the field-response files of the cache folder, oldest
// first, and clears them; everything else in the folder stays.
TEST(CorvaneCommand, CacheListsAndClearsFieldResponsesOnly)
{
    namespace fs = std::filesystem;
    ScratchDir dir;
    const fs::path cache = fs::path(dir.str()) / "xdg" / "pardrift";
    fs::create_directories(cache / "kokkos-3.4.01-openmp");
    write_text((cache / "kokkos-3.4.01-openmp" / "keep.txt").string(), "kokkos");
    write_text((cache / "notes.json").string(), "{}");
    const fs::path newer = cache / "field-00000000000000aa.json", older = cache / "field-00000000000000bb.json";
    write_text(newer.string(), std::string(300000, 'a'));
    write_text(older.string(), std::string(2000000, 'b'));
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(older, now - std::chrono::hours(2));
    fs::last_write_time(newer, now - std::chrono::hours(1));

    // The folder the jobs use by default, from XDG_CACHE_HOME.
    Outcome o = run_in(dir.str(),
                       "XDG_CACHE_HOME='" + (fs::path(dir.str()) / "xdg").string() + "' '" + CORVANE_EXE + "' cache");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("field-response cache " + cache.string() + ": 2 files, 2.3 MB"));
    const auto at_older = o.out.find(older.filename().string()), at_newer = o.out.find(newer.filename().string());
    ASSERT_NE(at_older, std::string::npos) << o.out;
    ASSERT_NE(at_newer, std::string::npos) << o.out;
    EXPECT_LT(at_older, at_newer);  // oldest first
    EXPECT_THAT(o.out, Not(HasSubstr("notes.json")));

    o = corvane(dir.str(), "cache clear --dir '" + cache.string() + "'");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("removed 2 field-response files (2.3 MB) from " + cache.string()));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_FALSE(fs::exists(newer));
    EXPECT_TRUE(fs::exists(cache / "kokkos-3.4.01-openmp" / "keep.txt"));
    EXPECT_TRUE(fs::exists(cache / "notes.json"));
    o = corvane(dir.str(), "cache list --dir='" + cache.string() + "'");
    EXPECT_THAT(o.out, HasSubstr(": 0 files, 0.0 MB"));
    EXPECT_EQ(corvane(dir.str(), "cache purge").code, 2);
}

// The field-response cache of a real job: compressed files, the least
// recently used ones (and leftovers of interrupted writes) removed beyond the
// limit while the Kokkos builds and the job's own responses stay, a damaged
// file computed again with a warning, a .json file of an older version read
// and stored compressed, and a malformed limit refused naming the variable.
// Frames are the same whether the responses were computed or read back.
TEST(CorvaneCommand, FieldResponseCacheIsCompactBoundedAndRepaired)
{
    namespace fs = std::filesystem;
    const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
    ASSERT_TRUE(src) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    const fs::path cache = fs::path(dir.str()) / "cache";
    fs::create_directories(cache / "kokkos-3.4.01-openmp");
    write_text((cache / "kokkos-3.4.01-openmp" / "keep.txt").string(), std::string(3000000, 'k'));
    struct Old {
        const char* name;
        std::size_t bytes;
        int hours_ago;
    };
    const Old olds[] = {{"field-00000000000000a1.npz", 1000000, 3},
                        {"field-00000000000000a2.json", 1000000, 2},
                        {".field-00000000000000a3.npz.tmp-x", 200000, 1}};
    const auto now = fs::file_time_type::clock::now();
    for (const auto& old : olds) {
        write_text((cache / old.name).string(), std::string(old.bytes, 'o'));
        fs::last_write_time(cache / old.name, now - std::chrono::hours(old.hours_ago));
    }
    const std::string job = std::string(src) + "/examples/small.json";
    std::string args = " --set FrameFileSink:frames.filename=f.npz --set FramePictureSink:picture.filename=p.png";
    for (const char* plane : {"u", "v", "w"}) {
        args += std::string(" --set PlaneImpactResponse:") + plane + ".cache_dir=cache";
    }
    auto run = [&](const std::string& env, const std::string& frames) {
        return run_in(dir.str(), env + " '" + CORVANE_EXE + "' run " + job + args + " --stdout null" +
                                     " --set FrameFileSink:frames.filename=" + frames);
    };
    auto field_files = [&](const std::string& extension) {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(cache)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("field-", 0) == 0 && e.path().extension() == extension)
                files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    };

    // 1.5 MB: the three new files (about 0.34 MB each) and the newest old one
    // fit, the two older ones do not.
    Outcome o = run("PARDRIFT_CACHE_LIMIT=1.5", "computed.npz");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("removed field-00000000000000a1.npz (1.0 MB), the least recently used"));
    EXPECT_THAT(o.err, HasSubstr("removed field-00000000000000a2.json (1.0 MB), the least recently used"));
    EXPECT_FALSE(fs::exists(cache / olds[0].name));
    EXPECT_FALSE(fs::exists(cache / olds[1].name));
    EXPECT_TRUE(fs::exists(cache / olds[2].name));
    EXPECT_TRUE(fs::exists(cache / "kokkos-3.4.01-openmp" / "keep.txt"));
    const auto computed = field_files(".npz");
    ASSERT_EQ(computed.size(), 3u);
    for (const auto& f : computed) {
        EXPECT_LT(fs::file_size(f), 1000000u) << f;  // the .json of the same set took 2.7 MB
    }
    EXPECT_TRUE(field_files(".json").empty());
    o = corvane(dir.str(), "cache list --dir cache");
    EXPECT_THAT(o.out, HasSubstr("4 files")) << o.out;
    EXPECT_THAT(o.out, HasSubstr("(limit 1000.0 MB)")) << o.out;

    // A damaged file: computed again with a warning, and kept (with the
    // job's other responses) beyond a limit they exceed together.
    const fs::path damaged = computed[1];
    {
        std::string bytes = read_text(damaged.string());
        bytes.resize(bytes.size() / 2);
        for (std::size_t i = 100; i < bytes.size(); i += 997)
            bytes[i] = char(bytes[i] ^ 0x5a);
        write_text(damaged.string(), bytes);
    }
    o = run("PARDRIFT_CACHE_LIMIT=0.1", "repaired.npz");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("cache file cache/" + damaged.filename().string() + " is damaged or unreadable"));
    EXPECT_EQ(o.err.find("computing field responses"), o.err.rfind("computing field responses")) << o.err;
    EXPECT_THAT(o.err, HasSubstr("more than its limit of 0.1 MB"));
    EXPECT_EQ(field_files(".npz"), computed);
    EXPECT_FALSE(fs::exists(cache / olds[2].name));

    // A .json file of an older version: read, not computed, and replaced by
    // its compressed form.
    const fs::path legacy = computed[0], legacy_json = fs::path(legacy).replace_extension(".json");
    write_text(dir / "to_json.py",
               "import json, sys, numpy as np\n"
               "f = np.load(sys.argv[1])\n"
               "h = json.loads(str(f['header']))\n"
               "cur, lengths, pos = f['currents'], f['lengths'], f['pitchpos']\n"
               "paths, at = [], 0\n"
               "for p, n in zip(pos, lengths):\n"
               "    paths.append({'pitchpos': float(p), 'current': [float(c) for c in cur[at:at + n]]})\n"
               "    at += n\n"
               "planes, at = [], 0\n"
               "for pl in h['planes']:\n"
               "    planes.append({'plane': pl['plane'], 'pitch': pl['pitch'], 'paths': paths[at:at + pl['paths']]})\n"
               "    at += pl['paths']\n"
               "out = {k: h[k] for k in ('period', 'tstart', 'response_plane', 'drift_speed', 'origin')}\n"
               "out.update(planes=planes, cache_format='field-cache-17-digits')\n"
               "json.dump(out, open(sys.argv[2], 'w'))\n");
    Outcome py = run_in(dir.str(), std::string(CORVANE_APP_PYTHON3) + " to_json.py '" + legacy.string() + "' '" +
                                       legacy_json.string() + "'");
    ASSERT_EQ(py.code, 0) << py.err;
    fs::remove(legacy);
    o = run("", "legacy.npz");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("computing field responses")));
    EXPECT_TRUE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(legacy_json));

    write_text(dir / "same.py",
               "import sys, numpy as np\n"
               "a, b = np.load(sys.argv[1]), np.load(sys.argv[2])\n"
               "assert sorted(a.files) == sorted(b.files)\n"
               "assert any(k.startswith('trace_samples') for k in a.files)\n"
               "for k in a.files:\n"
               "    if k != 'metadata':  # names the run's output file\n"
               "        assert np.array_equal(a[k], b[k]), k\n");
    for (const char* other : {"repaired.npz", "legacy.npz"}) {
        py = run_in(dir.str(), std::string(CORVANE_APP_PYTHON3) + " same.py computed.npz " + other);
        EXPECT_EQ(py.code, 0) << other << ": " << py.err;
    }

    for (const char* limit : {"abc", "-5", "0"}) {
        o = run(std::string("PARDRIFT_CACHE_LIMIT=") + limit, "never.npz");
        EXPECT_EQ(o.code, 1) << limit;
        EXPECT_THAT(o.err, HasSubstr(std::string("PARDRIFT_CACHE_LIMIT is \"") + limit + "\"")) << limit;
        o = run_in(dir.str(),
                   std::string("PARDRIFT_CACHE_LIMIT=") + limit + " '" + CORVANE_EXE + "' cache --dir cache");
        EXPECT_NE(o.code, 0) << limit;
        EXPECT_THAT(o.err, HasSubstr("PARDRIFT_CACHE_LIMIT")) << limit;
    }
}

// --version: the program's, Kokkos' and FFTW's versions, with the back end
// and the thread count Kokkos takes (a Serial build has one), and nothing
// of the plug-in's own standard output.
TEST(CorvaneCommand, VersionNamesKokkosBackEndThreadsAndFftw)
{
    ScratchDir dir;
    const Outcome o = run_in(dir.str(), std::string("KOKKOS_NUM_THREADS=2 '") + CORVANE_EXE + "' --version");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_TRUE(
        std::regex_match(o.out, std::regex("corvane [0-9]+\\.[0-9]+\\.[0-9]+ \\(Pardrift\\)\n"
                                           "Kokkos [0-9]+\\.[0-9]+\\.[0-9]+: Kokkos [A-Za-z]+(, host [A-Za-z]+)?, "
                                           "[12] threads\n"
                                           "FFTW fftw-3\\.[0-9.]+[^\n]*\n")))
        << o.out;
    EXPECT_EQ(corvane(dir.str(), "version").out, corvane(dir.str(), "--version").out);
    EXPECT_THAT(corvane(dir.str(), "--help").out, HasSubstr("--version"));
}

// The job of the issue with the real simulation: depo file, the plug-in's
// depo transform, frame file and pictures. Skipped while the simulation
// plug-in cannot make frames yet.
TEST(CorvaneCommand, SimulationJobWritesFramesAndPictures)
{
    const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
    ASSERT_TRUE(src) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_directory(dir / "cache");  // field responses stay in the test's folder
    const std::string anode = std::string(src) + "/examples/small-anode.json";
    std::string pirs;
    for (int p = 0; p < 3; ++p) {
        pirs += R"(    {"type": "PlaneImpactResponse", "name": ")" + std::string(1, "uvw"[p]) +
                R"(", "data": {"plane": )" + std::to_string(p) +
                R"(, "anode": "AnodePlane:small", "face": 0, "cache_dir": "cache"}},
)";
    }
    write_text(dir / "job.json", R"({
  "plugins": ["CorvaneStd", "CorvanePardrift"],
  "components": [
    {"type": "KokkosEnv"},
    {"type": "AnodePlane", "name": "small", "data": {"geometry": ")" +
                                     anode + R"("}},
)" + pirs + R"(    {"type": "DepoFileSource", "data": {"filename": ")" +
                                     data_file("track_small_anode.json") + R"("}},
    {"type": "PardriftDepoTransform", "data": {"anode": "AnodePlane:small",
      "pirs": ["PlaneImpactResponse:u", "PlaneImpactResponse:v", "PlaneImpactResponse:w"],
      "tick": 500.0, "readout_time": 400000.0, "drift_speed": 0.0016}},
    {"type": "FrameFileSink", "data": {"filename": "out/frames.npz"}},
    {"type": "FramePictureSink", "data": {"filename": "out/frame.png", "anode": "AnodePlane:small",
      "width": 300, "panel_height": 60, "readout_time": 400000.0}}
  ],
  "pipeline": ["DepoFileSource", "PardriftDepoTransform", "FrameFileSink", "FramePictureSink"]
})");
    const Outcome o = corvane(dir.str(), "run job.json --stdout null --kokkos-threads 2");
    if (o.code != 0 && o.err.find("not built yet") != std::string::npos) {
        GTEST_SKIP() << "the simulation does not make frames yet: " << o.err;
    }
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("depo set 0 (1/1): 16 depos in, "));
    // The first run computes the responses and says so at the default
    // level, numbering planes as the job does, the pitch rounded.
    EXPECT_THAT(o.err, ContainsRegex("computing field responses of plane 2 of face 0 of AnodePlane:small "
                                     "\\(pitch [0-9]\\.[0-9]{1,3} mm\\)"));
    // Once, with the count Kokkos took (a Serial build has one thread).
    EXPECT_THAT(o.err, ContainsRegex("threads: [12] \\(Kokkos [A-Za-z]+"));
    EXPECT_EQ(o.err.find("threads: "), o.err.rfind("threads: "));

    // Every trace of the file lies on a channel of the anode's face 0 (0 to
    // 190) within the readout window (800 ticks), and the collection plane saw
    // charge under the track.
    write_text(dir / "check.py",
               "import numpy as np\n"
               "f = np.load('out/frames.npz')\n"
               "ch, tb, ln, s = (f[f'trace_{k}_0'] for k in ('channel', 'tbin', 'length', 'samples'))\n"
               "assert len(ch) > 0 and ln.sum() == len(s) and s.dtype == np.float32\n"
               "assert ch.min() >= 0 and ch.max() <= 190 and tb.min() >= 0 and (tb + ln).max() <= 800\n"
               "print(int((ch >= 138).sum() > 0), float(f['frame_tick_0'][0]))\n");
    const Outcome py = run_in(dir.str(), std::string(CORVANE_APP_PYTHON3) + " check.py");
    ASSERT_EQ(py.code, 0) << py.err;
    EXPECT_EQ(py.out, "1 500.0\n");

    const Formats::RgbImage image = Formats::read_png(dir / "out/frame_0.png");
    EXPECT_EQ(image.height() % 6, 0);  // two faces of three planes
    for (int p = 0; p < 3; ++p) {
        EXPECT_GT(coloured_plot_pixels(image, 300, 60, p), 0) << "face 0 plane " << p;
    }
}

// Two components of one job holding different copies of one physical
// quantity gave wrong frames or pictures with exit 0 (a drift speed typed in
// mm/us into one of them, a picture drawn over another readout window than
// the frames'); the runner warns, naming both and the unit.
TEST(CorvaneCommand, ComponentsDisagreeingOnAQuantityAreWarnedAbout)
{
    const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
    ASSERT_TRUE(src) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    const std::string job = std::string(src) + "/examples/small.json";
    const std::string outputs =
        " --count 1 --set FrameFileSink:frames.filename=f.npz --set FramePictureSink:picture.filename=p.png";
    const Outcome agree = corvane(dir.str(), "run " + job + outputs);
    ASSERT_EQ(agree.code, 0) << agree.err;
    EXPECT_THAT(agree.err, Not(HasSubstr("disagree")));
    // A picture without a window of its own follows the frames' window, so
    // a changed transform alone leaves nothing to disagree.
    const Outcome followed =
        corvane(dir.str(), "run " + job + outputs + " --set PardriftDepoTransform.readout_time=500000");
    ASSERT_EQ(followed.code, 0) << followed.err;
    EXPECT_THAT(followed.err, Not(HasSubstr("disagree")));
    struct Case {
        std::string set, warning;
    };
    const Case cases[] = {
        {"PardriftDepoTransform.drift_speed=1.6",
         "components disagree on \"drift_speed\": \"Drifter\" 0.0016 mm/ns, \"PardriftDepoTransform\" 1.6 mm/ns; give "
         "each the same value (in mm/ns)"},
        {"FramePictureSink:picture.readout_time=500000",
         "components disagree on \"readout_time\": \"PardriftDepoTransform\" 400000 ns, \"FramePictureSink:picture\" "
         "500000 ns; give each the same value (in ns)"},
    };
    for (const auto& c : cases) {
        const Outcome differ = corvane(dir.str(), "run " + job + outputs + " --set " + c.set);
        ASSERT_EQ(differ.code, 0) << differ.err;
        EXPECT_THAT(differ.err, HasSubstr(c.warning));
    }
}

// A mistyped output folder was reported only after every plane's field
// responses had been computed (minutes on a fresh machine); the outputs are
// checked before any component is configured.
TEST(CorvaneCommand, ImpossibleOutputIsRefusedBeforeFieldResponsesAreComputed)
{
    const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
    ASSERT_TRUE(src) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "cache");  // empty: any response would be computed here
    const std::string job = std::string(src) + "/examples/small.json";
    const std::string cache =
        " --set PlaneImpactResponse:u.cache_dir=cache --set PlaneImpactResponse:v.cache_dir=cache"
        " --set PlaneImpactResponse:w.cache_dir=cache";
    for (const std::string sink : {"FrameFileSink:frames", "FramePictureSink:picture"}) {
        const std::string outputs =
            " --set FrameFileSink:frames.filename=f.npz --set FramePictureSink:picture.filename=p.png"
            " --set " +
            sink + ".filename=nowhere/x.npz";
        const Outcome o = corvane(dir.str(), "run " + job + cache + outputs + " --log-level debug");
        EXPECT_EQ(o.code, 1) << sink << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr("configuring \"" + sink + "\": output folder \"nowhere\" does not exist")) << sink;
        EXPECT_THAT(o.err, Not(HasSubstr("computing field responses"))) << sink;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "cache")) << sink;
    }
}

// A transform whose tick differs from its responses' was refused only after
// every response had been computed (minutes); the ticks are compared in the
// job before any component is configured.
TEST(CorvaneCommand, MismatchedTickIsRefusedBeforeFieldResponsesAreComputed)
{
    const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
    ASSERT_TRUE(src) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    std::filesystem::create_directory(dir / "cache");
    const std::string job = std::string(src) + "/examples/small.json";
    const std::string args =
        " --set PlaneImpactResponse:u.cache_dir=cache --set PlaneImpactResponse:v.cache_dir=cache"
        " --set PlaneImpactResponse:w.cache_dir=cache --set FrameFileSink:frames.filename=f.npz"
        " --set FramePictureSink:picture.filename=p.png --set PlaneImpactResponse:v.tick=400";
    const Outcome o = corvane(dir.str(), "run " + job + args);
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_THAT(o.err, HasSubstr("configuring \"PardriftDepoTransform\": \"tick\" is 500 ns, but \"pirs\"[1] "
                                 "\"PlaneImpactResponse:v\" has \"tick\" 400 ns: give the transform and its responses "
                                 "the same \"tick\" (in ns)"));
    EXPECT_THAT(o.err, Not(HasSubstr("computing field responses")));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "cache"));
}

// Each component's defaults come from its table of keys, which --describe
// prints: every configurable type of the shipped plug-ins has a table whose
// keys and defaults are exactly what a fresh instance reports.
TEST(CorvaneCommand, DescribeShowsTheTableTheDefaultsComeFrom)
{
    for (const char* plugin : {"CorvaneStd", "CorvanePardrift"}) {
        PluginManager::instance().add(plugin);
    }
    const auto types = Singleton<NamedFactoryRegistry<IConfigurable>>::Instance().known_types();
    ASSERT_TRUE(types.count("PardriftDepoTransform") && types.count("PlaneImpactResponse"));
    for (const auto& type : types) {
        if (type.find("Test") != std::string::npos) {
            continue;  // the test suite's own components, loaded by other tests
        }
        const auto fresh = Factory::lookup<IConfigurable>(type, "fresh-for-keys-check");
        const Configuration defaults = fresh->default_configuration();
        const ConfigKeys* keys = fresh->config_keys();
        if (defaults.isNull()) {
            EXPECT_EQ(keys, nullptr) << type << " takes no keys but has a table";
            continue;
        }
        ASSERT_NE(keys, nullptr) << type << " has defaults but no table of keys";
        EXPECT_EQ(defaults, keys->defaults()) << type;
        for (const auto& key : keys->keys()) {
            EXPECT_FALSE(key.meaning.empty()) << type << "." << key.name;
        }
    }

    ScratchDir dir;
    const Outcome o = corvane(dir.str(), "config PardriftDepoTransform --describe");
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, ContainsRegex("\n  tick +number +500.0 +ns +sampling period of the frames"));
    EXPECT_THAT(o.out, ContainsRegex("\n  drift_speed +number +0.001 +mm/ns "));
    EXPECT_THAT(o.out, ContainsRegex("\n  pirs +list of type:name +\\[\\] +- +"));
    const Outcome none = corvane(dir.str(), "config KokkosTestFrameFilter --describe");
    EXPECT_EQ(none.code, 0) << none.err;
    EXPECT_EQ(none.out, "KokkosTestFrameFilter has no configuration keys\n");
}
