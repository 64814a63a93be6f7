/*
 * Turns arrays into NumPy .npy bytes and back, and keeps them as members of zip archives. On
 * writing, a member's bytes are cut into chunks that are checksummed and deflated on several
 * threads, then written in order at m_members_end; the index that makes the file a readable zip
 * follows at close. A member may also come in pieces through a stream attached to the archive, and
 * while one is attached other additions, checkpoints and rollbacks are refused. Checkpoints mark
 * complete groups in the local headers, from which npz_recover rebuilds an archive that was not
 * closed. On reading, the whole index is checked before a member is unpacked, compared with its
 * checksum and decoded.
 */
#include "Corvane/Formats/NpyNpz.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/HostThreads.h"

#include <zlib.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <exception>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>

namespace Corvane::Formats {

    namespace {
        // as_doubles copies the stored bytes of "<f8" and "<f4" straight into double and float,
        // which needs these sizes.
        static_assert(sizeof(double) == 8 && sizeof(float) == 4, "IEEE types expected");

        // Being noreturn, it lets the code after a failed check rely on the condition without an
        // else branch.
        [[noreturn]] void bad(const std::string& where, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{where + ": " + what});
        }

        // Little-endian field packing for the zip records.
        void put16(std::string& out, std::uint32_t v)
        {
            // Built by shifts, so the bytes are the same on any host: 0x1234 gives 0x34, 0x12.
            // Bits above the sixteenth are dropped without notice, so callers check lengths first.
            out.push_back(char(v & 0xff));
            out.push_back(char((v >> 8) & 0xff));
        }
        void put32(std::string& out, std::uint32_t v)
        {
            put16(out, v & 0xffff);
            put16(out, v >> 16);
        }
        // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the
        // higher bits. Nothing here checks the range: callers make sure that the bytes read lie
        // inside the input.
        std::uint32_t get16(std::string_view in, std::size_t at)
        {
            return std::uint32_t(std::uint8_t(in[at])) | (std::uint32_t(std::uint8_t(in[at + 1])) << 8);
        }
        std::uint32_t get32(std::string_view in, std::size_t at) { return get16(in, at) | (get16(in, at + 2) << 16); }
        std::uint64_t get64(std::string_view in, std::size_t at)
        {
            return std::uint64_t(get32(in, at)) | (std::uint64_t(get32(in, at + 4)) << 32);
        }

        constexpr std::uint32_t sig_local = 0x04034b50, sig_central = 0x02014b50, sig_end = 0x06054b50;
        constexpr std::uint32_t dos_date_1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, the zip epoch
        // Serves as a limit and as a mark. In a zip field this value means "see the zip64 record",
        // so a member's size has to stay below it, not just fit in 32 bits.
        constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

        // Members are deflated in chunks of this many bytes, each an
        // independent stream on its own thread, joined into one deflate
        // stream (every chunk but the last ends byte-aligned by a sync flush
        // and carries no final-block bit). A chunk starts from the last
        // 32 KiB of the one before as its dictionary, so the split costs
        // almost nothing in size. The split depends on the size alone, so an
        // archive's bytes are the same at any thread count.
        constexpr std::size_t k_deflate_chunk = std::size_t(1) << 20;
        constexpr std::size_t k_deflate_window = std::size_t(1) << 15;

        // zlib's crc32 takes a 32-bit length, so a long buffer is fed in pieces of at most 1 GiB.
        // Size 0 gives the checksum of no bytes.
        std::uint32_t crc_of(const char* data, std::size_t size)
        {
            uLong crc = crc32(0L, Z_NULL, 0);
            std::size_t done = 0;
            while (done < size) {
                const uInt chunk = uInt(std::min<std::size_t>(size - done, 1u << 30));
                crc = crc32(crc, reinterpret_cast<const Bytef*>(data + done), chunk);
                done += chunk;
            }
            return std::uint32_t(crc);
        }
        std::uint32_t crc_of(const std::string& bytes) { return crc_of(bytes.data(), bytes.size()); }

        // Raw deflate (no zlib header) of in[window, window + size), as one
        // chunk of a member, with the window bytes before it as its
        // dictionary; last: the chunk that ends the stream.
        std::string deflate_chunk(const char* in, std::size_t window, std::size_t size, bool last, int level,
                                  DeflateMatches matches)
        {
            // Negative window bits ask zlib for a raw stream without header or trailer, which is
            // what a zip member holds and what lets chunks be joined end to end.
            z_stream zs{};
            const int strategy = matches == DeflateMatches::runs ? Z_RLE : Z_DEFAULT_STRATEGY;
            if (deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK) {
                throw std::bad_alloc();  // zlib's only failure for valid arguments
            }
            // Frees zlib's state on each way out, the throw below included.
            const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, deflateEnd);
            // The dictionary has to be set after the init and before the first deflate. Inflating
            // the joined stream has these same bytes in its window when it reaches this chunk, so
            // references into them resolve.
            if (window > 0) {
                deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(in), uInt(window));
            }
            // The bound plus room for the sync flush's empty stored block.
            std::string out(deflateBound(&zs, uLong(size)) + 16, '\0');
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in + window));
            zs.avail_in = uInt(size);
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = uInt(out.size());
            // Z_FINISH sets the final-block bit and ends the stream. Z_SYNC_FLUSH ends on a byte
            // boundary and leaves the stream open for the next chunk.
            const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
            // One call has to do the whole chunk. For a chunk in the middle, a full output buffer
            // counts as failure too, because zlib may then still hold bytes that were not handed
            // over.
            if ((last && rc != Z_STREAM_END) || (!last && (rc != Z_OK || zs.avail_in != 0 || zs.avail_out == 0))) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"zlib deflate failed (" + std::to_string(rc) + ")"});
            }
            out.resize(zs.total_out);
            return out;
        }

        // The checksum of bytes [0, total) from those of its k_deflate_chunk
        // pieces in order (the last one shorter).
        std::uint32_t combined_crc(const std::vector<std::uint32_t>& crcs, std::size_t total)
        {
            // No pieces at all gives the checksum of no bytes.
            std::uint32_t crc = crcs.empty() ? std::uint32_t(crc32(0L, Z_NULL, 0)) : crcs[0];
            for (std::size_t i = 1; i < crcs.size(); ++i) {
                // Combining needs the length of the right-hand piece. With a total of 2.5 MiB,
                // piece 1 has min(1, 1.5) = 1 MiB and piece 2 has min(1, 0.5) = 0.5 MiB.
                const std::size_t size = std::min(k_deflate_chunk, total - i * k_deflate_chunk);
                crc = std::uint32_t(crc32_combine(crc, crcs[i], z_off_t(size)));
            }
            return crc;
        }

        // The raw deflate stream of in, as its chunks in order (they are
        // written one after another, never joined: a joined copy would hold
        // a large member's packed bytes twice), and in's checksum; the
        // chunks of a large member are compressed on the host threads.
        // The member's bytes [at, at + size) are copied to out by gather, a
        // chunk and its dictionary at a time, so they need not lie in one
        // buffer.
        std::vector<std::string> deflate_raw(std::size_t total, const NpzWriter::Gather& gather, int level,
                                             DeflateMatches matches, std::uint32_t& crc)
        {
            // Rounds up, but to at least one: even an empty member needs a chunk that carries the
            // final block. 1 MiB gives one chunk, 1 MiB and a byte gives two.
            const std::size_t nchunks = std::max<std::size_t>(1, (total + k_deflate_chunk - 1) / k_deflate_chunk);
            std::vector<std::string> packed(nchunks);
            std::vector<std::uint32_t> crcs(nchunks);
            std::vector<std::exception_ptr> failed(nchunks);
            // gather is called from this many threads at once, in no fixed order, so it has to
            // bear that.
            const int nthreads = int(std::min<std::size_t>(std::size_t(HostThreads::archive_count()), nchunks));
            // An exception may not leave a parallel region: each chunk's is
            // kept and the first passed on once all are done.
#pragma omp parallel for schedule(dynamic, 1) num_threads(nthreads) if (nthreads > 1)
            for (long c = 0; c < long(nchunks); ++c) {
                const std::size_t i = std::size_t(c), at = i * k_deflate_chunk;
                const std::size_t size = std::min(k_deflate_chunk, total - at);
                const std::size_t window = std::min(at, k_deflate_window);
                try {
                    // Each chunk gathers its own dictionary again from the source instead of
                    // waiting for its neighbour, which makes the chunks independent. The bytes
                    // before a chunk are thus asked of gather twice and have to be the same both
                    // times.
                    std::string bytes(window + size, '\0');
                    gather(at - window, window + size, bytes.data());
                    packed[i] = deflate_chunk(bytes.data(), window, size, i + 1 == nchunks, level, matches);
                    crcs[i] = crc_of(bytes.data() + window, size);
                }
                catch (...) {
                    failed[i] = std::current_exception();
                }
            }
            // Goes by chunk number, so if several chunks failed, the error passed on is that of
            // the lowest one, whichever thread failed first.
            for (const auto& e : failed) {
                if (e) {
                    std::rethrow_exception(e);
                }
            }
            crc = combined_crc(crcs, total);
            return packed;
        }

        // The checksum of a member's bytes [0, total), gathered and summed a
        // chunk at a time on the archive's threads, the chunks' checksums
        // then combined: the same value as one pass over the bytes.
        std::uint32_t crc_gathered(std::size_t total, const NpzWriter::Gather& gather)
        {
            const std::size_t nchunks = (total + k_deflate_chunk - 1) / k_deflate_chunk;
            std::vector<std::uint32_t> crcs(nchunks);
            std::vector<std::exception_ptr> failed(nchunks);
            const int nthreads = int(std::min<std::size_t>(std::size_t(HostThreads::archive_count()), nchunks));
#pragma omp parallel num_threads(nthreads) if (nthreads > 1)
            {
                // One buffer for each thread, reused from chunk to chunk, so memory grows with the
                // threads and not with the member.
                std::string bytes;
#pragma omp for schedule(dynamic, 1)
                for (long c = 0; c < long(nchunks); ++c) {
                    const std::size_t i = std::size_t(c), at = i * k_deflate_chunk;
                    try {
                        bytes.resize(std::min(k_deflate_chunk, total - at));
                        gather(at, bytes.size(), bytes.data());
                        crcs[i] = crc_of(bytes);
                    }
                    catch (...) {
                        failed[i] = std::current_exception();
                    }
                }
            }
            for (const auto& e : failed) {
                if (e) {
                    std::rethrow_exception(e);
                }
            }
            return combined_crc(crcs, total);
        }

        // The output is allocated at the expected size before anything is inflated, so callers
        // first refuse sizes that the packed bytes could not expand to. The sizes also have to fit
        // zlib's 32-bit counters.
        std::string inflate_raw(const char* in, std::size_t size, std::size_t expected, const std::string& where)
        {
            std::string out(expected, '\0');
            z_stream zs{};
            if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{where + ": zlib inflateInit2 failed (out of memory?)"});
            }
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            zs.avail_in = uInt(size);
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = uInt(out.size());
            // A single call with exactly the expected room: a stream that holds more cannot reach
            // Z_STREAM_END, and one that holds less fails the comparison of produced, so damage
            // either way is refused.
            const int rc = inflate(&zs, Z_FINISH);
            const std::size_t produced = zs.total_out;
            inflateEnd(&zs);
            if (rc != Z_STREAM_END || produced != expected) {
                bad(where, "damaged compressed data (zlib status " + std::to_string(rc) + ")");
            }
            return out;
        }

        // Writes a Python tuple: (), (5,) or (2, 3). The comma after a single dimension is needed,
        // because (5) is a plain number in Python.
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
            // A Python dictionary may quote its keys either way; the first form found is used.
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
            // Commas inside brackets do not end the value. In "'shape': (2, 3), }" the first comma
            // is at depth 1 and is passed over, the second at depth 0 ends it, giving "(2, 3)".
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
            // A value of blanks alone comes back empty; the callers test the length before they
            // look at its first and last characters.
            const auto first = value.find_first_not_of(" \t");
            const auto last = value.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
        }
    }  // namespace

    // No dimensions give 1, the single element of a scalar array; a dimension of 0 gives 0.
    std::size_t NpyArray::size() const
    {
        std::size_t n = 1;
        for (auto d : shape) {
            n *= d;
        }
        return n;
    }

    // "<f8" gives 8 and "<U5" gives 5 * 4 = 20. A type without a readable number gives 0, which
    // npy_decode takes to mean unsupported.
    std::size_t NpyArray::itemsize() const
    {
        if (descr.size() < 3) {
            return 0;
        }
        try {
            // A "<U" string counts characters of four bytes each.
            return std::size_t(std::stoul(descr.substr(2))) * (descr[1] == 'U' ? 4 : 1);
        }
        catch (const std::exception&) {
            return 0;
        }
    }

    // Stores each character as four bytes: "ab" becomes type "<U2" with the bytes 61 00 00 00 62
    // 00 00 00. Empty text becomes one zero character of type "<U1", since npy_decode refuses an
    // item size of 0, and text() reads it back as empty.
    NpyArray NpyArray::from_text(const std::string& ascii)
    {
        NpyArray arr;
        arr.descr = "<U" + std::to_string(std::max<std::size_t>(ascii.size(), 1));
        arr.data.assign(4 * std::max<std::size_t>(ascii.size(), 1), '\0');
        for (std::size_t i = 0; i < ascii.size(); ++i) {
            if (static_cast<unsigned char>(ascii[i]) >= 0x80) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"NumPy text: byte " + std::to_string(i) +
                                                             " is not ASCII (escape it, as JSON writers do)"});
            }
            arr.data[4 * i] = ascii[i];  // UTF-32LE: the low byte first
        }
        return arr;
    }

    // The reverse of from_text. It takes exactly one element of a little-endian text type and
    // refuses characters beyond ASCII, so that each one fits a char of the result.
    std::string NpyArray::text(const std::string& where) const
    {
        if (descr.size() < 3 || descr.compare(0, 2, "<U") != 0 || size() != 1) {
            bad(where, "expected one text (type <U), found type " + descr);
        }
        std::string out;
        for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
            // Each byte goes through uint8_t before the shift, so that one of 0x80 or more does
            // not spread its sign over the code.
            const auto code = std::uint32_t(std::uint8_t(data[i])) | std::uint32_t(std::uint8_t(data[i + 1])) << 8 |
                              std::uint32_t(std::uint8_t(data[i + 2])) << 16 |
                              std::uint32_t(std::uint8_t(data[i + 3])) << 24;
            if (code == 0) {
                break;  // NumPy pads shorter strings with zeros
            }
            if (code >= 0x80) {
                bad(where, "text holds a character beyond ASCII");
            }
            out += char(code);
        }
        return out;
    }

    // Compares the text of the type exactly: "<f4" does not pass for "<f8", even though as_doubles
    // would convert it.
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
        // The count comes from the shape, and data has to hold that many items; npy_decode makes
        // sure of it for arrays it returns.
        const std::size_t n = size();
        std::vector<double> out(n);
        // The argument's type alone matters: it chooses how the stored bytes are read. memcpy is
        // used because an item's address in the string need not be aligned for T. An int64 beyond
        // 2^53 may be rounded on its way to double.
        auto convert = [&](auto tag) {
            using T = decltype(tag);
            for (std::size_t i = 0; i < n; ++i) {
                T v;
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
            convert(std::int64_t());
        }
        else if (descr == "<i2") {
            convert(std::int16_t());
        }
        else {
            bad(where, "array has type " + descr + ", expected float64 (or float32, int16, int32, int64)");
        }
        return out;
    }

    namespace {
        // The .npy header of array: magic, version, length and dict.
        std::string npy_header(const NpyArray& array)
        {
            std::string dict = "{'descr': '" + array.descr +
                               "', 'fortran_order': " + (array.fortran_order ? "True" : "False") +
                               ", 'shape': " + shape_text(array.shape) + ", }";
            // Magic (6) + version (2) + length (2) + dict + padding + '\n' is a
            // multiple of 64, so the data starts aligned.
            const std::size_t unpadded = 10 + dict.size() + 1;
            // For "<f8" with shape (3,) the dictionary has 57 characters: 10 + 57 + 1 = 68, 68 %
            // 64 = 4, so 60 spaces bring the header to 128 bytes. The outer % 64 gives no padding
            // where the length is a multiple already.
            dict.append((64 - unpadded % 64) % 64, ' ');
            dict.push_back('\n');
            // The length 8 is passed because the text ends in a zero byte, at which a plain C
            // string would stop. Version 1 has a 16-bit length field, hence put16.
            std::string out("\x93NUMPY\x01\x00", 8);
            put16(out, std::uint32_t(dict.size()));
            out += dict;
            return out;
        }
    }  // namespace

    std::string npy_encode(const NpyArray& array)
    {
        std::string out = npy_header(array);
        out += array.data;
        return out;
    }

    // Takes over the array's buffer and puts the header in front, so no second string is built
    // beside the data unless the buffer has to grow. The header is made first, from the type,
    // order and shape.
    std::string npy_encode(NpyArray&& array)
    {
        const std::string header = npy_header(array);
        std::string out = std::move(array.data);
        out.insert(0, header);
        return out;
    }

    NpyArray npy_decode(const std::string& bytes, const std::string& where)
    {
        // Ten bytes are the least that hold the magic, the version and a version 1 length, all
        // read below without further checks.
        if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0) {
            bad(where, "not a NumPy .npy array (bad magic)");
        }
        const int major = std::uint8_t(bytes[6]);
        std::size_t header_len = 0, header_at = 0;
        // Version 1 has a 16-bit header length, so its header starts at byte 10; versions 2 and 3
        // have 32 bits and start at 12.
        if (major == 1) {
            header_len = get16(bytes, 8);
            header_at = 10;
        }
        else if (major == 2 || major == 3) {
            if (bytes.size() < 12) {
                bad(where, "truncated NumPy header");
            }
            header_len = get32(bytes, 8);
            header_at = 12;
        }
        else {
            bad(where, "unsupported NumPy format version " + std::to_string(major));
        }
        if (header_at + header_len > bytes.size()) {
            bad(where, "truncated NumPy header");
        }
        const std::string header = bytes.substr(header_at, header_len);

        NpyArray arr;
        std::string descr = header_value(header, "descr", where);
        // A plain type is a quoted string. A structured one is a list, such as [('a', '<f8')], and
        // fails here because it starts with a bracket.
        if (descr.size() < 2 || (descr.front() != '\'' && descr.front() != '"')) {
            bad(where, "unsupported array type " + descr + " (structured arrays are not read)");
        }
        arr.descr = descr.substr(1, descr.size() - 2);
        if (arr.descr.size() == 3 && arr.descr[0] == '|' && arr.descr[2] == '1') {
            arr.descr[0] = '<';  // one-byte types have no byte order
        }
        // An item size of 0 has to be refused here: the byte count below would come out as 0 and
        // any shape would seem to fit the data. 'O' marks arrays of Python objects, which are not
        // plain numbers in the file.
        if (arr.descr.empty() || arr.descr[0] != '<' || arr.itemsize() == 0 || arr.descr[1] == 'O') {
            bad(where, "unsupported array type '" + arr.descr + "' (little-endian numbers only)");
        }
        const std::string fortran = header_value(header, "fortran_order", where);
        arr.fortran_order = fortran == "True";
        const std::string shape = header_value(header, "shape", where);
        if (shape.size() < 2 || shape.front() != '(' || shape.back() != ')') {
            bad(where, "malformed shape " + shape);
        }
        std::stringstream dims(shape.substr(1, shape.size() - 2));
        std::string dim;
        // "(5,)" gives the one dimension 5. "()" gives none, which leaves the shape empty: a
        // scalar of one element.
        while (std::getline(dims, dim, ',')) {
            const auto first = dim.find_first_not_of(" \t");
            if (first == std::string::npos) {
                continue;
            }
            const auto last = dim.find_last_not_of(" \t");
            const std::string digits = dim.substr(first, last - first + 1);
            // At most 18 digits keeps the value below 10^18, so stoull cannot overflow. The digit
            // test also rules out signs, which stoull would accept.
            if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
                bad(where, "malformed shape " + shape);
            }
            arr.shape.push_back(std::size_t(std::stoull(digits)));
        }
        // The byte count, refusing shapes whose product overflows.
        const std::size_t data_at = header_at + header_len;
        // Starts from the item size, so that the product guarded against overflow is the byte
        // count and not merely the element count. A dimension of 0 skips the division and makes
        // the count 0.
        std::size_t nbytes = arr.itemsize();
        for (auto d : arr.shape) {
            if (d != 0 && nbytes > std::numeric_limits<std::size_t>::max() / d) {
                bad(where, "shape " + shape_text(arr.shape) + " is too large");
            }
            nbytes *= d;
        }
        // The subtraction cannot wrap, as the header was found to end inside bytes. Bytes beyond
        // the shape's need are accepted and left out of the copy.
        if (bytes.size() - data_at < nbytes) {
            bad(where, "array data shorter than its shape " + shape_text(arr.shape) + " needs");
        }
        arr.data = bytes.substr(data_at, nbytes);
        return arr;
    }

    namespace {
        // The fixed part of each zip record; names, extra fields and comments follow it and are
        // counted separately.
        constexpr std::size_t k_local_record = 30, k_central_record = 46, k_end_record = 22;
        constexpr std::size_t k_zip64_end_record = 56, k_zip64_locator = 20;
        constexpr std::uint32_t sig_zip64_end = 0x06064b50, sig_zip64_locator = 0x07064b50;
        // The extra field of every local header that NpzWriter writes: 0, or
        // on the last member of a complete group the count of members so far.
        constexpr std::uint32_t group_mark_id = 0x4356, group_mark_size = 12;

        void put64(std::string& out, std::uint64_t v)
        {
            put32(out, std::uint32_t(v & 0xffffffffu));
            put32(out, std::uint32_t(v >> 32));
        }

        // True when [at, at + length) lies inside [0, size), without overflow.
        bool fits(std::uint64_t at, std::uint64_t length, std::uint64_t size)
        {
            // Subtracts instead of adding, since at + length could wrap. With at 10, size 100 and
            // length 2^64 - 1 the sum would wrap to 9 and seem to fit; here the length is compared
            // with 90.
            return at <= size && length <= size - at;
        }

        // The extra field is written even when the mark is 0, so checkpoint can fill it in later
        // without moving any data. The header is thus always 30 + name + 12 bytes: for "a.npy",
        // 47, and the member's bytes start 47 after its offset.
        std::string local_header(const NpzWriter::Member& m, std::uint64_t group_mark)
        {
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
            put16(head, std::uint32_t(m.name.size()));
            put16(head, group_mark_size);
            head += m.name;
            put16(head, group_mark_id);
            // The length of the field's content, the eight-byte mark; with the id and this length
            // it makes the twelve of group_mark_size.
            put16(head, 8);
            put64(head, group_mark);
            return head;
        }

        // The central directory and end records of members, written at
        // members_end; zip64 records once the count or offsets need them.
        void write_index(AtomicFile& file, const std::vector<NpzWriter::Member>& members, std::uint64_t members_end)
        {
            std::string index;
            index.reserve(members.size() * (k_central_record + 40));
            for (const auto& m : members) {
                // The offset alone can outgrow 32 bits, because sizes of 4 GiB or more are refused
                // when a member is added. For such a member the fixed field holds u32_max and the
                // true offset goes into the extra field after the name.
                const bool far = m.offset >= u32_max;
                put32(index, sig_central);
                put16(index, far ? 45 : 20);  // made by
                put16(index, far ? 45 : 20);  // needed
                put16(index, 0);
                put16(index, m.method);
                put16(index, 0);
                put16(index, dos_date_1980);
                put32(index, m.crc);
                put32(index, m.compressed);
                put32(index, m.uncompressed);
                put16(index, std::uint32_t(m.name.size()));
                put16(index, far ? 12 : 0);  // extra
                put16(index, 0);             // comment
                put16(index, 0);             // disk
                put16(index, 0);             // internal attributes
                put32(index, 0);             // external attributes
                put32(index, far ? u32_max : std::uint32_t(m.offset));
                index += m.name;
                if (far) {
                    put16(index, 0x0001);  // zip64: the offset alone
                    put16(index, 8);
                    put64(index, m.offset);
                }
            }
            // Taken before the end records are appended to the same string, as the size of the
            // index must not include them.
            const std::uint64_t count = members.size(), index_size = index.size();
            // The limits are the very values that mark a plain field as "see zip64", so a count of
            // exactly 65535 needs the zip64 record as well. index_of tests for the same values.
            const bool zip64 = count >= 0xffff || members_end >= u32_max || index_size >= u32_max;
            if (zip64) {
                // The zip64 record comes right after the index entries; the locator below repeats
                // this position so that a reader can find it from the end of the file.
                const std::uint64_t record_at = members_end + index_size;
                put32(index, sig_zip64_end);
                // This size does not count the signature and the size field itself: 56 - 12 = 44.
                put64(index, k_zip64_end_record - 12);
                put16(index, 45);
                put16(index, 45);
                put32(index, 0);
                put32(index, 0);
                put64(index, count);
                put64(index, count);
                put64(index, index_size);
                put64(index, members_end);
                put32(index, sig_zip64_locator);
                put32(index, 0);
                put64(index, record_at);
                put32(index, 1);
            }
            put32(index, sig_end);
            put16(index, 0);  // this disk
            put16(index, 0);  // disk of the index
            put16(index, zip64 ? 0xffff : std::uint32_t(count));
            put16(index, zip64 ? 0xffff : std::uint32_t(count));
            put32(index, zip64 ? u32_max : std::uint32_t(index_size));
            put32(index, zip64 ? u32_max : std::uint32_t(members_end));
            put16(index, 0);  // comment length
            // Written at the end of the last finished member, over whatever lies there, such as a
            // member whose writing failed half-way. The truncation then drops any leftover beyond
            // the index, where a reader looks for the end record.
            file.seek(members_end);
            file.write(index);
            file.truncate_here();
        }

        // The group mark of a local header's extra field (0 without one).
        std::uint64_t group_mark_of(const std::string& bytes, std::uint64_t extra_at, std::uint64_t extra_len)
        {
            // Extra fields are laid end to end: id, length, content. Other ids are skipped by
            // their length. The caller has checked that the whole region lies in the file; the
            // tests here keep a bad length from leading out of the region.
            for (std::uint64_t x = extra_at; x + 4 <= extra_at + extra_len;) {
                const std::uint32_t id = get16(bytes, x), len = get16(bytes, x + 2);
                if (id == group_mark_id && len == 8 && x + 12 <= extra_at + extra_len) {
                    return get64(bytes, x + 4);
                }
                x += 4 + len;
            }
            return 0;
        }

        std::string read_whole_file(const std::string& path, const char* what)
        {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                BOOST_THROW_EXCEPTION(IOError() << errmsg{std::string("cannot read ") + what + " \"" + path +
                                                          "\" (missing or unreadable)"});
            }
            std::ostringstream buf;
            // For an empty file this sets the fail bit of buf, which is not looked at: the result
            // is then an empty string, and the callers refuse it as no archive.
            buf << in.rdbuf();
            return buf.str();
        }
    }  // namespace

    // Level 0 means stored members, without compression, in each way of adding data; add_packed
    // alone keeps the method its bytes already have.
    NpzWriter::NpzWriter(const std::string& path, int level, DeflateMatches matches)
        : m_file(std::make_unique<AtomicFile>(path)), m_level(level), m_matches(matches)
    {
    }

    // Writes no index: an archive that should be readable has to be closed before it is destroyed.
    NpzWriter::~NpzWriter()
    {
        if (m_stream) {
            m_stream->m_archive = nullptr;  // the stream outlives its archive: it takes no more data
        }
    }

    bool NpzWriter::is_open() const { return m_file && m_file->is_open(); }

    const std::string& NpzWriter::path() const { return m_file->path(); }

    const std::string& NpzWriter::temporary_path() const { return m_file->temporary_path(); }

    // The gate that each new member passes: the archive is open, no stream is attached and the
    // name is unused. The name is not recorded here but once the member is written, so a failed
    // add leaves it free.
    std::string NpzWriter::new_member(const std::string& name) const
    {
        if (!is_open()) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"archive \"" + path() + "\" is already closed"});
        }
        refuse_while_streaming(("added array \"" + name + "\"").c_str());
        const std::string member = name + ".npy";
        if (m_names.count(member)) {
            bad(path(), "array \"" + name + "\" written twice");
        }
        return member;
    }

    void NpzWriter::add(const std::string& name, const NpyArray& array) { add(name, NpyArray(array)); }

    // The .npy bytes exist in full here, so this form needs memory for the data and its packed
    // form together; the form with a fill function avoids holding the data.
    void NpzWriter::add(const std::string& name, NpyArray&& array)
    {
        const std::string member = new_member(name);
        const std::string raw = npy_encode(std::move(array));
        const bool stored = m_level == 0;
        const auto too_large = [&] {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"archive \"" + path() + "\": array \"" + name +
                                                      "\" is 4 GiB or more, beyond what a member holds: "
                                                      "split the data into smaller sets"});
        };
        // u32_max itself is refused along with larger sizes, as it is the zip64 mark. The name's
        // length has to fit the 16-bit field of the headers.
        if (raw.size() >= u32_max || member.size() > 0xffff) {
            too_large();
        }
        std::uint32_t crc = 0;
        // Reads a buffer that no one changes meanwhile, so several threads may call it at once.
        const auto from_raw = [&raw](std::size_t at, std::size_t size, char* out) {
            std::memcpy(out, raw.data() + at, size);
        };
        const std::vector<std::string> packed =
            stored ? std::vector<std::string>() : deflate_raw(raw.size(), from_raw, m_level, m_matches, crc);
        // Pointers into packed, or to raw for a stored member, so both have to live until
        // write_member has returned.
        std::vector<const std::string*> pieces;
        std::size_t packed_size = 0;
        for (const auto& chunk : packed) {
            pieces.push_back(&chunk);
            packed_size += chunk.size();
        }
        // Data that does not compress grows a little when deflated, so the packed size can pass
        // the limit although the raw size did not.
        if (packed_size >= u32_max) {
            too_large();
        }
        if (stored) {
            crc = crc_gathered(raw.size(), from_raw);
            pieces = {&raw};
            packed_size = raw.size();
        }
        write_member(Member{member, crc, std::uint32_t(packed_size), std::uint32_t(raw.size()),
                            std::uint64_t(m_members_end), std::uint16_t(stored ? 0 : 8)},
                     pieces);
    }

    // Writes an array that is not held in memory as a whole. layout gives type, order and shape,
    // and its data is not read. fill(at, size, out) copies a range of the data bytes; it is called
    // from several threads and more than once for some bytes, and has to give the same bytes each
    // time.
    void NpzWriter::add(const std::string& name, const NpyArray& layout, const Gather& fill)
    {
        const std::string member = new_member(name);
        const std::string header = npy_header(layout);
        const std::size_t total = header.size() + layout.size() * layout.itemsize();
        if (total >= u32_max || member.size() > 0xffff) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"archive \"" + path() + "\": array \"" + name +
                                                      "\" is 4 GiB or more, beyond what a member holds: "
                                                      "split the data into smaller sets"});
        }
        // The .npy bytes: the header, then the data as fill gives it.
        const auto gather = [&](std::size_t at, std::size_t size, char* out) {
            // The range may straddle the header's end. With a header of 128 bytes, at 100 and size
            // 50 copy 28 bytes from the header, then fill is asked for 22 bytes from 0.
            if (at < header.size()) {
                const std::size_t n = std::min(size, header.size() - at);
                std::memcpy(out, header.data() + at, n);
                at += n;
                size -= n;
                out += n;
            }
            if (size > 0) {
                fill(at - header.size(), size, out);
            }
        };
        std::uint32_t crc = 0;
        std::vector<std::string> packed;
        std::vector<const std::string*> pieces;
        std::size_t packed_size = 0;
        if (m_level == 0) {
            // Stored: a pass for the checksum the local header needs, then
            // one writing the bytes, a chunk at a time each.
            crc = crc_gathered(total, gather);
            packed_size = total;
        }
        else {
            // Here the packed chunks are held until the member is written, since the local header
            // in front of them needs their total size and the checksum.
            packed = deflate_raw(total, gather, m_level, m_matches, crc);
            for (const auto& chunk : packed) {
                pieces.push_back(&chunk);
                packed_size += chunk.size();
            }
            if (packed_size >= u32_max) {
                BOOST_THROW_EXCEPTION(IOError() << errmsg{"archive \"" + path() + "\": array \"" + name +
                                                          "\" packs to 4 GiB or more, beyond what a member holds: "
                                                          "split the data into smaller sets"});
            }
        }
        const Member m{member,
                       crc,
                       std::uint32_t(packed_size),
                       std::uint32_t(total),
                       std::uint64_t(m_members_end),
                       std::uint16_t(m_level == 0 ? 0 : 8)};
        if (m_level != 0) {
            write_member(m, pieces);
            return;
        }
        m_file->seek(m_members_end);
        m_file->write(local_header(m, 0));
        std::string bytes;
        // The second pass over fill. Should it give other bytes than the first, the checksum
        // already in the header no longer matches and a reader refuses the member.
        for (std::size_t at = 0; at < total; at += k_deflate_chunk) {
            bytes.resize(std::min(k_deflate_chunk, total - at));
            gather(at, bytes.size(), bytes.data());
            m_file->write(bytes);
        }
        // The archive's state changes only after the last write. If fill or a write throws before
        // this, m_members_end still points at the start of this member and the next one is written
        // over it.
        m_members_end = m_file->tell();
        m_names.insert(member);
        m_members.push_back(m);
    }

    namespace {
        [[noreturn]] void member_too_large(const std::string& archive, const std::string& name)
        {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"archive \"" + archive + "\": array \"" + name +
                                                      "\" is 4 GiB or more, beyond what a member holds: "
                                                      "split the data into smaller sets"});
        }

        // The .npy header of a 1-D array of type descr and n elements.
        std::string vector_header(const std::string& descr, std::size_t n)
        {
            NpyArray layout;
            layout.descr = descr;
            layout.shape = {n};
            return npy_header(layout);
        }

        // A deflate block (not the last) storing size bytes as they are, the
        // bytes to follow these five: a stream that is byte-aligned here
        // stays byte-aligned after them.
        std::string stored_block_head(std::size_t size)
        {
            // A header of 128 bytes gives 00 80 00 7f ff: the block type, the length and its
            // complement, low bytes first. The length field has 16 bits, so one block can store at
            // most 65535 bytes.
            std::string head(1, '\0');  // not final, stored, padded to the byte
            put16(head, std::uint32_t(size));
            put16(head, std::uint32_t(~size & 0xffffu));
            return head;
        }

        constexpr std::size_t k_stored_block_head = 5;
    }  // namespace

    // Reserves the member's place: a local header with sizes to be filled in later and room for
    // the .npy header. append then writes the data behind them, and NpzWriter::add_streamed goes
    // back to fill both in. new_member refuses a closed archive, a used name and a second stream
    // at the same time.
    NpzMemberStream::NpzMemberStream(NpzWriter& archive, const std::string& name, const std::string& descr)
        : m_archive(&archive),
          m_name(name),
          m_member(archive.new_member(name)),
          m_descr(descr),
          m_header_size(vector_header(descr, 0).size()),
          m_offset(archive.m_members_end),
          m_data_crc(std::uint32_t(crc32(0L, Z_NULL, 0)))
    {
        // The header is written before the length is known: it must be as
        // long at any length.
        if (vector_header(descr, u32_max).size() != m_header_size || m_member.size() > 0xffff) {
            // The padding usually absorbs the difference: for "<f8" the shapes (0,) and
            // (4294967295,) need 68 and 77 bytes, and both are padded to 128.
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"archive \"" + archive.path() + "\": array \"" + name +
                                                           "\" of type " + descr + " cannot be written in pieces"});
        }
        // Sizes no reader takes until the member ends: an archive cut before
        // then recovers the groups before this member, never this member.
        const NpzWriter::Member placeholder{
            m_member, 0, u32_max, u32_max, std::uint64_t(m_offset), std::uint16_t(archive.m_level == 0 ? 0 : 8)};
        std::string head = local_header(placeholder, 0);
        const std::size_t local = head.size();
        // The .npy header goes into a stored block of its own, so it can be overwritten in place
        // once the length is known; compressed, its size would depend on its content.
        if (archive.m_level != 0) {
            head += stored_block_head(m_header_size);
        }
        head.append(m_header_size, '\0');  // the .npy header, once the length is known
        archive.m_file->seek(m_offset);
        archive.m_file->write(head);
        // Counts the member's bytes in the file without the local header: 128 for a stored member
        // with a header of that size, 5 + 128 = 133 for a deflated one.
        m_written = head.size() - local;
        // Attached last: if a write above throws, the archive is not left pointing at a stream
        // that was never constructed.
        archive.m_stream = this;
    }

    // m_archive is null once the member was added or the archive closed or destroyed, and then
    // there is nothing to undo.
    NpzMemberStream::~NpzMemberStream()
    {
        if (m_archive) {
            // Unwritten: nothing of it may look like data to a recovery.
            m_archive->m_stream = nullptr;
            // An exception must not leave a destructor, which may itself be running because of
            // one.
            try {
                m_archive->m_file->seek(m_archive->m_members_end);
                m_archive->m_file->truncate_here();
            }
            catch (...) {
                // The archive's index, written at its close, ends it at its members anyway.
            }
        }
    }

    // Adds the next size bytes of the data; pieces have to come in order. fill's offsets count
    // from the start of this piece, and it may be called from several threads at once and
    // repeatedly for the same bytes. A stored member is written at once; a deflated one keeps an
    // incomplete chunk in m_tail until later pieces complete it.
    void NpzMemberStream::append(std::size_t size, const std::function<void(std::size_t, std::size_t, char*)>& fill)
    {
        if (!m_archive) {
            BOOST_THROW_EXCEPTION(RuntimeError()
                                  << errmsg{"array \"" + m_name +
                                            "\" was appended to after it was written or its archive closed"});
        }
        if (size == 0) {
            return;
        }
        const std::size_t begin = m_size, end = begin + size;
        // Tested before anything of this piece is written. The .npy header counts towards the
        // member's size.
        if (m_header_size + end >= u32_max) {
            member_too_large(m_archive->path(), m_name);
        }
        AtomicFile& file = *m_archive->m_file;
        if (m_archive->m_level == 0) {
            // A chunk a thread is gathered and checksummed, a batch of them at
            // a time, then the batch is written in order.
            const std::size_t nthreads = std::size_t(std::max(1, HostThreads::archive_count()));
            std::vector<std::string> batch(nthreads);
            std::vector<std::uint32_t> crcs(batch.size());
            std::vector<std::exception_ptr> failed(batch.size());
            for (std::size_t from = 0; from < size; from += batch.size() * k_deflate_chunk) {
                // The last batch may be smaller: with 2.5 MiB and four threads, min(4, 3) = 3
                // chunks, the third of half a MiB.
                const std::size_t n = std::min(batch.size(), (size - from + k_deflate_chunk - 1) / k_deflate_chunk);
#pragma omp parallel for schedule(static, 1) num_threads(int(n)) if (n > 1)
                for (long c = 0; c < long(n); ++c) {
                    const std::size_t at = from + std::size_t(c) * k_deflate_chunk;
                    try {
                        std::string& bytes = batch[std::size_t(c)];
                        bytes.resize(std::min(k_deflate_chunk, size - at));
                        fill(at, bytes.size(), bytes.data());
                        crcs[std::size_t(c)] = crc_of(bytes);
                    }
                    catch (...) {
                        failed[std::size_t(c)] = std::current_exception();
                    }
                }
                // The whole batch is checked before any of it is written, so no chunk goes to the
                // file ahead of a failed one.
                for (std::size_t c = 0; c < n; ++c) {
                    if (failed[c]) {
                        std::rethrow_exception(failed[c]);
                    }
                }
                for (std::size_t c = 0; c < n; ++c) {
                    // This checksum covers the data alone. The .npy header comes first in the
                    // member but is known last, so add_streamed puts its checksum in front.
                    m_data_crc = std::uint32_t(crc32_combine(m_data_crc, crcs[c], z_off_t(batch[c].size())));
                    file.write(batch[c]);
                }
            }
            m_written += size;
            m_size = end;
            return;
        }
        // The data's bytes [at, at + n): those before this piece from the
        // tail kept, the rest from the piece.
        const auto data = [&](std::size_t at, std::size_t n, char* out) {
            if (at < begin) {
                // The tail reaches back to the dictionary of the first chunk still to deflate, and
                // nothing earlier is asked for, so at - m_tail_from does not wrap.
                const std::size_t k = std::min(n, begin - at);
                std::memcpy(out, m_tail.data() + (at - m_tail_from), k);
                at += k;
                n -= k;
                out += k;
            }
            if (n > 0) {
                fill(at - begin, n, out);
            }
        };
        // Has to run before the tail is cut, as it advances m_next_chunk, from which the new start
        // of the tail is worked out.
        deflate_ready(end, data);
        // Keep what the chunks still to deflate need: from the dictionary of
        // the first of them on.
        const std::size_t next_at = m_next_chunk * k_deflate_chunk;
        // After 2.5 MiB in all, two chunks are done: next_at is 2 MiB, the tail starts 32 KiB
        // before it and holds 32 + 512 = 544 KiB. Before the first chunk is complete, next_at is 0
        // and the whole data is kept.
        const std::size_t keep_from = next_at - std::min(next_at, k_deflate_window);
        std::string tail(end - keep_from, '\0');
        // data still reads the old m_tail, so the new tail is built beside it and moved in
        // afterwards.
        data(keep_from, tail.size(), tail.data());
        m_tail = std::move(tail);
        m_tail_from = keep_from;
        m_size = end;
    }

    void NpzMemberStream::deflate_ready(std::size_t end,
                                        const std::function<void(std::size_t, std::size_t, char*)>& data)
    {
        // Chunk i is complete once the data reaches its end; the last chunk,
        // which ends the stream, waits for add_streamed (it may be empty).
        const std::size_t first = m_next_chunk, last = end / k_deflate_chunk;
        // The piece completes no chunk; append just keeps its bytes in the tail.
        if (last <= first) {
            return;
        }
        const std::size_t nchunks = last - first;
        std::vector<std::string> packed(nchunks);
        std::vector<std::uint32_t> crcs(nchunks);
        std::vector<std::exception_ptr> failed(nchunks);
        const int level = m_archive->m_level;
        const DeflateMatches matches = m_archive->m_matches;
        const int nthreads = int(std::min<std::size_t>(std::size_t(HostThreads::archive_count()), nchunks));
#pragma omp parallel for schedule(dynamic, 1) num_threads(nthreads) if (nthreads > 1)
        for (long c = 0; c < long(nchunks); ++c) {
            // Chunks are counted from the start of the data, not of the member: the .npy header
            // lies in its own stored block before them and is no part of a dictionary. The first
            // chunk has no dictionary at all.
            const std::size_t at = (first + std::size_t(c)) * k_deflate_chunk;
            const std::size_t window = std::min(at, k_deflate_window);
            try {
                std::string bytes(window + k_deflate_chunk, '\0');
                data(at - window, bytes.size(), bytes.data());
                // Passed as not the last even if the data ends exactly here, because more may
                // follow. add_streamed then ends the stream with an empty chunk.
                packed[std::size_t(c)] = deflate_chunk(bytes.data(), window, k_deflate_chunk, false, level, matches);
                crcs[std::size_t(c)] = crc_of(bytes.data() + window, k_deflate_chunk);
            }
            catch (...) {
                failed[std::size_t(c)] = std::current_exception();
            }
        }
        for (const auto& e : failed) {
            if (e) {
                std::rethrow_exception(e);
            }
        }
        AtomicFile& file = *m_archive->m_file;
        // Written after all threads are done, in chunk order, as the file has one position and the
        // stream's order matters.
        for (std::size_t c = 0; c < nchunks; ++c) {
            file.write(packed[c]);
            m_written += packed[c].size();
            m_data_crc = std::uint32_t(crc32_combine(m_data_crc, crcs[c], z_off_t(k_deflate_chunk)));
        }
        m_next_chunk = last;
    }

    // Ends a streamed member: deflates what is left, then goes back to write the true local header
    // and .npy header over the reserved room, and lists the member in the archive. Until this has
    // run the member is in neither m_members nor the index.
    void NpzWriter::add_streamed(NpzMemberStream& stream)
    {
        // Both pointers have to agree: a stream that was already added, or that belongs to another
        // archive, is refused.
        if (stream.m_archive != this || m_stream != &stream) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"archive \"" + path() + "\": array \"" + stream.name() +
                                                           "\" is not being written to it"});
        }
        NpyArray layout;
        layout.descr = stream.m_descr;
        const std::string header = vector_header(stream.m_descr, stream.size() / layout.itemsize());
        const std::size_t total = header.size() + stream.size();
        // The reserved room cannot grow, so the header with the true length has to be as long as
        // the one assumed at the start.
        if (header.size() != stream.m_header_size || total >= u32_max) {
            member_too_large(path(), stream.name());
        }
        std::uint32_t data_crc = stream.m_data_crc;
        std::size_t written = stream.m_written;
        const std::size_t local = k_local_record + stream.m_member.size() + group_mark_size;
        // written counts from the end of the local header, so this is the end of the bytes written
        // so far.
        m_file->seek(stream.m_offset + local + written);
        if (m_level != 0) {
            // The last chunk, from the tail kept: the rest of the data.
            const std::size_t at = stream.m_next_chunk * k_deflate_chunk;
            // The dictionary is whatever the tail holds before the first byte not yet deflated: 32
            // KiB, or nothing if no chunk has been deflated.
            const std::size_t window = at - stream.m_tail_from;
            // The tail must hold exactly the dictionary and the rest of the data; otherwise the
            // chunk below would read the wrong bytes or past the end.
            if (stream.m_tail.size() != window + (stream.size() - at)) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"archive \"" + path() + "\": array \"" + stream.name() +
                                                               "\" was not given in order"});
            }
            // The size may be 0 here; the result is then just a final block, without which the
            // stream would have no end.
            const std::string last =
                deflate_chunk(stream.m_tail.data(), window, stream.size() - at, true, m_level, m_matches);
            data_crc = std::uint32_t(crc32_combine(data_crc, crc_of(stream.m_tail.data() + window, stream.size() - at),
                                                   z_off_t(stream.size() - at)));
            m_file->write(last);
            written += last.size();
        }
        if (written >= u32_max) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"archive \"" + path() + "\": array \"" + stream.name() +
                                                      "\" packs to 4 GiB or more, beyond what a member holds: "
                                                      "split the data into smaller sets"});
        }
        const std::size_t end = m_file->tell();
        // The checksum is that of header and data in this order, combined from the two, so the
        // data need not be read again.
        const Member m{stream.m_member,
                       std::uint32_t(crc32_combine(crc_of(header), data_crc, z_off_t(stream.size()))),
                       std::uint32_t(written),
                       std::uint32_t(total),
                       std::uint64_t(stream.m_offset),
                       std::uint16_t(m_level == 0 ? 0 : 8)};
        // Both headers are rewritten at the length they had before. For a deflated member the five
        // bytes of the stored block's head stay as they were, since the header's length has not
        // changed, and writing starts after them.
        m_file->seek(stream.m_offset);
        m_file->write(local_header(m, 0));
        m_file->seek(stream.m_offset + local + (m_level != 0 ? k_stored_block_head : 0));
        m_file->write(header);
        m_file->seek(end);
        m_members_end = end;
        m_names.insert(m.name);
        m_members.push_back(m);
        // Both sides let go of each other, so the stream's destructor does not truncate the member
        // just finished and a further append is refused.
        m_stream = nullptr;
        stream.m_archive = nullptr;
        stream.m_tail.clear();
        // clear alone keeps the capacity; this gives the memory back while the stream object may
        // live on.
        stream.m_tail.shrink_to_fit();
    }

    // what is put into the message between the archive's name and "while", so it has to read as a
    // verb phrase, such as "ended a group".
    void NpzWriter::refuse_while_streaming(const char* what) const
    {
        if (m_stream) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"archive \"" + path() + "\" " + what + " while \"" +
                                                           m_stream->name() + "\" is being written in pieces"});
        }
    }

    // Copies a member from another archive in its packed form, without inflating it. Its bytes are
    // not compared with the checksum here, and the archive's own level does not matter: the member
    // keeps its method.
    void NpzWriter::add_packed(const std::string& name, const NpzPackedMember& packed)
    {
        const std::string member = new_member(name);
        if ((packed.method != 0 && packed.method != 8) || packed.bytes.size() >= u32_max || member.size() > 0xffff) {
            bad(path(), "array \"" + name + "\" cannot be copied: method " + std::to_string(packed.method) + ", " +
                            std::to_string(packed.bytes.size()) + " bytes");
        }
        write_member(Member{member, packed.crc, std::uint32_t(packed.bytes.size()), packed.unpacked_size,
                            std::uint64_t(m_members_end), packed.method},
                     {&packed.bytes});
    }

    // The pieces follow one another in the file as one run of bytes. m.offset has to equal
    // m_members_end on entry, as the callers set it. The name and member are recorded after the
    // last write, so a failed write leaves the archive's list as it was.
    void NpzWriter::write_member(const Member& m, const std::vector<const std::string*>& pieces)
    {
        const std::string& member = m.name;
        m_file->seek(m_members_end);
        m_file->write(local_header(m, 0));
        for (const std::string* piece : pieces) {
            m_file->write(*piece);
        }
        m_members_end = m_file->tell();
        m_names.insert(member);
        m_members.push_back(m);
    }

    // Declares the members so far a complete group that npz_recover may keep. The mark goes into
    // the last member's local header, already written, and is skipped when no member was added
    // since the last one.
    void NpzWriter::checkpoint()
    {
        refuse_while_streaming("ended a group");
        if (m_members.size() > m_marked) {
            const Member& last = m_members.back();
            std::string mark;
            put64(mark, m_members.size());
            // Skips the fixed record, the name and the extra field's id and length, two bytes
            // each, and so lands on the eight-byte mark. For "a.npy" that is 30 + 5 + 4 = 39 bytes
            // after the member's offset.
            m_file->seek(last.offset + k_local_record + last.name.size() + 4);
            m_file->write(mark);
            m_file->seek(m_members_end);
            m_marked = m_members.size();
        }
        m_file->flush();
    }

    // Keeps the first count members and drops the rest from the file as well as from the lists, so
    // the dropped names can be used again. A count at or above the present number changes nothing.
    void NpzWriter::rollback(std::size_t count)
    {
        refuse_while_streaming("dropped members");
        if (count < m_members.size()) {
            m_members_end = m_members[count].offset;
            for (std::size_t i = count; i < m_members.size(); ++i) {
                m_names.erase(m_members[i].name);
            }
            m_members.resize(count);
            // Left at its old value, it could hide new members: marked at 5, cut to 3 and filled
            // up to 5 again, checkpoint would see nothing new to mark.
            m_marked = std::min(m_marked, count);
            // Nothing of the dropped members may look like data to a recovery.
            m_file->seek(m_members_end);
            m_file->truncate_here();
        }
    }

    void NpzWriter::close()
    {
        if (m_stream) {
            // A member left unended is not part of the archive.
            m_stream->m_archive = nullptr;
            m_stream = nullptr;
        }
        try {
            // Uses the list of finished members alone, so bytes of an unended one beyond
            // m_members_end are overwritten or cut off.
            write_index(*m_file, m_members, m_members_end);
            m_file->flush();  // a full disk shows here, while the members can still be kept
        }
        catch (const IOError& e) {
            m_file->keep();
            BOOST_THROW_EXCEPTION(IOError() << errmsg{message_of(e) + "; the archive's members are kept in \"" +
                                                      m_file->temporary_path() +
                                                      "\": \"corvane recover\" rebuilds "
                                                      "its complete sets"});
        }
        // Comes after the index has been written and flushed, so an archive without its index is
        // not committed.
        m_file->commit();
    }

    void NpzWriter::discard() { m_file->discard(); }

    // Rebuilds an archive that has no index by walking its local headers from the start. Each
    // member is unpacked and checked against its checksum, and the walk stops at the first that
    // does not hold. What is kept ends at the last group mark, not at the last good member.
    NpzRecovery npz_recover(const std::string& temporary, const std::string& out)
    {
        const std::string bytes = read_whole_file(temporary, "temporary archive");
        const std::uint64_t size = bytes.size();
        std::vector<NpzWriter::Member> members;
        NpzRecovery found;
        std::uint64_t good_end = 0, at = 0;
        while (fits(at, k_local_record, size) && get32(bytes, at) == sig_local) {
            NpzWriter::Member m;
            m.method = std::uint16_t(get16(bytes, at + 8));
            m.crc = get32(bytes, at + 14);
            m.compressed = get32(bytes, at + 18);
            m.uncompressed = get32(bytes, at + 22);
            m.offset = at;
            const std::uint64_t name_len = get16(bytes, at + 26), extra_len = get16(bytes, at + 28);
            const std::uint64_t data_at = at + k_local_record + name_len + extra_len;
            // The expansion limit is tested before inflate_raw allocates the claimed size. For 100
            // packed bytes at most 1032 * 100 + 1024 = 104224 are believed.
            if (!fits(at + k_local_record, name_len + extra_len, size) || !fits(data_at, m.compressed, size) ||
                (m.method != 0 && m.method != 8) || m.uncompressed > 1032ull * m.compressed + 1024) {
                break;
            }
            m.name = bytes.substr(at + k_local_record, name_len);
            try {
                // Unpacked just to check it; the output gets the packed bytes as they stand.
                const std::string raw =
                    m.method == 0 ? bytes.substr(data_at, m.compressed)
                                  : inflate_raw(bytes.data() + data_at, m.compressed, m.uncompressed, temporary);
                if (crc_of(raw) != m.crc) {
                    break;
                }
            }
            catch (const ValueError&) {
                // Damaged data ends the walk and keeps what came before. Other errors, such as a
                // lack of memory, are passed on, because they say nothing about the file.
                break;
            }
            members.push_back(m);
            const std::uint64_t mark = group_mark_of(bytes, at + k_local_record + name_len, extra_len);
            if (mark != 0) {
                // The mark holds the number of members up to its own. If that differs from the
                // number found here, the file is not what was marked and this group is not
                // accepted.
                if (mark != members.size()) {
                    break;
                }
                ++found.groups;
                found.members = members.size();
                good_end = data_at + m.compressed;
            }
            at = data_at + m.compressed;
        }
        if (found.groups == 0) {
            bad(temporary,
                "holds no complete group of arrays to recover (not a temporary archive of this "
                "program, or it was killed before its first group was written)");
        }
        // Drops good members that follow the last mark, as their group is incomplete. With marks
        // after members 3 and 6 and the file cut in member 9, members 7 and 8 go as well.
        members.resize(found.members);
        found.dropped_bytes = std::size_t(size - good_end);
        require_output_name(out, "the recovered archive");
        AtomicFile file(out);
        // The bytes are copied from the start, so each member keeps its offset and the list made
        // during the walk can serve as the new index.
        file.write(bytes.data(), std::size_t(good_end));
        write_index(file, members, good_end);
        file.commit();
        return found;
    }

    NpzReader::NpzReader(const std::string& path, bool keep_packed) : m_path(path), m_keep_packed(keep_packed)
    {
        try {
            // The file's text is a temporary that lives until parse returns; parse copies what it
            // keeps, so no view of it remains.
            parse(read_whole_file(path, "file"));
        }
        catch (const std::bad_alloc&) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot read \"" + path + "\": not enough memory for it"});
        }
    }

    // For an archive already in memory; name takes the place of the path in error messages.
    NpzReader::NpzReader(const std::string& bytes, const std::string& name) : m_path(name) { parse(bytes); }

    namespace {
        // The archive's members as its index lists them, checked against the
        // file before any member is read: offsets and sizes within the file,
        // no member overlapping another or the index. ValueError naming path.
        std::vector<NpzEntry> index_of(std::string_view bytes, const std::string& path)
        {
            const std::uint64_t size = bytes.size();
            // The end record sits in the last 22 bytes plus an optional comment.
            std::size_t end_at = std::string::npos;
            if (size >= k_end_record) {
                // A zip comment has at most 65535 bytes, so the end record cannot start earlier
                // than this, and a long file that is no zip is not searched as a whole.
                const std::size_t lowest = size > k_end_record + 0xffff ? size - k_end_record - 0xffff : 0;
                // The test comes before the decrement: for a file of 100 bytes at starts at 79,
                // and the positions tried are 78 down to 0. Going backwards finds the signature
                // nearest to the end.
                for (std::size_t at = size - k_end_record + 1; at-- > lowest;) {
                    if (get32(bytes, at) == sig_end) {
                        end_at = at;
                        break;
                    }
                }
            }
            if (end_at == std::string::npos) {
                bad(path, "not an .npz (zip) archive, or a truncated one");
            }
            std::uint64_t count = get16(bytes, end_at + 10);
            std::uint64_t index_size = get32(bytes, end_at + 12);
            std::uint64_t index_at = get32(bytes, end_at + 16);
            if (count == 0xffff || index_size == u32_max || index_at == u32_max) {
                // zip64: the locator just before the end record points at the
                // record with the full-width count and offsets.
                if (end_at < k_zip64_locator || get32(bytes, end_at - k_zip64_locator) != sig_zip64_locator) {
                    bad(path, "damaged archive (zip64 end record missing)");
                }
                const std::uint64_t record_at = get64(bytes, end_at - k_zip64_locator + 8);
                if (!fits(record_at, k_zip64_end_record, size) || get32(bytes, record_at) != sig_zip64_end) {
                    bad(path, "damaged archive (bad zip64 end record)");
                }
                // All three values are taken from the zip64 record, also those that were not
                // saturated; it holds each in full width.
                count = get64(bytes, record_at + 32);
                index_size = get64(bytes, record_at + 40);
                index_at = get64(bytes, record_at + 48);
            }
            if (!fits(index_at, index_size, size)) {
                bad(path, "damaged archive index (it lies outside the file)");
            }
            // Bounds the count by the bytes that are there before memory is reserved for it: an
            // index of 460 bytes has room for at most 460 / 46 = 10 members.
            if (count > index_size / k_central_record) {
                bad(path, "damaged archive index (" + std::to_string(count) + " members cannot fit in its " +
                              std::to_string(index_size) + " bytes)");
            }
            const std::uint64_t index_end = index_at + index_size;

            // First the whole index, checked, so that no member is read before
            // the archive is known to be sound.
            std::vector<NpzEntry> entries;
            entries.reserve(std::size_t(count));
            std::uint64_t at = index_at;
            for (std::uint64_t i = 0; i < count; ++i) {
                // Checked against the end of the index and not of the file, so an entry cannot run
                // on into the records behind it.
                if (!fits(at, k_central_record, index_end) || get32(bytes, at) != sig_central) {
                    bad(path, "damaged archive index");
                }
                NpzEntry e;
                e.method = get16(bytes, at + 10);
                e.crc = get32(bytes, at + 16);
                e.compressed = get32(bytes, at + 20);
                e.uncompressed = get32(bytes, at + 24);
                const std::uint64_t name_len = get16(bytes, at + 28);
                const std::uint64_t extra_len = get16(bytes, at + 30);
                const std::uint64_t comment_len = get16(bytes, at + 32);
                e.offset = get32(bytes, at + 42);
                if (!fits(at + k_central_record, name_len + extra_len + comment_len, index_end)) {
                    bad(path, "damaged archive index");
                }
                e.member = std::string(bytes.substr(at + k_central_record, name_len));
                // Large or streamed members carry their sizes in a zip64 extra
                // field (NumPy writes one), in this order, for each field that is
                // saturated in the fixed record.
                const std::uint64_t x_end = at + k_central_record + name_len + extra_len;
                for (std::uint64_t x = at + k_central_record + name_len; x + 4 <= x_end;) {
                    const std::uint32_t id = get16(bytes, x), len = get16(bytes, x + 2);
                    const std::uint64_t field_end = std::min<std::uint64_t>(x + 4 + len, x_end);
                    std::uint64_t f = x + 4;
                    if (id == 0x0001) {
                        // A value is present only for a field that is saturated, so each one taken
                        // moves on by eight bytes. For a member written by write_index beyond 4
                        // GiB just the offset is saturated, and the first eight bytes go to it.
                        for (std::uint64_t* field : {&e.uncompressed, &e.compressed, &e.offset}) {
                            if (*field == u32_max && f + 8 <= field_end) {
                                *field = get64(bytes, f);
                                f += 8;
                            }
                        }
                    }
                    x += 4 + len;
                }
                const std::string where = path + " member " + e.member;
                if (!fits(e.offset, k_local_record, size) || get32(bytes, e.offset) != sig_local) {
                    bad(where, "damaged archive (bad local header)");
                }
                // Uses the name and extra lengths of the local header, which may differ from those
                // in the index: NpzWriter puts a 12-byte extra field into the local header and
                // none, or one for the offset, into the index.
                e.data_at = e.offset + k_local_record + get16(bytes, e.offset + 26) + get16(bytes, e.offset + 28);
                if (!fits(e.data_at, e.compressed, size)) {
                    bad(where, "truncated member data");
                }
                // Deflate expands at most about 1032 to 1; a larger claim is damage.
                if (e.compressed >= u32_max || e.uncompressed >= u32_max ||
                    e.uncompressed > 1032 * e.compressed + 1024) {
                    bad(where, "member sizes are damaged or beyond 4 GiB");
                }
                entries.push_back(std::move(e));
                at += k_central_record + name_len + extra_len + comment_len;
            }
            // Members share no byte with one another or with the index, so the
            // data read is never more than the file holds.
            std::vector<const NpzEntry*> by_offset;
            // The pointers stay valid because entries does not grow after this point.
            for (const auto& e : entries) {
                by_offset.push_back(&e);
            }
            std::sort(by_offset.begin(), by_offset.end(),
                      [](const NpzEntry* a, const NpzEntry* b) { return a->offset < b->offset; });
            // Once sorted by offset, comparing each member with the next is enough. Two entries
            // for the same member have equal offsets and are refused too, since a member ends at
            // least 30 bytes after its start.
            for (std::size_t i = 0; i < by_offset.size(); ++i) {
                const NpzEntry& e = *by_offset[i];
                const std::uint64_t end = e.data_at + e.compressed;
                if (i + 1 < by_offset.size() && end > by_offset[i + 1]->offset) {
                    bad(path, "damaged archive: members " + e.member + " and " + by_offset[i + 1]->member + " overlap");
                }
                // Both ranges exclude their end, so a member that stops exactly where the index
                // starts is accepted.
                if (e.offset < index_end && end > index_at) {
                    bad(path, "damaged archive: member " + e.member + " overlaps the index");
                }
            }
            return entries;
        }

        // The .npy bytes of a member, checked against its checksum.
        std::string unpacked(std::string_view bytes, const NpzEntry& e, const std::string& path)
        {
            // Names the member in the messages, as one bad member fails the reading and the path
            // alone would not tell which.
            const std::string where = path + " member " + e.member;
            std::string raw;
            if (e.method == 0) {
                raw = std::string(bytes.substr(e.data_at, e.compressed));
            }
            else if (e.method == 8) {
                raw = inflate_raw(bytes.data() + e.data_at, e.compressed, e.uncompressed, where);
            }
            else {
                bad(where, "unsupported compression method " + std::to_string(e.method));
            }
            // The checksum is that of the unpacked bytes for both methods, so it also catches a
            // deflate stream that is well formed but wrong.
            if (crc_of(raw) != e.crc) {
                bad(where, "checksum mismatch (damaged file)");
            }
            return raw;
        }

        // "x.npy" gives "x", while a member without the ending keeps its name. Two members "x" and
        // "x.npy" therefore claim the same array, which the callers refuse as stored twice.
        std::string array_name(const std::string& member)
        {
            if (member.size() > 4 && member.compare(member.size() - 4, 4, ".npy") == 0) {
                return member.substr(0, member.size() - 4);
            }
            return member;
        }
    }  // namespace

    // Decodes each member in the order of the index, which is also the order of m_names. A bad
    // member throws out of the constructor, so no reader with part of the arrays comes about.
    void NpzReader::parse(std::string_view bytes)
    {
        const std::string& path = m_path;
        for (const auto& e : index_of(bytes, path)) {
            const std::string raw = unpacked(bytes, e, path);
            const std::string name = array_name(e.member);
            if (m_arrays.count(name)) {
                bad(path, "array \"" + name + "\" is stored twice (a damaged archive)");
            }
            m_names.push_back(name);
            m_arrays[name] = npy_decode(raw, path + " key \"" + name + "\"");
            if (m_keep_packed) {
                // Kept as stored, with the checksum, so that NpzWriter::add_packed can copy the
                // member without deflating it again.
                m_packed[name] = NpzPackedMember{std::string(bytes.substr(e.data_at, e.compressed)), e.crc,
                                                 std::uint32_t(e.uncompressed), std::uint16_t(e.method)};
            }
        }
    }

    // Maps the file instead of reading it, and checks its index alone; members are unpacked when
    // they are asked for. The index number i means the same member in m_entries and m_names.
    NpzMemberReader::NpzMemberReader(const std::string& path) : m_path(path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            BOOST_THROW_EXCEPTION(IOError()
                                  << errmsg{"cannot read file \"" + path + "\" (" + std::strerror(errno) + ")"});
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot read file \"" + path + "\" (not a regular file)"});
        }
        m_size = std::size_t(st.st_size);
        // mmap refuses a length of 0. An empty file is left unmapped and fails in index_of, which
        // finds no end record.
        if (m_size > 0) {
            void* mapped = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped == MAP_FAILED) {
                // Saved before the close, which may change errno.
                const int err = errno;
                ::close(fd);
                BOOST_THROW_EXCEPTION(IOError()
                                      << errmsg{"cannot read file \"" + path + "\" (" + std::strerror(err) + ")"});
            }
            m_data = static_cast<const char*>(mapped);
        }
        ::close(fd);
        // The mapping stays valid after its descriptor is closed. If this block throws, the
        // destructor does not run, because the object was not completed, so the catch has to unmap
        // the file.
        try {
            m_entries = index_of(std::string_view(m_data, m_size), path);
            std::unordered_set<std::string> seen;
            for (const auto& e : m_entries) {
                m_names.push_back(array_name(e.member));
                if (!seen.insert(m_names.back()).second) {
                    bad(path, "array \"" + m_names.back() + "\" is stored twice (a damaged archive)");
                }
            }
        }
        catch (...) {
            if (m_data) {
                ::munmap(const_cast<char*>(m_data), m_size);
            }
            throw;
        }
    }

    NpzMemberReader::~NpzMemberReader()
    {
        if (m_data) {
            ::munmap(const_cast<char*>(m_data), m_size);
        }
    }

    // Lets the system take back the pages of a member that was read, so going through a large
    // archive does not keep all of it resident. The mapping is read-only, so a page needed again
    // is simply loaded from the file, and a page shared with a neighbour does no harm.
    void NpzMemberReader::release(const NpzEntry& e) const
    {
        const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
        // madvise wants an address on a page boundary. With pages of 4096 bytes, data at 10000
        // gives 10000 / 4096 = 2, so from is 8192.
        const std::size_t from = std::size_t(e.data_at) / page * page;
        const std::size_t to = std::size_t(e.data_at + e.compressed);
        if (to > from) {
            ::madvise(const_cast<char*>(m_data) + from, to - from, MADV_DONTNEED);
        }
    }

    // Returns the member's unpacked .npy bytes, copied out of the mapping before its pages are
    // released. An index out of range throws from at().
    std::string NpzMemberReader::raw(std::size_t i) const
    {
        const NpzEntry& e = m_entries.at(i);
        std::string out = unpacked(std::string_view(m_data, m_size), e, m_path);
        release(e);
        return out;
    }

    NpyArray NpzMemberReader::array(std::size_t i) const
    {
        return npy_decode(raw(i), m_path + " key \"" + m_names.at(i) + "\"");
    }

    NpzPackedMember NpzMemberReader::packed(std::size_t i) const
    {
        const NpzEntry& e = m_entries.at(i);
        // The unpacked bytes are thrown away. This call also releases the member's pages; the copy
        // below loads them again, hence the second release.
        raw(i);  // the checksum is checked on the bytes the member holds
        NpzPackedMember out{std::string(m_data + e.data_at, std::size_t(e.compressed)), e.crc,
                            std::uint32_t(e.uncompressed), std::uint16_t(e.method)};
        release(e);
        return out;
    }

    // Finds an array's type from the start of the member, without unpacking the rest, so neither
    // the checksum nor the shape is checked. A type that npy_decode would refuse, such as a
    // big-endian one, may be returned as it stands.
    std::string NpzMemberReader::descr(std::size_t i) const
    {
        const NpzEntry& e = m_entries.at(i);
        const std::string where = m_path + " key \"" + m_names.at(i) + "\"";
        // The magic, version, length and a header of up to 64 KiB.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(e.uncompressed, 12 + 0xffff));
        std::string head(want, '\0');
        if (e.method == 0) {
            head.assign(m_data + e.data_at, want);
        }
        else {
            z_stream zs{};
            if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) {
                throw std::bad_alloc();
            }
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(m_data + e.data_at));
            zs.avail_in = uInt(e.compressed);
            zs.next_out = reinterpret_cast<Bytef*>(head.data());
            zs.avail_out = uInt(head.size());
            // Not Z_FINISH: the output is meant to fill up before the stream ends, and that is no
            // error here. Z_BUF_ERROR is let through as well; the length checks below decide
            // whether enough was produced.
            const int rc = inflate(&zs, Z_SYNC_FLUSH);
            head.resize(zs.total_out);
            inflateEnd(&zs);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                bad(where, "damaged compressed data (zlib status " + std::to_string(rc) + ")");
            }
        }
        release(e);
        if (head.size() < 10 || head.compare(0, 6, "\x93NUMPY") != 0) {
            bad(where, "not a NumPy .npy array (bad magic)");
        }
        const int major = std::uint8_t(head[6]);
        const std::size_t header_at = major == 1 ? 10 : 12;
        // For versions other than 1 the length takes four bytes up to byte 12. If head is shorter
        // the length counts as 0, and 12 > head.size() then reports the truncation.
        const std::size_t header_len = major == 1 ? get16(head, 8) : head.size() >= 12 ? get32(head, 8) : 0;
        if (header_at + header_len > head.size()) {
            bad(where, "truncated NumPy header");
        }
        const std::string value = header_value(head.substr(header_at, header_len), "descr", where);
        if (value.size() < 2) {
            bad(where, "unsupported array type " + value);
        }
        std::string type = value.substr(1, value.size() - 2);
        if (type.size() == 3 && type[0] == '|' && type[2] == '1') {
            type[0] = '<';  // as npy_decode: one-byte types have no byte order
        }
        return type;
    }

    const NpzPackedMember& NpzReader::packed(const std::string& name) const
    {
        auto it = m_packed.find(name);
        if (it == m_packed.end()) {
            // Tells two cases apart: the name is unknown, or the reader was made without
            // keep_packed and holds no stored bytes for any name.
            bad(m_path, m_keep_packed ? "no array \"" + name + "\"" : "the members' stored bytes were not kept");
        }
        return it->second;
    }

    // The reference points into the reader's own map, so it must not be used after the reader is
    // gone.
    const NpyArray& NpzReader::get(const std::string& name) const
    {
        auto it = m_arrays.find(name);
        if (it == m_arrays.end()) {
            bad(m_path, "no array \"" + name + "\"");
        }
        return it->second;
    }

}  // namespace Corvane::Formats
