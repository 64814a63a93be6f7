/*
 * Writes a file under a temporary name and gives it its real name only in commit(), so a reader of
 * the final path sees the old content or the complete new one. Writing, seeking and truncating
 * work on the open temporary file. A null m_file means closed, and an object destroyed before
 * commit() removes what it wrote.
 */
#include "Corvane/Std/AtomicFile.h"

#include "Corvane/Util/Exceptions.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace Corvane::Std {

    namespace {
        // A bare file name has an empty parent path, which stands for the current folder.
        std::string folder_of(const std::string& path)
        {
            const fs::path parent = fs::path(path).parent_path();
            return parent.empty() ? std::string(".") : parent.string();
        }

        // Takes the text of errno first, before the string building below can change it. Callers
        // must therefore make no other system call between the failure and this one.
        [[noreturn]] void io_fail(const std::string& what, const std::string& path)
        {
            const std::string reason = std::strerror(errno);
            BOOST_THROW_EXCEPTION(IOError() << errmsg{what + " \"" + path + "\" (" + reason + ")"});
        }
    }  // namespace

    void require_output_folder(const std::string& path, const std::string& what)
    {
        if (path.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"no output file given for " + what + ": set it to a path"});
        }
        const std::string folder = folder_of(path);
        std::error_code ec;
        // The overload with an error code returns false instead of throwing, so an unreadable
        // parent gets the message below as well.
        if (!fs::is_directory(folder, ec)) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"output folder \"" + folder + "\" does not exist (for " + what +
                                                      " = \"" + path + "\"): create it or change the path"});
        }
    }

    AtomicFile::AtomicFile(const std::string& path) : m_path(path)
    {
        require_output_folder(path, "file");
        static std::atomic<unsigned> serial{0};
        const fs::path p(path);
        // The temporary file lies in the target's own folder because rename() replaces a file in
        // one step only within a file system. The process id and the serial number keep writers of
        // the same path apart, across processes and within one.
        const fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                                                "-" + std::to_string(serial++));
        m_tmp = tmp.string();
        m_file = std::fopen(m_tmp.c_str(), "w+b");
        if (!m_file) {
            io_fail("cannot create temporary file for", path);
        }
    }

    AtomicFile::~AtomicFile()
    {
        if (m_file) {
            discard();
        }
    }

    void AtomicFile::write(const void* data, std::size_t size)
    {
        if (!m_file) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"write to closed file \"" + m_path + "\""});
        }
        if (size && std::fwrite(data, 1, size, m_file) != size) {
            io_fail("cannot write", m_tmp);
        }
    }

    std::size_t AtomicFile::tell() const
    {
        const long pos = std::ftell(m_file);
        if (pos < 0) {
            io_fail("cannot tell position in", m_tmp);
        }
        return std::size_t(pos);
    }

    void AtomicFile::seek(std::size_t offset)
    {
        if (std::fseek(m_file, long(offset), SEEK_SET) != 0) {
            io_fail("cannot seek in", m_tmp);
        }
    }

    void AtomicFile::truncate_here()
    {
        // ftruncate() acts on the descriptor and knows nothing of stdio's buffer: bytes still held
        // there would be written after the cut.
        flush();
        const std::size_t pos = tell();
        if (::ftruncate(::fileno(m_file), off_t(pos)) != 0) {
            io_fail("cannot truncate", m_tmp);
        }
    }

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
        // Cleared before anything can fail, so that the destructor does not close the file a
        // second time.
        m_file = nullptr;
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file. fclose() runs even when the flush failed, so the handle is not
        // leaked.
        const bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
        const bool closed = std::fclose(file) == 0;
        if (!flushed || !closed || std::rename(m_tmp.c_str(), m_path.c_str()) != 0) {
            // remove() may overwrite errno, and io_fail() has to report the original reason.
            const int saved = errno;
            std::remove(m_tmp.c_str());
            errno = saved;
            io_fail("cannot write", m_path);
        }
    }

    void AtomicFile::discard()
    {
        if (m_file) {
            std::fclose(m_file);
            m_file = nullptr;
        }
        std::remove(m_tmp.c_str());
    }

}  // namespace Corvane::Std
