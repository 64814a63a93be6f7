#include "Corvane/App/MpiWorld.h"

#include <mpi.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Corvane/Util/Exceptions.h"

namespace Corvane::App {

    namespace {
        enum Tag : int { tag_stop = 1, tag_progress = 2, tag_finished = 3, tag_piece = 4 };

        // A Progress as it travels: fixed-size fields only.
        struct ProgressWire {
            std::int32_t ordinal, total, ident;
            std::uint64_t depos_in, traces_out;
            double seconds;
        };

        // MPI's blocking calls poll at full speed on the core of the rank
        // that waits. The ranks that share an event's branches wait while
        // rank 0 joins and writes it, on cores it compresses on: they wait
        // here instead, testing and sleeping, the sleep growing from 20 us
        // to at most 1 ms.
        class PoliteWait {
           public:
            void pause()
            {
                std::this_thread::sleep_for(m_sleep);
                m_sleep = std::min(2 * m_sleep, std::chrono::microseconds(1000));
            }

           private:
            std::chrono::microseconds m_sleep{20};
        };

        void wait_for(MPI_Request& request)
        {
            PoliteWait wait;
            int done = 0;
            for (MPI_Test(&request, &done, MPI_STATUS_IGNORE); !done; MPI_Test(&request, &done, MPI_STATUS_IGNORE)) {
                wait.pause();
            }
        }

        void wait_for_all(std::vector<MPI_Request>& requests)
        {
            for (auto& request : requests) {
                wait_for(request);
            }
        }

        // MPI_Probe, waiting politely.
        MPI_Status probe(int source, int tag)
        {
            PoliteWait wait;
            MPI_Status status;
            int arrived = 0;
            for (MPI_Iprobe(source, tag, MPI_COMM_WORLD, &arrived, &status); !arrived;
                 MPI_Iprobe(source, tag, MPI_COMM_WORLD, &arrived, &status)) {
                wait.pause();
            }
            return status;
        }
    }  // namespace

    bool launched_as_rank()
    {
        // Open MPI's launcher, then PMIx and PMI (srun, other launchers).
        for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK"}) {
            if (std::getenv(name)) {
                return true;
            }
        }
        return false;
    }

    struct MpiWorld::State {
        int rank = 0, size = 1, sharing = 1;
        int stop_received = 0;  // the first stop value another rank sent
        int stops_in = 0;       // stop messages received
        bool stop_sent = false;
        int stop_value = 0;                 // the buffer of the stop messages sent
        std::vector<int> stops_out;         // stop messages sent, per rank
        std::deque<ProgressWire> progress;  // buffers of the progress messages sent
        // Pieces sent without waiting, with their buffers, oldest first: a
        // rank goes on to its next branch while rank 0 still runs its own.
        std::deque<std::pair<MPI_Request, std::string>> pieces;
        std::vector<MPI_Request> requests;                 // of every message sent without waiting
        std::vector<std::optional<std::string>> finished;  // rank 0: the ranks' outcomes

        // Take the probed message; its kind says where it goes.
        void receive(const MPI_Status& status, const std::function<void(const Progress&)>& on_progress)
        {
            if (status.MPI_TAG == tag_stop) {
                int value = 0;
                MPI_Recv(&value, 1, MPI_INT, status.MPI_SOURCE, tag_stop, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
                ++stops_in;
                if (!stop_received) {
                    stop_received = value;
                }
            }
            else if (status.MPI_TAG == tag_progress) {
                ProgressWire wire{};
                MPI_Recv(&wire, sizeof wire, MPI_BYTE, status.MPI_SOURCE, tag_progress, MPI_COMM_WORLD,
                         MPI_STATUS_IGNORE);
                Progress p;
                p.ordinal = wire.ordinal;
                p.total = wire.total;
                p.ident = wire.ident;
                p.depos_in = wire.depos_in;
                p.traces_out = wire.traces_out;
                p.seconds = wire.seconds;
                if (on_progress) {
                    on_progress(p);
                }
            }
            else {
                // An outcome; or a piece no input waits for any more (its
                // rank failed on the way), taken so MPI can come down.
                int length = 0;
                MPI_Get_count(&status, MPI_CHAR, &length);
                std::string text(std::size_t(length), '\0');
                MPI_Recv(text.data(), length, MPI_CHAR, status.MPI_SOURCE, status.MPI_TAG, MPI_COMM_WORLD,
                         MPI_STATUS_IGNORE);
                if (status.MPI_TAG == tag_finished) {
                    finished.at(std::size_t(status.MPI_SOURCE)) = std::move(text);
                }
            }
        }
    };

    MpiWorld::MpiWorld(int* argc, char*** argv) : m(std::make_unique<State>())
    {
        int provided = 0;
        // Only the main thread calls MPI; Kokkos' threads never do.
        MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided);
        MPI_Comm_rank(MPI_COMM_WORLD, &m->rank);
        MPI_Comm_size(MPI_COMM_WORLD, &m->size);
        // The CPU masks of the host's ranks, to see which of them share CPUs.
        MPI_Comm host;
        MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, m->rank, MPI_INFO_NULL, &host);
        int host_size = 1;
        MPI_Comm_size(host, &host_size);
        cpu_set_t mine;
        CPU_ZERO(&mine);
        sched_getaffinity(0, sizeof mine, &mine);
        std::vector<cpu_set_t> all(static_cast<std::size_t>(host_size));
        MPI_Allgather(&mine, sizeof mine, MPI_BYTE, all.data(), sizeof mine, MPI_BYTE, host);
        MPI_Comm_free(&host);
        m->sharing = 0;
        for (auto& other : all) {
            cpu_set_t both;
            CPU_AND(&both, &mine, &other);
            m->sharing += CPU_COUNT(&both) > 0;
        }
        m->sharing = std::max(1, m->sharing);
        m->stops_out.assign(std::size_t(m->size), 0);
        m->finished.resize(std::size_t(m->size));
    }

    MpiWorld::~MpiWorld()
    {
        if (!m->requests.empty()) {
            MPI_Waitall(int(m->requests.size()), m->requests.data(), MPI_STATUSES_IGNORE);
        }
        MPI_Finalize();
    }

    int MpiWorld::rank() const { return m->rank; }
    int MpiWorld::size() const { return m->size; }
    int MpiWorld::ranks_sharing_cpus() const { return m->sharing; }

    void MpiWorld::stop_all(int value)
    {
        if (m->stop_sent) {
            return;
        }
        m->stop_sent = true;
        m->stop_value = value;
        for (int other = 0; other < m->size; ++other) {
            if (other == m->rank) {
                continue;
            }
            m->requests.emplace_back();
            MPI_Isend(&m->stop_value, 1, MPI_INT, other, tag_stop, MPI_COMM_WORLD, &m->requests.back());
            ++m->stops_out[std::size_t(other)];
        }
    }

    int MpiWorld::poll(const std::function<void(const Progress&)>& on_progress)
    {
        // Rank 0 takes every kind of message as it comes, so no message it
        // leaves waiting holds up the ones behind it; but the pieces of an
        // input, which it takes in their order when it joins them.
        const std::vector<int> tags =
            m->rank == 0 ? std::vector<int>{tag_stop, tag_progress, tag_finished} : std::vector<int>{tag_stop};
        for (const int tag : tags) {
            for (;;) {
                int arrived = 0;
                MPI_Status status;
                MPI_Iprobe(MPI_ANY_SOURCE, tag, MPI_COMM_WORLD, &arrived, &status);
                if (!arrived) {
                    break;
                }
                m->receive(status, on_progress);
            }
        }
        return m->stop_received;
    }

    void MpiWorld::send_progress(const Progress& p)
    {
        m->progress.push_back({p.ordinal, p.total, p.ident, p.depos_in, p.traces_out, p.seconds});
        m->requests.emplace_back();
        MPI_Isend(&m->progress.back(), sizeof(ProgressWire), MPI_BYTE, 0, tag_progress, MPI_COMM_WORLD,
                  &m->requests.back());
    }

    std::vector<std::string> MpiWorld::finish(const std::string& outcome,
                                              const std::function<void(const Progress&)>& on_progress)
    {
        if (m->rank == 0) {
            m->finished[0] = outcome;
            // A rank's progress comes before its outcome (messages from one
            // rank arrive in order), so every set is handed on by the end.
            for (;;) {
                std::size_t count = 0;
                for (const auto& text : m->finished) {
                    count += text.has_value();
                }
                if (count == m->finished.size()) {
                    break;
                }
                const MPI_Status status = probe(MPI_ANY_SOURCE, MPI_ANY_TAG);
                m->receive(status, on_progress);
            }
        }
        else {
            MPI_Request sent;
            MPI_Isend(outcome.data(), int(outcome.size()), MPI_CHAR, 0, tag_finished, MPI_COMM_WORLD, &sent);
            wait_for(sent);
        }
        // Take the stop messages still on their way to this rank, so every
        // message sent is received before MPI comes down.
        std::vector<int> stops_to(std::size_t(m->size), 0);
        MPI_Request reduced;
        MPI_Iallreduce(m->stops_out.data(), stops_to.data(), m->size, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &reduced);
        wait_for(reduced);
        while (m->stops_in < stops_to[std::size_t(m->rank)]) {
            const MPI_Status status = probe(MPI_ANY_SOURCE, tag_stop);
            m->receive(status, on_progress);
        }
        wait_for_all(m->requests);
        m->requests.clear();
        m->progress.clear();
        for (auto& [request, buffer] : m->pieces) {
            wait_for(request);
        }
        m->pieces.clear();
        std::vector<std::string> outcomes;
        if (m->rank == 0) {
            for (auto& text : m->finished) {
                outcomes.push_back(std::move(*text));
            }
        }
        return outcomes;
    }

    void MpiWorld::send_piece(const std::string& bytes)
    {
        if (bytes.size() > std::size_t(std::numeric_limits<int>::max())) {
            BOOST_THROW_EXCEPTION(RuntimeError()
                                  << errmsg{"a piece of " + std::to_string(bytes.size()) +
                                            " bytes is more than one message to rank 0 can carry (2 GiB): share the "
                                            "sets among the ranks instead (give at least as many sets as ranks)"});
        }
        // The buffers of pieces rank 0 has taken are freed as new ones go.
        while (!m->pieces.empty()) {
            int done = 0;
            MPI_Test(&m->pieces.front().first, &done, MPI_STATUS_IGNORE);
            if (!done) {
                break;
            }
            m->pieces.pop_front();
        }
        m->pieces.emplace_back(MPI_REQUEST_NULL, bytes);
        auto& [request, buffer] = m->pieces.back();
        MPI_Isend(buffer.data(), int(buffer.size()), MPI_BYTE, 0, tag_piece, MPI_COMM_WORLD, &request);
    }

    std::string MpiWorld::receive_piece(int from)
    {
        MPI_Status status = probe(from, tag_piece);
        int length = 0;
        MPI_Get_count(&status, MPI_BYTE, &length);
        std::string bytes(std::size_t(length), '\0');
        MPI_Recv(bytes.data(), length, MPI_BYTE, from, tag_piece, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        return bytes;
    }

    int MpiWorld::from_first(int value)
    {
        MPI_Request request;
        MPI_Ibcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD, &request);
        wait_for(request);
        return value;
    }

}  // namespace Corvane::App
