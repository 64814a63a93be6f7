#include "Corvane/Formats/OutputLock.h"

#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Util/Exceptions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace Corvane::Formats {

    namespace {
        std::string lock_name(const std::string& path)
        {
            const fs::path p(path);
            return (p.parent_path() / ("." + p.filename().string() + ".lock")).string();
        }

        // "process 123 on host h", as the holder wrote it, or less when it
        // has not written it yet.
        std::string holder_of(int fd)
        {
            char text[256] = {};
            const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
            std::string holder(text, n > 0 ? std::size_t(n) : 0);
            while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) {
                holder.pop_back();
            }
            return holder.empty() ? "another process" : holder;
        }
    }  // namespace

    OutputLock::OutputLock(const std::string& path, const std::string& what) : m_lock_path(lock_name(path))
    {
        // The holder removes the file when it ends: a lock taken on a file
        // removed (or replaced) since it was opened locks nothing, so the
        // name is opened again.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const int fd = ::open(m_lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0) {
                const std::string reason = std::strerror(errno);
                BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot lock output \"" + path + "\" (for " + what +
                                                          "): lock file \"" + m_lock_path + "\": " + reason});
            }
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int saved = errno;
                const std::string holder = saved == EWOULDBLOCK ? holder_of(fd) : "";
                ::close(fd);
                if (saved == EINTR) {
                    continue;
                }
                if (saved == EWOULDBLOCK) {
                    BOOST_THROW_EXCEPTION(IOError() << errmsg{"output \"" + path + "\" (for " + what +
                                                              ") is being written by another run, " + holder +
                                                              " (lock file \"" + m_lock_path +
                                                              "\"): wait for it to end, or give this run "
                                                              "another name"});
                }
                BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot lock output \"" + path + "\" (for " + what +
                                                          "): " + std::strerror(saved)});
            }
            struct stat held {
            }, named{};
            if (::fstat(fd, &held) != 0 || ::lstat(m_lock_path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
                held.st_ino != named.st_ino) {
                ::close(fd);
                continue;
            }
            const std::string me = "process " + std::to_string(::getpid()) + " on host " + temporary_host() + "\n";
            // Should this fail, the lock holds all the same; only the holder's name is missing.
            const bool recorded =
                ::ftruncate(fd, 0) == 0 && ::pwrite(fd, me.data(), me.size(), 0) == ssize_t(me.size());
            (void)recorded;
            m_fd = fd;
            return;
        }
        BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot lock output \"" + path + "\" (for " + what +
                                                  "): lock file \"" + m_lock_path +
                                                  "\" keeps being replaced by another process"});
    }

    OutputLock::~OutputLock()
    {
        if (m_fd >= 0) {
            // Removed while still held, so no other run locks a file that is going away.
            ::unlink(m_lock_path.c_str());
            ::close(m_fd);
        }
    }

}  // namespace Corvane::Formats
