// A file written under a temporary name in its destination folder and renamed
// onto the destination only when complete, so a reader never sees a
// truncated file, not even after an interrupted job.
#ifndef CORVANE_STD_ATOMICFILE_H
#define CORVANE_STD_ATOMICFILE_H

#include "Corvane/Util/Export.h"

#include <cstdio>
#include <string>

namespace Corvane::Std {

    class CORVANE_EXPORT AtomicFile {
       public:
        // Opens "<folder>/.<name>.tmp-<pid>-<serial>" for writing. IOError when
        // the destination folder does not exist or the file cannot be made.
        explicit AtomicFile(const std::string& path);
        // An uncommitted file is removed.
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
        // Current write position, and moving it (to rewrite a trailing index).
        std::size_t tell() const;
        void seek(std::size_t offset);
        // Drop everything after the current position.
        void truncate_here();
        // Push the bytes written so far to the operating system.
        void flush();

        // Flush, close and rename onto the destination. IOError on failure;
        // the temporary file is removed then.
        void commit();
        // Close and remove the temporary file; the destination is untouched.
        void discard();
        bool is_open() const { return m_file != nullptr; }

       private:
        std::string m_path, m_tmp;
        std::FILE* m_file = nullptr;
    };

    // IOError unless the folder that would hold path exists; what names the
    // file's purpose in the message (for example "FrameFileSink:out \"filename\"").
    CORVANE_EXPORT void require_output_folder(const std::string& path, const std::string& what);

}  // namespace Corvane::Std

#endif
