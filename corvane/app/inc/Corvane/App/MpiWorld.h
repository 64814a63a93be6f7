// The ranks of an MPI job as the runner's RunWorld.
#ifndef CORVANE_APP_MPIWORLD_H
#define CORVANE_APP_MPIWORLD_H

#include "Corvane/App/RunWorld.h"

#include <memory>

namespace Corvane::App {

    // True when a launcher started this process as a rank of a job (mpirun,
    // srun): then MPI is brought up; a program started alone never starts it.
    bool launched_as_rank();

    // Brings MPI up on construction (only the main thread calls it) and
    // down on destruction.
    class MpiWorld : public RunWorld {
       public:
        MpiWorld(int* argc, char*** argv);
        ~MpiWorld() override;
        MpiWorld(const MpiWorld&) = delete;
        MpiWorld& operator=(const MpiWorld&) = delete;

        int rank() const override;
        int size() const override;
        int ranks_sharing_cpus() const override;
        void stop_all(int value) override;
        int poll(const std::function<void(const Progress&)>& on_progress) override;
        void send_progress(const Progress& progress) override;
        std::vector<std::string> finish(const std::string& outcome,
                                        const std::function<void(const Progress&)>& on_progress) override;
        int from_first(int value) override;
        void send_piece(const std::string& bytes) override;
        std::string receive_piece(int from) override;

       private:
        struct State;
        std::unique_ptr<State> m;
    };

}  // namespace Corvane::App

#endif
