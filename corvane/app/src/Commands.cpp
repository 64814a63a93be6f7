/*
 * Turns the words of a command line into one command's work and an exit code. corvane_main takes
 * the first word as the command and hands the rest to a cmd_ function, which parses them, does its
 * work and returns its code; failures travel as exceptions that corvane_main turns into a line on
 * err, with code 2 for a mistake in usage and 1 for the rest. run and response share their set-up:
 * take_job_argument fills a JobOptions and prepare_job makes a Pipeline from it. Setting up also
 * changes state of the whole process (log levels, KOKKOS_NUM_THREADS, file descriptor 1 and the
 * state of std::cout), so the order of its steps matters.
 */
#include "Corvane/App/Commands.h"
#include "Corvane/App/ComponentTypes.h"

#include "Corvane/App/DistributedRun.h"
#include "Corvane/App/Interrupt.h"
#include "Corvane/App/Job.h"
#include "Corvane/App/Merge.h"
#include "Corvane/App/Pipeline.h"
#include "Corvane/App/PlaneResponseTable.h"
#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoFramer.h"
#include "Corvane/Iface/IDepoSetFilter.h"
#include "Corvane/Iface/IDepoSetSink.h"
#include "Corvane/Iface/IDepoSetSource.h"
#include "Corvane/Iface/IFrameFilter.h"
#include "Corvane/Iface/IFrameSink.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Iface/ITerminal.h"
#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Util/FieldCacheFolder.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"

#include <fftw3.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>

namespace Corvane::App {

    namespace {
        // Used by parse_plugin_options when no --plugin is given. Naming one plug-in replaces this
        // list and does not add to it.
        const std::vector<std::string> default_plugins = {"CorvaneStd", "CorvanePardrift"};

        // Goes to out with code 0 when help is asked for, but to err with code 2 when the command
        // is missing.
        const char* main_help =
            "usage: corvane COMMAND [OPTIONS]\n"
            "\n"
            "commands:\n"
            "  run JOB.json          run a job file\n"
            "  response JOB.json     save a job's plane impact responses for plotting\n"
            "  recover TMP OUT.npz   rebuild the archive a killed job left as a temporary file\n"
            "  merge OUT.npz PIECE.npz...  join the archives of pieces of one job\n"
            "  list                  show the plug-ins found and the components of each interface\n"
            "  config TYPE[:NAME]    print a component's default configuration as JSON\n"
            "  cache [list|clear]    list or clear the computed field responses\n"
            "  --version             the versions of the program, Kokkos and FFTW, and the\n"
            "                        back end and thread count Kokkos comes up with\n"
            "\n"
            "\"corvane COMMAND --help\" describes each command.\n";

        // The defaults told here are kept elsewhere: "info" in prepare_job, "null" in JobOptions
        // and the reading of KEY=VALUE in parse_override. A change there needs one here too.
        const char* run_help =
            "usage: corvane run JOB.json [OPTIONS]\n"
            "\n"
            "Loads the job's plug-ins, creates and configures its components in order,\n"
            "and pushes every depo set of the pipeline's source through its nodes and\n"
            "sinks. Paths in the job file are relative to the job file; paths given\n"
            "with --set are relative to the current folder. After each depo set a\n"
            "progress line goes to standard error.\n"
            "\n"
            "Job files are JSON that may also hold // and /* */ comments and a comma\n"
            "before a closing } or ]. A key that a component does not know, nested\n"
            "keys included, is warned about with the nearest known key.\n"
            "\n"
            "SIGINT (Ctrl-C) or SIGTERM stops the run after the current depo set (or\n"
            "before it, when no sink has it yet): every output is completed under its\n"
            "name with the sets done, one line says what was written, and the exit\n"
            "code is 128 + the signal number. A second signal ends the run at once,\n"
            "leaving only temporary files (see \"corvane recover\").\n"
            "\n"
            "options:\n"
            "  --log-level LEVEL     trace, debug, info (default), warn, error, critical, off;\n"
            "                        info shows progress, warnings, errors and a summary,\n"
            "                        debug adds the components' own per-call lines\n"
            "  --stdout WHERE        where components' standard output goes: null\n"
            "                        (default: discarded, nothing is formatted), inherit\n"
            "                        (this terminal), or a file name\n"
            "  --set COMP.KEY=VALUE  override a configuration key of component COMP\n"
            "                        (\"type\" or \"type:name\"); VALUE is JSON when it\n"
            "                        parses as JSON, else a string; may be repeated\n"
            "  --kokkos-threads N    threads of Kokkos and of every parallel pass\n"
            "                        (default: Kokkos' own, OMP_NUM_THREADS or all the\n"
            "                        CPUs the process may use)\n"
            "  --first N             skip the source's first N depo sets\n"
            "  --count N             process at most N depo sets\n"
            "  --quiet               no progress lines\n"
            "  --help                this text\n";

        // The array names repeat those write_response_archive puts after each table's prefix, so
        // the two have to change together.
        const char* response_help =
            "usage: corvane response JOB.json --out RESPONSES.npz [--png PICTURE.png] [OPTIONS]\n"
            "\n"
            "Loads the job's plug-ins and creates and configures its components as\n"
            "\"corvane run\" does, then saves every plane impact response of the job to a\n"
            "NumPy archive: per response \"type:name\" (':' written as '_') the arrays\n"
            "_positions, _time_responses, _spectra_real, _spectra_imag, _pitch,\n"
            "_impact_spacing, _tick and _nwires. No depo set is processed.\n"
            "\n"
            "options:\n"
            "  --out FILE.npz        the archive to write (required)\n"
            "  --png FILE.png        also draw the central wire's time responses at 0,\n"
            "                        1/4 and 1/2 pitch, one panel a plane response\n"
            "  --log-level LEVEL     trace, debug, info (default), warn, error, critical, off,\n"
            "                        as for run\n"
            "  --stdout WHERE        where components' standard output goes: null\n"
            "                        (default: discarded), inherit, or a file name\n"
            "  --set COMP.KEY=VALUE  override a configuration key, as for run\n"
            "  --kokkos-threads N    threads of Kokkos and of every parallel pass, as for run\n"
            "  --help                this text\n";

        const char* recover_help =
            "usage: corvane recover TEMPORARY OUT.npz\n"
            "\n"
            "A job killed while writing an .npz archive (kill -9, a second Ctrl-C, a\n"
            "full disk) leaves it as a hidden temporary file beside the output\n"
            "(\".frames.npz.tmp-HOST-PID-RANDOM\"). This writes every complete depo set\n"
            "or frame of it, each checked against its checksum, to OUT.npz.\n";

        const char* merge_help =
            "usage: corvane merge OUT.npz PIECE.npz... [--allow-gaps]\n"
            "\n"
            "Joins the frame (or depo set) archives that pieces of one job wrote, runs\n"
            "with --first/--count say, into OUT.npz: the pieces in the order of their\n"
            "first set, so pieces of consecutive sets give the archive the whole job\n"
            "would have written. Pieces of different jobs (other arrays, another tick,\n"
            "other compression, other input or settings) or holding one set twice are\n"
            "refused, and so are pieces that miss some of the job's sets (fewer than\n"
            "the job's source gives, or a gap in the set numbers) unless --allow-gaps\n"
            "is given. OUT.npz is written under a temporary name and must not exist yet.\n";

        const char* list_help =
            "usage: corvane list [--all] [--plugin NAME]...\n"
            "\n"
            "Loads the plug-ins (by default CorvaneStd and CorvanePardrift) and lists\n"
            "the component types each interface knows. Plug-ins are searched for in\n"
            "CORVANE_PLUGIN_PATH, then beside the toolkit's libraries. Types whose\n"
            "name holds \"Test\" exist for the test suite and are shown with --all.\n";

        const char* config_help =
            "usage: corvane config TYPE[:NAME] [--describe] [--plugin NAME]...\n"
            "\n"
            "Prints the default configuration of a component type as JSON; with\n"
            "--describe, a table of its keys: type, default, unit and meaning.\n"
            "Plug-ins are loaded as for \"corvane list\".\n";

        // A mistake on the command line, as opposed to a job that failed: corvane_main returns 2
        // for it and 1 for other errors. Because it is a std::runtime_error too, its handler there
        // has to stand before the one for std::exception.
        struct UsageError : std::runtime_error {
            using std::runtime_error::runtime_error;
        };

        // "--name value" or "--name=value" at args[i]; advances i past the value.
        std::optional<std::string> option_value(const std::vector<std::string>& args, std::size_t& i,
                                                const std::string& name)
        {
            const std::string& a = args[i];
            // The two-word form. For "--first 5" at i = 3 this returns args[4] and leaves i at 4,
            // so the ++i of the caller's loop goes on with args[5]. The next word is taken
            // whatever it looks like, even when it starts with a dash.
            if (a == name) {
                if (i + 1 >= args.size()) {
                    throw UsageError(name + " needs a value");
                }
                return args[++i];
            }
            // The comparison includes the '=', so "--first=5" matches on its first 8 characters
            // and gives "5", while "--firstly=5" does not match. "--first=" gives an empty string,
            // which still counts as a value, unlike nullopt.
            if (a.compare(0, name.size() + 1, name + "=") == 0) {
                return a.substr(name.size() + 1);
            }
            return std::nullopt;
        }

        // The whole number text spells, if it is one within [lo, hi].
        std::optional<int> whole_number(const std::string& text, long lo, long hi)
        {
            // stol stops at the first character that is no digit and reports in used how far it
            // came, so "12x" gives 12 with used at 2 of 3 characters and is refused below. It
            // skips leading blanks, so " 12" passes while "12 " does not.
            std::size_t used = 0;
            long value = 0;
            try {
                value = std::stol(text, &used);
            }
            catch (const std::exception&) {
                // Both text without a number, the empty string included, and a number too large
                // for long come here, and the caller words the complaint.
                return std::nullopt;
            }
            if (used != text.size() || value < lo || value > hi) {
                return std::nullopt;
            }
            // The cast loses nothing as long as hi fits an int; the callers pass 1000000000 and
            // 4096.
            return int(value);
        }

        // Zero is accepted, unlike for a thread count. The upper limit keeps even the sum of a
        // --first and a --count, at most 2000000000, within a 32-bit int.
        int parse_count(const std::string& name, const std::string& text)
        {
            if (auto value = whole_number(text, 0, 1000000000L)) {
                return *value;
            }
            throw UsageError(name + " wants a whole number of depo sets, not \"" + text + "\"");
        }

        // Load the named plug-ins; those not found are reported on err.
        void load_plugins(const std::vector<std::string>& names, std::ostream& err, bool quiet_missing)
        {
            // Each name is tried by itself, so one missing plug-in does not keep the next from
            // loading. With quiet_missing nothing is said: cmd_config passes it because its own
            // complaint about an unknown type lists the plug-ins that did load.
            for (const auto& name : names) {
                try {
                    PluginManager::instance().add(name);
                }
                catch (const Exception& e) {
                    if (!quiet_missing) {
                        err << "corvane: plug-in " << name << " not loaded: " << e.what() << "\n";
                    }
                }
            }
        }

        // "1 depo", "2 depos"; nouns as "depo sets" lose their last letter for one.
        std::string counted(std::size_t n, const std::string& several)
        {
            // Cuts the last letter for exactly one: 1 with "complete sets" gives "1 complete set",
            // 0 gives "0 complete sets". It suits plurals made with a plain s; the overload below
            // takes both forms in full.
            return std::to_string(n) + " " + (n == 1 ? several.substr(0, several.size() - 1) : several);
        }
        std::string counted(std::size_t n, const std::string& one, const std::string& several)
        {
            return std::to_string(n) + " " + (n == 1 ? one : several);
        }

        // Redirect what components write to standard output.
        void redirect_stdout(const std::string& where)
        {
            // Works on file descriptor 1 and not just on std::cout, so printf and libraries
            // writing to the descriptor are redirected as well. The change lasts for the process;
            // a caller that wants the old target back has to save it first, as kokkos_runtime
            // does.
            if (where == "inherit") {
                return;
            }
            // Text still in the two buffers was written for the old target. Without these flushes
            // it would come out at the new one.
            std::cout.flush();
            std::fflush(stdout);
            const bool discard = where == "null";
            const std::string path = discard ? "/dev/null" : where;
            // A file that exists is emptied. O_CLOEXEC holds for fd alone: the copy dup2 makes as
            // descriptor 1 does not inherit the flag, so programs started later still have a
            // standard output.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                BOOST_THROW_EXCEPTION(
                    IOError() << errmsg{"--stdout: cannot open \"" + path + "\" (" + std::strerror(errno) + ")"});
            }
            ::dup2(fd, STDOUT_FILENO);
            ::close(fd);
            // With failbit set, insertions into std::cout do nothing until clear() is called, so
            // the formatting is skipped too and not just the writing. It also drops anything a
            // command itself sends there later, so the reports of run and response belong on err.
            if (discard) {
                // Code that formats large diagnostics checks std::cout first.
                std::cout.setstate(std::ios::failbit);
            }
        }

        bool known_log_level(const std::string& level)
        {
            // spdlog's from_str answers off for a name it does not know, so off is believed only
            // when the text really is "off".
            return spdlog::level::from_str(level) != spdlog::level::off || level == "off";
        }

        // The runner's own lines (progress, threads, summary) at the level;
        // the components' loggers at it too from debug down, else no lower
        // than warn, so their per-call info lines (timers, per-set counts)
        // show only when asked for. The field-response lines follow the
        // runner's level: they come once per plane and say why a first run
        // pauses for a while (the responses are being computed).
        void apply_log_level(const std::string& level)
        {
            // Levels grow with severity, so max picks the quieter one. "info" leaves the runner at
            // info and the components at warn; "debug" puts both at debug; "error" puts both at
            // error.
            const auto runner = spdlog::level::from_str(level);
            const auto components = runner <= spdlog::level::debug ? runner : std::max(runner, spdlog::level::warn);
            const auto name = spdlog::level::to_string_view(components);
            // The general level goes first, so that the two loggers set after it end at the
            // runner's level whatever it did to them.
            Log::set_level(std::string(name.data(), name.size()));
            Log::logger("corvane")->set_level(runner);
            Log::logger("field")->set_level(runner);
        }

        // What every command that sets up a job takes: the job file and the
        // options that shape its set-up.
        struct JobOptions {
            // An empty job_path stands for "none given yet": take_job_argument fills it once and
            // prepare_job refuses it when still empty.
            std::string job_path, stdout_to = "null";
            std::optional<std::string> log_level;  // none: the default split of levels
            // Texts of the form COMP.KEY=VALUE, unparsed and in the order given; prepare_job
            // applies them in that order.
            std::vector<std::string> sets;
            std::optional<int> kokkos_threads;
        };

        // Starts at 1, as a run on no threads makes no sense; leaving the option out is how to get
        // the default. The number reaches Kokkos as the text of KOKKOS_NUM_THREADS.
        int parse_threads(const std::string& name, const std::string& text)
        {
            if (auto value = whole_number(text, 1, 4096)) {
                return *value;
            }
            throw UsageError(name + " wants a thread count from 1 to 4096, not \"" + text + "\"");
        }

        // Take args[i] (and its value) when it is one of the job options or
        // the job file; false when it is none of them.
        bool take_job_argument(const std::vector<std::string>& args, std::size_t& i, JobOptions& job,
                               const std::string& command)
        {
            // Callers try their own options first and come here with what is left. Known options
            // are tested before the check for a dash, so a word with a dash that gets that far is
            // unknown; false then leaves i where it was, and the caller names the word in its
            // complaint.
            const std::string& a = args[i];
            if (auto v = option_value(args, i, "--log-level")) {
                // Checked while parsing, so a mistyped level is a usage error before the job file
                // is even opened.
                if (!known_log_level(*v)) {
                    throw UsageError("--log-level \"" + *v +
                                     "\" is not a level: use trace, debug, info, warn, error, critical or off");
                }
                job.log_level = *v;
            }
            else if (auto v = option_value(args, i, "--stdout")) {
                job.stdout_to = *v;
            }
            else if (auto v = option_value(args, i, "--set")) {
                job.sets.push_back(*v);
            }
            else if (auto v = option_value(args, i, "--kokkos-threads")) {
                job.kokkos_threads = parse_threads("--kokkos-threads", *v);
            }
            else if (!a.empty() && a[0] == '-') {
                return false;
            }
            else if (job.job_path.empty()) {
                // A second word without a dash is refused and does not replace the first, so a
                // forgotten option name shows up as an error that quotes both words.
                job.job_path = a;
            }
            else {
                throw UsageError(command + " takes one job file, but \"" + a + "\" follows \"" + job.job_path + "\"");
            }
            return true;
        }

        // Set the log level, read the job, apply the overrides and redirect
        // standard output: the pipeline of the job, its components not made yet.
        std::unique_ptr<Pipeline> prepare_job(const JobOptions& options, const std::string& command)
        {
            // The steps below depend on their order: the level holds while the job is read, the
            // overrides act on the loaded job, and the thread count is in the environment before
            // the caller runs the pipeline's setup().
            if (options.job_path.empty()) {
                throw UsageError(command + " needs a job file");
            }
            apply_log_level(options.log_level.value_or("info"));
            Job job = Job::load(options.job_path);
            for (const auto& text : options.sets) {
                // A --set that names no key or no component of the job is a
                // mistake on the command line, not a failed job.
                try {
                    // The "." makes paths in the value relative to the current folder, where the
                    // user typed them, and not to the folder of the job file.
                    job.apply(parse_override(text), ".");
                }
                catch (const ValueError& e) {
                    // Only a ValueError becomes a usage error with code 2. Other exceptions from
                    // the override pass through and end as failures with code 1.
                    throw UsageError(message_of(e));
                }
            }
            // The last argument of setenv, 1, overwrites a value already in the environment, so
            // the option wins over an exported KOKKOS_NUM_THREADS. Without the option the
            // environment stays as it was.
            if (options.kokkos_threads) {
                // Kokkos reads it when it comes up, during the set-up.
                setenv("KOKKOS_NUM_THREADS", std::to_string(*options.kokkos_threads).c_str(), 1);
            }
            // Comes after everything above that can refuse the command: a wrong job file or
            // override throws before an existing file named with --stdout is emptied.
            redirect_stdout(options.stdout_to);
            return std::make_unique<Pipeline>(std::move(job));
        }

        // Once per run, after the set-up has brought up the job's parallel
        // runtime (if any): what runs the parallel work, on how many threads.
        // where: "" for one process, " on each of 3 ranks".
        void log_threads(const std::string& where)
        {
            // The count means something only once the set-up is over, so the callers log it after
            // that. An empty runtime text stands for a job that brought up no parallel runtime.
            const std::string runtime = HostThreads::runtime();
            if (runtime.empty()) {
                Log::logger("corvane")->info("threads: {}{} (no parallel runtime in this job)", HostThreads::count(),
                                             where);
            }
            else {
                Log::logger("corvane")->info("threads: {}{} ({})", HostThreads::count(), where, runtime);
            }
        }

        // Runs a job in one process or, with a world of several ranks, as this rank's part of it.
        // Both ways fill the same few results (done, planned, stopped_by, written), from which the
        // end of the method words either the interruption or the summary. Returns 0, or 128 plus
        // the signal after a stop; failures leave as exceptions. Components write to the
        // redirected standard output, so apart from the help text everything said here goes to err
        // or to the log.
        int cmd_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, RunWorld* world)
        {
            JobOptions job;
            RunOptions options;
            bool quiet = false;
            for (std::size_t i = 0; i < args.size(); ++i) {
                const std::string& a = args[i];
                if (a == "--help" || a == "-h") {
                    out << run_help;
                    return 0;
                }
                // The options of run itself are tried before the shared ones. When one is
                // repeated, the last value counts.
                if (auto v = option_value(args, i, "--first")) {
                    options.first = parse_count("--first", *v);
                }
                else if (auto v = option_value(args, i, "--count")) {
                    options.count = parse_count("--count", *v);
                }
                else if (a == "--quiet") {
                    quiet = true;
                }
                else if (!take_job_argument(args, i, job, "run")) {
                    throw UsageError("unknown option \"" + a + "\" of run");
                }
            }
            // A null world and a world of one rank both take the path of a single process, and
            // without a world this process counts as the first rank.
            const bool shared = world && world->size() > 1;
            const bool first_rank = !world || world->rank() == 0;
            // Each rank opens the file with O_TRUNC, so under one name they would empty and
            // overwrite each other's output. With --stdout log.txt rank 0 keeps log.txt and rank 2
            // writes log.txt.rank-2. "null" and "inherit" are no file names and stay as they are.
            if (!first_rank && job.stdout_to != "null" && job.stdout_to != "inherit") {
                job.stdout_to += ".rank-" + std::to_string(world->rank());
            }
            // Caught from the start: a stop during the set-up leaves nothing.
            InterruptGuard interrupts;
            // The pipeline gets the function and not a value, so it can ask again during the run.
            // The guard is a local of this method and so covers the set-up, the run and the
            // report.
            options.stop_requested = &InterruptGuard::stop_signal;
            auto pipeline = prepare_job(job, "run");
            // Rank 0 writes the final names of a shared run; the others their pieces.
            pipeline->lock_outputs(first_rank);
            // Has to follow prepare_job, whose apply_log_level would otherwise set these levels
            // back to what the command line asked for.
            if (!first_rank) {
                // Rank 0 logs for the whole job and reports every rank's failure.
                Log::set_level("error");
                Log::logger("corvane")->set_level(spdlog::level::off);
            }
            std::size_t depos = 0, traces = 0, completed = 0;
            // The callback holds references to the locals of this method, so it is good only until
            // the method returns. --quiet drops the line but not the counting, as the totals go
            // into the final summary and completed into the message of a failed run.
            options.on_progress = [&](const Progress& p) {
                ++completed;
                depos += p.depos_in;
                traces += p.traces_out;
                if (!quiet) {
                    err << progress_text(p) << std::endl;
                }
            };
            // Inside a set that runs long, a line as each branch (each anode
            // of a detector) ends, so a long event shows it is moving.
            constexpr double branch_lines_after = 3.0;  // s into a set
            options.on_branch = [&](const BranchProgress& p) {
                // A set that has run for 2.5 s gives no line when a branch ends, one at 3.5 s
                // does, so jobs of short sets print just their one line a set.
                if (!quiet && p.input_seconds > branch_lines_after) {
                    err << branch_progress_text(p) << std::endl;
                }
            };
            // The clock starts after the job is read and before the set-up, so the time in the
            // summary includes computing field responses.
            const auto start = std::chrono::steady_clock::now();
            // planned stays negative while the number of sets is not known, and the report then
            // leaves out the "of N". In stopped_by only a positive value, a signal number, counts
            // as an interruption below; 0 means no stop, and RunWorld::stop_for_peer is -1 and so
            // does not count either.
            int done = 0, planned = -1, stopped_by = 0;
            std::string written, split;
            if (shared) {
                // The threads are shared out before execute() gets to work. The line about threads
                // is handed in as a callback, as it has to wait for a set-up that takes place
                // inside execute().
                DistributedRun run(*world, *pipeline);
                run.share_threads();
                const DistributedResult result = run.execute(
                    options, [&] { log_threads(" on each of " + std::to_string(world->size()) + " ranks"); });
                // Failures of a shared run come back as text in the result. Throwing it here puts
                // it on the same way as a failure in one process: a line on err and code 1.
                if (!result.error.empty()) {
                    BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{result.error});
                }
                done = result.done;
                planned = result.planned;
                stopped_by = result.stopped_by;
                written = result.written;
                // Set for a shared run alone, with its own leading blank, so the summary line
                // needs no case for a single process.
                split = " (" + result.split + ")";
            }
            else {
                pipeline->number_frames_from(options.first);
                try {
                    pipeline->setup();
                }
                catch (...) {
                    // A stop asked for while a component computed its set-up
                    // (field responses, say) ends the run, not as a failure.
                    if (const int sig = InterruptGuard::stop_signal()) {
                        // At this point no set has been processed, so there is nothing to
                        // summarize and the message can be fixed.
                        err << "corvane: interrupted during the set-up: nothing written" << std::endl;
                        return 128 + sig;
                    }
                    // Without a stop signal the exception goes on with its own type, so
                    // corvane_main still tells a lack of memory from other errors.
                    throw;
                }
                log_threads("");
                try {
                    done = pipeline->run(options);
                }
                catch (const std::exception& e) {
                    // The outputs were finalized with the sets completed before
                    // the failure (a full disk, memory exhausted): say where they are.
                    written = pipeline->output_summary();
                    // A set counted done may have failed on a sink's writing thread.
                    int lost = 0;
                    // Takes the largest loss of the outputs and not their sum, since the same set
                    // may be missing from several of them: with 2 sets lost by one and 3 by
                    // another, 3 are taken off. Components that write no files fail the cast and
                    // are passed over.
                    for (const auto& [tn, component] : pipeline->job_record().components) {
                        if (const auto* outputs = dynamic_cast<const Formats::IOutputFiles*>(component.get())) {
                            lost = std::max(lost, outputs->sets_lost_in_writing());
                        }
                    }
                    // completed is unsigned, so the subtraction is capped: with 5 completed and 3
                    // lost 2 remain, and with 1 completed and 3 lost the result is 0 instead of
                    // wrapping round to a huge number.
                    completed -= std::min(completed, std::size_t(lost));
                    // Wraps the first error in a new one, so the user reads the cause and what is
                    // left in one line: the cause, then "; the outputs keep the 4 complete sets: "
                    // and the summary of the outputs.
                    BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{std::string(e.what()) + "; the outputs keep the " +
                                                                   counted(completed, "complete sets") + ": " +
                                                                   (written.empty() ? "nothing written" : written)});
                }
                planned = pipeline->planned();
                stopped_by = pipeline->stopped_by();
                written = pipeline->output_summary();
            }
            if (stopped_by > 0) {
                // The test on planned also keeps a negative number away from counted, which takes
                // an unsigned one. With 3 sets done, 10 planned and the noun "depo sets" the line
                // reads "interrupted after 3 of 10 depo sets".
                err << "corvane: interrupted after "
                    << (planned >= 0 ? std::to_string(done) + " of " + counted(planned, pipeline->input_noun())
                                     : counted(done, pipeline->input_noun()))
                    << ": " << (written.empty() ? "nothing written" : written) << std::endl;
                // The shell's convention for a process ended by a signal: 130 after SIGINT (2),
                // 143 after SIGTERM (15).
                return 128 + stopped_by;
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Each rank that gets here makes this call, but the "corvane" logger is off on the
            // ranks other than 0, so a shared run gives one summary.
            Log::logger("corvane")->info("processed {} ({}, {}) in {:.1f} s{}: {}",
                                         counted(done, pipeline->input_noun()), counted(depos, "depo", "depos"),
                                         counted(traces, "trace", "traces"), seconds, split,
                                         written.empty() ? "nothing written" : written);
            return 0;
        }

        // The file names given to a command that takes no options; none
        // when --help asked for its help text (printed to out).
        std::optional<std::vector<std::string>> file_arguments(const std::vector<std::string>& args, const char* help,
                                                               const std::string& command, std::ostream& out)
        {
            // nullopt and an empty list differ: the first means the help was printed and the
            // caller returns 0, the second that no names were given, which the caller's check of
            // the count refuses. Words are read in order, so an unknown option before --help is
            // still an error.
            std::vector<std::string> paths;
            for (const auto& a : args) {
                if (a == "--help" || a == "-h") {
                    out << help;
                    return std::nullopt;
                }
                if (!a.empty() && a[0] == '-') {
                    throw UsageError("unknown option \"" + a + "\" of " + command);
                }
                paths.push_back(a);
            }
            return paths;
        }

        // Checks the count, the ending and the absence of the target before anything is read or
        // written, so these mistakes cost nothing and an existing archive is not replaced. An
        // exception from npz_recover ends the command with code 1.
        int cmd_recover(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            const auto given = file_arguments(args, recover_help, "recover", out);
            if (!given) {
                return 0;
            }
            const std::vector<std::string>& paths = *given;
            if (paths.size() != 2) {
                throw UsageError("recover takes a temporary file and the archive to write");
            }
            // The ending is compared exactly: "out.NPZ" is refused, and so is a file called just
            // ".npz", which has no extension to std::filesystem.
            if (std::filesystem::path(paths[1]).extension() != ".npz") {
                throw UsageError("recover: \"" + paths[1] + "\" must end in .npz");
            }
            if (std::filesystem::exists(paths[1])) {
                throw UsageError("recover: \"" + paths[1] + "\" exists; name a new file");
            }
            const Formats::NpzRecovery found = Formats::npz_recover(paths[0], paths[1]);
            err << "corvane: recovered " << found.groups << " complete sets (" << found.members << " arrays) to "
                << paths[1];
            // Tells that the temporary file ended in data that could not be kept; the command
            // still returns 0, as the complete sets were written.
            if (found.dropped_bytes) {
                err << "; the last " << found.dropped_bytes << " bytes held no complete set";
            }
            err << "\n";
            return 0;
        }

        // The first name is the target and the others are the pieces, so leaving out the target
        // would make the first piece the target; the check that it must not exist yet catches this
        // before anything is written.
        int cmd_merge(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            std::vector<std::string> rest;
            bool allow_gaps = false;
            // The flag is picked out first because file_arguments refuses any word with a dash,
            // and it may therefore stand anywhere. The comma with false gives both arms of the
            // conditional the type bool, as push_back alone returns void.
            for (const auto& a : args) {
                (a == "--allow-gaps" ? allow_gaps = true : (rest.push_back(a), false));
            }
            const auto given = file_arguments(rest, merge_help, "merge", out);
            if (!given) {
                return 0;
            }
            const std::vector<std::string>& paths = *given;
            // One piece is enough: two names are the least, the target and a piece.
            if (paths.size() < 2) {
                throw UsageError("merge takes the archive to write and at least one piece");
            }
            const std::string target = paths.front();
            const std::vector<std::string> pieces(paths.begin() + 1, paths.end());
            if (std::filesystem::path(target).extension() != ".npz") {
                throw UsageError("merge: \"" + target + "\" must end in .npz");
            }
            if (std::filesystem::exists(target)) {
                throw UsageError("merge: \"" + target + "\" exists; name a new file");
            }
            // Looks at the target's name before the pieces are read, so a bad one is not found out
            // after the work of merging.
            Formats::require_output_name(target, "merge");
            const MergeSummary merged = merge_archives(pieces, target, allow_gaps);
            err << "corvane: merged " << counted(merged.pieces, "pieces") << " into " << target << ": "
                << (merged.idents.empty() ? std::string("no sets")
                                          : Formats::named_idents("set", "sets", merged.idents))
                << "\n";
            return 0;
        }

        // Sets up the job as a run does, but instead of processing sets it tabulates each
        // component that is a plane impact response and writes the tables. The set-up may take
        // long while responses are computed, so everything about the output names that can be
        // checked is checked before it.
        int cmd_response(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            JobOptions job;
            std::string npz_path, png_path;
            for (std::size_t i = 0; i < args.size(); ++i) {
                const std::string& a = args[i];
                if (a == "--help" || a == "-h") {
                    out << response_help;
                    return 0;
                }
                if (auto v = option_value(args, i, "--out")) {
                    npz_path = *v;
                }
                else if (auto v = option_value(args, i, "--png")) {
                    png_path = *v;
                }
                else if (!take_job_argument(args, i, job, "response")) {
                    throw UsageError("unknown option \"" + a + "\" of response");
                }
            }
            // Asked for after the loop, so --out may stand before or after the job file and the
            // other options.
            if (npz_path.empty()) {
                throw UsageError("response needs --out FILE.npz");
            }
            if (std::filesystem::path(npz_path).extension() != ".npz") {
                throw UsageError("--out \"" + npz_path + "\" must end in .npz (the responses are a NumPy archive)");
            }
            // Refuse a missing folder before the responses are computed.
            Formats::require_output_name(npz_path, "--out");
            if (!png_path.empty()) {
                Formats::require_output_name(png_path, "--png");
            }
            auto pipeline = prepare_job(job, "response");
            pipeline->setup();
            std::vector<PlaneResponseTable> tables;
            // The tables keep the order of the pipeline's components, and the names in the closing
            // message follow it.
            for (const auto& [tn, component] : pipeline->components()) {
                // Chosen by interface and not by type name, so any component that implements
                // IPlaneImpactResponse is saved.
                if (const auto pir = std::dynamic_pointer_cast<IPlaneImpactResponse>(component)) {
                    tables.push_back(tabulate_plane_response(tn, *pir, pir->tick()));
                }
            }
            // Known only after the set-up, and raised before writing, so no empty archive is left
            // behind. It concerns the job's content and not the command line, hence a ValueError
            // and code 1.
            if (tables.empty()) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"job file \"" + job.job_path +
                                                             "\" has no plane impact response (IPlaneImpactResponse) "
                                                             "to save: add one, e.g. a PlaneImpactResponse"});
            }
            // The archive goes first: when two tables would share a key prefix it throws, and no
            // picture is drawn either.
            write_response_archive(tables, npz_path);
            if (!png_path.empty()) {
                write_response_picture(tables, png_path);
            }
            // Comes after both files are written and ends the components' work. The tables hold
            // their values in vectors of their own, so the message below can still use them.
            pipeline->finalize();
            std::string names;
            for (const auto& t : tables) {
                names += (names.empty() ? "" : ", ") + t.tn;
            }
            err << "corvane: saved " << tables.size() << " plane responses (" << names << ") to " << npz_path
                << (png_path.empty() ? "" : " and " + png_path) << "\n";
            return 0;
        }

        // Component types made for the test suite (KokkosTestFrameFilter,
        // TestDepoFramer) carry "Test" in their name.
        bool test_only_type(const std::string& type) { return type.find("Test") != std::string::npos; }

        // One line of types; returns how many test-only ones it left out.
        template <class I>
        int list_interface(std::ostream& out, const std::string& label, bool all)
        {
            const auto& types = Singleton<NamedFactoryRegistry<I>>::Instance().known_types();
            int hidden = 0;
            std::string line;
            for (const auto& t : types) {
                if (!all && test_only_type(t)) {
                    ++hidden;
                    continue;
                }
                line += " " + t;
            }
            // A line is printed for an interface without types too, and "(none)" also stands when
            // all of its types were left out; the returned count then feeds the closing note of
            // cmd_list.
            out << "  " << label << ":" << (line.empty() ? " (none)" : line) << "\n";
            return hidden;
        }

        // Collects the --plugin values from args[from] on. What other words mean depends on
        // positional: with a list they are added to it, as for config, and with a null pointer
        // they are an error, as for list.
        std::vector<std::string> parse_plugin_options(const std::vector<std::string>& args, std::size_t from,
                                                      std::vector<std::string>* positional)
        {
            std::vector<std::string> plugins;
            for (std::size_t i = from; i < args.size(); ++i) {
                if (auto v = option_value(args, i, "--plugin")) {
                    plugins.push_back(*v);
                }
                else if (!args[i].empty() && args[i][0] == '-') {
                    throw UsageError("unknown option \"" + args[i] + "\"");
                }
                else if (positional) {
                    positional->push_back(args[i]);
                }
                else {
                    throw UsageError("unexpected argument \"" + args[i] + "\"");
                }
            }
            // The defaults stand in only when no plug-in was named, so "--plugin X" loads X alone.
            return plugins.empty() ? default_plugins : plugins;
        }

        // Prints the plug-ins and then, interface by interface, the types they brought. A plug-in
        // that cannot be loaded is shown as not found and the listing goes on, with code 0 at the
        // end.
        int cmd_list(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            for (const auto& a : args) {
                if (a == "--help" || a == "-h") {
                    out << list_help;
                    return 0;
                }
            }
            std::vector<std::string> rest;
            bool all = false;
            // --all is taken out here because parse_plugin_options refuses options other than
            // --plugin.
            for (const auto& a : args) {
                if (a == "--all") {
                    all = true;
                }
                else {
                    rest.push_back(a);
                }
            }
            const auto plugins = parse_plugin_options(rest, 0, nullptr);
            out << "plug-ins:\n";
            for (const auto& name : plugins) {
                // Loads by itself and not through load_plugins, as it needs the Plugin for its
                // path and puts the failure in the listing on out as well as on err.
                try {
                    const Plugin* p = PluginManager::instance().add(name);
                    out << "  " << name << "  " << p->path() << "\n";
                }
                catch (const Exception& e) {
                    out << "  " << name << "  (not found)\n";
                    err << "corvane: " << e.what() << "\n";
                }
            }
            out << "components by interface:\n";
            // Only the interfaces summed here count towards the hidden types. A type that
            // implements several of them is counted once for each, and the results for
            // IConfigurable and ITerminal are dropped so as not to count the same types again.
            int hidden = list_interface<IDepoSetSource>(out, "IDepoSetSource", all);
            hidden += list_interface<IDepoSetFilter>(out, "IDepoSetFilter", all);
            hidden += list_interface<IDepoFramer>(out, "IDepoFramer", all);
            hidden += list_interface<IFrameFilter>(out, "IFrameFilter", all);
            hidden += list_interface<IDepoSetSink>(out, "IDepoSetSink", all);
            hidden += list_interface<IFrameSink>(out, "IFrameSink", all);
            hidden += list_interface<IAnodePlane>(out, "IAnodePlane", all);
            hidden += list_interface<IPlaneImpactResponse>(out, "IPlaneImpactResponse", all);
            hidden += list_interface<IRandom>(out, "IRandom", all);
            list_interface<IConfigurable>(out, "IConfigurable", all);  // the same types again
            list_interface<ITerminal>(out, "ITerminal", all);
            if (hidden > 0) {
                out << "(" << hidden << " component type" << (hidden == 1 ? "" : "s")
                    << " for the test suite not shown: \"corvane list --all\" shows them)\n";
            }
            return 0;
        }

        const char* cache_help =
            "usage: corvane cache [list|clear] [--dir DIR]\n"
            "\n"
            "The field responses the built-in model computes are kept in a cache folder\n"
            "(PlaneImpactResponse \"cache_dir\": by default $XDG_CACHE_HOME/pardrift, else\n"
            "~/.cache/pardrift). \"list\" (the default) shows its field-response files,\n"
            "least recently used first, with their sizes and the folder's limit; \"clear\"\n"
            "removes them (they are computed again when next needed). Nothing else in\n"
            "the folder is touched. A job that stores new responses removes the least\n"
            "recently used others beyond the limit: 1000 MB, or PARDRIFT_CACHE_LIMIT (MB),\n"
            "or PlaneImpactResponse \"cache_limit\" (MB) for one job.\n"
            "\n"
            "options:\n"
            "  --dir DIR             the cache folder (default: PlaneImpactResponse's)\n";

        // Decimal megabytes, as for the cache limit: 1500000 bytes give "1.5 MB", and 40000 bytes
        // show as "0.0 MB".
        std::string megabytes(std::uintmax_t bytes) { return fmt::format("{:.1f} MB", double(bytes) / 1e6); }

        // Finds the folder, from --dir or from the default configuration of PlaneImpactResponse,
        // and then lists or clears it through FieldCacheFolder. No job is read, so a "cache_dir"
        // set in a job file is not seen here; --dir names such a folder.
        int cmd_cache(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            // Listing is the default, so deleting takes an explicit "clear". When several actions
            // are given the last one counts.
            std::string action = "list", dir;
            for (std::size_t i = 0; i < args.size(); ++i) {
                if (args[i] == "--help" || args[i] == "-h") {
                    out << cache_help;
                    return 0;
                }
                if (auto v = option_value(args, i, "--dir")) {
                    dir = *v;
                }
                else if (args[i] == "list" || args[i] == "clear") {
                    action = args[i];
                }
                else {
                    throw UsageError("cache takes list or clear and --dir DIR, not \"" + args[i] + "\"");
                }
            }
            // Asking the component for its default keeps the rule for the folder in one place.
            // This needs the plug-in that holds the component, so a failure to load it is
            // reported; with --dir no plug-in is loaded at all.
            if (dir.empty()) {
                // The folder the jobs use by default: PlaneImpactResponse's own.
                load_plugins({"CorvaneStd"}, err, false);
                dir = get<std::string>(Factory::lookup<IConfigurable>("PlaneImpactResponse")->default_configuration(),
                                       "cache_dir");
                if (dir.empty()) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{"no cache folder: neither XDG_CACHE_HOME nor HOME "
                                                                 "is set (give --dir DIR)"});
                }
            }
            const FieldCacheFolder folder(dir);
            const double limit_mb = FieldCacheFolder::limit_mb_from_environment();
            if (action == "clear") {
                std::uintmax_t bytes = 0;
                // clear() returns the entries it removed, so the count and the size in the message
                // tell what went and not what had been found before.
                const auto removed = folder.clear();
                for (const auto& e : removed) {
                    bytes += e.bytes;
                }
                out << "removed " << removed.size() << " field-response file" << (removed.size() == 1 ? "" : "s")
                    << " (" << megabytes(bytes) << ") from " << folder.folder().string() << "\n";
                return 0;
            }
            const auto entries = folder.entries();
            std::uintmax_t bytes = 0;
            for (const auto& e : entries) {
                bytes += e.bytes;
            }
            // The limit is in megabytes and megabytes() takes bytes, so it is multiplied first:
            // 1000 becomes 1000000000 bytes and prints as "1000.0 MB".
            out << "field-response cache " << folder.folder().string() << ": " << entries.size() << " file"
                << (entries.size() == 1 ? "" : "s") << ", " << megabytes(bytes) << " (limit "
                << megabytes(std::uintmax_t(limit_mb * 1e6)) << ")\n";
            for (const auto& e : entries) {
                // File times have a clock with an epoch of its own, which to_time_t cannot take.
                // The age of the entry against that clock's now is therefore added to the system
                // clock's now: a file last used two hours ago gives the present system time less
                // two hours. The cast brings the sum to the duration to_time_t expects.
                const auto written = std::chrono::system_clock::to_time_t(
                    std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                        e.last_used - std::filesystem::file_time_type::clock::now() +
                        std::chrono::system_clock::now()));
                // The format gives 16 characters and the closing null for a year of four digits,
                // well within 32. localtime turns the time into the user's zone and returns shared
                // storage, which strftime reads at once.
                char when[32];
                std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", std::localtime(&written));
                out << "  " << when << "  " << fmt::format("{:>9}", megabytes(e.bytes)) << "  "
                    << e.path.filename().string() << "\n";
            }
            return 0;
        }

        // Answers from a component made for the purpose and left unconfigured. The result goes to
        // out and remarks go to err, so the JSON on out can be piped into a file or another
        // program.
        int cmd_config(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
        {
            for (const auto& a : args) {
                if (a == "--help" || a == "-h") {
                    out << config_help;
                    return 0;
                }
            }
            std::vector<std::string> positional, rest;
            bool describe = false;
            // Takes the flag out first, as parse_plugin_options would refuse it; the comma with
            // false only gives both arms the type bool.
            for (const auto& a : args) {
                (a == "--describe" ? describe = true : (rest.push_back(a), false));
            }
            const auto plugins = parse_plugin_options(rest, 0, &positional);
            if (positional.size() != 1) {
                throw UsageError("config takes one TYPE[:NAME]");
            }
            // Missing plug-ins pass in silence, since the type may well come from one that loaded.
            // If it does not, the message below lists those that did.
            load_plugins(plugins, err, true);
            const std::string& tn = positional.front();
            // Only the part before the colon matters for whether the type exists; the full name is
            // used later to make the component.
            const std::string type = String::parse_pair(tn).first;
            // Looks for the type's factory function by its symbol in the loaded plug-ins, so a
            // mistyped name gets a message with the nearest type and the plug-ins before any
            // factory is asked for it.
            if (!PluginManager::instance().find("make_" + type + "_factory")) {
                BOOST_THROW_EXCEPTION(FactoryException()
                                      << errmsg{"unknown component type \"" + type + "\"" + did_you_mean_type(type) +
                                                " (plug-ins loaded: " +
                                                [] {
                                                    // A lambda called on the spot, which lets the list
                                                    // be joined in the middle of the message; it is
                                                    // built only when the type is unknown.
                                                    std::string names;
                                                    for (const auto& n : PluginManager::instance().plugin_names()) {
                                                        names += (names.empty() ? "" : ", ") + n;
                                                    }
                                                    return names.empty() ? std::string("none") : names;
                                                }() +
                                                "): see \"corvane list\""});
            }
            // Only configurable types are made: making others may have side
            // effects (bringing a runtime up) that a look at defaults must not.
            if (!Singleton<NamedFactoryRegistry<IConfigurable>>::Instance().known_types().count(type)) {
                // The remark is on err and the JSON value null on out, so a reader of out still
                // gets valid JSON. Having no configuration is an answer and not a failure, hence
                // code 0.
                err << "corvane: " << type << " takes no configuration\n";
                out << "null\n";
                return 0;
            }
            auto component = Factory::lookup_tn<IConfigurable>(tn);
            const Configuration defaults = component->default_configuration();
            // Without --describe the defaults are printed as JSON. With it there are three cases:
            // a component that describes its keys gives its table, one with null or empty defaults
            // has no keys to show, and one with defaults but no description gets those defaults
            // under a line that says so.
            if (!describe) {
                out << dump_json_for_people(defaults) << "\n";
            }
            else if (const ConfigKeys* keys = component->config_keys()) {
                out << keys->describe();
            }
            else if (defaults.isNull() || defaults.empty()) {
                out << type << " has no configuration keys\n";
            }
            else {
                out << type << " does not describe its keys; its defaults:\n" << dump_json_for_people(defaults) << "\n";
            }
            return 0;
        }

        // Brings the simulation plug-in's Kokkos up (and down again) to tell
        // its back end and thread count; the plug-in's own standard-output
        // lines about it are dropped so only the versions reach out.
        std::string kokkos_runtime()
        {
            // Failures come back as text beginning "not known: " and not as exceptions, so
            // "corvane --version" still prints its other versions when the plug-in or Kokkos
            // cannot be brought up.
            try {
                PluginManager::instance().add("CorvanePardrift");
            }
            catch (const Exception& e) {
                return std::string("not known: ") + message_of(e);
            }
            // Since C++17 the operands of << are evaluated from left to right, so cmd_version has
            // already put its first words out when this runs. If out is std::cout they may still
            // sit in the buffer and have to leave before standard output is redirected.
            std::cout.flush();
            std::fflush(stdout);
            // A second descriptor for the present standard output, kept open while redirect_stdout
            // replaces descriptor 1. It is negative when dup fails, and then nothing is put back.
            const int saved = ::dup(STDOUT_FILENO);
            std::string runtime;
            try {
                redirect_stdout("null");
                auto kokkos = Factory::lookup_tn<Interface>("KokkosEnv");
                // Asked for while the component is alive and before finalize() takes the runtime
                // down again.
                runtime = HostThreads::runtime() + ", " + std::to_string(HostThreads::count()) + " threads";
                if (auto terminal = std::dynamic_pointer_cast<ITerminal>(kokkos)) {
                    terminal->finalize();
                }
            }
            catch (const std::exception& e) {
                runtime = std::string("not known: ") + e.what();
            }
            // Lines the plug-in left in the C buffer have to go out while descriptor 1 still leads
            // to /dev/null; flushed after the restore they would land among the versions.
            std::cout.flush();
            std::fflush(stdout);
            // Takes back the failbit that redirect_stdout set. Without it whatever is written to
            // std::cout afterwards, the rest of the version text included when out is std::cout,
            // would be dropped.
            std::cout.clear();
            if (saved >= 0) {
                ::dup2(saved, STDOUT_FILENO);
                ::close(saved);
            }
            return runtime;
        }

        // The Kokkos version is the one compiled in, and the text after it tells what the runtime
        // came up with, which takes bringing it up for real.
        int cmd_version(std::ostream& out)
        {
            out << "corvane " << CORVANE_PROJECT_VERSION << " (Pardrift)\n"
                << "Kokkos " << CORVANE_KOKKOS_VERSION << ": " << kokkos_runtime() << "\n"
                << "FFTW " << fftwf_version << "\n";
            return 0;
        }
    }  // namespace

    // Picks the command and is the last stop for exceptions, which become a line on err and an
    // exit code. args starts with the command and does not hold the program's name. world may be
    // null, for a process on its own, and is handed on to run alone.
    int corvane_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, RunWorld* world)
    {
        try {
            if (args.empty()) {
                err << main_help;
                return 2;
            }
            const std::string& command = args.front();
            const std::vector<std::string> rest(args.begin() + 1, args.end());
            // These ranks return 0 without a word, as otherwise each rank of a job would print the
            // same listing or write the same archive.
            if (world && world->rank() != 0 && command != "run") {
                // Only a run is shared; the others are rank 0's alone.
                return 0;
            }
            if (command == "--help" || command == "-h" || command == "help") {
                out << main_help;
                return 0;
            }
            if (command == "--version" || command == "version") {
                return cmd_version(out);
            }
            if (command == "run") {
                return cmd_run(rest, out, err, world);
            }
            if (command == "response") {
                return cmd_response(rest, out, err);
            }
            if (command == "recover") {
                return cmd_recover(rest, out, err);
            }
            if (command == "merge") {
                return cmd_merge(rest, out, err);
            }
            if (command == "list") {
                return cmd_list(rest, out, err);
            }
            if (command == "config") {
                return cmd_config(rest, out, err);
            }
            if (command == "cache") {
                return cmd_cache(rest, out, err);
            }
            // Thrown inside the try block, so an unknown command ends in the handler just below
            // like the usage errors of the commands.
            throw UsageError("unknown command \"" + command + "\"");
        }
        catch (const UsageError& e) {
            // Adds a pointer to the help, which the other handlers leave out because help on usage
            // does not mend a failed job.
            err << "corvane: " << e.what() << "\n(see \"corvane --help\")\n";
            return 2;
        }
        catch (const std::bad_alloc&) {
            // Told apart from std::exception to give a plain message in place of the bare text of
            // bad_alloc, which would say little to a user.
            err << "corvane: error: out of memory\n";
            return 1;
        }
        catch (const std::exception& e) {
            err << "corvane: error: " << e.what() << "\n";
            return 1;
        }
        catch (...) {
            // For thrown objects that are no std::exception and so have no text to show.
            err << "corvane: error: unknown failure\n";
            return 1;
        }
    }

}  // namespace Corvane::App
