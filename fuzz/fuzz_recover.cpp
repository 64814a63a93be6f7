// Fuzz target: "corvane recover" (npz_recover) on the temporary archive a
// killed job left, whatever its bytes; what it writes must read back.
#include "Corvane/Formats/NpyNpz.h"

#include "FuzzInput.h"

#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fuzz::InputFile temporary(data, size, "frames.npz.tmp");
    const std::string out = temporary.path() + "-recovered.npz";
    try {
        Corvane::Formats::npz_recover(temporary.path(), out);
        const Corvane::Formats::NpzReader recovered(out);
        for (const auto& name : recovered.names()) {
            recovered.get(name);
        }
    }
    catch (const std::exception&) {
    }
    std::remove(out.c_str());
    return 0;
}
