/*
 * Manages a folder of cached field-response files, using each file's modification time as its time
 * of last use. Listing sorts the entries oldest first, and both the size total and eviction build
 * on that listing, while marking a file as used moves it to the end of the order. Processes
 * coordinate through an flock on a hidden file in the folder. Clearing takes that lock exclusively
 * itself, so a caller already holding a Lock on the same folder would block forever; eviction and
 * listing take none.
 */
#include "Corvane/Util/FieldCacheFolder.h"

#include "Corvane/Util/Exceptions.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace fs = std::filesystem;

namespace Corvane {

    namespace {
        // The lock file: hidden and named unlike an entry, so it is never
        // listed or removed.
        const char* const k_lock_name = ".pardrift-cache.lock";

        bool is_field_response_file(const std::string& name)
        {
            auto ends_with = [&](const std::string& tail) {
                return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
            };
            // Finished entries need both the prefix and a known ending, but hidden ".field-" names
            // match with any ending, so they are counted and removed too.
            const bool cached = name.rfind("field-", 0) == 0 && (ends_with(".npz") || ends_with(".json"));
            return cached || name.rfind(".field-", 0) == 0;
        }
    }  // namespace

    FieldCacheFolder::Lock::Lock(const FieldCacheFolder& folder, Mode mode)
    {
        const std::string path = (folder.folder() / k_lock_name).string();
        // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would
        // hold the lock beyond this object's life.
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (m_fd < 0) {
            // flock needs no write access, so a lock file that can only be read still serves.
            m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (m_fd >= 0) {
            const int op = mode == Mode::shared ? LOCK_SH : LOCK_EX;
            // Waits until the lock is granted; a signal may interrupt the wait, which is then
            // started again.
            while (::flock(m_fd, op) != 0 && errno == EINTR) {}
        }
    }

    FieldCacheFolder::Lock::~Lock()
    {
        if (m_fd >= 0) {
            ::close(m_fd);  // releases the lock
        }
    }

    FieldCacheFolder::FieldCacheFolder(fs::path folder) : m_folder(std::move(folder)) {}

    // An unset or empty variable gives the default. "500" and "500 " are accepted, while "500MB",
    // "0", "-1" and "nan" throw.
    double FieldCacheFolder::limit_mb_from_environment()
    {
        const char* text = std::getenv(k_limit_variable);
        if (!text || !*text) {
            return k_default_limit_mb;
        }
        char* end = nullptr;
        // strtod sets errno on overflow but never clears it, so a stale value would look like a
        // failure.
        errno = 0;
        const double mb = std::strtod(text, &end);
        while (end && *end == ' ') {
            ++end;
        }
        if (errno != 0 || end == text || *end != '\0' || !std::isfinite(mb) || !(mb > 0)) {
            BOOST_THROW_EXCEPTION(
                ValueError() << errmsg{fmt::format(
                    "{} is \"{}\" (it must be the field-response cache's size limit in MB, a positive number such as {}): "
                    "set it to a number or unset it",
                    k_limit_variable, text, k_default_limit_mb)});
        }
        return mb;
    }

    std::vector<FieldCacheFolder::Entry> FieldCacheFolder::entries() const
    {
        std::vector<Entry> out;
        std::error_code ec;
        if (!fs::is_directory(m_folder, ec)) {
            return out;
        }
        // If the folder cannot be opened, ec is set and the loop runs zero times; the check after
        // it then throws.
        for (const auto& e : fs::directory_iterator(m_folder, ec)) {
            std::error_code fec;
            if (!e.is_regular_file(fec) || !is_field_response_file(e.path().filename().string())) {
                continue;
            }
            out.push_back({e.path(), e.file_size(fec), e.last_write_time(fec)});
        }
        if (ec) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot list the field-response cache \"" + m_folder.string() +
                                                      "\" (" + ec.message() + ")"});
        }
        // Eviction relies on this oldest-first order; the path settles equal times, so the order
        // does not depend on how the directory is read.
        std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
            return a.last_used != b.last_used ? a.last_used < b.last_used : a.path < b.path;
        });
        return out;
    }

    namespace {
        void remove_entry(const FieldCacheFolder::Entry& entry)
        {
            std::error_code ec;
            // A file that is already gone sets no error, so losing a race with another process's
            // removal is not a failure.
            fs::remove(entry.path, ec);
            if (ec) {
                BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot remove \"" + entry.path.string() +
                                                          "\" from the "
                                                          "field-response cache (" +
                                                          ec.message() + ")"});
            }
        }
    }  // namespace

    std::vector<FieldCacheFolder::Entry> FieldCacheFolder::clear() const
    {
        std::vector<Entry> removed;
        std::error_code ec;
        if (!fs::is_directory(m_folder, ec)) {
            return removed;
        }
        const Lock lock(*this, Lock::Mode::exclusive);
        for (const auto& entry : entries()) {
            remove_entry(entry);
            removed.push_back(entry);
        }
        return removed;
    }

    std::uintmax_t FieldCacheFolder::total_bytes() const
    {
        std::uintmax_t total = 0;
        for (const auto& e : entries()) {
            total += e.bytes;
        }
        return total;
    }

    // Removes the least recently used files until the total is at or below the limit. With sizes
    // 60, 50 and 40, oldest first, and a limit of 100, removing the 60 leaves 90 and stops. If the
    // 60 is in keep, the 50 goes instead, leaving exactly 100. Kept files still count, so the
    // total can stay above the limit.
    std::vector<FieldCacheFolder::Entry> FieldCacheFolder::evict(std::uintmax_t limit_bytes,
                                                                 const std::set<fs::path>& keep) const
    {
        const std::vector<Entry> all = entries();
        std::uintmax_t total = 0;
        for (const auto& e : all) {
            total += e.bytes;
        }
        std::vector<Entry> removed;
        for (const auto& e : all) {
            if (total <= limit_bytes) {
                break;
            }
            // Paths are compared as written, so keep must spell them as the listing does: the
            // folder as given to the constructor, then the file name.
            if (keep.count(e.path)) {
                continue;
            }
            remove_entry(e);
            total -= e.bytes;
            removed.push_back(e);
        }
        return removed;
    }

    void FieldCacheFolder::mark_used(const fs::path& path)
    {
        std::error_code ec;
        // The error is dropped: when the time cannot be set, the file merely keeps its old place
        // in the eviction order.
        fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    }

}  // namespace Corvane
