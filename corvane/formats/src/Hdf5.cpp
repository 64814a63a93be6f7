/*
 * Writes and reads HDF5 files through the C library, turning its error codes into exceptions. The
 * writer builds its file under the temporary name of an AtomicFile: datasets and attributes are
 * added while it is open, close() closes the HDF5 side and then commits, and a writer destroyed
 * before that discards its work. The reader checks an object's kind, shape and declared size
 * before it allocates memory for the values, and returns numbers as doubles. Identifiers held for
 * the length of a scope sit in Handle objects, so an exception on the way out releases them.
 */
#include "Corvane/Formats/Hdf5.h"

#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Util/Exceptions.h"

#include <hdf5.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace Corvane::Formats {

    namespace {
        // parent_of() and scalar_attribute() pass identifiers as std::int64_t, which has to carry
        // an hid_t unchanged.
        static_assert(sizeof(hid_t) == sizeof(std::int64_t), "HDF5 identifiers are 64-bit");

        // The library prints its error stack to standard error by default;
        // failures are reported as exceptions instead.
        void silence_library()
        {
            // The static initializer runs once, even with several threads. H5dont_atexit() has an
            // effect only before the library initializes itself, which is why both constructors
            // call this function ahead of their other HDF5 calls.
            static const bool silenced = [] {
                // Every file is closed by its reader or writer. A file whose
                // close failed (a full disk) cannot be closed again without
                // crashing, which the library's clean-up at exit would try.
                H5dont_atexit();
                H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
                return true;
            }();
            (void)silenced;
        }

        // Closes an HDF5 object of any kind at the end of a scope.
        class Handle {
           public:
            // Takes over the identifier, including the negative one a failed call returns. Results
            // can therefore be wrapped at once and tested with ok() afterwards, several at a time;
            // a negative identifier is not released.
            explicit Handle(hid_t id) : m_id(id) {}
            ~Handle()
            {
                if (m_id >= 0) {
                    H5Idec_ref(m_id);  // closes an object of any kind
                }
            }
            // A copy would release the same reference twice.
            Handle(const Handle&) = delete;
            Handle& operator=(const Handle&) = delete;
            hid_t get() const { return m_id; }
            bool ok() const { return m_id >= 0; }

           private:
            hid_t m_id;
        };

        [[noreturn]] void write_failed(const std::string& what, const std::string& name, const std::string& file)
        {
            // Trouble with the file being written is an IOError; bad_file() below reports
            // unacceptable content of a file being read as a ValueError.
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot " + what + " \"" + name + "\" in HDF5 file \"" + file +
                                                      "\" (a full disk or a damaged file?)"});
        }

        [[noreturn]] void bad_file(const std::string& file, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"HDF5 file \"" + file + "\": " + what});
        }

        // Whether a link of that path exists, each group on the way included
        // (H5Lexists needs its parents to exist).
        bool exists(hid_t file, const std::string& name)
        {
            std::string path;
            std::size_t pos = 0;
            while (pos != std::string::npos) {
                // Tests growing prefixes of the path: "a/b/c" is looked up as "a", "a/b" and
                // "a/b/c". A leading slash gives an empty first prefix, which is skipped, so "/a"
                // is looked up as "/a" alone.
                const std::size_t next = name.find('/', pos);
                path = name.substr(0, next);
                pos = next == std::string::npos ? next : next + 1;
                if (path.empty()) {
                    continue;
                }
                // Zero means absent and a negative result an error; both count as not there.
                if (H5Lexists(file, path.c_str(), H5P_DEFAULT) <= 0) {
                    return false;
                }
            }
            return true;
        }

        // Whether the library's descriptor of the file is that open file.
        bool same_file(hid_t file, int fd)
        {
            void* handle = nullptr;
            struct stat a {
            }, b{};
            // With the library's default driver the handle points to a file descriptor. Two
            // descriptors belong to the same file when device and inode number agree, whatever
            // names they were opened by.
            return H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) >= 0 && handle &&
                   ::fstat(*static_cast<int*>(handle), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
                   a.st_ino == b.st_ino;
        }

        std::string object_path(const std::string& object) { return object.empty() ? "/" : object; }

        // A few bytes can declare billions of entries: what a dataset of
        // `rows` rows of `type` stores bounds what it can hold, and at most
        // max_entries values are made of it.
        void check_declared_size(const std::string& file, const std::string& declares, hid_t set, hid_t type,
                                 hsize_t rows, double entries)
        {
            // Computed in double so that a huge declared row count cannot wrap around in the
            // product.
            const double declared = double(rows) * double(H5Tget_size(type));
            const double stored = double(H5Dget_storage_size(set));
            const bool too_many = entries > double(Hdf5Reader::max_entries);
            // Example: 1,000,000 rows of 8 bytes declare 8,000,000 bytes, so at least 7,273 stored
            // bytes are needed to pass. An empty dataset declares 0 bytes and passes with nothing
            // stored; one that declares rows but stores nothing is refused.
            if (too_many || declared > 1100.0 * stored) {
                bad_file(file, declares + " (" + std::to_string((unsigned long long)declared) + " bytes) but stores " +
                                   std::to_string((unsigned long long)stored) + " bytes" +
                                   (too_many ? ", beyond the " + std::to_string(Hdf5Reader::max_entries) +
                                                   " entries a dataset may have (split the file)"
                                             : " (damaged?)"));
            }
        }

        template <class T>
        hid_t memory_type();
        // These are functions, not constants, because the H5T_ names are macros that read
        // variables the library sets when it initializes. The primary template has no body, so a
        // new element type needs a specialization here and one of file_type().
        template <>
        hid_t memory_type<double>()
        {
            return H5T_NATIVE_DOUBLE;
        }
        template <>
        hid_t memory_type<float>()
        {
            return H5T_NATIVE_FLOAT;
        }
        template <>
        hid_t memory_type<std::int32_t>()
        {
            return H5T_NATIVE_INT32;
        }
        template <>
        hid_t memory_type<std::int16_t>()
        {
            return H5T_NATIVE_INT16;
        }
        // Little-endian file types, as the .npz archives hold.
        template <class T>
        hid_t file_type();
        // The byte order is fixed here, and the library converts from memory_type() on writing
        // when the machine's order differs.
        template <>
        hid_t file_type<double>()
        {
            return H5T_IEEE_F64LE;
        }
        template <>
        hid_t file_type<float>()
        {
            return H5T_IEEE_F32LE;
        }
        template <>
        hid_t file_type<std::int32_t>()
        {
            return H5T_STD_I32LE;
        }
        template <>
        hid_t file_type<std::int16_t>()
        {
            return H5T_STD_I16LE;
        }

        // Chunks of about 256 KiB: large enough to compress well, small
        // enough that a reader of one trace does not inflate the whole frame.
        constexpr unsigned long long chunk_bytes = 256 * 1024;
    }  // namespace

    bool is_hdf5_name(const std::string& path)
    {
        // The comparison is case-sensitive and sees the last extension alone: "run.H5" and
        // "run.h5.tmp" are not taken as HDF5 names.
        const auto ext = std::filesystem::path(path).extension().string();
        return ext == ".h5" || ext == ".hdf5";
    }

    // The level is brought into the range 0 to 9, so 12 acts as 9; at 0 or below, write_array()
    // sets up no compression.
    Hdf5Writer::Hdf5Writer(const std::string& path, int level)
        : m_file(std::make_unique<AtomicFile>(path)), m_level(std::clamp(level, 0, 9))
    {
        silence_library();
        // The AtomicFile made the temporary file exclusively and keeps it
        // open. HDF5 opens files by name, so it is given the open file's
        // own name in /proc: never a file put at the temporary name since.
        // Closing the file closes every object still open in it.
        const int fd = ::fileno(m_file->stream());
        const std::string own = "/proc/self/fd/" + std::to_string(fd);
        Handle access(H5Pcreate(H5P_FILE_ACCESS));
        if (!access.ok() || H5Pset_fclose_degree(access.get(), H5F_CLOSE_STRONG) < 0) {
            write_failed("prepare", "/", m_file->temporary_path());
        }
        // Without /proc the temporary path is used instead. same_file() then checks, in either
        // case, that the library opened the very file the AtomicFile holds.
        m_id = H5Fcreate(std::filesystem::exists(own) ? own.c_str() : m_file->temporary_path().c_str(), H5F_ACC_TRUNC,
                         H5P_DEFAULT, access.get());
        if (m_id < 0 || !same_file(m_id, fd)) {
            if (m_id >= 0) {
                // The destructor does not run when a constructor throws, so the file is closed
                // here.
                H5Fclose(m_id);
                m_id = -1;
            }
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot create HDF5 file \"" + m_file->temporary_path() +
                                                      "\" for \"" + path + "\""});
        }
    }

    Hdf5Writer::~Hdf5Writer()
    {
        // After close() the identifier is negative and nothing is left to do. A writer still open
        // here, as when an exception unwinds the stack, is discarded rather than committed.
        if (m_id >= 0) {
            discard();
        }
    }

    bool Hdf5Writer::is_open() const { return m_id >= 0; }
    const std::string& Hdf5Writer::path() const { return m_file->path(); }
    const std::string& Hdf5Writer::temporary_path() const { return m_file->temporary_path(); }

    // False for a closed writer, without throwing.
    bool Hdf5Writer::has(const std::string& name) const { return m_id >= 0 && exists(m_id, name); }

    std::int64_t Hdf5Writer::parent_of(const std::string& name)
    {
        // Checks that the file is open and the name is still free, then returns the file's own
        // identifier: names are resolved from the root, and write_array() has missing groups made
        // on the way.
        if (m_id < 0) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"write to closed HDF5 file \"" + path() + "\""});
        }
        if (exists(m_id, name)) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"HDF5 file \"" + path() + "\": \"" + name + "\" written twice"});
        }
        return m_id;
    }

    template <class T>
    void Hdf5Writer::write_array(const std::string& name, const std::vector<T>& values,
                                 std::vector<unsigned long long> dims)
    {
        const hid_t file = parent_of(name);
        std::vector<hsize_t> shape(dims.begin(), dims.end());
        Handle space(H5Screate_simple(int(shape.size()), shape.data(), nullptr));
        Handle links(H5Pcreate(H5P_LINK_CREATE));
        Handle create(H5Pcreate(H5P_DATASET_CREATE));
        // With this property the groups in a name such as "channel_map/wire" are created along
        // with the dataset.
        if (!space.ok() || !links.ok() || !create.ok() || H5Pset_create_intermediate_group(links.get(), 1) < 0) {
            write_failed("prepare", name, path());
        }
        // An empty array keeps the default layout. A chunk cannot have a zero extent, and the code
        // below would divide by a zero row size or clamp to an upper bound of 0.
        if (!values.empty()) {
            // Chunks of whole rows along the first axis, compressed after a
            // byte shuffle (which groups the similar high bytes of floats).
            std::vector<hsize_t> chunk = shape;
            hsize_t row_bytes = sizeof(T);
            for (std::size_t d = 1; d < shape.size(); ++d) {
                row_bytes *= shape[d];
            }
            // Example: rows of 4096 floats take 16,384 bytes, so a chunk has 262,144 / 16,384 = 16
            // rows. A row larger than the target gets a chunk of its own, and a chunk is kept no
            // longer than the array.
            chunk[0] = std::clamp<hsize_t>(chunk_bytes / row_bytes, 1, shape[0]);
            // Filters run in the order they are added when writing, so the shuffle has to be set
            // before the deflate to help it.
            if (H5Pset_chunk(create.get(), int(chunk.size()), chunk.data()) < 0 ||
                (m_level > 0 &&
                 (H5Pset_shuffle(create.get()) < 0 || H5Pset_deflate(create.get(), unsigned(m_level)) < 0))) {
                write_failed("prepare", name, path());
            }
        }
        // The dataset is created even when there are no values, so a reader finds it with length
        // 0.
        Handle set(H5Dcreate2(file, name.c_str(), file_type<T>(), space.get(), links.get(), create.get(), H5P_DEFAULT));
        if (!set.ok() || (!values.empty() &&
                          H5Dwrite(set.get(), memory_type<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)) {
            write_failed("write", name, path());
        }
    }

    void Hdf5Writer::write(const std::string& name, const std::vector<double>& values)
    {
        write_array(name, values, {values.size()});
    }
    void Hdf5Writer::write(const std::string& name, const std::vector<float>& values)
    {
        write_array(name, values, {values.size()});
    }
    void Hdf5Writer::write(const std::string& name, const std::vector<std::int32_t>& values)
    {
        write_array(name, values, {values.size()});
    }
    void Hdf5Writer::write(const std::string& name, const std::vector<std::int16_t>& values)
    {
        write_array(name, values, {values.size()});
    }
    void Hdf5Writer::write(const std::string& name, const std::vector<float>& values, std::size_t rows,
                           std::size_t cols)
    {
        // The values are laid out row by row, with row r starting at r * cols. H5Dwrite takes its
        // count from the shape, not from the vector, so a mismatch would make it read past the end
        // of the values.
        if (values.size() != rows * cols) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"HDF5 dataset \"" + name + "\": " + std::to_string(values.size()) +
                                            " values for " + std::to_string(rows) + " x " + std::to_string(cols)});
        }
        write_array(name, values, {rows, cols});
    }

    void Hdf5Writer::scalar_attribute(const std::string& object, const std::string& name, std::int64_t file_type,
                                      std::int64_t memory_type, const void* value)
    {
        // Attributes go through the same check for a closed file as datasets. parent_of() is
        // called just when it will throw, since on an open file it would refuse an object that
        // exists, which is what an attribute needs.
        if (m_id < 0) {
            parent_of(object);  // throws: closed
        }
        Handle space(H5Screate(H5S_SCALAR));
        // The object has to be there already, so a dataset is written before its attributes.
        // Creating an attribute under a name the object already uses fails as well.
        Handle attr(H5Acreate_by_name(m_id, object_path(object).c_str(), name.c_str(), file_type, space.get(),
                                      H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        if (!attr.ok() || H5Awrite(attr.get(), memory_type, value) < 0) {
            write_failed("write attribute " + name + " of", object_path(object), path());
        }
    }

    void Hdf5Writer::attribute(const std::string& object, const std::string& name, double value)
    {
        scalar_attribute(object, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &value);
    }

    void Hdf5Writer::attribute(const std::string& object, const std::string& name, std::int32_t value)
    {
        scalar_attribute(object, name, H5T_STD_I32LE, H5T_NATIVE_INT32, &value);
    }

    void Hdf5Writer::attribute(const std::string& object, const std::string& name, const std::string& text)
    {
        if (m_id < 0) {
            parent_of(object);
        }
        // A variable-length UTF-8 string: h5py reads it as a Python str.
        Handle type(H5Tcopy(H5T_C_S1));
        if (!type.ok() || H5Tset_size(type.get(), H5T_VARIABLE) < 0 || H5Tset_cset(type.get(), H5T_CSET_UTF8) < 0) {
            write_failed("prepare attribute " + name + " of", object_path(object), path());
        }
        Handle space(H5Screate(H5S_SCALAR));
        Handle attr(H5Acreate_by_name(m_id, object_path(object).c_str(), name.c_str(), type.get(), space.get(),
                                      H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
        // For a variable-length string the library expects the address of a pointer to the
        // characters, not the characters themselves. The text ends at its first NUL.
        const char* data = text.c_str();
        if (!attr.ok() || H5Awrite(attr.get(), type.get(), &data) < 0) {
            write_failed("write attribute " + name + " of", object_path(object), path());
        }
    }

    // Joins another file into this one: its root attributes are taken over if this root has none
    // yet, then the objects directly under its root are copied with what they contain. Returns the
    // names copied, without the shared ones that were already here.
    std::vector<std::string> Hdf5Writer::copy_root_of(const std::string& file, const std::vector<std::string>& shared)
    {
        if (m_id < 0) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"HDF5 file \"" + path() + "\" already closed"});
        }
        Handle source(H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT));
        if (!source.ok()) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot read HDF5 file \"" + file + "\""});
        }
        std::vector<std::string> names;
        // Without captures the lambda converts to the plain function pointer the library calls, so
        // the vector travels through the `out` argument. Returning 0 continues the listing.
        const auto list = [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
            static_cast<std::vector<std::string>*>(out)->push_back(name);
            return 0;
        };
        hsize_t at = 0;
        if (H5Literate(source.get(), H5_INDEX_NAME, H5_ITER_INC, &at, list, &names) < 0) {
            bad_file(file, "its root group cannot be listed");
        }
        // The root's attributes, read and written as they are typed.
        H5O_info_t mine{}, theirs{};
        if (H5Oget_info(m_id, &mine) < 0) {
            write_failed("read", "/", path());
        }
        if (H5Oget_info(source.get(), &theirs) < 0) {
            bad_file(file, "its root group cannot be read");
        }
        // Taken from one source alone: once this root has an attribute, a further file joined in
        // adds none, and its names cannot clash.
        const hsize_t nattrs = mine.num_attrs == 0 ? theirs.num_attrs : 0;
        for (hsize_t i = 0; i < nattrs; ++i) {
            Handle attr(H5Aopen_by_idx(source.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, H5P_DEFAULT, H5P_DEFAULT));
            Handle type(attr.ok() ? H5Aget_type(attr.get()) : -1);
            Handle space(attr.ok() ? H5Aget_space(attr.get()) : -1);
            // Called without a buffer, it returns the length of the name less the terminating NUL;
            // the second call below needs room for that NUL, which the resize then drops.
            const ssize_t name_size = attr.ok() ? H5Aget_name(attr.get(), 0, nullptr) : -1;
            if (!type.ok() || !space.ok() || name_size < 0) {
                bad_file(file, "an attribute of its root cannot be read");
            }
            std::string name(std::size_t(name_size) + 1, '\0');
            H5Aget_name(attr.get(), name.size(), name.data());
            name.resize(std::size_t(name_size));
            const hssize_t count = H5Sget_simple_extent_npoints(space.get());
            // Sized for at least one element so that the buffer is not empty for an attribute
            // without data. For variable-length strings it holds pointers to memory the library
            // allocates.
            std::vector<char> value(std::size_t(std::max<hssize_t>(count, 1)) * H5Tget_size(type.get()));
            if (H5Aread(attr.get(), type.get(), value.data()) < 0) {
                bad_file(file, "attribute \"" + name + "\" of its root cannot be read");
            }
            Handle copy(H5Acreate2(m_id, name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT));
            const bool written = copy.ok() && H5Awrite(copy.get(), type.get(), value.data()) >= 0;
            // Reclaimed before the check of `written`, so the strings are released on a failed
            // write too.
            if (H5Tis_variable_str(type.get()) > 0) {
                H5Dvlen_reclaim(type.get(), space.get(), H5P_DEFAULT, value.data());  // the texts read
            }
            if (!written) {
                write_failed("write attribute " + name + " of", "/", path());
            }
        }
        std::vector<std::string> copied;
        for (const auto& name : names) {
            // Names are tested against what this file holds at this moment. A name listed in
            // `shared` keeps the object already here; another clash ends the join with an
            // exception, after the names before it have been copied.
            if (exists(m_id, name)) {
                if (std::find(shared.begin(), shared.end(), name) != shared.end()) {
                    continue;
                }
                BOOST_THROW_EXCEPTION(ValueError()
                                      << errmsg{"HDF5 file \"" + file + "\": \"" + name +
                                                "\" is also in another file joined into \"" + path() + "\""});
            }
            if (H5Ocopy(source.get(), name.c_str(), m_id, name.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0) {
                write_failed("copy", name, path());
            }
            copied.push_back(name);
        }
        return copied;
    }

    void Hdf5Writer::remove(const std::string& name)
    {
        // Does nothing for a name that is absent or a closed writer. Deleting unlinks the object,
        // which need not make the file smaller.
        if (m_id >= 0 && exists(m_id, name) && H5Ldelete(m_id, name.c_str(), H5P_DEFAULT) < 0) {
            write_failed("remove", name, path());
        }
    }

    void Hdf5Writer::flush()
    {
        // Pushes the library's buffers out to the file. close() falls back on the last flushed
        // state when it fails, so a flush belongs at points where the content makes sense by
        // itself.
        if (m_id >= 0 && H5Fflush(m_id, H5F_SCOPE_GLOBAL) < 0) {
            write_failed("flush", "/", path());
        }
    }

    void Hdf5Writer::close()
    {
        if (m_id < 0) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"HDF5 file \"" + path() + "\" already closed"});
        }
        // The library still writes when it closes, so commit() has to come after a successful
        // close. On failure the temporary file is kept; the destructor then finds no open
        // identifier and does not discard it.
        if (!close_file()) {
            // A full disk, most often: the file holds what the last flush
            // made consistent, as a reader finds it after a stop.
            m_file->keep();
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot close HDF5 file \"" + path() +
                                                      "\" (a full disk or a damaged file?); what was flushed to "
                                                      "it is kept in \"" +
                                                      temporary_path() + "\""});
        }
        m_file->commit();
    }

    bool Hdf5Writer::close_file()
    {
        const hid_t id = m_id;
        // Cleared before the attempt, so that neither a second close() nor the destructor tries
        // the same identifier again, whatever the outcome.
        m_id = -1;
        if (H5Fclose(id) >= 0) {
            return true;
        }
        // A failed close leaves the library's record of the file half torn
        // down: touching it again, as the library's own clean-up at exit
        // would (silence_library() turns that off), crashes. It is left be.
        return false;
    }

    void Hdf5Writer::discard()
    {
        if (m_id >= 0) {
            // The result is ignored, as the content is being thrown away.
            close_file();
        }
        m_file->discard();
    }

    Hdf5Reader::Hdf5Reader(const std::string& path) : m_path(path)
    {
        silence_library();
        // Tried first with a plain stream to tell a file that cannot be read (IOError) from one
        // with the wrong content (ValueError), which the next two checks report.
        if (!std::ifstream(path, std::ios::binary)) {
            BOOST_THROW_EXCEPTION(IOError()
                                  << errmsg{"cannot read HDF5 file \"" + path + "\" (missing or unreadable)"});
        }
        if (H5Fis_hdf5(path.c_str()) <= 0) {
            bad_file(path, "not an HDF5 file");
        }
        m_id = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        if (m_id < 0) {
            bad_file(path, "damaged: the library cannot open it");
        }
    }

    Hdf5Reader::~Hdf5Reader()
    {
        if (m_id >= 0) {
            H5Fclose(m_id);
        }
    }

    std::vector<std::string> Hdf5Reader::datasets(const std::string& group) const
    {
        std::vector<std::string> names;
        Handle g(H5Gopen2(m_id, object_path(group).c_str(), H5P_DEFAULT));
        H5G_info_t info;
        if (!g.ok() || H5Gget_info(g.get(), &info) < 0) {
            bad_file(m_path, "cannot read group \"" + object_path(group) + "\" (damaged?)");
        }
        // Goes through the group's direct members in name order, without descending into
        // subgroups. Links that lead to no readable object, such as a dangling soft link, are left
        // out rather than reported.
        for (hsize_t i = 0; i < info.nlinks; ++i) {
            const ssize_t len =
                H5Lget_name_by_idx(g.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
            if (len < 0) {
                bad_file(m_path, "cannot read the names of group \"" + object_path(group) + "\" (damaged?)");
            }
            std::string name(std::size_t(len) + 1, '\0');
            H5Lget_name_by_idx(g.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT);
            name.resize(std::size_t(len));
            H5O_info_t oinfo;
            if (H5Oget_info_by_name(g.get(), name.c_str(), &oinfo, H5P_DEFAULT) >= 0 &&
                oinfo.type == H5O_TYPE_DATASET) {
                names.push_back(name);
            }
        }
        return names;
    }

    bool Hdf5Reader::has(const std::string& name) const { return exists(m_id, name); }

    std::vector<double> Hdf5Reader::doubles(const std::string& name) const
    {
        if (!exists(m_id, name)) {
            bad_file(m_path, "no dataset \"" + name + "\"");
        }
        Handle set(H5Dopen2(m_id, name.c_str(), H5P_DEFAULT));
        if (!set.ok()) {
            bad_file(m_path, "\"" + name + "\" is not a dataset or is damaged");
        }
        Handle type(H5Dget_type(set.get()));
        // A type that could not be read gets H5T_NO_CLASS, so the test below refuses it together
        // with strings and compounds.
        const H5T_class_t kind = type.ok() ? H5Tget_class(type.get()) : H5T_NO_CLASS;
        if (kind != H5T_INTEGER && kind != H5T_FLOAT) {
            bad_file(m_path, "dataset \"" + name + "\" is not numeric");
        }
        Handle space(H5Dget_space(set.get()));
        const int rank = space.ok() ? H5Sget_simple_extent_ndims(space.get()) : -1;
        // The rank has to be known to be one before the extent is read: the library stores one
        // number a dimension, and `n` has room for one.
        if (rank != 1) {
            bad_file(m_path, "dataset \"" + name + "\" has " + std::to_string(rank) +
                                 " dimensions, expected one (one entry a depo)");
        }
        hsize_t n = 0;
        H5Sget_simple_extent_dims(space.get(), &n, nullptr);
        // Checked before the vector is allocated, since the declared count comes from the file and
        // need not match its data.
        check_declared_size(m_path, "dataset \"" + name + "\" declares " + std::to_string(n) + " entries", set.get(),
                            type.get(), n, double(n));
        std::vector<double> out(static_cast<std::size_t>(n));
        // HDF5 converts any integer or floating type to double on reading.
        if (n > 0 && H5Dread(set.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) < 0) {
            bad_file(m_path, "dataset \"" + name + "\" cannot be read (damaged?)");
        }
        return out;
    }

    namespace {
        // The rows of a table: a 1-D dataset of compound type, opened; any
        // other object is refused.
        struct Table {
            Table(hid_t file, const std::string& path, const std::string& name)
                : set(exists(file, name) ? H5Dopen2(file, name.c_str(), H5P_DEFAULT) : -1),
                  type(set.ok() ? H5Dget_type(set.get()) : -1)
            {
                // The initializers leave -1 wherever a step could not be done, so that the body
                // can name the reason. When the body throws, both members are already built and
                // release what they opened.
                if (!exists(file, name)) {
                    bad_file(path, "no table \"" + name + "\"");
                }
                if (!set.ok()) {
                    bad_file(path, "\"" + name + "\" is not a dataset or is damaged");
                }
                if (!type.ok() || H5Tget_class(type.get()) != H5T_COMPOUND) {
                    bad_file(path,
                             "dataset \"" + name + "\" is not a table (a dataset of compound rows with named fields)");
                }
                Handle space(H5Dget_space(set.get()));
                const int rank = space.ok() ? H5Sget_simple_extent_ndims(space.get()) : -1;
                if (rank != 1) {
                    bad_file(path, "table \"" + name + "\" has " + std::to_string(rank) +
                                       " dimensions, expected one (one row an entry)");
                }
                H5Sget_simple_extent_dims(space.get(), &rows, nullptr);
            }
            // The order matters: `type` is initialized from `set`, and members are initialized in
            // the order they are declared.
            Handle set, type;
            hsize_t rows = 0;
        };

        // Rows read at a time: whole chunks of about a million values, so
        // no chunk is inflated twice and the row buffer stays small.
        hsize_t rows_a_pass(hid_t set, std::size_t nfields, hsize_t rows)
        {
            // Stays 1 for a dataset that is not chunked, so no rounding takes place. One dimension
            // suffices because Table has refused other ranks.
            hsize_t chunk = 1;
            Handle create(H5Dget_create_plist(set));
            if (create.ok() && H5Pget_layout(create.get()) == H5D_CHUNKED) {
                H5Pget_chunk(create.get(), 1, &chunk);
            }
            chunk = std::max<hsize_t>(chunk, 1);
            const hsize_t wanted = std::max<hsize_t>(1, (1u << 20) / std::max<std::size_t>(nfields, 1));
            // Rounds up to whole chunks, then limits the result to the table. With 4 fields
            // 262,144 rows are wanted; for chunks of 100,000 rows that becomes 300,000. The
            // reading loop starts at row 0 and steps by this number, so passes begin on chunk
            // boundaries.
            return std::clamp<hsize_t>((wanted + chunk - 1) / chunk * chunk, 1, std::max<hsize_t>(rows, 1));
        }
    }  // namespace

    std::vector<std::string> Hdf5Reader::fields(const std::string& table) const
    {
        const Table t(m_id, m_path, table);
        const int n = H5Tget_nmembers(t.type.get());
        if (n < 0) {
            bad_file(m_path, "cannot read the fields of table \"" + table + "\" (damaged?)");
        }
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) {
            char* name = H5Tget_member_name(t.type.get(), unsigned(i));
            if (!name) {
                bad_file(m_path, "cannot read the fields of table \"" + table + "\" (damaged?)");
            }
            names.emplace_back(name);
            // The library allocated the name, so the library has to free it.
            H5free_memory(name);
        }
        return names;
    }

    // Returns one column for each name, in the order asked for, with one value a row. The table is
    // read in passes through a buffer of side-by-side doubles, which is then split into the
    // columns.
    std::vector<std::vector<double>> Hdf5Reader::field_doubles(const std::string& table,
                                                               const std::vector<std::string>& names) const
    {
        const Table t(m_id, m_path, table);
        const std::size_t nfields = names.size();
        // The wanted fields side by side as doubles: HDF5 converts each from
        // its own integer or floating type, matching fields by name.
        Handle memory(H5Tcreate(H5T_COMPOUND, std::max<std::size_t>(nfields, 1) * sizeof(double)));
        for (std::size_t j = 0; j < nfields; ++j) {
            const int index = H5Tget_member_index(t.type.get(), names[j].c_str());
            if (index < 0) {
                bad_file(m_path, "table \"" + table + "\" has no field \"" + names[j] + "\"");
            }
            const H5T_class_t kind = H5Tget_member_class(t.type.get(), unsigned(index));
            if (kind != H5T_INTEGER && kind != H5T_FLOAT) {
                bad_file(m_path, "field \"" + names[j] + "\" of table \"" + table + "\" is not numeric");
            }
            // Field j sits at byte 8 * j of a row in memory: three fields are at 0, 8 and 16. A
            // name asked for twice fails here, as member names in a compound type are unique.
            if (!memory.ok() || H5Tinsert(memory.get(), names[j].c_str(), j * sizeof(double), H5T_NATIVE_DOUBLE) < 0) {
                bad_file(m_path, "cannot read field \"" + names[j] + "\" of table \"" + table + "\"");
            }
        }
        // Entries are counted as rows times the fields asked for, which is what the columns below
        // allocate; the stored size is compared with whole rows of the table.
        check_declared_size(m_path, "table \"" + table + "\" declares " + std::to_string(t.rows) + " rows", t.set.get(),
                            t.type.get(), t.rows, double(t.rows) * double(nfields));
        std::vector<std::vector<double>> columns(nfields, std::vector<double>(std::size_t(t.rows)));
        // With no rows the caller still gets one empty column for each name.
        if (nfields == 0 || t.rows == 0) {
            return columns;
        }
        const hsize_t pass = rows_a_pass(t.set.get(), nfields, t.rows);
        std::vector<double> buffer(std::size_t(pass) * nfields);
        Handle file_space(H5Dget_space(t.set.get()));
        for (hsize_t first = 0; first < t.rows; first += pass) {
            // The last pass may be shorter: 700,000 rows at 300,000 a pass are read as 300,000,
            // 300,000 and 100,000.
            const hsize_t count = std::min(pass, t.rows - first);
            Handle memory_space(H5Screate_simple(1, &count, nullptr));
            // H5S_SELECT_SET replaces the selection of the previous pass, which lets one file
            // space serve the whole loop.
            if (!file_space.ok() || !memory_space.ok() ||
                H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &first, nullptr, &count, nullptr) < 0 ||
                H5Dread(t.set.get(), memory.get(), memory_space.get(), file_space.get(), H5P_DEFAULT, buffer.data()) <
                    0) {
                bad_file(m_path, "table \"" + table + "\" cannot be read at rows " + std::to_string(first) + " to " +
                                     std::to_string(first + count - 1) + " (damaged?)");
            }
            for (hsize_t r = 0; r < count; ++r) {
                for (std::size_t j = 0; j < nfields; ++j) {
                    // Turns rows into columns: with 3 fields, field 1 of buffer row 2 is
                    // buffer[7].
                    columns[j][std::size_t(first + r)] = buffer[std::size_t(r) * nfields + j];
                }
            }
        }
        return columns;
    }

}  // namespace Corvane::Formats
