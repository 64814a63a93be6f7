// Fuzz target: the .npz archive and .npy array readers. A reader may refuse
// its input with the toolkit's errors; anything else (a crash, a read
// outside the input, a runaway allocation) is a finding.
#include "Corvane/Formats/NpyNpz.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        if (bytes.compare(0, 6, "\x93NUMPY") == 0) {
            const auto array = Corvane::Formats::npy_decode(bytes, "fuzz.npy");
            if (array.shape.size() == 1) {
                array.as_doubles("fuzz.npy");
            }
            return 0;
        }
        const Corvane::Formats::NpzReader npz(bytes, "fuzz.npz");
        for (const auto& name : npz.names()) {
            const auto& array = npz.get(name);
            if (array.shape.size() == 1) {
                array.as_doubles(name);
            }
        }
    }
    catch (const std::exception&) {
    }
    return 0;
}
