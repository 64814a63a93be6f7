// The processes one run is shared among (the ranks of an MPI job), as the
// runner needs them: who is who, and the few messages they exchange. The
// runner knows no message-passing library; one implementation of this, built
// when MPI is found, does.
#ifndef CORVANE_APP_RUNWORLD_H
#define CORVANE_APP_RUNWORLD_H

#include "Corvane/App/Pipeline.h"

#include <functional>
#include <string>
#include <vector>

namespace Corvane::App {

    class RunWorld {
       public:
        virtual ~RunWorld();

        virtual int rank() const = 0;
        virtual int size() const = 0;
        // The ranks that may run on some CPU this rank may run on, this one
        // included: all the ranks of the host when the launcher bound none,
        // this one alone when it gave each rank CPUs of its own.
        virtual int ranks_sharing_cpus() const = 0;

        // Ask every other rank to stop, with value (a signal number, or
        // stop_for_peer). Only the first call sends.
        virtual void stop_all(int value) = 0;
        // The value of a stop another rank asked for, 0 when none did. On
        // rank 0 it also hands the progress of other ranks that has arrived
        // to on_progress. Never waits.
        virtual int poll(const std::function<void(const Progress&)>& on_progress) = 0;
        // From a rank other than 0: a set is done; rank 0 hears of it from
        // poll() or finish().
        virtual void send_progress(const Progress& progress) = 0;

        // Every rank calls it once, at the end, with what its run came to
        // (any text). Rank 0 gets every rank's text, in rank order, after
        // handing on the progress still to come; the others get nothing.
        virtual std::vector<std::string> finish(const std::string& outcome,
                                                const std::function<void(const Progress&)>& on_progress) = 0;
        // Rank 0's value, on every rank.
        virtual int from_first(int value) = 0;

        // From a rank other than 0: a piece of an input (the frame of a
        // branch, any bytes) to rank 0, which takes the pieces of each rank
        // in the order they were sent.
        virtual void send_piece(const std::string& bytes) = 0;
        // Rank 0: the next piece rank `from` sent; waits for it.
        virtual std::string receive_piece(int from) = 0;

        // The stop value of a rank that stops because another rank asked.
        static constexpr int stop_for_peer = -1;
    };

}  // namespace Corvane::App

#endif
