/*
 * Runs one pipeline job on several ranks and gathers its outcome on rank 0. Each rank sets up the
 * pipeline, works out its share of the sets or of the branches, and has its shared outputs renamed
 * to pieces of its own before it runs. Progress and stop requests pass through the RunWorld
 * meanwhile. At the end rank 0 adds up the encoded outcomes, joins the pieces and hands its exit
 * code to the others. The lists that split_outputs fills steer both the joining and the summaries,
 * so it has to come before them.
 */
#include "Corvane/App/DistributedRun.h"

#include "Corvane/App/Merge.h"
#include "Corvane/App/RankBranchShare.h"
#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/Logging.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace Corvane::App {

    namespace {
        // A rank's outcome as it travels to rank 0: fields split by a byte
        // that no message holds.
        struct RankOutcome {
            int done = 0, stopped_by = 0;
            bool failed = false;
            std::string error, others;

            static constexpr char sep = '\x1e';
            std::string encode() const
            {
                // The order of the fields is the contract with decode. Three sets done without
                // stop or failure travel as 3, 0, 0 and two empty fields.
                return std::to_string(done) + sep + std::to_string(stopped_by) + sep + (failed ? "1" : "0") + sep +
                       error + sep + others;
            }
            static RankOutcome decode(const std::string& text)
            {
                std::vector<std::string> fields(1);
                for (char c : text) {
                    // From the fifth field on a separator is plain text, so whatever the last
                    // field holds arrives whole.
                    if (c == sep && fields.size() < 5) {
                        fields.emplace_back();
                    }
                    else {
                        fields.back() += c;
                    }
                }
                // Text with too few fields is padded with empty ones, which read as zero, not
                // failed and no message.
                fields.resize(5);
                RankOutcome o;
                o.done = std::atoi(fields[0].c_str());
                o.stopped_by = std::atoi(fields[1].c_str());
                o.failed = fields[2] == "1";
                o.error = fields[3];
                o.others = fields[4];
                return o;
            }
        };

        // Whether component "type:name" is of the type.
        bool is_of_type(const std::string& tn, const std::string& type)
        {
            // The colon is part of the comparison, so "FrameFileSink:a" matches FrameFileSink
            // while a type whose name merely begins the same way does not.
            return tn == type || tn.rfind(type + ":", 0) == 0;
        }

        // An output written one file a set, which each rank writes for its own sets.
        bool one_file_per_set(const std::string& tn, const std::string& name)
        {
            return name.find("{ident}") != std::string::npos || is_of_type(tn, "FramePictureSink");
        }

        void join(std::string& into, const std::string& item)
        {
            // Skipping empty items keeps stray "; " separators out of the text.
            if (!item.empty()) {
                into += (into.empty() ? "" : "; ") + item;
            }
        }
    }  // namespace

    RunWorld::~RunWorld() = default;

    SetShare share_of(int first, int total, int rank, int size)
    {
        // A share runs from a rank's edge to the next rank's edge, so shares neither overlap nor
        // leave a gap. With first 10, total 7 and 3 ranks the edges are 10, 12, 14 and 17, giving
        // 2, 2 and 3 sets. With fewer sets than ranks some shares are empty, rank 0's among them.
        // The product is taken in long long so that it does not overflow an int.
        const auto edge = [&](int r) { return first + int((long long)total * r / size); };
        return {edge(rank), edge(rank + 1) - edge(rank)};
    }

    Split split_for(int sets, int ranks, int branches)
    {
        // Sharing by sets would leave ranks idle when there are fewer sets than ranks; 3 sets on 8
        // ranks go by branches if there are at least two of them. 8 sets on 8 ranks go by sets.
        return sets < ranks && branches >= 2 ? Split::branches : Split::sets;
    }

    int threads_per_rank(int cpus_allowed, int ranks_sharing)
    {
        // Rounds down but gives at least one thread: 16 CPUs for 3 ranks make 5 each, 2 CPUs for 4
        // ranks make 1. The inner maximum guards the division against zero.
        return std::max(1, cpus_allowed / std::max(1, ranks_sharing));
    }

    std::string piece_name(const std::string& output, int rank, int size)
    {
        // Rank 1 of 4 turns "out/frames.npz" into "out/.frames.rank-1-of-4.npz". The directory and
        // extension stay the same, and the name depends on nothing but the arguments, so rank 0
        // can work out the other ranks' pieces without asking them.
        const std::filesystem::path path(output);
        return (path.parent_path() / ("." + path.stem().string() + ".rank-" + std::to_string(rank) + "-of-" +
                                      std::to_string(size) + path.extension().string()))
            .string();
    }

    DistributedRun::DistributedRun(RunWorld& world, Pipeline& pipeline) : m_world(world), m_pipeline(pipeline) {}

    void DistributedRun::share_threads()
    {
        // A thread count already in the environment wins over the computed one.
        if (std::getenv("KOKKOS_NUM_THREADS") || std::getenv("OMP_NUM_THREADS")) {
            return;
        }
        // The CPUs are divided among the ranks that share them, since each would otherwise start
        // threads for all of them. The variable is read when Kokkos initializes, so this has to
        // run before that.
        const int threads = threads_per_rank(HostThreads::available(), m_world.ranks_sharing_cpus());
        setenv("KOKKOS_NUM_THREADS", std::to_string(threads).c_str(), 1);
    }

    void DistributedRun::split_outputs(Split split)
    {
        // Both lists are rebuilt from the pipeline's current outputs: m_merged for those joined
        // from pieces, m_direct for those rank 0 writes whole.
        m_merged.clear();
        m_direct.clear();
        for (const auto& [tn, component] : m_pipeline.components()) {
            const auto* outputs = dynamic_cast<const Formats::IOutputFiles*>(component.get());
            if (!outputs) {
                continue;
            }
            for (const auto& name : outputs->output_files()) {
                if (one_file_per_set(tn, name)) {
                    continue;
                }
                const bool hdf5_frames = is_of_type(tn, "FrameHdf5Sink") && Formats::is_hdf5_name(name);
                // Only these two kinds of file can be joined afterwards. Any other shared name is
                // refused here, before a set is processed. An HDF5 name counts only for a
                // FrameHdf5Sink.
                if (std::filesystem::path(name).extension() != ".npz" && !hdf5_frames) {
                    BOOST_THROW_EXCEPTION(ValueError()
                                          << errmsg{"\"" + tn + "\" writes \"" + name +
                                                    "\", one file for every set, which the ranks cannot share: give it "
                                                    "an .npz name (the ranks' archives are joined), or run the job in "
                                                    "one process"});
                }
                // Shared by branches, an output that only rank 0 gives sets
                // to is written by it whole, under its own name.
                const int branch = m_pipeline.branch_of(tn);
                const bool direct =
                    split == Split::branches &&
                    (branch < 0 || branch_owner(branch, m_pipeline.branch_count(), m_world.size()) == 0);
                if (direct) {
                    m_direct.push_back(name);
                    // Rank 0 keeps the real name. The other ranks go on to take a piece name, so
                    // that they cannot overwrite its file; execute deletes those pieces at the
                    // end.
                    if (m_world.rank() == 0) {
                        continue;
                    }
                }
                // The key whose value is the name: it is the one to change.
                const Configuration* cfg = m_pipeline.configuration(tn);
                // Without a configuration this is a null value, which has no keys, so the search
                // below finds nothing and the output is refused.
                Configuration moved = cfg ? *cfg : Configuration();
                bool found = false;
                if (moved.isObject()) {
                    for (const auto& key : moved.getMemberNames()) {
                        // Only top-level keys whose string equals the output name exactly are
                        // changed. A name the component puts together itself is not found this
                        // way.
                        if (moved[key].isString() && moved[key].asString() == name) {
                            moved[key] = piece_name(name, m_world.rank(), m_world.size());
                            found = true;
                        }
                    }
                }
                if (!found) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{"\"" + tn + "\" writes \"" + name +
                                                                 "\", but no key of its configuration names it: "
                                                                 "the ranks cannot each write a piece of it"});
                }
                m_pipeline.reconfigure(tn, moved);
                // A direct output has no pieces to join, so it stays out of m_merged.
                if (direct) {
                    continue;
                }
                const bool frames = is_of_type(tn, "FrameFileSink") || hdf5_frames;
                const bool depos = is_of_type(tn, "DepoFileSink");
                // The two wordings are the singular and plural that merge_outputs passes on for
                // its summary.
                m_merged.push_back({name,
                                    frames  ? "frame"
                                    : depos ? "depo set"
                                            : "set",
                                    frames  ? "frames"
                                    : depos ? "depo sets"
                                            : "sets"});
            }
        }
    }

    std::string DistributedRun::other_outputs() const
    {
        std::string out;
        for (const auto& [tn, component] : m_pipeline.components()) {
            const auto* outputs = dynamic_cast<const Formats::IOutputFiles*>(component.get());
            if (!outputs) {
                continue;
            }
            const auto names = outputs->output_files();
            // By now the outputs carry piece names, so those are what is compared. A direct output
            // matches on the other ranks and is left out there, while on rank 0 it still has its
            // own name and is reported. One matching file leaves out the component's whole
            // summary.
            const bool merged = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return std::any_of(m_merged.begin(), m_merged.end(),
                                   [&](const Merged& m) {
                                       return piece_name(m.final_name, m_world.rank(), m_world.size()) == n;
                                   }) ||
                       std::any_of(m_direct.begin(), m_direct.end(), [&](const std::string& d) {
                           return piece_name(d, m_world.rank(), m_world.size()) == n;
                       });
            });
            if (!merged) {
                join(out, outputs->output_summary());
            }
        }
        return out;
    }

    std::string DistributedRun::merge_outputs(std::string& error)
    {
        std::string written;
        for (const auto& output : m_merged) {
            std::vector<std::string> pieces;
            for (int r = 0; r < m_world.size(); ++r) {
                const std::string piece = piece_name(output.final_name, r, m_world.size());
                // A rank that left no piece is passed over, and an output without any piece is not
                // reported.
                if (std::filesystem::exists(piece)) {
                    pieces.push_back(piece);
                }
            }
            if (pieces.empty()) {
                continue;
            }
            // Caught for each output separately, so one that cannot be joined does not hold back
            // the rest.
            try {
                // The ranks' shares of a stopped or failed job may leave gaps:
                // the sets completed are joined all the same.
                const MergeSummary merged = Formats::is_hdf5_name(output.final_name)
                                                ? merge_hdf5_frames(pieces, output.final_name)
                                                : merge_archives(pieces, output.final_name, true);
                // Reached only after the join has returned, so a join that throws leaves the
                // pieces on disk for the command in the message below.
                for (const auto& piece : pieces) {
                    std::filesystem::remove(piece);
                }
                join(written, Formats::archive_summary(output.final_name, output.final_name, output.one, output.several,
                                                       merged.idents, "an empty archive"));
            }
            catch (const std::exception& e) {
                std::string list;
                for (const auto& piece : pieces) {
                    list += " " + piece;
                }
                join(error, std::string("joining the ranks' archives into \"") + output.final_name + "\" failed (" +
                                e.what() + "); they are kept: \"corvane merge " + output.final_name + list +
                                " --allow-gaps\" joins them");
            }
        }
        return written;
    }

    DistributedResult DistributedRun::execute(const RunOptions& options, const std::function<void()>& after_setup)
    {
        // Exceptions from setup and run end up in the outcome instead of leaving this method, so a
        // failed rank still takes part in finish and from_first with the others.
        const bool first_rank = m_world.rank() == 0;
        DistributedResult result;
        int global_done = 0;
        const auto start = std::chrono::steady_clock::now();
        // Rank 0 numbers every set of the job as it hears of it.
        const auto relay = [&](const Progress& p) {
            Progress q = p;
            q.ordinal = ++global_done;
            q.total = result.planned;
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Mean time per finished set times the sets left: 4 of 10 done after 20 seconds leave
            // 20 / 4 * 6 = 30 seconds. The count was raised just above, so it is never zero here.
            // The clock starts before setup, so setup time weighs on the early estimates.
            q.seconds_left = elapsed / global_done * std::max(0, result.planned - global_done);
            if (options.on_progress) {
                options.on_progress(q);
            }
        };

        RankOutcome mine;
        // Declared outside the try block because the pipeline is given its address, which is
        // withdrawn only after the catch.
        RankBranchShare branch_share(m_world);
        try {
            m_pipeline.setup();
            if (first_rank && after_setup) {
                after_setup();
            }
            const int length = m_pipeline.source_length();
            if (length < 0) {
                BOOST_THROW_EXCEPTION(ValueError()
                                      << errmsg{"the source does not tell how many inputs it gives, so they cannot be "
                                                "shared among " +
                                                std::to_string(m_world.size()) + " ranks: run the job in one process"});
            }
            // A first set beyond the end gives zero, not a negative total. A negative count means
            // no limit. A source of 10 with first 8 and count 5 leaves 2 sets.
            int total = std::max(0, length - options.first);
            if (options.count >= 0) {
                total = std::min(total, options.count);
            }
            result.planned = total;
            // Each rank decides this for itself without any exchange, so the ranks agree only if
            // they see the same source length, options and branches.
            const Split split = split_for(total, m_world.size(), m_pipeline.branch_count());
            // Shared by branches, every rank takes every set.
            const SetShare share = split == Split::branches
                                       ? SetShare{options.first, total}
                                       : share_of(options.first, total, m_world.rank(), m_world.size());
            result.split = std::string(split == Split::branches ? "the branches of each set" : "the sets") +
                           " shared among " + std::to_string(m_world.size()) + " ranks";
            if (split == Split::branches) {
                m_pipeline.share_branches(&branch_share);
                if (first_rank) {
                    // The ranks that share rank 0's CPUs hand it their
                    // branches' frames and then wait while it joins and
                    // writes them: its archives compress on their threads too.
                    HostThreads::set_archive_count(
                        std::min(HostThreads::available(), HostThreads::count() * m_world.ranks_sharing_cpus()));
                    Log::logger("corvane")->debug("rank 0 compresses its archives on {} threads",
                                                  HostThreads::archive_count());
                }
            }
            // The start is the set's position in the whole source, not in the share, so ranks
            // sharing by sets do not all begin at the same number.
            m_pipeline.number_frames_from(share.first);
            // Needs the pipeline set up, and has to precede run so that no rank opens an output
            // under the shared name.
            split_outputs(split);

            RunOptions own;
            own.first = share.first;
            own.count = share.count;
            if (first_rank) {
                own.on_branch = options.on_branch;  // rank 0 logs for the whole job
            }
            own.stop_requested = [&]() {
                // A stop asked for on this rank is passed to the others first. Otherwise the poll
                // tells whether another rank wants to stop, and it also delivers the others'
                // progress to the relay while this rank is busy.
                if (const int sig = options.stop_requested ? options.stop_requested() : 0) {
                    m_world.stop_all(sig);
                    return sig;
                }
                return m_world.poll(relay) ? RunWorld::stop_for_peer : 0;
            };
            // Counted as they end, so a rank that fails still tells its sets;
            // sets shared by branches end on rank 0, which counts them.
            own.on_progress = [&](const Progress& p) {
                // When branches are shared each rank goes through all the sets, so counting them
                // on every rank would multiply the total by the number of ranks.
                if (split == Split::branches && !first_rank) {
                    return;
                }
                ++mine.done;
                if (first_rank) {
                    relay(p);
                }
                else {
                    m_world.send_progress(p);
                }
            };
            // Rank 0 runs even without sets, so a job of none still writes
            // its (empty) outputs; a first set beyond the source fails there.
            // Ranks sharing branches all run, in step.
            if (share.count > 0 || first_rank || split == Split::branches) {
                m_pipeline.run(own);
                mine.stopped_by = m_pipeline.stopped_by();
            }
            else {
                // A rank without sets skips the run but still finalizes its pipeline.
                m_pipeline.finalize();
            }
        }
        catch (const std::exception& e) {
            mine.failed = true;
            mine.error = e.what();
            // Asks the other ranks to stop too, instead of letting them work on in a job that has
            // already failed.
            m_world.stop_all(RunWorld::stop_for_peer);
        }
        // Undone on success and failure alike: the pipeline must not keep a pointer to a local
        // object, and the archive thread count is set outside this run's own state.
        m_pipeline.share_branches(nullptr);
        HostThreads::set_archive_count(0);
        // Taken before the exchange because the encoded outcome carries it to rank 0.
        mine.others = other_outputs();

        // Rank 0 may still hear of sets from slower ranks here, so the relay is passed once more.
        // The position in the returned list is the rank number.
        const std::vector<std::string> outcomes = m_world.finish(mine.encode(), relay);
        int code = 0;
        if (first_rank) {
            std::string others;
            int failures = 0;
            for (std::size_t r = 0; r < outcomes.size(); ++r) {
                const RankOutcome o = RankOutcome::decode(outcomes[r]);
                result.done += o.done;
                // The lowest failed rank supplies the message and later ones are only counted:
                // three failures add "(and 2 more ranks failed)".
                if (o.failed && failures++ == 0) {
                    result.error =
                        "rank " + std::to_string(r) + " of " + std::to_string(outcomes.size()) + ": " + o.error;
                }
                // Only values above zero are taken as a signal number, and the first one found is
                // kept.
                if (o.stopped_by > 0 && !result.stopped_by) {
                    result.stopped_by = o.stopped_by;
                }
                join(others, o.others);
            }
            if (failures > 1) {
                result.error +=
                    " (and " + std::to_string(failures - 1) + " more rank" + (failures > 2 ? "s" : "") + " failed)";
            }
            std::string merge_error;
            // Joining waits until the ranks have handed in their outcomes, which they do after
            // their pipelines have ended.
            result.written = merge_outputs(merge_error);
            for (const auto& name : m_direct) {
                // Starts at 1 because rank 0 wrote the real file. The error code overload keeps a
                // missing piece from throwing.
                for (int r = 1; r < m_world.size(); ++r) {
                    std::error_code ignored;
                    std::filesystem::remove(piece_name(name, r, m_world.size()), ignored);
                }
            }
            join(result.written, others);
            if (!result.error.empty()) {
                result.error += "; the outputs keep the " + std::to_string(result.done) +
                                " complete sets: " + (result.written.empty() ? "nothing written" : result.written);
            }
            // Added after the sentence on the kept sets, so a failed join alone also makes the job
            // fail.
            join(result.error, merge_error);
            // An error outranks a stop and gives 1. A stop by signal 2 gives 130, as shells report
            // it.
            code = !result.error.empty() ? 1 : result.stopped_by > 0 ? 128 + result.stopped_by : 0;
        }
        code = m_world.from_first(code);
        if (!first_rank) {
            // Reverses the sum above, so 130 becomes signal 2 again. The totals and the list of
            // written files are filled in on rank 0 alone.
            result.stopped_by = code > 128 ? code - 128 : 0;
            if (code == 1) {
                result.error = "the job failed on another rank";
            }
        }
        return result;
    }

}  // namespace Corvane::App
