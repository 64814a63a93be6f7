// Fuzz target: "corvane merge" (merge_archives) of two pieces. The input is
// the first piece's length (4 bytes, little-endian), the first piece and the
// second; the lowest bit of the length's last byte allows gaps.
#include "Corvane/App/Merge.h"

#include "FuzzInput.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    const std::size_t first =
        (std::size_t(data[0]) | std::size_t(data[1]) << 8 | std::size_t(data[2]) << 16) % (size - 4 + 1);
    const bool allow_gaps = data[3] & 1;
    const fuzz::InputFile a(data + 4, first, "piece-a.npz");
    const fuzz::InputFile b(data + 4 + first, size - 4 - first, "piece-b.npz");
    const std::string out = a.path() + "-merged.npz";
    try {
        Corvane::App::merge_archives({a.path(), b.path()}, out, allow_gaps);
    }
    catch (const std::exception&) {
    }
    std::remove(out.c_str());
    return 0;
}
