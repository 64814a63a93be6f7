// Fuzz target: depo files. The first byte chooses the format (even: .json,
// odd: .npz); the rest is the file.
#include "Corvane/Std/DepoFile.h"
#include "Corvane/Util/Logging.h"

#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    static const bool quiet = (Corvane::Log::set_level("off"), true);
    (void)quiet;
    const fuzz::InputFile file(data + 1, size - 1, data[0] % 2 ? "depos.npz" : "depos.json");
    try {
        Corvane::Std::read_depo_file(file.path());
    }
    catch (const std::exception&) {
    }
    return 0;
}
