// Runs a job: loads its plug-ins, creates and configures its components
// through their factories, and pushes each depo set down the pipeline.
#ifndef CORVANE_APP_PIPELINE_H
#define CORVANE_APP_PIPELINE_H

#include "Corvane/App/Job.h"
#include "Corvane/Util/Interface.h"

#include <boost/any.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Corvane {
    class INode;
    class ITerminal;
}  // namespace Corvane

namespace Corvane::App {

    // What happened to one input of the source.
    struct Progress {
        int ordinal = 0;           // 1 for the first input of this run
        int total = -1;            // inputs this run will take, or -1 when unknown
        int ident = -1;            // the depo set's identifier, when the data is a depo set
        std::size_t depos_in = 0;  // depos in the input set
        std::size_t traces_out = 0;  // traces in the frames that reached sinks
        double seconds = 0.0;      // wall time of this input
        double seconds_left = -1;  // estimate for the rest, or -1 when unknown
    };

    // "depo set 3 (2/10): 120 depos in, 480 traces out, 0.52 s, 4.2 s left";
    // without a known total the count and the estimate are left out.
    std::string progress_text(const Progress& progress);

    struct RunOptions {
        int first = 0;   // inputs of the source to skip
        int count = -1;  // inputs to process at most, -1 for all
        std::function<void(const Progress&)> on_progress;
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
        // data), then resolve and type-check the pipeline. Errors name the
        // component ("type:name"); after one, the terminals made so far are
        // finalized.
        void setup();

        // Pull the source until the end of the stream (or count inputs),
        // push each through the nodes into the sinks, send the end of stream
        // through, then finalize every terminal in reverse order of creation.
        // A failure on an input is reported with the input's number and the
        // component, after the terminals are finalized (so files of earlier
        // inputs are complete). Returns the number of inputs processed.
        int run(const RunOptions& options = {});

        // Finalize every terminal, in reverse order of creation, once.
        void finalize();

        const Job& job() const { return m_job; }
        // The components made by setup(), as ("type:name", component), in
        // the job's order.
        const std::vector<std::pair<std::string, Interface::pointer>>& components() const { return m_components; }

       private:
        struct Stage {
            std::string tn;
            std::shared_ptr<INode> node;
        };
        void create();
        void configure();
        void build();
        boost::any end_of_stream() const;
        void push(boost::any data, Progress* progress);

        Job m_job;
        std::vector<std::pair<std::string, Interface::pointer>> m_components;  // in creation order
        std::vector<Stage> m_stages;
        std::string m_stream_type;  // output type of the source
        bool m_finalized = false;
    };

}  // namespace Corvane::App

#endif
