/*
 * Turns numeric arrays into .npy bytes and back, and packs them as members of a .npz zip archive
 * that can be read again. On writing, an array passes through npy_encode and optional deflate,
 * then goes to the file at m_members_end, while m_members keeps what the index will need.
 * checkpoint() puts the index behind the last member and the next add() writes over it, so a
 * checkpoint or close must follow the last add. On reading, the constructor finds the end record,
 * walks the index, unpacks and checks each member and decodes it, so get() is a plain lookup.
 * Malformed input ends in bad(), which throws with the place it was found.
 */
#include "Corvane/Std/NpyNpz.h"

#include "Corvane/Util/Exceptions.h"

#include <zlib.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace Corvane::Std {

    namespace {
        // as_doubles copies "<f8" and "<f4" elements by the size of double and float, so these
        // sizes must match the file's.
        static_assert(sizeof(double) == 8 && sizeof(float) == 4, "IEEE types expected");

        // Being noreturn, it lets callers carry on after a failed check without a return or an
        // else branch.
        [[noreturn]] void bad(const std::string& where, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{where + ": " + what});
        }

        // Little-endian field packing for the zip records.
        void put16(std::string& out, std::uint32_t v)
        {
            out.push_back(char(v & 0xff));
            out.push_back(char((v >> 8) & 0xff));
        }
        // The low half goes first, whatever the host's byte order: 0x04034b50 is written as the
        // bytes 50 4b 03 04.
        void put32(std::string& out, std::uint32_t v)
        {
            put16(out, v & 0xffff);
            put16(out, v >> 16);
        }
        // The uint8_t casts keep bytes of 0x80 and above from sign-extending into the upper bits.
        // There is no range check, so the caller must know that at + 1 lies inside the string.
        std::uint32_t get16(const std::string& in, std::size_t at)
        {
            return std::uint32_t(std::uint8_t(in[at])) | (std::uint32_t(std::uint8_t(in[at + 1])) << 8);
        }
        std::uint32_t get32(const std::string& in, std::size_t at) { return get16(in, at) | (get16(in, at + 2) << 16); }
        std::uint64_t get64(const std::string& in, std::size_t at)
        {
            // The high word is widened before the shift, since shifting a 32-bit value by 32 is
            // undefined.
            return std::uint64_t(get32(in, at)) | (std::uint64_t(get32(in, at + 4)) << 32);
        }

        constexpr std::uint32_t sig_local = 0x04034b50, sig_central = 0x02014b50, sig_end = 0x06054b50;
        // Day is in bits 0 to 4, month from bit 5 and years since 1980 from bit 9. Day and month
        // count from 1, so a plain zero would not be a valid date. A fixed date also keeps the
        // clock out of the file.
        constexpr std::uint32_t dos_date_1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, the zip epoch
        // In zip records a 32-bit field with this value means that the real one is in a zip64
        // extra field. The writer therefore refuses sizes that reach it, and the reader looks for
        // the extra field when it meets it.
        constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

        std::uint32_t crc_of(const std::string& bytes)
        {
            uLong crc = crc32(0L, Z_NULL, 0);
            std::size_t done = 0;
            while (done < bytes.size()) {
                // zlib takes the length as a uInt, which can be narrower than size_t, so the bytes
                // go in pieces of at most 1 GiB: 2.5 GiB takes three calls, each continuing from
                // the last crc.
                const uInt chunk = uInt(std::min<std::size_t>(bytes.size() - done, 1u << 30));
                crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), chunk);
                done += chunk;
            }
            return std::uint32_t(crc);
        }

        // Raw deflate (no zlib header), as zip members carry it.
        std::string deflate_raw(const std::string& in, int level)
        {
            // Zeroed allocator fields make zlib use its default allocation functions.
            z_stream zs{};
            // The negative window size is what leaves out the zlib header and trailer; inflate_raw
            // has to pass it the same way.
            if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"zlib deflateInit2 failed"});
            }
            // deflateBound gives the worst-case size for the settings made above, so it must come
            // after deflateInit2. With that much room a single Z_FINISH call can complete the
            // stream.
            std::string out(deflateBound(&zs, uLong(in.size())), '\0');
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
            zs.avail_in = uInt(in.size());
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = uInt(out.size());
            const int rc = deflate(&zs, Z_FINISH);
            const std::size_t produced = zs.total_out;
            // The state is released before the result is tested, so the throw below does not leak
            // it.
            deflateEnd(&zs);
            if (rc != Z_STREAM_END) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"zlib deflate failed (" + std::to_string(rc) + ")"});
            }
            out.resize(produced);
            return out;
        }

        // expected is the exact unpacked size from the index. It sets the output buffer, so a
        // stream that holds more stops with an error status instead of running past the end.
        std::string inflate_raw(const char* in, std::size_t size, std::size_t expected, const std::string& where)
        {
            std::string out(expected, '\0');
            z_stream zs{};
            if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"zlib inflateInit2 failed"});
            }
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            zs.avail_in = uInt(size);
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = uInt(out.size());
            const int rc = inflate(&zs, Z_FINISH);
            const std::size_t produced = zs.total_out;
            inflateEnd(&zs);
            // A stream can end properly and still be too short, so both the status and the byte
            // count must match.
            if (rc != Z_STREAM_END || produced != expected) {
                bad(where, "damaged compressed data (zlib status " + std::to_string(rc) + ")");
            }
            return out;
        }

        // Writes a shape as a Python tuple, for the .npy header and for messages: no dimensions
        // give "()", {5} gives "(5,)" with the comma that Python needs for a one-element tuple,
        // and {2, 3} gives "(2, 3)".
        std::string shape_text(const std::vector<std::size_t>& shape)
        {
            std::string text = "(";
            for (std::size_t i = 0; i < shape.size(); ++i) {
                text += std::to_string(shape[i]);
                text += (shape.size() == 1 || i + 1 < shape.size()) ? "," : "";
                if (i + 1 < shape.size()) {
                    text += " ";
                }
            }
            return text + ")";
        }

        // The value text of key in a .npy header dictionary, up to the next
        // top-level comma or closing brace.
        std::string header_value(const std::string& header, const std::string& key, const std::string& where)
        {
            // Python allows either quote around a key, so both forms are tried.
            const std::string quoted[] = {"'" + key + "'", "\"" + key + "\""};
            std::size_t at = std::string::npos;
            for (const auto& q : quoted) {
                at = header.find(q);
                if (at != std::string::npos) {
                    at += q.size();
                    break;
                }
            }
            if (at == std::string::npos) {
                bad(where, "NumPy header lacks '" + key + "'");
            }
            at = header.find(':', at);
            if (at == std::string::npos) {
                bad(where, "NumPy header malformed near '" + key + "'");
            }
            ++at;
            // Counts open brackets so that commas inside a tuple do not end the value: from
            // "'shape': (2, 3), }" the result is "(2, 3)", not "(2".
            int depth = 0;
            std::size_t end = at;
            for (; end < header.size(); ++end) {
                const char c = header[end];
                if (c == '(' || c == '[') {
                    ++depth;
                }
                else if (c == ')' || c == ']') {
                    --depth;
                }
                else if ((c == ',' || c == '}') && depth == 0) {
                    break;
                }
            }
            std::string value = header.substr(at, end - at);
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t");
            // A blank value comes back as an empty string; npy_decode rejects that for descr and
            // shape by their length checks.
            return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        }
    }  // namespace

    // The product starts at 1, so an empty shape counts as one element (a scalar), while a zero
    // dimension makes the size 0.
    std::size_t NpyArray::size() const
    {
        std::size_t n = 1;
        for (auto d : shape) {
            n *= d;
        }
        return n;
    }

    // Skips the byte order and kind characters and reads the number after them: "<f8" gives 8. A
    // result of 0 means that no size could be read, and npy_decode refuses such a type.
    std::size_t NpyArray::itemsize() const
    {
        if (descr.size() < 3) {
            return 0;
        }
        try {
            return std::size_t(std::stoul(descr.substr(2)));
        }
        catch (const std::exception&) {
            return 0;
        }
    }

    // The text must match exactly. npy_decode turns "|u1" into "<u1", so one-byte types have to be
    // asked for with "<".
    void NpyArray::require_descr(const std::string& expected, const std::string& where) const
    {
        if (descr != expected) {
            bad(where, "array has type " + descr + ", expected " + expected);
        }
    }

    std::vector<double> NpyArray::as_doubles(const std::string& where) const
    {
        if (shape.size() != 1) {
            bad(where, "expected a one-dimensional array, found shape " + shape_text(shape));
        }
        const std::size_t n = size();
        std::vector<double> out(n);
        // The argument's value is unused; its type selects T, so one loop serves all four element
        // types. data must hold at least n elements of that type, which npy_decode makes sure of
        // for arrays it returns.
        auto convert = [&](auto tag) {
            using T = decltype(tag);
            for (std::size_t i = 0; i < n; ++i) {
                T v;
                // data is a byte string with no alignment promise for T, hence memcpy rather than
                // a cast pointer. Bytes are taken in host order, which agrees with "<" on a
                // little-endian machine.
                std::memcpy(&v, data.data() + i * sizeof(T), sizeof(T));
                out[i] = double(v);
            }
        };
        if (descr == "<f8") {
            convert(double());
        }
        else if (descr == "<f4") {
            convert(float());
        }
        else if (descr == "<i4") {
            convert(std::int32_t());
        }
        else if (descr == "<i8") {
            // Values beyond 2^53 in magnitude may be rounded, as a double cannot hold every such
            // integer.
            convert(std::int64_t());
        }
        else {
            bad(where, "array has type " + descr + ", expected float64 (or float32, int32, int64)");
        }
        return out;
    }

    std::string npy_encode(const NpyArray& array)
    {
        std::string dict = "{'descr': '" + array.descr +
                           "', 'fortran_order': " + (array.fortran_order ? "True" : "False") +
                           ", 'shape': " + shape_text(array.shape) + ", }";
        // Magic (6) + version (2) + length (2) + dict + padding + '\n' is a
        // multiple of 64, so the data starts aligned.
        const std::size_t unpadded = 10 + dict.size() + 1;
        // For a '<f8' array of shape (3,) the dict has 57 characters, so unpadded is 68 and 60
        // spaces bring the total to 128. The outer % 64 makes the padding 0, not 64, when the
        // length already fits.
        dict.append((64 - unpadded % 64) % 64, ' ');
        dict.push_back('\n');
        // The explicit length is needed because the literal contains a zero byte, at which a plain
        // string constructor would stop. Version 1.0 goes with the 16-bit header length written
        // next.
        std::string out("\x93NUMPY\x01\x00", 8);
        put16(out, std::uint32_t(dict.size()));
        out += dict;
        // The bytes are appended as they are, so their number must already agree with shape and
        // descr.
        out += array.data;
        return out;
    }

    NpyArray npy_decode(const std::string& bytes, const std::string& where)
    {
        // Ten bytes cover the magic, the version and a 16-bit header length, so the reads at 6 and
        // 8 below stay in range.
        if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) {
            bad(where, "not a NumPy .npy array (bad magic)");
        }
        const int major = std::uint8_t(bytes[6]);
        std::size_t header_len = 0, header_at = 0;
        if (major == 1) {
            header_len = get16(bytes, 8);
            header_at = 10;
        }
        else if (major == 2 || major == 3) {
            // Versions 2 and 3 have a 32-bit header length, which moves the header start from 10
            // to 12.
            if (bytes.size() < 12) {
                bad(where, "truncated NumPy header");
            }
            header_len = get32(bytes, 8);
            header_at = 12;
        }
        else {
            bad(where, "unsupported NumPy format version " + std::to_string(major));
        }
        // Once this holds, data_at cannot exceed bytes.size(), and the subtraction in the length
        // check further down cannot wrap.
        if (header_at + header_len > bytes.size()) {
            bad(where, "truncated NumPy header");
        }
        const std::string header = bytes.substr(header_at, header_len);

        NpyArray arr;
        std::string descr = header_value(header, "descr", where);
        // A structured type is written as a list and starts with '[', so the quote test turns it
        // away.
        if (descr.size() < 2 || (descr.front() != '\'' && descr.front() != '"')) {
            bad(where, "unsupported array type " + descr + " (structured arrays are not read)");
        }
        arr.descr = descr.substr(1, descr.size() - 2);
        if (arr.descr.size() == 3 && arr.descr[0] == '|' && arr.descr[2] == '1') {
            arr.descr[0] = '<';  // one-byte types have no byte order
        }
        // The order of the tests matters: empty() protects descr[0], and a nonzero itemsize means
        // at least three characters, which protects descr[1]. Type 'O' holds Python objects, not
        // numbers.
        if (arr.descr.empty() || arr.descr[0] != '<' || arr.itemsize() == 0 || arr.descr[1] == 'O') {
            bad(where, "unsupported array type '" + arr.descr + "' (little-endian numbers only)");
        }
        const std::string fortran = header_value(header, "fortran_order", where);
        // Any text other than True counts as false. The flag is only recorded; the data keeps its
        // stored order.
        arr.fortran_order = fortran == "True";
        const std::string shape = header_value(header, "shape", where);
        if (shape.size() < 2 || shape.front() != '(' || shape.back() != ')') {
            bad(where, "malformed shape " + shape);
        }
        std::stringstream dims(shape.substr(1, shape.size() - 2));
        std::string dim;
        while (std::getline(dims, dim, ',')) {
            const auto first = dim.find_first_not_of(" \t");
            // Blank pieces are skipped, so "()" gives no dimensions and a space after the comma in
            // "(5, )" adds none.
            if (first == std::string::npos) {
                continue;
            }
            const auto last = dim.find_last_not_of(" \t");
            const std::string digits = dim.substr(first, last - first + 1);
            // Eighteen digits stay below 10^18 and so fit in 64 bits, which means stoull cannot
            // throw here.
            if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
                bad(where, "malformed shape " + shape);
            }
            arr.shape.push_back(std::size_t(std::stoull(digits)));
        }
        // The byte count, refusing shapes whose product overflows.
        const std::size_t data_at = header_at + header_len;
        std::size_t nbytes = arr.itemsize();
        for (auto d : arr.shape) {
            // Dividing first tests for overflow without causing it, and d != 0 keeps the division
            // defined.
            if (d != 0 && nbytes > std::numeric_limits<std::size_t>::max() / d) {
                bad(where, "shape " + shape_text(arr.shape) + " is too large");
            }
            nbytes *= d;
        }
        if (bytes.size() - data_at < nbytes) {
            bad(where, "array data shorter than its shape " + shape_text(arr.shape) + " needs");
        }
        // Bytes after the array's own data are accepted and dropped.
        arr.data = bytes.substr(data_at, nbytes);
        return arr;
    }

    NpzWriter::NpzWriter(const std::string& path, int level)
      : m_file(std::make_unique<AtomicFile>(path)), m_level(level)
    {
    }

    // Does not call close(), so the last index is written and the file committed only if the owner
    // calls it.
    NpzWriter::~NpzWriter() = default;

    bool NpzWriter::is_open() const { return m_file && m_file->is_open(); }

    const std::string& NpzWriter::path() const { return m_file->path(); }

    void NpzWriter::add(const std::string& name, const NpyArray& array)
    {
        if (!is_open()) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"archive \"" + path() + "\" is already closed"});
        }
        const std::string member = name + ".npy";
        // The reader keeps one array per name, so a repeated name would hide the earlier one.
        for (const auto& m : m_members) {
            if (m.name == member) {
                bad(path(), "array \"" + name + "\" written twice");
            }
        }
        const std::string raw = npy_encode(array);
        // Level 0 stores the bytes unpacked as method 0; other levels go to zlib and are marked as
        // method 8.
        const bool stored = m_level == 0;
        const std::string packed = stored ? raw : deflate_raw(raw, m_level);
        // 30 is the fixed size of the local header. Keeping both sums below u32_max is what makes
        // the 32-bit casts below lossless, and it avoids the value reserved for zip64.
        if (raw.size() >= u32_max || m_members_end + packed.size() + 30 + member.size() >= u32_max) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"archive \"" + path() +
                                                      "\" would exceed 4 GiB: split the job (--first, --count)"});
        }
        // The checksum and the uncompressed size describe the raw .npy bytes, because the reader
        // checks them after unpacking.
        Member m{member, crc_of(raw), std::uint32_t(packed.size()), std::uint32_t(raw.size()),
                 std::uint32_t(m_members_end), std::uint16_t(stored ? 0 : 8)};
        std::string head;
        put32(head, sig_local);
        put16(head, 20);  // version needed: deflate
        put16(head, 0);   // flags
        put16(head, m.method);
        put16(head, 0);  // time
        put16(head, dos_date_1980);
        put32(head, m.crc);
        put32(head, m.compressed);
        put32(head, m.uncompressed);
        put16(head, std::uint32_t(member.size()));
        put16(head, 0);  // extra length
        head += member;
        // Any index from an earlier checkpoint starts here and is overwritten by the new member.
        m_file->seek(m_members_end);
        m_file->write(head);
        m_file->write(packed);
        // The end position and the member list change only after both writes return. If one
        // throws, the next add or checkpoint starts again from the old end.
        m_members_end = m_file->tell();
        m_members.push_back(m);
    }

    // Leaves m_members_end alone, so it can be called after every add: each index replaces the
    // last one.
    void NpzWriter::checkpoint()
    {
        std::string index;
        for (const auto& m : m_members) {
            put32(index, sig_central);
            put16(index, 20);  // made by
            put16(index, 20);  // needed
            put16(index, 0);
            put16(index, m.method);
            put16(index, 0);
            put16(index, dos_date_1980);
            put32(index, m.crc);
            put32(index, m.compressed);
            put32(index, m.uncompressed);
            put16(index, std::uint32_t(m.name.size()));
            put16(index, 0);  // extra
            put16(index, 0);  // comment
            put16(index, 0);  // disk
            put16(index, 0);  // internal attributes
            put32(index, 0);  // external attributes
            put32(index, m.offset);
            index += m.name;
        }
        // Thrown before anything is written, so the file stays as it was. The count field has 16
        // bits, and 0xffff is reserved for zip64.
        if (m_members.size() >= 0xffff) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"archive \"" + path() + "\" would hold more than 65534 arrays: "
                                                      "split the job (--first, --count)"});
        }
        std::string end;
        put32(end, sig_end);
        put16(end, 0);  // this disk
        put16(end, 0);  // disk of the index
        // The count appears twice, for this disk and for the whole archive; with a single disk
        // they are equal.
        put16(end, std::uint32_t(m_members.size()));
        put16(end, std::uint32_t(m_members.size()));
        // This is the size of the entries alone, so it must be taken before the end record is
        // appended to index.
        put32(end, std::uint32_t(index.size()));
        put32(end, std::uint32_t(m_members_end));
        put16(end, 0);  // comment length
        index += end;
        m_file->seek(m_members_end);
        m_file->write(index);
        // After a rollback the file may have been longer than it is now. An old end record left
        // behind the new one would be found first by the reader, which searches from the back.
        m_file->truncate_here();
        m_file->flush();
    }

    // Keeps the first count members. They lie back to back, so the offset of the first dropped one
    // is the new end. Only memory changes here: the file follows at the next add or checkpoint. A
    // count at or above the current number does nothing.
    void NpzWriter::rollback(std::size_t count)
    {
        if (count < m_members.size()) {
            m_members_end = m_members[count].offset;
            m_members.resize(count);
        }
    }

    void NpzWriter::close()
    {
        // The index has to be in the file before commit().
        checkpoint();
        m_file->commit();
    }

    void NpzWriter::discard() { m_file->discard(); }

    NpzReader::NpzReader(const std::string& path) : m_path(path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot read file \"" + path + "\" (missing or unreadable)"});
        }
        std::ostringstream buf;
        buf << in.rdbuf();
        const std::string bytes = buf.str();

        // The end record sits in the last 22 bytes plus an optional comment.
        std::size_t end_at = std::string::npos;
        if (bytes.size() >= 22) {
            // The comment length is a 16-bit field, so the search need not go back further than
            // 65535 bytes. In a file of 100000 bytes it runs from 99978 down to 34443.
            const std::size_t lowest = bytes.size() > 22 + 0xffff ? bytes.size() - 22 - 0xffff : 0;
            for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
                if (get32(bytes, at) == sig_end) {
                    end_at = at;
                    break;
                }
            }
        }
        if (end_at == std::string::npos) {
            bad(path, "not an .npz (zip) archive, or a truncated one");
        }
        const std::uint32_t count = get16(bytes, end_at + 10);
        std::uint64_t at = get32(bytes, end_at + 16);
        for (std::uint32_t i = 0; i < count; ++i) {
            // 46 is the fixed size of an index entry, so after this test all reads up to at + 45
            // are in range.
            if (at + 46 > bytes.size() || get32(bytes, at) != sig_central) {
                bad(path, "damaged archive index");
            }
            const std::uint32_t method = get16(bytes, at + 10);
            const std::uint32_t crc = get32(bytes, at + 16);
            std::uint64_t compressed = get32(bytes, at + 20);
            std::uint64_t uncompressed = get32(bytes, at + 24);
            const std::uint32_t name_len = get16(bytes, at + 28);
            const std::uint32_t extra_len = get16(bytes, at + 30);
            const std::uint32_t comment_len = get16(bytes, at + 32);
            std::uint64_t offset = get32(bytes, at + 42);
            if (at + 46 + name_len + extra_len > bytes.size()) {
                bad(path, "damaged archive index");
            }
            const std::string member = bytes.substr(at + 46, name_len);
            // Large or streamed members carry their sizes in a zip64 extra
            // field (NumPy writes one), in this order, for each field that is
            // saturated in the fixed record.
            std::uint64_t x = at + 46 + name_len;
            const std::uint64_t x_end = x + extra_len;
            while (x + 4 <= x_end) {
                const std::uint32_t id = get16(bytes, x), len = get16(bytes, x + 2);
                // Clamped to the entry's extra area, so a wrong length cannot draw in bytes that
                // belong to something else.
                const std::uint64_t field_end = std::min<std::uint64_t>(x + 4 + len, x_end);
                std::uint64_t f = x + 4;
                if (id == 0x0001) {
                    for (std::uint64_t* field : {&uncompressed, &compressed, &offset}) {
                        // Only saturated fields take up eight bytes. If just offset is saturated,
                        // its value is the first one in the field.
                        if (*field == u32_max && f + 8 <= field_end) {
                            *field = get64(bytes, f);
                            f += 8;
                        }
                    }
                }
                x += 4 + len;
            }
            const std::string where = path + " member " + member;
            if (offset + 30 > bytes.size() || get32(bytes, offset) != sig_local) {
                bad(where, "damaged archive (bad local header)");
            }
            // The name and extra lengths come from the local header, as its extra field may differ
            // in length from the one in the index.
            const std::uint64_t data_at = offset + 30 + get16(bytes, offset + 26) + get16(bytes, offset + 28);
            if (data_at + compressed > bytes.size()) {
                bad(where, "truncated member data");
            }
            // Deflate expands at most about 1032 to 1; a larger claim is damage.
            if (uncompressed > 1032 * compressed + 1024 || compressed >= u32_max || uncompressed >= u32_max) {
                // Refused before inflate_raw allocates its output: 100 compressed bytes may claim
                // at most 104224 unpacked ones.
                bad(where, "member sizes are damaged or beyond 4 GiB");
            }
            std::string raw;
            if (method == 0) {
                raw = bytes.substr(data_at, compressed);
            }
            else if (method == 8) {
                // Both sizes are below u32_max by now, so the uInt casts in inflate_raw lose
                // nothing.
                raw = inflate_raw(bytes.data() + data_at, compressed, uncompressed, where);
            }
            else {
                bad(where, "unsupported compression method " + std::to_string(method));
            }
            if (crc_of(raw) != crc) {
                bad(where, "checksum mismatch (damaged file)");
            }
            std::string name = member;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".npy") == 0) {
                name.resize(name.size() - 4);
            }
            // m_names keeps the order of first appearance without repeats, while a later member of
            // the same name replaces the earlier array.
            if (!m_arrays.count(name)) {
                m_names.push_back(name);
            }
            m_arrays[name] = npy_decode(raw, path + " key \"" + name + "\"");
            at += 46 + name_len + extra_len + comment_len;
        }
    }

    // Returns a reference into m_arrays, not a copy, so it must not outlive the reader.
    const NpyArray& NpzReader::get(const std::string& name) const
    {
        auto it = m_arrays.find(name);
        if (it == m_arrays.end()) {
            bad(m_path, "no array \"" + name + "\"");
        }
        return it->second;
    }

}  // namespace Corvane::Std
