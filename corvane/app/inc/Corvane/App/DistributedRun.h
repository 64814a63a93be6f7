// One job run by the ranks of a RunWorld: each rank takes a share of the
// depo sets, and the files written equal those of one process.
#ifndef CORVANE_APP_DISTRIBUTEDRUN_H
#define CORVANE_APP_DISTRIBUTEDRUN_H

#include "Corvane/App/Pipeline.h"
#include "Corvane/App/RunWorld.h"

#include <functional>
#include <string>
#include <vector>

namespace Corvane::App {

    // What the whole job came to, on every rank.
    struct DistributedResult {
        int done = 0;         // sets done by all ranks
        int planned = 0;      // sets of the job
        int stopped_by = 0;   // the signal that stopped the job, 0 when none did
        std::string written;  // what the outputs hold (rank 0), as Pipeline::output_summary
        std::string error;    // why the job failed; empty when it did not
        // How the work was shared: "the sets shared among 4 ranks", or "the
        // branches of each set shared among 4 ranks".
        std::string split;
    };

    // How the ranks share a job.
    enum class Split { sets, branches };
    // Sets over ranks when there are at least as many sets as ranks (each
    // rank then has whole sets to itself, the cheapest split), or when the
    // job has no single stage of at least two branches to share; else the
    // branches of each set over the ranks.
    Split split_for(int sets, int ranks, int branches);

    // The sets [first, first + count) of the source that a rank takes.
    struct SetShare {
        int first = 0, count = 0;
    };
    // Consecutive shares, in rank order, as even as whole sets allow: rank
    // r of n takes sets first + r T / n up to first + (r + 1) T / n of the
    // job's T sets. Consecutive shares keep --first numbering right and
    // make the ranks' archives the pieces of the whole job's.
    SetShare share_of(int first, int total, int rank, int size);

    // The threads each rank's Kokkos takes: the CPUs it may use divided
    // among the ranks that may use them too (RunWorld::ranks_sharing_cpus);
    // at least 1.
    int threads_per_rank(int cpus_allowed, int ranks_sharing);

    // The archive rank `rank` of `size` writes for an output: a hidden file
    // beside it, "out/.frames.rank-1-of-3.npz" for "out/frames.npz".
    std::string piece_name(const std::string& output, int rank, int size);

    class DistributedRun {
       public:
        DistributedRun(RunWorld& world, Pipeline& pipeline);

        // Before the set-up: unless the user chose Kokkos' thread count
        // (KOKKOS_NUM_THREADS, OMP_NUM_THREADS, --kokkos-threads), give each
        // rank its share of the host's CPUs.
        void share_threads();

        // Set the pipeline up (after_setup is called then, on rank 0), run
        // this rank's share with options.first and options.count taken as
        // the whole job's, and join the ranks' archives on rank 0 into each
        // output. options.on_progress is called on rank 0 for every set of
        // the job, numbered in the order they end. options.stop_requested is
        // this process's own stop (a signal): it stops every rank, as does a
        // failure on any rank; every output then keeps every set completed.
        DistributedResult execute(const RunOptions& options, const std::function<void()>& after_setup);

       private:
        struct Merged {
            std::string final_name, one, several;
        };
        void split_outputs(Split split);
        std::string other_outputs() const;
        std::string merge_outputs(std::string& error);

        RunWorld& m_world;
        Pipeline& m_pipeline;
        std::vector<Merged> m_merged;
        // Outputs rank 0 alone writes whole when the ranks share branches
        // (those outside the branches or in its own): the other ranks write
        // empty pieces of them, removed at the end, and nothing is joined.
        std::vector<std::string> m_direct;
    };

}  // namespace Corvane::App

#endif
