// Reading an HDF5 file that may be damaged or hostile in a child process:
// the HDF5 library does not survive every damaged file (a few changed bytes
// can make it crash while it lists a group), so a file from outside is read
// where a crash costs only the child.
#include "Corvane/Formats/Hdf5.h"

#include "Corvane/Util/Exceptions.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Corvane::Formats {

    namespace {
        // A child that sends nothing for this long is taken to be stuck.
        constexpr int k_silence_ms = 120 * 1000;

        // Copies the value's bytes as they lie in memory. Both ends of the pipe are the same
        // program, one a fork of the other, so byte order and type sizes agree and nothing is
        // converted.
        void put(std::string& out, const void* data, std::size_t size)
        {
            out.append(static_cast<const char*>(data), size);
        }
        // A text record is the tag, an eight-byte length and the characters: tag 'I' with "no"
        // takes 1 + 8 + 2 = 11 bytes. The length goes first so that the text may hold any byte,
        // zeros included.
        void put_text(std::string& out, char tag, const std::string& text)
        {
            const std::uint64_t size = text.size();
            out.push_back(tag);
            put(out, &size, sizeof size);
            out += text;
        }

        // A write to a pipe may take only part of the bytes, so the loop goes on from where the
        // last one stopped and repeats one that a signal interrupted. Size 0 succeeds without
        // touching data, which an empty array needs.
        bool write_all(int fd, const void* data, std::size_t size)
        {
            const char* bytes = static_cast<const char*>(data);
            std::size_t at = 0;
            while (at < size) {
                const ssize_t n = ::write(fd, bytes + at, size - at);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return false;
                }
                at += std::size_t(n);
            }
            return true;
        }
        bool write_all(int fd, const std::string& bytes) { return write_all(fd, bytes.data(), bytes.size()); }

        // What the child reads: it hands each named array to the emitter.
        using Emitter = std::function<void(const std::string& name, const std::vector<double>& values)>;
        using Reading = std::function<void(const Hdf5Reader& h5, const Emitter& emit)>;

        // In the child: every array as 'D' name count values, or 'E'
        // message for the first error; 'Z' ends a complete answer. Arrays
        // go to the pipe as they come, never copied: after an error the
        // parent has read the arrays before it, and raises the error.
        [[noreturn]] void child_reads(int fd, const std::string& path, const Reading& reading)
        {
            // Holds just the closing record, 'Z' or an error; the arrays bypass it.
            std::string out;
            try {
                const Hdf5Reader h5(path);
                reading(h5, [fd](const std::string& name, const std::vector<double>& values) {
                    std::string head;
                    put_text(head, 'D', name);
                    const std::uint64_t count = values.size();
                    put(head, &count, sizeof count);
                    // The values go straight from the vector to the pipe after their head. If the
                    // pipe fails there is no way left to report anything, so the child ends with
                    // status 3, which the parent quotes.
                    if (!write_all(fd, head) || !write_all(fd, values.data(), values.size() * sizeof(double))) {
                        ::_exit(3);
                    }
                });
                out.push_back('Z');
            }
            catch (const IOError& e) {
                out.clear();
                // 'I' is kept apart from 'E' so that the parent can raise the same kind of error
                // again: IOError for 'I', ValueError for 'E'.
                put_text(out, 'I', message_of(e));
            }
            catch (const std::exception& e) {
                out.clear();
                const auto* known = dynamic_cast<const boost::exception*>(&e);
                put_text(out, 'E', known ? message_of(*known) : std::string(e.what()));
            }
            ::_exit(write_all(fd, out) ? 0 : 3);
        }

        // A cursor over the bytes received. The rule at <= bytes.size() holds throughout, so
        // bytes.size() - at cannot wrap; a take that fails moves nothing.
        struct Reply {
            std::string bytes;
            std::size_t at = 0;
            bool take(void* into, std::size_t size)
            {
                if (bytes.size() - at < size) {
                    return false;
                }
                if (size == 0) {
                    return true;  // into may be the null data() of an empty vector
                }
                std::memcpy(into, bytes.data() + at, size);
                at += size;
                return true;
            }
            // If the length is there but the text is cut short, the cursor has already passed the
            // length. The callers give up on the reply then, so it is not put back.
            bool take_text(std::string& text)
            {
                std::uint64_t size = 0;
                if (!take(&size, sizeof size) || bytes.size() - at < size) {
                    return false;
                }
                text = bytes.substr(at, std::size_t(size));
                at += std::size_t(size);
                return true;
            }
        };

        // The arrays `reading` emits, made in a child process.
        std::map<std::string, std::vector<double>> read_isolated(const std::string& path, const Reading& reading)
        {
            int fds[2];
            // O_CLOEXEC keeps the descriptors out of programs that another thread may start
            // meanwhile; a stray copy of the write end would hold back the end of file the parent
            // waits for.
            if (::pipe2(fds, O_CLOEXEC) != 0) {
                BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot read HDF5 file \"" + path + "\": no pipe (" +
                                                          std::strerror(errno) + ")"});
            }
            // The child gets its own copy of path and of the closure, so reading can be called
            // there directly and just the results have to travel back.
            const pid_t child = ::fork();
            if (child < 0) {
                // The text is taken before the closes, which may change errno.
                const std::string reason = std::strerror(errno);
                ::close(fds[0]);
                ::close(fds[1]);
                BOOST_THROW_EXCEPTION(
                    IOError() << errmsg{"cannot read HDF5 file \"" + path + "\": no child process (" + reason + ")"});
            }
            if (child == 0) {
                ::close(fds[0]);
                // A crash in the library ends the child by its signal, whatever
                // handlers the parent had: that is how the parent tells it.
                for (const int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
                    ::signal(sig, SIG_DFL);
                }
                // Does not come back: it leaves by _exit, so exit handlers and stdio buffers
                // inherited from the parent are not run or flushed a second time.
                child_reads(fds[1], path, reading);
            }
            ::close(fds[1]);
            // The parent's copy of the write end has to be closed by now: read reports the end
            // only when no process holds one open.
            Reply reply;
            bool stuck = false;
            char buffer[1 << 16];
            // The whole reply is drained before waitpid. Waiting first would deadlock on a large
            // array, with the child blocked on a full pipe.
            for (;;) {
                pollfd p{fds[0], POLLIN, 0};
                // The limit is on silence, not on the total: each poll starts it anew, so a child
                // that sends something every 100 s may run on.
                const int ready = ::poll(&p, 1, k_silence_ms);
                if (ready < 0 && errno == EINTR) {
                    continue;
                }
                // The kill makes sure that the waitpid below returns.
                if (ready == 0) {
                    stuck = true;
                    ::kill(child, SIGKILL);
                    break;
                }
                const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                reply.bytes.append(buffer, std::size_t(n));
            }
            ::close(fds[0]);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
            // Throws whenever it is called, so the code after a call is not reached.
            const auto damaged = [&](const std::string& what) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"HDF5 file \"" + path + "\": " + what});
            };
            // Tested before the signal: a stuck child was ended by SIGKILL and would otherwise be
            // reported as a crash of the library.
            if (stuck) {
                damaged("the HDF5 library found no end to reading it in " + std::to_string(k_silence_ms / 1000) +
                        " s (damaged?)");
            }
            // A crash outweighs what arrived before it: the arrays already received are dropped.
            if (WIFSIGNALED(status)) {
                damaged(std::string("damaged: the HDF5 library failed reading it (") + ::strsignal(WTERMSIG(status)) +
                        ")");
            }
            std::map<std::string, std::vector<double>> datasets;
            char tag = 0;
            while (reply.take(&tag, 1)) {
                std::string text;
                // 'Z' counts only as the very last byte. With anything after it the tag falls
                // through to the break below and the reply is refused.
                if (tag == 'Z' && reply.at == reply.bytes.size()) {
                    return datasets;
                }
                if ((tag == 'E' || tag == 'I') && reply.take_text(text)) {
                    if (tag == 'I') {
                        BOOST_THROW_EXCEPTION(IOError() << errmsg{text});
                    }
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{text});
                }
                std::uint64_t count = 0;
                // The count is compared by division, since count * 8 could wrap. With 20 bytes
                // left, 20 / 8 = 2, so a count of 3 is refused before any memory is taken for it.
                if (tag != 'D' || !reply.take_text(text) || !reply.take(&count, sizeof count) ||
                    (reply.bytes.size() - reply.at) / sizeof(double) < count) {
                    break;
                }
                std::vector<double>& values = datasets[text];
                values.resize(std::size_t(count));
                reply.take(values.data(), values.size() * sizeof(double));
            }
            // Reached when the reply stops before 'Z' or holds a malformed record, for example
            // after a child that left with status 3.
            damaged("its reader ended without a complete answer (exit status " + std::to_string(WEXITSTATUS(status)) +
                    ")");
            return {};
        }

    }  // namespace

    // An unwanted dataset comes back as an empty vector, so the map still names each one. wanted
    // runs in the child: what it changes in memory is not seen by the caller.
    std::map<std::string, std::vector<double>> read_root_datasets_isolated(
        const std::string& path, const std::function<bool(const std::string&)>& wanted)
    {
        return read_isolated(path, [&wanted](const Hdf5Reader& h5, const Emitter& emit) {
            for (const auto& name : h5.datasets("/")) {
                emit(name, wanted(name) ? h5.doubles(name) : std::vector<double>());
            }
        });
    }

    // Unwanted fields come back empty, as above. wanted is asked twice for a name and has to
    // answer the same both times, or a field is emitted twice or left out.
    std::map<std::string, std::vector<double>> read_table_fields_isolated(
        const std::string& path, const std::string& table, const std::function<bool(const std::string&)>& wanted)
    {
        return read_isolated(path, [&](const Hdf5Reader& h5, const Emitter& emit) {
            const std::vector<std::string> names = h5.fields(table);
            std::vector<std::string> read;
            for (const auto& name : names) {
                if (wanted(name)) {
                    read.push_back(name);
                }
            }
            std::vector<std::vector<double>> columns = h5.field_doubles(table, read);
            for (std::size_t j = 0; j < read.size(); ++j) {
                emit(read[j], columns[j]);
                std::vector<double>().swap(columns[j]);  // the child holds each column once
            }
            // Sent after the wanted columns; the order does not show in the result, a map sorted
            // by name.
            for (const auto& name : names) {
                if (!wanted(name)) {
                    emit(name, {});
                }
            }
        });
    }

}  // namespace Corvane::Formats
