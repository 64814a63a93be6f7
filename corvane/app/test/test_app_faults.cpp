// Fault injection on the corvane program: signals, outputs whose names are
// taken, planted symlinks, write errors and damaged archives. Each case runs
// the real executable and checks what is left on disk.
#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Formats/NpyNpz.h"

#include "test_app_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <regex>
#include <sstream>

using namespace Corvane;
using namespace Corvane::App::test;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {
    // Depo sets 0 to n-1, two depos each, all inside the test anode.
    std::string depo_sets_json(int n)
    {
        std::string text = "{";
        for (int i = 0; i < n; ++i) {
            const std::string s = "_" + std::to_string(i);
            text += (i ? ",\n" : "\n") + std::string("\"x") + s + "\": [100, 200], \"y" + s + "\": [0, 10], \"z" + s +
                    "\": [2.5, 12.5], \"t" + s + "\": [1000, 1600], \"q" + s + "\": [-100, -50]";
        }
        return text + "\n}\n";
    }

    // A job of depos.json through a fault cue before the sinks, a depo file,
    // the test framer, a frame file and a fault cue after it; pipeline lists
    // the order, with the two cues named "TestDepoFault" and "TestFrameFault".
    std::string fault_job(
        const std::string& depo_fault, const std::string& frame_fault,
        const std::string& pipeline =
            R"("DepoFileSource", "TestDepoFault", "DepoFileSink", "TestDepoFramer", "FrameFileSink", "TestFrameFault")",
        bool compress = true)
    {
        return R"({"plugins": ["CorvaneStd", "CorvaneAppTest"], "components": [
          {"type": "TestAnode", "name": "a"},
          {"type": "DepoFileSource", "data": {"filename": "depos.json"}},
          {"type": "TestDepoFault", "data": )" +
               depo_fault + R"(},
          {"type": "DepoFileSink", "data": {"filename": "out/depos.npz"}},
          {"type": "TestDepoFramer", "data": {"anode": "TestAnode:a"}},
          {"type": "FrameFileSink", "data": {"filename": "out/frames.npz", "compress": )" +
               (compress ? "true" : "false") + R"(}},
          {"type": "TestFrameFault", "data": )" +
               frame_fault + R"(}],
          "pipeline": [)" +
               pipeline + "]}";
    }

    // The frame identifiers NumPy finds in an archive, as "0 1 2", or its error.
    std::string numpy_frames(const std::string& cwd, const std::string& npz)
    {
        write_text(cwd + "/frames.py",
                   "import numpy as np, sys\n"
                   "f = np.load(sys.argv[1])\n"
                   "print(' '.join(sorted((k[11:] for k in f.files if k.startswith('frame_time_')), key=int)))\n");
        const Outcome py = run_in(cwd, std::string(CORVANE_APP_PYTHON3) + " frames.py '" + npz + "'");
        return py.code == 0 ? py.out.substr(0, py.out.size() - 1) : "numpy failed: " + py.err;
    }

    // Names in a folder that start with prefix.
    std::vector<std::string> files_starting(const std::string& folder, const std::string& prefix)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, prefix.size(), prefix) == 0) {
                names.push_back(name);
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    void prepare(const ScratchDir& dir, int nsets = 5)
    {
        std::filesystem::create_directory(dir / "out");
        write_text(dir / "depos.json", depo_sets_json(nsets));
    }
}  // namespace

// Every frame file is on disk before it takes its name: the system calls of
// `corvane run` (traced by strace) show an fsync or fdatasync of each
// output's temporary file before the rename of that file onto the name.
TEST(CorvaneFaults, OutputsAreSyncedBeforeTheirRename)
{
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is missing or may not trace here: the order of fsync and rename is unchecked";
    }
    ScratchDir dir;
    prepare(dir, 3);
    write_text(dir / "job.json", R"({"plugins": ["CorvaneStd", "CorvaneAppTest"], "components": [
      {"type": "TestAnode", "name": "a"},
      {"type": "DepoFileSource", "data": {"filename": "depos.json"}},
      {"type": "TestDepoFramer", "data": {"anode": "TestAnode:a"}},
      {"type": "FrameFileSink", "data": {"filename": "out/frames.npz"}},
      {"type": "FrameHdf5Sink", "data": {"filename": "out/frames.h5"}}],
      "pipeline": ["DepoFileSource", "TestDepoFramer", "FrameFileSink", "FrameHdf5Sink"]})");
    // -y names each descriptor's file, so an fsync shows which file it syncs.
    const Outcome o = run_in(dir.str(),
                             "strace -f -y -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 "
                             "-o trace.log '" +
                                 std::string(CORVANE_EXE) + "' run job.json --quiet");
    ASSERT_EQ(o.code, 0) << o.err;
    std::vector<std::string> lines;
    {
        std::istringstream log(read_text(dir / "trace.log"));
        for (std::string line; std::getline(log, line);) {
            lines.push_back(line);
        }
    }
    for (const std::string name : {"frames.npz", "frames.h5"}) {
        SCOPED_TRACE(name);
        // The rename of a temporary ".<name>.tmp-..." onto out/<name>.
        const std::string escaped = std::regex_replace(name, std::regex("\\."), "\\.");
        const std::regex renamed("rename[a-z0-9]*\\(.*\"[^\"]*/(\\." + escaped + "\\.tmp-[^\"/]*)\", .*\"[^\"]*out/" +
                                 escaped + "\"");
        std::size_t rename_at = lines.size();
        std::string temporary;
        for (std::size_t i = 0; i < lines.size() && rename_at == lines.size(); ++i) {
            std::smatch m;
            if (std::regex_search(lines[i], m, renamed)) {
                rename_at = i;
                temporary = m[1];
            }
        }
        ASSERT_LT(rename_at, lines.size()) << "no rename onto out/" << name << " in:\n" << read_text(dir / "trace.log");
        const auto synced = std::find_if(lines.begin(), lines.begin() + long(rename_at), [&](const std::string& line) {
            return (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) &&
                   line.find("/" + temporary + ">") != std::string::npos;
        });
        EXPECT_NE(synced, lines.begin() + long(rename_at)) << "no fsync of " << temporary << " before its rename in:\n"
                                                           << read_text(dir / "trace.log");
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "out/frames.npz"));
    EXPECT_TRUE(std::filesystem::exists(dir / "out/frames.h5"));
}

// The first SIGINT or SIGTERM completes every output with the sets done and
// says so; the exit code is 128 + the signal. A set that no sink has taken
// is dropped, one that a sink has taken is finished, so both files agree.
TEST(CorvaneFaults, FirstSignalCompletesEveryOutput)
{
    struct Case {
        std::string name, depo_fault, frame_fault, pipeline;
        int code;
        std::string line, frames;
    };
    const std::string none = "{}";
    const std::string inside_before_sinks = R"({"on_ident": 2, "signals": [15]})";
    const std::string sigint_on_2 = R"({"on_ident": 2, "signals": [2]})";
    const std::string sink_first =
        R"("DepoFileSource", "DepoFileSink", "TestDepoFault", "TestDepoFramer", "FrameFileSink", "TestFrameFault")";
    const Case cases[] = {
        {"SIGTERM inside set 2 before any sink", inside_before_sinks, none, "", 143,
         "corvane: interrupted after 2 of 5 depo sets: depo sets 0-1 written to out/depos.npz; frames 0-1 written "
         "to out/frames.npz\n",
         "0 1"},
        {"SIGINT inside set 2 after the depo sink took it", sigint_on_2, none, sink_first, 130,
         "corvane: interrupted after 3 of 5 depo sets: depo sets 0-2 written to out/depos.npz; frames 0-2 written "
         "to out/frames.npz\n",
         "0 1 2"},
        {"SIGTERM at the boundary after set 2", none, R"({"on_ident": 2, "signals": [15]})", "", 143,
         "corvane: interrupted after 3 of 5 depo sets: depo sets 0-2 written to out/depos.npz; frames 0-2 written "
         "to out/frames.npz\n",
         "0 1 2"},
        {"SIGINT inside the first set: nothing written", R"({"on_ident": 0, "signals": [2]})", none, "", 130,
         "corvane: interrupted after 0 of 5 depo sets: nothing written\n", ""},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        prepare(dir);
        write_text(dir / "job.json", c.pipeline.empty() ? fault_job(c.depo_fault, c.frame_fault)
                                                        : fault_job(c.depo_fault, c.frame_fault, c.pipeline));
        const Outcome o = corvane(dir.str(), "run job.json --quiet --log-level warn");
        EXPECT_EQ(o.code, c.code) << c.name << ": " << o.err;
        EXPECT_EQ(o.err, c.line) << c.name;
        if (c.frames.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir / "out/frames.npz")) << c.name;
        }
        else {
            EXPECT_EQ(numpy_frames(dir.str(), "out/frames.npz"), c.frames) << c.name;
            // Seven arrays a depo set and the file's metadata.
            EXPECT_EQ(Formats::NpzReader(dir / "out/depos.npz").names().size(), 7 * (c.frames.size() + 1) / 2 + 1)
                << c.name;
        }
        EXPECT_EQ(files_starting(dir / "out", "."), std::vector<std::string>{}) << c.name << ": temporaries left";
    }
}

// A second signal ends the job at once: no final name holds a partial file,
// the temporary archives keep every complete set for "corvane recover", and
// the next run in the folder reports them.
TEST(CorvaneFaults, SecondSignalLeavesOnlyRecoverableTemporaries)
{
    const std::vector<std::string> pairs = {"[15, 15]", "[2, 15]"};
    for (const auto& signals : pairs) {
        ScratchDir dir;
        prepare(dir);
        write_text(dir / "job.json", fault_job(R"({"on_ident": 2, "signals": )" + signals + "}", "{}"));
        const Outcome o = corvane(dir.str(), "run job.json --quiet --log-level warn");
        EXPECT_EQ(o.code, 128 + SIGTERM) << signals << ": " << o.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out/frames.npz")) << signals;
        EXPECT_FALSE(std::filesystem::exists(dir / "out/depos.npz")) << signals;
        const auto temporaries = files_starting(dir / "out", ".frames.npz.tmp-");
        ASSERT_EQ(temporaries.size(), 1u) << signals;

        const Outcome rec = corvane(dir.str(), "recover 'out/" + temporaries.front() + "' recovered.npz");
        EXPECT_EQ(rec.code, 0) << rec.err;
        // Sets 0 and 1 were done; the frame sink writes a set while the next
        // is computed, so the one still on its way when the process died is
        // lost, and only it.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(rec.err, m,
                                      std::regex(R"(recovered (\d) complete sets \((\d+) arrays\) to recovered.npz)")))
            << rec.err;
        const std::string recovered = m[1] == "2" ? "0 1" : "0";
        EXPECT_TRUE(m[1] == "2" || m[1] == "1") << rec.err;
        EXPECT_EQ(m[2], m[1] == "2" ? "18" : "12") << rec.err;
        EXPECT_EQ(numpy_frames(dir.str(), "recovered.npz"), recovered) << signals;

        write_text(dir / "job.json", fault_job("{}", "{}"));
        const Outcome again = corvane(dir.str(), "run job.json --quiet --log-level warn");
        EXPECT_EQ(again.code, 0) << again.err;
        EXPECT_THAT(again.err,
                    HasSubstr("temporary file \"out/" + temporaries.front() + "\" was left by an interrupted run"));
        EXPECT_THAT(again.err, HasSubstr("corvane recover out/" + temporaries.front()));
        EXPECT_EQ(numpy_frames(dir.str(), "out/frames.npz"), "0 1 2 3 4");
    }
}

// A signal from outside, while the job runs: whatever set it lands in, the
// outputs hold the same whole sets as the line says, and NumPy reads them.
TEST(CorvaneFaults, SignalFromOutsideMidRun)
{
    ScratchDir dir;
    prepare(dir, 40);
    write_text(dir / "job.json", fault_job(R"({"sleep_ms": 30})", "{}"));
    // "true;" ends the runner's "cd DIR &&" list, so only the job goes to the background.
    const std::string script = "true; '" + std::string(CORVANE_EXE) +
                               "' run job.json --log-level warn 2>progress.txt & pid=$!; "
                               "until grep -q 'depo set 3 ' progress.txt; do sleep 0.01; done; "
                               "kill -TERM $pid; wait $pid; echo $?";
    const Outcome o = run_in(dir.str(), script);
    EXPECT_EQ(o.out, "143\n") << read_text(dir / "progress.txt");
    const std::string progress = read_text(dir / "progress.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        progress, m,
        std::regex(
            R"(interrupted after (\d+) of 40 depo sets: depo sets 0-(\d+) written to out/depos.npz; frames 0-(\d+) written to out/frames.npz)")))
        << progress;
    const int done = std::stoi(m[1]);
    EXPECT_GE(done, 4);
    EXPECT_EQ(std::stoi(m[2]), done - 1);
    EXPECT_EQ(std::stoi(m[3]), done - 1);
    std::string expected;
    for (int i = 0; i < done; ++i) {
        expected += (i ? " " : "") + std::to_string(i);
    }
    EXPECT_EQ(numpy_frames(dir.str(), "out/frames.npz"), expected);
}

// The set-up ignored the first SIGTERM: a plane response computed for
// minutes before the run stopped. The field model looks at the stop request
// as it steps, so the run ends during the computation, writes nothing and
// caches no half-made response.
TEST(CorvaneFaults, SignalDuringTheSetUpStopsTheFieldComputation)
{
    const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
    ASSERT_TRUE(src) << "PARDRIFT_SOURCE_DIR is set by CTest";
    ScratchDir dir;
    prepare(dir, 2);
    std::filesystem::create_directory(dir / "cache");
    // A weak drift field and wide responses: a computation of a minute or more.
    write_text(dir / "job.json", R"({"plugins": ["CorvaneStd", "CorvaneAppTest"], "components": [
      {"type": "AnodePlane", "name": "small", "data": {"geometry": ")" +
                                     std::string(src) + R"(/examples/small-anode.json"}},
      {"type": "PlaneImpactResponse", "name": "w", "data": {"plane": 2, "anode": "AnodePlane:small",
        "cache_dir": "cache", "drift_field": 10.0, "nwires": 61}},
      {"type": "TestAnode", "name": "a"},
      {"type": "DepoFileSource", "data": {"filename": "depos.json"}},
      {"type": "TestDepoFramer", "data": {"anode": "TestAnode:a"}},
      {"type": "FrameFileSink", "data": {"filename": "out/frames.npz"}}],
      "pipeline": ["DepoFileSource", "TestDepoFramer", "FrameFileSink"]})");
    const std::string script = "true; '" + std::string(CORVANE_EXE) +
                               "' run job.json 2>progress.txt & pid=$!; "
                               "until grep -q 'computing field responses' progress.txt; do sleep 0.01; done; "
                               "sleep 0.5; kill -TERM $pid; wait $pid; echo $?";
    const Outcome o = run_in(dir.str(), script);
    const std::string progress = read_text(dir / "progress.txt");
    EXPECT_EQ(o.out, "143\n") << progress;
    EXPECT_THAT(progress, HasSubstr("corvane: interrupted during the set-up: nothing written")) << progress;
    EXPECT_THAT(progress, Not(HasSubstr("error"))) << progress;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "cache"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
}

// kill -9 mid-run: nothing under a final name, and the temporary archive
// recovers to the frames of every set that was done when the job died.
TEST(CorvaneFaults, KillNineLeavesARecoverableTemporary)
{
    ScratchDir dir;
    prepare(dir, 40);
    write_text(dir / "job.json", fault_job(R"({"sleep_ms": 30})", "{}"));
    const std::string script = "true; '" + std::string(CORVANE_EXE) +
                               "' run job.json --log-level warn 2>progress.txt & pid=$!; "
                               "until grep -q 'depo set 5 ' progress.txt; do sleep 0.01; done; "
                               "kill -KILL $pid; wait $pid; echo $?";
    const Outcome o = run_in(dir.str(), script);
    EXPECT_EQ(o.out, "137\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out/frames.npz"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out/depos.npz"));
    const auto temporaries = files_starting(dir / "out", ".frames.npz.tmp-");
    ASSERT_EQ(temporaries.size(), 1u);
    const Outcome rec = corvane(dir.str(), "recover 'out/" + temporaries.front() + "' recovered.npz");
    ASSERT_EQ(rec.code, 0) << rec.err;
    // Sets 0 to 5 had reached their sinks when their progress lines were printed.
    const std::string frames = numpy_frames(dir.str(), "recovered.npz");
    EXPECT_EQ(frames.rfind("0 1 2 3 4 5", 0), 0u) << frames;
}

// An output whose name is a folder is refused before any set runs; one that
// becomes a folder while the job runs keeps the complete file and names it.
TEST(CorvaneFaults, FinalNameTakenByAFolder)
{
    {
        ScratchDir dir;
        prepare(dir);
        std::filesystem::create_directory(dir / "out/frames.npz");
        write_text(dir / "job.json", fault_job("{}", "{}"));
        const Outcome o = corvane(dir.str(), "run job.json --log-level warn");
        EXPECT_EQ(o.code, 1);
        EXPECT_THAT(o.err, HasSubstr("output \"out/frames.npz\" is a folder"));
        EXPECT_THAT(o.err, Not(HasSubstr("depo set 0")));
        EXPECT_FALSE(std::filesystem::exists(dir / "out/depos.npz"));
    }
    {
        ScratchDir dir;
        prepare(dir);
        write_text(dir / "job.json", fault_job("{}", R"({"on_ident": 3, "make_folder": "out/frames.npz"})"));
        const Outcome o = corvane(dir.str(), "run job.json --quiet --log-level warn");
        EXPECT_EQ(o.code, 1);
        const auto kept = files_starting(dir / "out", ".frames.npz.tmp-");
        ASSERT_EQ(kept.size(), 1u) << o.err;
        EXPECT_THAT(o.err, HasSubstr("it is kept as \"out/" + kept.front() + "\""));
        EXPECT_EQ(numpy_frames(dir.str(), "out/" + kept.front()), "0 1 2 3 4");
        EXPECT_EQ(Formats::NpzReader(dir / "out/depos.npz").names().size(), 35u + 1u);  // and the metadata
    }
}

// Two components writing one file are refused at set-up, naming both, also
// when the names are spelled differently.
TEST(CorvaneFaults, TwoSinksOfOneFileAreRefused)
{
    const std::string spellings[] = {"out/frames.npz", "out/../out/./frames.npz"};
    for (const auto& other : spellings) {
        ScratchDir dir;
        prepare(dir);
        write_text(dir / "job.json", R"({"plugins": ["CorvaneStd", "CorvaneAppTest"], "components": [
          {"type": "TestAnode", "name": "a"},
          {"type": "DepoFileSource", "data": {"filename": "depos.json"}},
          {"type": "TestDepoFramer", "data": {"anode": "TestAnode:a"}},
          {"type": "FrameFileSink", "name": "one", "data": {"filename": "out/frames.npz"}},
          {"type": "FrameFileSink", "name": "two", "data": {"filename": ")" +
                                         other + R"("}}],
          "pipeline": ["DepoFileSource", "TestDepoFramer", "FrameFileSink:one", "FrameFileSink:two"]})");
        const Outcome o = corvane(dir.str(), "run job.json");
        EXPECT_EQ(o.code, 1) << other;
        EXPECT_THAT(o.err, HasSubstr("components \"FrameFileSink:one\" and \"FrameFileSink:two\" would both write"))
            << other;
        EXPECT_FALSE(std::filesystem::exists(dir / "out/frames.npz"));
    }
}

// Symlinks planted at every temporary name the job could once have used
// (".frames.npz.tmp-PID-0" for the PIDs it may get) do not lead it to write
// through them; its files get the permissions of the umask.
TEST(CorvaneFaults, PlantedSymlinksAreNotFollowed)
{
    ScratchDir dir;
    prepare(dir);
    write_text(dir / "victim.txt", "precious\n");
    long next_pid = 0;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> next_pid;
    for (long pid = next_pid; pid < next_pid + 400; ++pid) {
        for (const char* name : {".frames.npz.tmp-", ".depos.npz.tmp-"}) {
            std::filesystem::create_symlink(dir / "victim.txt",
                                            dir / ("out/" + std::string(name) + std::to_string(pid) + "-0"));
        }
    }
    write_text(dir / "job.json", fault_job("{}", "{}"));
    const Outcome o = run_in(dir.str(), "umask 027 && '" + std::string(CORVANE_EXE) + "' run job.json --quiet");
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(read_text(dir / "victim.txt"), "precious\n");
    EXPECT_EQ(numpy_frames(dir.str(), "out/frames.npz"), "0 1 2 3 4");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out/frames.npz").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A write that fails (here a file size limit, as a full disk would) ends the
// job with exit 1 and an error that says how many sets the outputs keep and
// where; no final name holds a damaged file, and what is kept holds the
// complete frames: an .npz archive's recover, an HDF5 file opens as it was
// at its last flush. The process ends without a crash.
TEST(CorvaneFaults, WriteErrorLosesNoCompleteFrameAndSaysWhereTheyAre)
{
    struct Case {
        std::string name, sink, file;
        int limit_kb;
    };
    const Case cases[] = {
        {"npz", R"({"type": "FrameFileSink", "data": {"filename": "out/frames.npz", "compress": false}})",
         "out/frames.npz", 16},
        {"hdf5", R"({"type": "FrameHdf5Sink", "data": {"filename": "out/frames.h5", "compress": false}})",
         "out/frames.h5", 96},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        prepare(dir, 40);
        const std::string sink_type = c.sink.substr(10, c.sink.find('"', 10) - 10);
        write_text(dir / "job.json", R"({"plugins": ["CorvaneStd", "CorvaneAppTest"], "components": [
          {"type": "TestAnode", "name": "a"},
          {"type": "DepoFileSource", "data": {"filename": "depos.json"}},
          {"type": "TestDepoFramer", "data": {"anode": "TestAnode:a"}}, )" +
                                         c.sink + R"(],
          "pipeline": ["DepoFileSource", "TestDepoFramer", ")" +
                                         sink_type + "\"]}");
        // The limit holds the file's metadata (the job's configuration and
        // channel map) and a few frames.
        const Outcome o = run_in(dir.str(), "ulimit -f " + std::to_string(c.limit_kb) + " && '" +
                                                std::string(CORVANE_EXE) + "' run job.json --quiet");
        EXPECT_EQ(o.code, 1) << c.name << ": " << o.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(
            o.err, m,
            std::regex(R"(the outputs keep the (\d+) complete sets: frames 0-(\d+) (kept in|written to) (\S+)\n)")))
            << c.name << ": " << o.err;
        const int kept = std::stoi(m[1]);
        EXPECT_GE(kept, 2) << c.name;
        if (c.name == "npz") {
            // The archive is written while the next set is computed: the
            // error names the set whose write failed, which is not counted.
            std::smatch failed;
            ASSERT_TRUE(std::regex_search(
                o.err, failed, std::regex(R"(FrameFileSink: frame (\d+) was not written to "out/frames.npz": )")))
                << o.err;
            EXPECT_EQ(std::stoi(failed[1]), kept) << o.err;
        }
        EXPECT_EQ(std::stoi(m[2]), kept - 1) << c.name;
        const std::string where = m[4];
        EXPECT_EQ(m[3] == "written to", where == c.file) << c.name << ": " << o.err;
        std::string expected;
        for (int i = 0; i < kept; ++i) {
            expected += (i ? " " : "") + std::to_string(i);
        }
        if (c.name == "hdf5") {
            EXPECT_FALSE(std::filesystem::exists(dir / c.file)) << c.name;
            const Formats::Hdf5Reader kept_file(dir / where);
            for (int i = 0; i < kept; ++i) {
                EXPECT_EQ(kept_file.doubles("frame_" + std::to_string(i) + "/trace_channel").size(), 6u) << c.name;
            }
        }
        else if (where == c.file) {
            EXPECT_EQ(numpy_frames(dir.str(), where), expected) << c.name;
        }
        else {
            const Outcome rec = corvane(dir.str(), "recover '" + where + "' recovered.npz");
            EXPECT_EQ(rec.code, 0) << rec.err;
            EXPECT_EQ(numpy_frames(dir.str(), "recovered.npz"), expected) << c.name;
        }
    }
}

namespace {
    std::uint32_t le32(const std::string& b, std::size_t at)
    {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) {
            v = (v << 8) | std::uint8_t(b[at + std::size_t(i)]);
        }
        return v;
    }
    void set_le(std::string& b, std::size_t at, std::uint64_t v, int nbytes)
    {
        for (int i = 0; i < nbytes; ++i) {
            b[at + std::size_t(i)] = char((v >> (8 * i)) & 0xff);
        }
    }
    std::string le(std::uint64_t v, int nbytes)
    {
        std::string out(std::size_t(nbytes), '\0');
        set_le(out, 0, v, nbytes);
        return out;
    }

    // An archive split into its members' bytes, its index entries (each a
    // 46-byte record, the name and an extra field) and its end record, so a
    // case can damage any field and join it again.
    struct Archive {
        std::string members;
        std::vector<std::string> entries;
        std::string end;

        explicit Archive(const std::string& bytes)
        {
            end = bytes.substr(bytes.size() - 22);
            const std::size_t index_at = le32(end, 16), count = le32(end, 8) & 0xffff;
            members = bytes.substr(0, index_at);
            for (std::size_t i = 0, at = index_at; i < count; ++i) {
                const std::size_t size = 46 + (le32(bytes, at + 28) & 0xffff) + (le32(bytes, at + 30) & 0xffff);
                entries.push_back(bytes.substr(at, size));
                at += size;
            }
        }
        std::string bytes() const
        {
            std::string index;
            for (const auto& e : entries) {
                index += e;
            }
            std::string tail = end;
            set_le(tail, 8, entries.size(), 2);
            set_le(tail, 10, entries.size(), 2);
            set_le(tail, 12, index.size(), 4);
            set_le(tail, 16, members.size(), 4);
            return members + index + tail;
        }
    };

    std::string read_bytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
}  // namespace

// Damaged depo archives end the job at set-up with an error that names the
// file, never with a read outside the file or an allocation it cannot hold.
TEST(CorvaneFaults, DamagedArchivesAreRefusedNamingTheFile)
{
    ScratchDir dir;
    prepare(dir);
    {
        Formats::NpzWriter npz(dir / "good.npz", 0);
        for (const char* key : {"x", "y", "z", "t", "q"}) {
            npz.add(key, Formats::NpyArray::from(std::vector<double>{1.0, 2.0}));
        }
        npz.close();
        // One member of 8 MB of zeros, deflated to a few kB.
        Formats::NpzWriter bomb(dir / "bomb.npz", 9);
        bomb.add("x", Formats::NpyArray::from(std::vector<double>(1 << 20, 0.0)));
        bomb.close();
    }
    const std::string good = read_bytes(dir / "good.npz");
    struct Case {
        std::string name, message;
        std::function<std::string()> bytes;
    };
    const Case cases[] = {
        {"offset_wraps", "bad local header",
         [&] {
             // A zip64 offset of 2^64 - 16: offset + 30 wraps past zero.
             Archive a(good);
             std::string& e = a.entries[0];
             set_le(e, 42, 0xffffffffu, 4);
             set_le(e, 30, 12, 2);
             e += le(0x0001, 2) + le(8, 2) + le(~std::uint64_t(15), 8);
             return a.bytes();
         }},
        {"one_member_many_entries", "overlap",
         [&] {
             // 16 entries point at one deflated member of 8 MB.
             Archive a(read_bytes(dir / "bomb.npz"));
             const std::string first = a.entries[0];
             a.entries.clear();
             for (int i = 0; i < 16; ++i) {
                 std::string e = first;
                 e[46] = char('a' + i);  // a name of its own: "a.npy", "b.npy", ...
                 a.entries.push_back(e);
             }
             return a.bytes();
         }},
        {"size_beyond_file", "truncated member data",
         [&] {
             Archive a(good);
             set_le(a.entries[1], 20, 0x7fffffff, 4);
             return a.bytes();
         }},
        {"offset_beyond_file", "bad local header",
         [&] {
             Archive a(good);
             set_le(a.entries[2], 42, good.size() + 5, 4);
             return a.bytes();
         }},
        {"count_beyond_index", "members cannot fit",
         [&] {
             std::string b = good;
             set_le(b, b.size() - 22 + 10, 1000, 2);
             return b;
         }},
        {"index_outside_file", "outside the file",
         [&] {
             std::string b = good;
             set_le(b, b.size() - 22 + 16, good.size() + 100, 4);
             return b;
         }},
        {"zip64_record_missing", "zip64 end record missing",
         [&] {
             std::string b = good;
             set_le(b, b.size() - 22 + 10, 0xffff, 2);
             return b;
         }},
        {"truncated", "not an .npz", [&] { return good.substr(0, good.size() / 2); }},
        {"text", "not an .npz", [&] { return std::string("hello"); }},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / (c.name + ".npz"), std::ios::binary) << c.bytes();
        write_text(dir / "job.json", R"({"plugins": ["CorvaneStd"], "components": [
          {"type": "DepoFileSource", "data": {"filename": ")" +
                                         c.name + R"(.npz"}},
          {"type": "DepoFileSink", "data": {"filename": "out/copy.npz"}}],
          "pipeline": ["DepoFileSource", "DepoFileSink"]})");
        const Outcome o = corvane(dir.str(), "run job.json");
        EXPECT_EQ(o.code, 1) << c.name << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr("configuring \"DepoFileSource\"")) << c.name;
        EXPECT_THAT(o.err, HasSubstr(c.name + ".npz")) << c.name;
        EXPECT_THAT(o.err, HasSubstr(c.message)) << c.name << ": " << o.err;
    }
    // The undamaged archive passes, so the cases fail for their damage alone.
    write_text(dir / "job.json", R"({"plugins": ["CorvaneStd"], "components": [
          {"type": "DepoFileSource", "data": {"filename": "good.npz"}},
          {"type": "DepoFileSink", "data": {"filename": "out/copy.npz"}}],
          "pipeline": ["DepoFileSource", "DepoFileSink"]})");
    EXPECT_EQ(corvane(dir.str(), "run job.json").code, 0);
}

// corvane merge joins the pieces of one job only: a piece that read another
// input file is of another job, and pieces that miss some of the job's sets
// are refused unless --allow-gaps. A piece of no sets (a rank that had none)
// describes its job and adds nothing.
TEST(CorvaneFaults, MergeJoinsTheWholeOfOneJobOnly)
{
    ScratchDir dir;
    prepare(dir);
    // The same layout and tick, other charges: only the input's name tells.
    std::string other = depo_sets_json(5);
    for (std::size_t at = 0; (at = other.find("[-100, -50]", at)) != std::string::npos; at += 11) {
        other.replace(at, 11, "[-300, -70]");
    }
    write_text(dir / "other.json", other);
    write_text(dir / "job.json", R"({"plugins": ["CorvaneStd", "CorvaneAppTest"], "components": [
          {"type": "TestAnode", "name": "a"},
          {"type": "DepoFileSource", "data": {"filename": "depos.json"}},
          {"type": "TestDepoFramer", "data": {"anode": "TestAnode:a"}},
          {"type": "FrameFileSink", "data": {"filename": "out/frames.npz"}}],
          "pipeline": ["DepoFileSource", "TestDepoFramer", "FrameFileSink"]})");
    const auto piece = [&](const std::string& name, const std::string& options) {
        const Outcome o =
            corvane(dir.str(), "run job.json --quiet --set FrameFileSink.filename=" + name + " " + options);
        ASSERT_EQ(o.code, 0) << name << ": " << o.err;
    };
    piece("p01.npz", "--count 2");
    piece("p24.npz", "--first 2");
    piece("p34.npz", "--first 3");
    piece("o24.npz", "--first 2 --set DepoFileSource.filename=other.json");
    piece("none.npz", "--count 0");
    struct Case {
        std::string name, args;
        int code;
        std::string message, frames;
    };
    const Case cases[] = {
        {"consecutive pieces", "p24.npz p01.npz", 0, "merged 2 pieces into m.npz: sets 0-4", "0 1 2 3 4"},
        {"with a piece of no sets", "none.npz p01.npz p24.npz", 0, "sets 0-4", "0 1 2 3 4"},
        {"another input file", "p01.npz o24.npz", 1, "are not pieces of one job", ""},
        {"a set missing in between", "p01.npz p34.npz", 1,
         "the pieces hold sets 0-1, 3-4 of the job's 5: 1 missing; add the missing pieces, or pass --allow-gaps", ""},
        {"the last sets missing", "p01.npz", 1, "the pieces hold sets 0-1 of the job's 5: 3 missing", ""},
        {"a gap allowed", "p01.npz p34.npz --allow-gaps", 0, "sets 0-1, 3-4", "0 1 3 4"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir / "m.npz");
        const Outcome o = corvane(dir.str(), "merge m.npz " + c.args);
        EXPECT_EQ(o.code, c.code) << c.name << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.message)) << c.name;
        if (c.frames.empty()) {
            EXPECT_FALSE(std::filesystem::exists(dir / "m.npz")) << c.name;
        }
        else {
            EXPECT_EQ(numpy_frames(dir.str(), "m.npz"), c.frames) << c.name;
        }
    }
}

// Two runs writing one output at once: the second is refused when it starts,
// naming the process of the first, which completes its file; a lock left by
// a run killed with kill -9 holds nothing, so the next run goes ahead.
TEST(CorvaneFaults, SecondRunOfAnOutputIsRefusedWhileTheFirstRuns)
{
    struct Case {
        std::string name, signal;  // sent to the first run once it is under way
        int first_code, second_code;
        std::string second_says;
    };
    const Case cases[] = {
        {"the first run still running", "", 0, 1, "is being written by another run, process "},
        {"the first run killed", "kill -KILL $pid; ", 137, 0, "processed 3 depo sets"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        prepare(dir, 3);
        write_text(dir / "job.json", fault_job(R"({"sleep_ms": 400})", "{}"));
        const std::string exe = "'" + std::string(CORVANE_EXE) + "'";
        const std::string script = "true; " + exe +
                                   " run job.json 2>first.txt & pid=$!; "
                                   "until grep -q 'depo set 0 ' first.txt; do sleep 0.01; done; " +
                                   c.signal + exe +
                                   " run job.json --set TestDepoFault.sleep_ms=0 2>second.txt; "
                                   "echo $? $pid >codes.txt; wait $pid; echo $? >>codes.txt; true";
        run_in(dir.str(), script);
        std::istringstream codes(read_text(dir / "codes.txt"));
        int second = -1, first = -1;
        long pid = 0;
        codes >> second >> pid >> first;
        const std::string second_err = read_text(dir / "second.txt");
        EXPECT_EQ(first, c.first_code) << c.name << ": " << read_text(dir / "first.txt");
        EXPECT_EQ(second, c.second_code) << c.name << ": " << second_err;
        EXPECT_THAT(second_err, HasSubstr(c.second_says)) << c.name;
        if (c.second_code != 0) {
            EXPECT_THAT(second_err, HasSubstr("process " + std::to_string(pid) + " on host")) << c.name;
            EXPECT_THAT(second_err, Not(HasSubstr("depo set 0 "))) << c.name << ": the second run ran sets";
        }
        EXPECT_EQ(numpy_frames(dir.str(), "out/frames.npz"), "0 1 2") << c.name;
        EXPECT_EQ(files_starting(dir / "out", ".frames.npz.lock"), std::vector<std::string>{}) << c.name;
    }
}

// A noise window that a frame could never hold is refused naming the key to
// change, and memory that runs out anyway (here an address-space limit) is an
// error with exit 1, never an abort: either way the outputs are completed
// with what reached them and no temporary file is left.
TEST(CorvaneFaults, MemoryAFrameCannotHaveIsAnErrorThatKeepsTheOutputs)
{
    struct Case {
        std::string name, limit, options, message;
    };
    // 2^31 ns of 500 ns ticks on the 30 wires of the test anode: 0.5 GB.
    const std::string long_window = "--set NoiseFrameFilter.readout_time=2147483648 ";
    const Case cases[] = {
        {"beyond max_window_gb", "", long_window + "--set NoiseFrameFilter.max_window_gb=0.1",
         "NoiseFrameFilter: a window of 4294967 ticks over the 30 wires of the anode needs 0.5 GB (the limit is 0.1 "
         "GB): shorten \"readout_time\" (or \"nticks\") or raise \"max_window_gb\""},
        // The first set's noise needs its waveforms and the spectra they are
        // drawn from (0.5 GB each) and the work buffers of FFTW's transforms
        // of the prime length 4294967: more than 1.2 GB holds beside the
        // program. Which step runs out first (the filter's arrays, the
        // transforms' buffers, or the sink after it) depends on the threads'
        // own memory: either is named, as out of memory, and none aborts.
        {"memory exhausted", "ulimit -v 1200000 && ", long_window,
         "\": out of memory (the process could not allocate what this step needs)"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        prepare(dir, 3);
        write_text(dir / "job.json", R"({"plugins": ["CorvaneStd", "CorvaneAppTest"], "components": [
          {"type": "TestAnode", "name": "a"},
          {"type": "Random", "name": "r"},
          {"type": "DepoFileSource", "data": {"filename": "depos.json"}},
          {"type": "TestDepoFramer", "data": {"anode": "TestAnode:a"}},
          {"type": "FrameFileSink", "name": "clean", "data": {"filename": "out/clean.npz"}},
          {"type": "NoiseFrameFilter", "data": {"anode": "TestAnode:a", "rng": "Random:r", "readout_time": 100000}},
          {"type": "FrameFileSink", "name": "noisy", "data": {"filename": "out/noisy.npz"}}],
          "pipeline": ["DepoFileSource", "TestDepoFramer", "FrameFileSink:clean", "NoiseFrameFilter",
                       "FrameFileSink:noisy"]})");
        const Outcome o =
            run_in(dir.str(), c.limit + "'" + std::string(CORVANE_EXE) + "' run job.json --quiet " + c.options);
        EXPECT_EQ(o.code, 1) << c.name << ": " << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.message)) << c.name;
        EXPECT_THAT(o.err, HasSubstr("the outputs keep the 0 complete sets: frame 0 written to out/clean.npz"))
            << c.name;
        EXPECT_EQ(numpy_frames(dir.str(), "out/clean.npz"), "0") << c.name;
        EXPECT_EQ(files_starting(dir / "out", "."), std::vector<std::string>{}) << c.name;
    }
}
