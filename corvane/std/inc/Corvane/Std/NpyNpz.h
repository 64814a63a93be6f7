// NumPy array files: .npy (one array) and .npz (a zip of .npy members,
// deflate-compressed), written and read without Python.
#ifndef CORVANE_STD_NPYNPZ_H
#define CORVANE_STD_NPYNPZ_H

#include "Corvane/Std/AtomicFile.h"
#include "Corvane/Util/Export.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Corvane::Std {

    // The NumPy type string of the little-endian element types used here.
    template <class T>
    const char* npy_descr();
    template <>
    inline const char* npy_descr<double>() { return "<f8"; }
    template <>
    inline const char* npy_descr<float>() { return "<f4"; }
    template <>
    inline const char* npy_descr<std::int32_t>() { return "<i4"; }
    template <>
    inline const char* npy_descr<std::int64_t>() { return "<i8"; }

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

        // A 1-D array of the values.
        template <class T>
        static NpyArray from(const std::vector<T>& values)
        {
            static_assert(std::is_arithmetic_v<T>, "NpyArray holds numbers");
            NpyArray arr;
            arr.descr = npy_descr<T>();
            arr.shape = {values.size()};
            arr.data.assign(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
            return arr;
        }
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
    // Parse .npy bytes; ValueError naming where for anything malformed or
    // unsupported (big-endian, object arrays, data shorter than the shape).
    CORVANE_EXPORT NpyArray npy_decode(const std::string& bytes, const std::string& where);

    // Writes an .npz archive through an AtomicFile: members are compressed and
    // appended as they are added; checkpoint() writes the archive's index after
    // them so the temporary file is a complete archive; close() renames it onto
    // the destination. A writer destroyed without close() removes its file.
    class CORVANE_EXPORT NpzWriter {
       public:
        // level: zlib compression level 0 (stored) to 9.
        explicit NpzWriter(const std::string& path, int level = 6);
        ~NpzWriter();
        NpzWriter(const NpzWriter&) = delete;
        NpzWriter& operator=(const NpzWriter&) = delete;

        // Add member "<name>.npy". ValueError for a name already added.
        void add(const std::string& name, const NpyArray& array);
        void checkpoint();
        // Forget the members added after member_count() was count, so a
        // group of arrays that failed half-way leaves no trace.
        void rollback(std::size_t count);
        void close();
        // Remove the temporary file; the destination is untouched.
        void discard();
        bool is_open() const;
        std::size_t member_count() const { return m_members.size(); }
        const std::string& path() const;

       private:
        struct Member {
            std::string name;
            std::uint32_t crc, compressed, uncompressed, offset;
            std::uint16_t method;
        };
        std::unique_ptr<AtomicFile> m_file;
        int m_level;
        std::vector<Member> m_members;
        std::size_t m_members_end = 0;
    };

    // Reads a whole .npz archive (as written by NpzWriter or by NumPy's savez
    // and savez_compressed). IOError for a missing or unreadable file,
    // ValueError for a damaged archive or member.
    class CORVANE_EXPORT NpzReader {
       public:
        explicit NpzReader(const std::string& path);

        // Array names (member names without ".npy"), in archive order.
        const std::vector<std::string>& names() const { return m_names; }
        bool has(const std::string& name) const { return m_arrays.count(name) > 0; }
        // The array; ValueError naming the file and key when absent.
        const NpyArray& get(const std::string& name) const;
        const std::string& path() const { return m_path; }

       private:
        std::string m_path;
        std::vector<std::string> m_names;
        std::map<std::string, NpyArray> m_arrays;
    };

}  // namespace Corvane::Std

#endif
