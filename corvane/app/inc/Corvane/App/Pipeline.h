// Runs a job: loads its plug-ins, creates and configures its components
// through their factories, and pushes each depo set down the pipeline.
#ifndef CORVANE_APP_PIPELINE_H
#define CORVANE_APP_PIPELINE_H

#include "Corvane/App/Job.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IFrame.h"
#include "Corvane/Util/Interface.h"

#include <boost/any.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Corvane::Formats {
    class OutputLock;
}  // namespace Corvane::Formats

namespace Corvane {
    class INode;
    class IRandom;
    class ITerminal;
}  // namespace Corvane

namespace Corvane::App {

    // What happened to one input of the source.
    struct Progress {
        int ordinal = 0;             // 1 for the first input of this run
        int total = -1;              // inputs this run will take, or -1 when unknown
        int ident = -1;              // the depo set's identifier, when the data is a depo set
        std::size_t depos_in = 0;    // depos in the input set
        std::size_t traces_out = 0;  // traces in the frames that reached sinks
        double seconds = 0.0;        // wall time of this input
        double seconds_left = -1;    // estimate for the rest, or -1 when unknown
    };

    // "depo set 3 (2/10): 120 depos in, 480 traces out, 0.52 s, 4.2 s left";
    // without a known total the count and the estimate are left out.
    std::string progress_text(const Progress& progress);

    // One branch of a stage of branches finished within an input.
    struct BranchProgress {
        int ident = -1;              // the input's identifier
        int branch = 0;              // 1 for the stage's first branch
        int branches = 0;            // branches of the stage
        std::string label;           // the node that makes the branch's frame, "type:name"
        double seconds = 0.0;        // wall time of this branch
        double input_seconds = 0.0;  // wall time of the input so far
        double seconds_left = 0.0;   // estimate for the stage's other branches
    };

    // "depo set 3: branch 2/24 (PardriftDepoTransform:apa1) in 1.52 s, 33.4 s
    // left in the set".
    std::string branch_progress_text(const BranchProgress& progress);

    struct RunOptions {
        int first = 0;   // inputs of the source to skip
        int count = -1;  // inputs to process at most, -1 for all
        std::function<void(const Progress&)> on_progress;
        // After every branch of a stage of branches, within an input.
        std::function<void(const BranchProgress&)> on_branch;
        // Asked before each input and before each step of one: a non-zero
        // value (a signal number, say) stops the run. An input that no sink
        // has taken yet is dropped; one that a sink has taken is finished,
        // so every output holds the same inputs.
        std::function<int()> stop_requested;
    };

    // Shares the branches of every input among processes that all run the
    // same pipeline (the ranks of a job, DistributedRun): each runs the
    // branches it owns and hands their frames to the joiner, which runs the
    // rest of the pipeline. Every call is made by every process in the same
    // order, input by input.
    class BranchShare {
       public:
        virtual ~BranchShare();
        // Whether this process runs branch b of a stage of n.
        virtual bool runs(int b, int n) const = 0;
        // Whether this process joins the branches' frames and runs what is
        // outside the stages of branches (the sinks before them included).
        virtual bool joins() const = 0;
        // Before each input, on every process: whether all go on to it (the
        // joiner's go decides).
        virtual bool proceed(bool go) = 0;
        // Not the joiner: the frame of branch b (null for the end of the
        // stream), or why it failed, to the joiner.
        virtual void hand_over(int b, const IFrame::pointer& frame) = 0;
        virtual void hand_over_failure(int b, const std::string& error) = 0;
        // The joiner: the frame of branch b of another process; an error
        // naming the process when it failed there.
        virtual IFrame::pointer take(int b, int n, const std::string& label) = 0;
        // After each input, failed or not: the branches not handed over or
        // taken yet (after a failure) are handed over as failed or taken
        // and dropped, so no process waits for them.
        virtual void end_input(int n, const std::string& failure) = 0;
    };

    class Pipeline {
       public:
        explicit Pipeline(Job job);
        // Finalizes terminals not finalized yet.
        ~Pipeline();
        Pipeline(const Pipeline&) = delete;
        Pipeline& operator=(const Pipeline&) = delete;

        // Load plug-ins, create every component in order, configure every
        // configurable one in order (its defaults updated with the job's
        // data), then resolve and type-check the pipeline, and check the
        // outputs: two components writing one file are refused, and
        // temporary files that an ended run left beside an output are
        // reported with a warning. Errors name the component ("type:name");
        // after one, the terminals made so far are finalized.
        void setup();
        // Before setup(): whether setup() locks the final name of every
        // output for the pipeline's lifetime (Formats::OutputLock), so a
        // second run writing one of them is refused when it starts. Off by
        // default: a host that makes several pipelines of one job in a
        // process (the Python module) writes through none of them at once.
        void lock_outputs(bool on) { m_lock_outputs = on; }
        // The run will skip the source's first `first` inputs
        // (RunOptions::first), so every component with a "first_frame_number"
        // key that the job does not set numbers its frames from `first`, and
        // jobs split with --first never give two frames one number. Before
        // setup() it shapes the configuration; after it, those components
        // are configured again.
        void number_frames_from(int first);

        // After setup(): the configuration a component was given (its
        // defaults updated with the job's data), null for a component that
        // takes none; and configuring it again with another.
        const Configuration* configuration(const std::string& tn) const;
        void reconfigure(const std::string& tn, const Configuration& cfg);
        // After setup(): the inputs the source will give, -1 when it cannot tell.
        int source_length() const;

        // Pull the source until the end of the stream (or count inputs),
        // push each through the nodes into the sinks, send the end of stream
        // through, then finalize every terminal in reverse order of creation.
        // A failure on an input is reported with the input's number and the
        // component, after the terminals are finalized (so files of earlier
        // inputs are complete). Returns the number of inputs processed.
        // A first input beyond a source that knows its length is an error
        // naming the length, raised before anything is written.
        // A stop (see RunOptions) ends the run early, finalizing as at the
        // end of the stream; stopped_by() then tells the stop's value.
        int run(const RunOptions& options = {});
        int stopped_by() const { return m_stopped_by; }
        // The inputs the last run was to take, -1 when the source could not tell.
        int planned() const { return m_planned; }
        // "depo sets" or "frames": what the source gives.
        std::string input_noun() const;
        // What every component that writes files holds, in the job's order,
        // joined with "; ": "frames 0-16 written to out/frames.npz"; empty
        // when nothing was written.
        std::string output_summary() const;

        // Before run(): share the branches of every input with other
        // processes (null: none). The run then checks for a stop only
        // between inputs, which every process must agree on.
        void share_branches(BranchShare* share) { m_share = share; }
        // After setup(): the branches of the job's stage of branches; 0 for a
        // straight pipeline or one of several such stages (whose branches
        // are not shared among processes).
        int branch_count() const;
        // After setup(): the branch of that stage a component is in, -1 for
        // one outside it.
        int branch_of(const std::string& tn) const;

        // Finalize every terminal, in reverse order of creation, once.
        void finalize();

        // For a host that takes the data itself (the Python module), after
        // setup(): the source's next input (false at the end of the stream),
        // and one input pushed through the nodes but not the sinks, giving
        // what the last node gives; the random sources restart for the input
        // as in run(), so its frames are those of the runner. Errors name the
        // component as in run().
        bool next_input(boost::any& out);
        boost::any through_nodes(boost::any data) const;
        // Terminals of this type are left to the host to finalize: one that
        // outlives the pipeline (a Python session keeps Kokkos up across
        // jobs) finalizes them at its own end.
        void leave_unfinalized(const std::string& type) { m_unfinalized_type = type; }
        // The job as run, as every component that writes files is told it
        // after setup(): the version, the configurations, the components.
        Formats::JobRecord job_record() const;

        const Job& job() const { return m_job; }
        // The components made by setup(), as ("type:name", component), in
        // the job's order.
        const std::vector<std::pair<std::string, Interface::pointer>>& components() const { return m_components; }

       private:
        struct Branch;
        // A node, or a stage of branches (no node).
        struct Stage {
            std::string tn;  // "type:name"; for branches "pipeline entry N"
            std::shared_ptr<INode> node;
            std::vector<Branch> branches;
        };
        struct Branch {
            std::string label;  // "branch 1 (PardriftDepoTransform:apa1)", as errors name it
            std::string maker;  // the node that makes its frame, "type:name"
            std::vector<Stage> nodes;
        };
        // What pushing one input down the stages keeps track of.
        struct PushState {
            Progress* progress = nullptr;
            const std::function<int()>* stop_requested = nullptr;
            const std::function<void(const BranchProgress&)>* on_branch = nullptr;
            bool sinks = true;   // false: the function nodes only (through_nodes)
            int depth = 0;       // 1 inside a branch
            bool taken = false;  // a sink has the data: finish it so every output agrees
            std::chrono::steady_clock::time_point started;
            // Frames whose traces progress counted, and the parts of each
            // joined frame, so a branch's traces are counted once when both
            // a sink in the branch and one after the join take them.
            std::vector<IFrame::pointer> counted;
            std::vector<std::pair<IFrame::pointer, std::vector<IFrame::pointer>>> joined;
        };
        // False when the data goes no further here (a process that hands
        // its branches to the joiner).
        bool push_through(const std::vector<Stage>& stages, std::size_t from, boost::any& data, PushState& state) const;
        // Runs a stage's branches and joins their frames into data; with
        // sink (the only stage after them, one that takes a frame in pieces)
        // each branch's frame goes to it as it comes instead, and streamed
        // tells that the sink has taken the input.
        bool push_branches(const Stage& stage, boost::any& data, PushState& state, const Stage* sink,
                           bool& streamed) const;
        // The sink that stage i's branches may give their frames to in
        // pieces, or null: the last stage, right after them, at the top.
        const Stage* piece_sink_after(const std::vector<Stage>& stages, std::size_t i, const PushState& state) const;
        IFrame::pointer run_branch(const Branch& branch, int b, const boost::any& data, PushState& state) const;
        void count_traces(const IFrame::pointer& frame, PushState& state) const;
        Stage stage_of(const std::string& entry) const;
        // The type check of stages from the data flowing into them; the
        // type that flows out.
        std::string check_types(const std::vector<Stage>& stages, std::string flowing, std::string from) const;
        void check_branches(const Stage& stage) const;
        void create();
        void configure();
        // The job's data over the component's defaults (unknown keys warned
        // about, --first's frame numbering filled in).
        Configuration effective_configuration(const std::string& tn, const IConfigurable& configurable,
                                              Configuration data) const;
        void build();
        boost::any end_of_stream() const;
        // Every random source of the job restarts its stream for the input
        // ident, so an input's draws do not depend on the inputs before it.
        void begin_input(int ident) const;
        // And for branch `branch` of a stage of branches within it, so a
        // branch's draws do not depend on the branches before it (which
        // other ranks may run).
        void begin_branch(int ident, int branch) const;
        // One input down the pipeline; options null for the end of the stream.
        void push(boost::any data, Progress* progress, const RunOptions* options);
        void check_outputs();
        // Tell every component that writes files the job as run.
        void record_job() const;

        Job m_job;
        std::vector<std::pair<std::string, Interface::pointer>> m_components;  // in creation order
        std::vector<Stage> m_stages;
        struct RandomSource {
            std::string tn;
            std::shared_ptr<IRandom> source;
            mutable bool warned = false;         // that it cannot restart, once a run
            mutable bool warned_branch = false;  // that it cannot restart for a branch
        };
        std::vector<RandomSource> m_randoms;
        struct Configured {
            std::string tn;
            Configuration cfg;
            bool numbered;  // it takes first_frame_number, which the job leaves to the runner
        };
        std::vector<Configured> m_configured;  // in creation order
        std::string m_stream_type;             // output type of the source
        bool m_finalized = false;
        int m_stopped_by = 0;
        int m_planned = -1;
        int m_first_frame_number = 0;
        std::map<std::string, Configuration> m_effective;
        std::string m_unfinalized_type;  // "type:name" -> configuration as configured
        bool m_lock_outputs = false;
        BranchShare* m_share = nullptr;
        std::vector<std::unique_ptr<Formats::OutputLock>> m_locks;  // held until the pipeline goes
    };

}  // namespace Corvane::App

#endif
