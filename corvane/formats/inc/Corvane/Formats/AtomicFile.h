// A file written under a temporary name in its destination folder and renamed
// onto the destination only when complete, so a reader never sees a
// truncated file, not even after an interrupted job.
#ifndef CORVANE_FORMATS_ATOMICFILE_H
#define CORVANE_FORMATS_ATOMICFILE_H

#include "Corvane/Util/Export.h"

#include <cstdio>
#include <string>
#include <vector>

namespace Corvane::Formats {

    class CORVANE_EXPORT AtomicFile {
       public:
        // Creates "<folder>/.<name>.tmp-<host>-<pid>-<random>" exclusively
        // (never through a symlink, never an existing file), with the
        // permissions of a new file under the umask. IOError when the
        // destination folder does not exist or the file cannot be made.
        explicit AtomicFile(const std::string& path);
        // An uncommitted file is removed, unless keep() was called.
        ~AtomicFile();
        AtomicFile(const AtomicFile&) = delete;
        AtomicFile& operator=(const AtomicFile&) = delete;

        const std::string& path() const { return m_path; }
        const std::string& temporary_path() const { return m_tmp; }
        // The open stream, for writers that need one (libpng).
        std::FILE* stream() { return m_file; }

        // Append bytes; IOError on a short write (a full disk, say).
        void write(const void* data, std::size_t size);
        void write(const std::string& bytes) { write(bytes.data(), bytes.size()); }
        // Current write position, and moving it (to patch a header).
        std::size_t tell() const;
        void seek(std::size_t offset);
        // Drop everything after the current position.
        void truncate_here();
        // Push the bytes written so far to the operating system.
        void flush();

        // Flush, fsync, close, rename onto the destination and fsync the
        // folder, so the file survives a crash once this returns. IOError on
        // failure: when the data could not be written the temporary file is
        // removed; when only the rename failed (the destination is a folder,
        // say) the complete file is kept and the message says where.
        void commit();
        // Close and remove the temporary file (unless it is kept); the
        // destination is untouched.
        void discard();
        // Close and leave the temporary file in place (it holds data a user
        // can recover); the destination is untouched.
        void keep();
        bool is_open() const { return m_file != nullptr; }

       private:
        std::string m_path, m_tmp;
        std::FILE* m_file = nullptr;
        bool m_keep = false;
    };

    // IOError unless the folder that would hold path exists and this process
    // may create files in it; what names the file's purpose in the message
    // (for example "FrameFileSink \"filename\"").
    CORVANE_EXPORT void require_output_folder(const std::string& path, const std::string& what);
    // As require_output_folder, and IOError when path itself is a folder
    // (a file could never be renamed onto it).
    CORVANE_EXPORT void require_output_name(const std::string& path, const std::string& what);

    // A temporary file that an AtomicFile for some final name made and left.
    struct CORVANE_EXPORT TemporaryFile {
        std::string path, host;
        long pid = 0;
        // False only when the process is known to have ended: it ran on this
        // host and no process of that id exists. A file of another host, or
        // of a live process here, may belong to a running job.
        bool maybe_live = true;
    };
    // The temporary files beside path that belong to it (".<name>.tmp-*").
    CORVANE_EXPORT std::vector<TemporaryFile> temporaries_of(const std::string& path);
    // This host's name as it appears in temporary names.
    CORVANE_EXPORT std::string temporary_host();

}  // namespace Corvane::Formats

#endif
