/*
 * Data is written to a hidden temporary file in the destination's own folder, and commit() renames
 * it onto the final name, so that name holds either what it held before or the complete new file.
 * The temporary name carries the host, the process id and random digits; temporaries_of() takes
 * such names apart again to find leftovers and judge whether their process may still run. A file
 * object is written, moved about in and truncated while open, then ended by commit(), discard() or
 * keep(), each of which closes the stream.
 */
#include "Corvane/Formats/AtomicFile.h"

#include "Corvane/Util/Exceptions.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace Corvane::Formats {

    namespace {
        // A bare "frames.npz" has no parent path and gives ".", since an empty string cannot be
        // opened or tested as a folder.
        std::string folder_of(const std::string& path)
        {
            const fs::path parent = fs::path(path).parent_path();
            return parent.empty() ? std::string(".") : parent.string();
        }

        // Takes the reason from errno, so nothing that could overwrite errno may come between the
        // failure and this call; callers that clean up first save it and put it back.
        [[noreturn]] void io_fail(const std::string& what, const std::string& path)
        {
            const std::string reason = std::strerror(errno);
            BOOST_THROW_EXCEPTION(IOError() << errmsg{what + " \"" + path + "\" (" + reason + ")"});
        }

        // "out/frames.npz" gives ".frames.npz.tmp-". The constructor and temporaries_of() both
        // build on this, so the names made and the names searched for stay in step.
        std::string temporary_prefix(const std::string& path)
        {
            return "." + fs::path(path).filename().string() + ".tmp-";
        }

        // 16 hex digits from the kernel's random source: a name another
        // process cannot guess, so it cannot plant a file or link there.
        std::string random_suffix()
        {
            unsigned char bytes[8];
            std::size_t got = 0;
            // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on
            // from got; an interrupted call adds 0.
            while (got < sizeof bytes) {
                const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
                if (n < 0 && errno != EINTR) {
                    io_fail("no random bytes for a temporary name", "getrandom");
                }
                got += n > 0 ? std::size_t(n) : 0;
            }
            static const char hex[] = "0123456789abcdef";
            std::string out;
            for (unsigned char b : bytes) {
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 15]);
            }
            return out;
        }

        // fsync of a folder, so a rename in it is on disk.
        bool sync_folder(const std::string& folder)
        {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                return false;
            }
            const bool ok = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync folders
            ::close(fd);
            return ok;
        }
    }  // namespace

    std::string temporary_host()
    {
        char name[HOST_NAME_MAX + 1] = {};
        // The last byte is withheld from gethostname, so a name cut to fit still ends in a zero.
        if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) {
            return "localhost";
        }
        std::string host(name);
        for (char& c : host) {
            // The host becomes part of a file name, where a '/' would split the path.
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                               c == '-' || c == '_';
            c = plain ? c : '_';
        }
        return host.substr(0, 64);
    }

    void require_output_folder(const std::string& path, const std::string& what)
    {
        if (path.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"no output file given for " + what + ": set it to a path"});
        }
        const std::string folder = folder_of(path);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"output folder \"" + folder + "\" does not exist (for " + what +
                                                      " = \"" + path + "\"): create it or change the path"});
        }
        // Creating a file in a folder takes both write and search permission.
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            const std::string reason = std::strerror(errno);
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"output folder \"" + folder +
                                                      "\" does not let this job create "
                                                      "files (" +
                                                      reason + ", for " + what + " = \"" + path +
                                                      "\"): change its permissions or the path"});
        }
    }

    void require_output_name(const std::string& path, const std::string& what)
    {
        require_output_folder(path, what);
        std::error_code ec;
        // The link itself is looked at, not its target: a link to a folder passes, because
        // rename() replaces the link. A name not yet in use passes too.
        if (fs::is_directory(fs::symlink_status(path, ec))) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"output \"" + path + "\" is a folder (for " + what +
                                                      "), so the file could not be put there: "
                                                      "remove the folder or change the path"});
        }
    }

    std::vector<TemporaryFile> temporaries_of(const std::string& path)
    {
        std::vector<TemporaryFile> out;
        const std::string prefix = temporary_prefix(path);
        const std::string here = temporary_host();
        std::error_code ec;
        // A folder that cannot be read ends the loop through ec instead of throwing.
        for (fs::directory_iterator it(folder_of(path), ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.compare(0, prefix.size(), prefix) != 0) {
                continue;
            }
            // <host>-<pid>-<random>; the host may itself contain '-'.
            const std::string rest = name.substr(prefix.size());
            // Split from the right: in "node-7-4211-00ff00ff00ff00ff" the last '-' precedes the
            // random part and the one before it precedes 4211, leaving "node-7" as the host.
            const auto last = rest.rfind('-');
            const auto middle = last == std::string::npos || last == 0 ? std::string::npos : rest.rfind('-', last - 1);
            TemporaryFile tmp;
            tmp.path = it->path().string();
            if (middle != std::string::npos) {
                const std::string pid = rest.substr(middle + 1, last - middle - 1);
                // At most nine digits, so the number fits pid_t and stol cannot overflow. A name
                // that fails this test is still listed, without host and pid.
                if (!pid.empty() && pid.size() < 10 && pid.find_first_not_of("0123456789") == std::string::npos) {
                    tmp.host = rest.substr(0, middle);
                    tmp.pid = std::stol(pid);
                }
            }
            // A process id means something only on its own host. Signal 0 sends nothing and just
            // tests for the process; only ESRCH shows that it is gone, so another user's process
            // (EPERM) counts as possibly live, as does a new one that reuses the id.
            if (tmp.host == here && tmp.pid > 0) {
                tmp.maybe_live = !(::kill(pid_t(tmp.pid), 0) != 0 && errno == ESRCH);
            }
            out.push_back(tmp);
        }
        return out;
    }

    AtomicFile::AtomicFile(const std::string& path) : m_path(path)
    {
        require_output_folder(path, "file");
        const fs::path p(path);
        const std::string stem = temporary_prefix(path) + temporary_host() + "-" + std::to_string(::getpid()) + "-";
        int fd = -1;
        // A clash of 64 random bits is all but impossible; retry anyway.
        for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
            m_tmp = (p.parent_path() / (stem + random_suffix())).string();
            // O_EXCL refuses a name that exists, even as a link. Mode 0666 is reduced by the
            // umask, so the finished file gets ordinary permissions.
            fd = ::open(m_tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) {
                break;
            }
        }
        if (fd < 0) {
            io_fail("cannot create temporary file for", path);
        }
        m_file = ::fdopen(fd, "w+b");
        // The descriptor is still owned here when fdopen fails, and the destructor does not run
        // for a constructor that throws, so both descriptor and file are cleaned up by hand.
        if (!m_file) {
            const int saved = errno;
            ::close(fd);
            ::unlink(m_tmp.c_str());
            errno = saved;
            io_fail("cannot create temporary file for", path);
        }
    }

    AtomicFile::~AtomicFile()
    {
        if (m_file) {
            if (m_keep) {
                std::fclose(m_file);
                m_file = nullptr;
            }
            else {
                discard();
            }
        }
    }

    void AtomicFile::write(const void* data, std::size_t size)
    {
        if (!m_file) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"write to closed file \"" + m_path + "\""});
        }
        // Success may only mean the bytes are in the stream's buffer; a full disk can show up
        // later, in flush() or commit().
        if (size && std::fwrite(data, 1, size, m_file) != size) {
            io_fail("cannot write", m_tmp);
        }
    }

    std::size_t AtomicFile::tell() const
    {
        const off_t pos = ::ftello(m_file);
        if (pos < 0) {
            io_fail("cannot tell position in", m_tmp);
        }
        return std::size_t(pos);
    }

    void AtomicFile::seek(std::size_t offset)
    {
        if (::fseeko(m_file, off_t(offset), SEEK_SET) != 0) {
            io_fail("cannot seek in", m_tmp);
        }
    }

    void AtomicFile::truncate_here()
    {
        // Buffered bytes must reach the file before ftruncate, which works on the descriptor;
        // written later, they could land beyond the cut.
        flush();
        const std::size_t pos = tell();
        if (::ftruncate(::fileno(m_file), off_t(pos)) != 0) {
            io_fail("cannot truncate", m_tmp);
        }
    }

    // Hands the buffer to the operating system, which outlasts a killed process; only the fsync in
    // commit() forces it to disk.
    void AtomicFile::flush()
    {
        if (std::fflush(m_file) != 0) {
            io_fail("cannot write", m_tmp);
        }
    }

    void AtomicFile::commit()
    {
        if (!m_file) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"file \"" + m_path + "\" already closed"});
        }
        std::FILE* file = m_file;
        // Cleared first, so whatever fails below, the destructor does not close the stream again.
        m_file = nullptr;
        // The data is synced before the rename, so after a power loss the final name does not
        // stand for contents that were never stored.
        const bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
        int saved = errno;
        const bool closed = std::fclose(file) == 0;
        if (!flushed || !closed) {
            // Reports the first failure: fclose and unlink may both change errno.
            saved = flushed ? errno : saved;
            if (!m_keep) {
                ::unlink(m_tmp.c_str());
            }
            errno = saved;
            io_fail("cannot write", m_path);
        }
        if (std::rename(m_tmp.c_str(), m_path.c_str()) != 0) {
            // The data is complete: losing it for a bad destination would
            // throw away a whole job's work.
            m_keep = true;
            const std::string reason = std::strerror(errno);
            BOOST_THROW_EXCEPTION(IOError()
                                  << errmsg{"cannot put the complete file \"" + m_tmp + "\" under its name \"" +
                                            m_path + "\" (" + reason + "): it is kept as \"" + m_tmp +
                                            "\"; move it there once the name is free"});
        }
        // By now the file is under its final name; an error here says only that the rename may not
        // be on disk yet.
        if (!sync_folder(folder_of(m_path))) {
            io_fail("cannot sync the folder of", m_path);
        }
    }

    void AtomicFile::discard()
    {
        if (m_file) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        if (!m_keep) {
            ::unlink(m_tmp.c_str());
        }
    }

    void AtomicFile::keep()
    {
        // Makes a later discard() leave the temporary file in place.
        m_keep = true;
        if (m_file) {
            std::fflush(m_file);
            std::fclose(m_file);
            m_file = nullptr;
        }
    }

}  // namespace Corvane::Formats
