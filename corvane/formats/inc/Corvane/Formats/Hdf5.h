// HDF5 files: a writer of groups, numeric datasets (chunked and compressed)
// and attributes that appears under its name only when complete, and a
// reader of numeric datasets.
#ifndef CORVANE_FORMATS_HDF5_H
#define CORVANE_FORMATS_HDF5_H

#include "Corvane/Util/Export.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Corvane::Formats {

    class AtomicFile;

    // Writes an HDF5 file under the temporary name of an AtomicFile and
    // renames it onto its destination in close(). Object names are paths
    // from the root ("frame_3/trace_tbin"); the groups on the way are made
    // as needed. flush() makes everything written so far consistent on disk,
    // so the temporary file opens with any HDF5 reader after a stop. A writer
    // destroyed without close() removes its file. IOError for a missing
    // folder or a failed write, ValueError for a name written twice.
    class CORVANE_EXPORT Hdf5Writer {
       public:
        // level: deflate level 0 (none) to 9 of the datasets.
        explicit Hdf5Writer(const std::string& path, int level = 4);
        ~Hdf5Writer();
        Hdf5Writer(const Hdf5Writer&) = delete;
        Hdf5Writer& operator=(const Hdf5Writer&) = delete;

        // A 1-D dataset of the values, chunked and compressed (HDF5 has no
        // size limit of its own, so neither do these).
        void write(const std::string& name, const std::vector<double>& values);
        void write(const std::string& name, const std::vector<float>& values);
        void write(const std::string& name, const std::vector<std::int32_t>& values);
        void write(const std::string& name, const std::vector<std::int16_t>& values);
        // A 2-D dataset of rows x cols values in C order.
        void write(const std::string& name, const std::vector<float>& values, std::size_t rows, std::size_t cols);
        // Attributes of a group or dataset ("" or "/" for the file): a
        // number, a whole number (identifiers, versions) or a text.
        void attribute(const std::string& object, const std::string& name, double value);
        void attribute(const std::string& object, const std::string& name, std::int32_t value);
        void attribute(const std::string& object, const std::string& name, const std::string& text);
        // Copies every object at the root of the HDF5 file `file` into this
        // one as it is stored (compressed chunks are copied, not compressed
        // again), and the root's attributes when this file has none yet.
        // An object in shared is taken from the first file that has it
        // (the channel map of pieces of one job); any other object this file
        // already has is a ValueError naming both files. IOError for a file
        // that cannot be read, or a copy that cannot be written. Returns the
        // names copied, in name order.
        std::vector<std::string> copy_root_of(const std::string& file, const std::vector<std::string>& shared);
        // Remove an object (a group half-written when a frame failed).
        void remove(const std::string& name);
        bool has(const std::string& name) const;

        void flush();
        // Close the file and rename it onto its destination. When closing
        // fails (a full disk) the temporary file is kept with what was
        // flushed to it, and the IOError names it.
        void close();
        // Remove the temporary file; the destination is untouched.
        void discard();
        bool is_open() const;
        const std::string& path() const;
        const std::string& temporary_path() const;

       private:
        // H5Fclose, and false when it failed (the file is let go of anyway).
        bool close_file();
        template <class T>
        void write_array(const std::string& name, const std::vector<T>& values, std::vector<unsigned long long> dims);
        std::int64_t parent_of(const std::string& name);
        void scalar_attribute(const std::string& object, const std::string& name, std::int64_t file_type,
                              std::int64_t memory_type, const void* value);

        std::unique_ptr<AtomicFile> m_file;
        std::int64_t m_id = -1;  // the HDF5 file, -1 when closed
        int m_level;
    };

    // Reads numeric datasets of an HDF5 file. IOError for a missing or
    // unreadable file, ValueError naming the file for one that is not HDF5
    // or is damaged, and for an absent or non-numeric dataset.
    class CORVANE_EXPORT Hdf5Reader {
       public:
        explicit Hdf5Reader(const std::string& path);
        ~Hdf5Reader();
        Hdf5Reader(const Hdf5Reader&) = delete;
        Hdf5Reader& operator=(const Hdf5Reader&) = delete;

        // Names of the datasets directly in a group ("/" for the root), in
        // name order.
        std::vector<std::string> datasets(const std::string& group = "/") const;
        bool has(const std::string& name) const;
        // A 1-D dataset of any integer or floating type, as double. Its
        // declared size is checked before anything is allocated: at most
        // max_entries, and no more than its stored bytes can hold (compressed
        // data at most 1100 times its size, deflate's limit being 1032).
        std::vector<double> doubles(const std::string& name) const;
        // Names of the fields of a table (a 1-D dataset of compound rows),
        // in the file's order.
        std::vector<std::string> fields(const std::string& table) const;
        // Fields of a table, each of any integer or floating type, as
        // double, in the order named; one pass over the rows. The table's
        // declared size is checked as doubles() checks it, with rows times
        // fields at most max_entries.
        std::vector<std::vector<double>> field_doubles(const std::string& table,
                                                       const std::vector<std::string>& names) const;
        static constexpr unsigned long long max_entries = 1ull << 29;
        const std::string& path() const { return m_path; }

       private:
        std::string m_path;
        std::int64_t m_id = -1;
    };

    // True when the file name ends in .h5 or .hdf5.
    CORVANE_EXPORT bool is_hdf5_name(const std::string& path);

    // The datasets of a file's root group, by name, each wanted one
    // (Hdf5Reader::doubles) as doubles and every other one empty, read in a
    // child process: a damaged file that crashes the HDF5 library, or keeps
    // it busy for minutes without a result, ends the child, and this
    // process gets a ValueError naming the file. Errors of the reader are
    // passed on with their message.
    CORVANE_EXPORT std::map<std::string, std::vector<double>> read_root_datasets_isolated(
        const std::string& path, const std::function<bool(const std::string&)>& wanted);

    // The fields of a table of a file (Hdf5Reader::fields), by name, each
    // wanted one as doubles (Hdf5Reader::field_doubles) and every other one
    // empty, read in a child process as read_root_datasets_isolated reads.
    CORVANE_EXPORT std::map<std::string, std::vector<double>> read_table_fields_isolated(
        const std::string& path, const std::string& table, const std::function<bool(const std::string&)>& wanted);

}  // namespace Corvane::Formats

#endif
