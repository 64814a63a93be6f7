// NumPy array files: .npy (one array) and .npz (a zip of .npy members,
// deflate-compressed), written and read without Python.
#ifndef CORVANE_FORMATS_NPYNPZ_H
#define CORVANE_FORMATS_NPYNPZ_H

#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Util/Export.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

namespace Corvane::Formats {

    // The NumPy type string of the little-endian element types used here.
    template <class T>
    const char* npy_descr();
    template <>
    inline const char* npy_descr<double>()
    {
        return "<f8";
    }
    template <>
    inline const char* npy_descr<float>()
    {
        return "<f4";
    }
    template <>
    inline const char* npy_descr<std::int16_t>()
    {
        return "<i2";
    }
    template <>
    inline const char* npy_descr<std::int32_t>()
    {
        return "<i4";
    }
    template <>
    inline const char* npy_descr<std::int64_t>()
    {
        return "<i8";
    }

    // One array: its type string, shape and raw little-endian bytes in C order
    // (or Fortran order when fortran_order is set, as read from a file).
    struct CORVANE_EXPORT NpyArray {
        std::string descr;
        std::vector<std::size_t> shape;
        bool fortran_order = false;
        std::string data;

        // Number of elements (the product of the shape; 1 for a scalar).
        std::size_t size() const;
        // Bytes per element, from the type string.
        std::size_t itemsize() const;

        // Bytes reserved past the data by from() and zeros(), enough for
        // the .npy header of a 1-D array, so that an archive taking the
        // array by value puts the header in front in place: a large frame's
        // samples are then not copied a second time to be written.
        static constexpr std::size_t k_header_room = 256;

        // A 1-D array of the values.
        template <class T>
        static NpyArray from(const std::vector<T>& values)
        {
            NpyArray arr = zeros<T>(0);
            arr.shape = {values.size()};
            arr.data.reserve(values.size() * sizeof(T) + k_header_room);
            arr.data.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
            return arr;
        }
        // A 1-D array of n zeros of type T, for a caller to fill in place
        // (through data) when the values are not in one vector already.
        template <class T>
        static NpyArray zeros(std::size_t n)
        {
            static_assert(std::is_arithmetic_v<T>, "NpyArray holds numbers");
            NpyArray arr;
            arr.descr = npy_descr<T>();
            arr.shape = {n};
            arr.data.reserve(n * sizeof(T) + k_header_room);
            arr.data.assign(n * sizeof(T), '\0');
            return arr;
        }
        // A scalar NumPy string ('<U' type, UTF-32) holding ASCII text, which
        // np.load gives back as a str array.
        static NpyArray from_text(const std::string& ascii);
        // The text of such an array; ValueError naming where for another type
        // or for characters beyond ASCII.
        std::string text(const std::string& where) const;

        // The elements when the type string is exactly T's; ValueError naming
        // where otherwise.
        template <class T>
        std::vector<T> values(const std::string& where) const
        {
            require_descr(npy_descr<T>(), where);
            std::vector<T> out(size());
            if (!out.empty()) {
                std::memcpy(out.data(), data.data(), out.size() * sizeof(T));
            }
            return out;
        }
        // The elements of a 1-D array of any integer or floating type above,
        // as double; ValueError naming where for other types or shapes.
        std::vector<double> as_doubles(const std::string& where) const;

       private:
        void require_descr(const std::string& expected, const std::string& where) const;
    };

    // The bytes of a .npy file (format version 1.0).
    CORVANE_EXPORT std::string npy_encode(const NpyArray& array);
    // The same bytes, made in the array's own buffer (its data is taken):
    // the data is not copied when the buffer has room for the header.
    CORVANE_EXPORT std::string npy_encode(NpyArray&& array);
    // Parse .npy bytes; ValueError naming where for anything malformed or
    // unsupported (big-endian, object arrays, data shorter than the shape).
    CORVANE_EXPORT NpyArray npy_decode(const std::string& bytes, const std::string& where);

    // One member of an archive as it is stored: its bytes, deflated
    // (method 8) or not (method 0), with the checksum and size of the .npy
    // bytes they hold. NpzReader keeps them on request, so an archive's
    // members can be copied into another without being packed again.
    struct CORVANE_EXPORT NpzPackedMember {
        std::string bytes;
        std::uint32_t crc = 0, unpacked_size = 0;
        std::uint16_t method = 0;
    };

    class NpzWriter;

    // The matches a deflating archive looks for: any (zlib's default), or
    // only runs of one repeated byte (zlib's Z_RLE). Float samples, whose
    // mantissa bytes hardly ever repeat further back, deflate nearly three
    // times faster with runs alone, for some 6 % more bytes.
    enum class DeflateMatches { any, runs };

    // A 1-D member whose data arrives in pieces before its length is known
    // (a frame's samples given a branch's traces at a time), written into
    // the archive as it comes: its local header, then the .npy header as a
    // stored deflate block (in a deflating archive) so that the data's
    // compressed chunks can follow it at once, then each 1 MiB chunk of the
    // data, checksummed and deflated on the host threads, as soon as it is
    // complete. NpzWriter::add_streamed writes the last chunk and patches the
    // sizes, the checksum and the .npy header's length in place. The bytes
    // depend on the data alone, not on how it was cut into pieces or on the
    // thread count. While a stream is open nothing else can be added to its
    // archive; a stream destroyed unwritten leaves the archive as it was.
    class CORVANE_EXPORT NpzMemberStream {
       public:
        // Opens member "<name>.npy" of archive at its end, of type descr
        // (one of the npy_descr strings); ValueError or IOError as
        // NpzWriter::add(), RuntimeError while another stream is open.
        NpzMemberStream(NpzWriter& archive, const std::string& name, const std::string& descr);
        ~NpzMemberStream();
        NpzMemberStream(const NpzMemberStream&) = delete;
        NpzMemberStream& operator=(const NpzMemberStream&) = delete;
        // Appends size bytes of data, which fill gives a piece at a time
        // (bytes [at, at + size) of this piece); size a whole number of
        // elements. IOError when the member would reach 4 GiB.
        void append(std::size_t size, const std::function<void(std::size_t, std::size_t, char*)>& fill);
        // Bytes of data appended so far.
        std::size_t size() const { return m_size; }
        const std::string& name() const { return m_name; }

       private:
        friend class NpzWriter;
        // Deflates and writes the complete chunks of the data [0, end), whose
        // bytes data gives.
        void deflate_ready(std::size_t end, const std::function<void(std::size_t, std::size_t, char*)>& data);

        NpzWriter* m_archive;  // null once written
        std::string m_name, m_member, m_descr;
        std::size_t m_header_size;  // of the .npy header, the same at any length a member holds
        std::size_t m_offset;       // of the local header in the archive
        std::size_t m_written = 0;  // bytes written after the local header
        std::size_t m_size = 0;
        std::uint32_t m_data_crc;  // of the data's complete chunks (all of it when stored)
        // Deflated: the data [m_tail_from, m_size), which the next chunk and
        // its dictionary need.
        std::string m_tail;
        std::size_t m_tail_from = 0;
        std::size_t m_next_chunk = 0;  // the first chunk of the data not yet deflated
    };

    // Writes an .npz archive through an AtomicFile. Members are compressed
    // and appended as they are added; checkpoint() marks the last of them as
    // the end of a complete group (one frame, one depo set) by patching a
    // field of its header, a cost that does not grow with the archive. The
    // index is written once, by close(), which then renames the file onto
    // its destination, so the archive costs as much to write as its members.
    //
    // Until close(), the temporary file is recoverable after any crash (see
    // npz_recover): it is a run of zip local entries, each a 30-byte header
    // whose extra field 0x4356 (8 bytes) holds 0, or, on the last entry of a
    // complete group, the number of entries up to and including it. A
    // writer destroyed without close() removes its file.
    class CORVANE_EXPORT NpzWriter {
       public:
        // level: zlib compression level 0 (stored) to 9. A member of more
        // than 1 MiB is deflated in chunks of 1 MiB on the host threads
        // (HostThreads), joined into one deflate stream any zip reader
        // takes; the bytes are the same at any thread count. matches: what
        // the deflate looks for (unused when stored).
        explicit NpzWriter(const std::string& path, int level = 6, DeflateMatches matches = DeflateMatches::any);
        ~NpzWriter();
        NpzWriter(const NpzWriter&) = delete;
        NpzWriter& operator=(const NpzWriter&) = delete;

        // Add member "<name>.npy". ValueError for a name already added.
        void add(const std::string& name, const NpyArray& array);
        // The same, taking the array's data for the member's bytes, so a
        // large array is not held twice while it is written.
        void add(const std::string& name, NpyArray&& array);
        // Copies bytes [at, at + size) of an array's data to out.
        using Gather = std::function<void(std::size_t at, std::size_t size, char* out)>;
        // The same for an array of layout's type and shape (its data is not
        // used) whose data fill gives a piece at a time: data kept in pieces
        // elsewhere (a frame's traces) is written without being gathered
        // into one buffer first. The bytes are those of add() with the data.
        void add(const std::string& name, const NpyArray& layout, const Gather& fill);
        // Ends the member that stream writes, a 1-D array of its type and
        // length: its last chunk written, its header patched. The stream can
        // then be dropped; it takes no more data.
        void add_streamed(NpzMemberStream& stream);
        // The archive's zlib level (0: stored).
        int level() const { return m_level; }
        DeflateMatches matches() const { return m_matches; }
        // Add member "<name>.npy" as another archive stored it, byte for
        // byte, whatever this writer's level; ValueError as add().
        void add_packed(const std::string& name, const NpzPackedMember& member);
        // The members added so far form complete groups; they are pushed to
        // the operating system, so they survive the process being killed.
        void checkpoint();
        // Forget the members added after member_count() was count, so a
        // group of arrays that failed half-way leaves no trace.
        void rollback(std::size_t count);
        // Write the index and rename the file onto the destination (a member
        // still being streamed is left out). When the
        // index cannot be written the temporary file is kept, recoverable,
        // and the IOError says so.
        void close();
        // Remove the temporary file; the destination is untouched.
        void discard();
        bool is_open() const;
        std::size_t member_count() const { return m_members.size(); }
        const std::string& path() const;
        const std::string& temporary_path() const;

        // One member as the index lists it.
        struct Member {
            std::string name;
            std::uint32_t crc, compressed, uncompressed;
            std::uint64_t offset;
            std::uint16_t method;
        };

       private:
        friend class NpzMemberStream;
        // The member name of array name; IOError once closed, ValueError
        // for a name already added, RuntimeError while a stream is open.
        std::string new_member(const std::string& name) const;
        // RuntimeError naming what was done while a stream is open.
        void refuse_while_streaming(const char* what) const;
        // Writes m's local header and then its bytes, given as pieces in
        // order (a deflated member's chunks, not joined into one copy).
        void write_member(const Member& m, const std::vector<const std::string*>& pieces);

        std::unique_ptr<AtomicFile> m_file;
        int m_level;
        DeflateMatches m_matches;
        std::vector<Member> m_members;
        std::unordered_set<std::string> m_names;  // of m_members, to refuse a name twice at a fixed cost
        std::size_t m_members_end = 0;
        std::size_t m_marked = 0;             // members covered by the last checkpoint
        NpzMemberStream* m_stream = nullptr;  // the member being streamed, after m_members_end
    };

    // What npz_recover found and wrote.
    struct CORVANE_EXPORT NpzRecovery {
        std::size_t members = 0;        // members written to the archive
        std::size_t groups = 0;         // complete groups among them
        std::size_t dropped_bytes = 0;  // bytes after the last complete group
    };
    // Rebuild an archive from the temporary file of an NpzWriter that never
    // closed (a killed job): every member up to the last complete group,
    // each checked against its checksum, is written to out with an index.
    // ValueError naming the file when it holds no complete group.
    CORVANE_EXPORT NpzRecovery npz_recover(const std::string& temporary, const std::string& out);

    // Reads a whole .npz archive (as written by NpzWriter or by NumPy's savez
    // and savez_compressed). IOError for a missing or unreadable file,
    // ValueError naming the file for a damaged archive or member: offsets
    // and sizes outside the file, members that overlap one another or the
    // index, or sizes the file cannot hold.
    class CORVANE_EXPORT NpzReader {
       public:
        // keep_packed: also keep every member's stored bytes (packed()).
        explicit NpzReader(const std::string& path, bool keep_packed = false);
        // The archive in bytes; name stands for the file in messages.
        NpzReader(const std::string& bytes, const std::string& name);

        // Array names (member names without ".npy"), in archive order.
        const std::vector<std::string>& names() const { return m_names; }
        bool has(const std::string& name) const { return m_arrays.count(name) > 0; }
        // The array; ValueError naming the file and key when absent.
        const NpyArray& get(const std::string& name) const;
        // The array's member as stored (checked against its checksum), when
        // the reader was made with keep_packed; ValueError otherwise.
        const NpzPackedMember& packed(const std::string& name) const;
        const std::string& path() const { return m_path; }

       private:
        void parse(std::string_view bytes);

        std::string m_path;
        bool m_keep_packed = false;
        std::vector<std::string> m_names;
        std::map<std::string, NpyArray> m_arrays;
        std::map<std::string, NpzPackedMember> m_packed;
    };

    // One member as an archive's index lists it.
    struct CORVANE_EXPORT NpzEntry {
        std::string member;  // "<name>.npy"
        std::uint32_t method = 0, crc = 0;
        std::uint64_t compressed = 0, uncompressed = 0, offset = 0, data_at = 0;
    };

    // Reads an archive's members one at a time, from the file mapped into
    // memory: the index is read and checked as NpzReader checks it, and a
    // member is read only when asked for (its pages let go of afterwards),
    // so an archive of any size is gone through holding one member. Errors
    // as NpzReader's.
    class CORVANE_EXPORT NpzMemberReader {
       public:
        explicit NpzMemberReader(const std::string& path);
        ~NpzMemberReader();
        NpzMemberReader(const NpzMemberReader&) = delete;
        NpzMemberReader& operator=(const NpzMemberReader&) = delete;

        // Array names (member names without ".npy"), in archive order.
        const std::vector<std::string>& names() const { return m_names; }
        // The array of member i, checked against its checksum.
        NpyArray array(std::size_t i) const;
        // Member i as stored, checked against its checksum.
        NpzPackedMember packed(std::size_t i) const;
        // The type string of member i's array, from its .npy header alone.
        std::string descr(std::size_t i) const;
        // Whether the members are stored rather than deflated (those of the
        // first member; an empty archive counts as stored).
        bool stored() const { return m_entries.empty() || m_entries.front().method == 0; }
        const std::string& path() const { return m_path; }

       private:
        // The .npy bytes of member i, checked; its pages are let go of.
        std::string raw(std::size_t i) const;
        void release(const NpzEntry& e) const;

        std::string m_path;
        const char* m_data = nullptr;
        std::size_t m_size = 0;
        std::vector<NpzEntry> m_entries;
        std::vector<std::string> m_names;
    };

}  // namespace Corvane::Formats

#endif
