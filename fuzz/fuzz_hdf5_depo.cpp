// Fuzz target: HDF5 depo files (read_depo_file), read as the runner reads
// them: in a child process, so a crash of the HDF5 library is refused as a
// damaged file. The fuzzer finds what the parent side does wrong with the
// child's answer, and sizes declared beyond what a file stores.
#include "Corvane/Std/DepoFile.h"
#include "Corvane/Util/Logging.h"

#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (Corvane::Log::set_level("off"), true);
    (void)quiet;
    const fuzz::InputFile file(data, size, "depos.h5");
    try {
        Corvane::Std::read_depo_file(file.path());
    }
    catch (const std::exception&) {
    }
    return 0;
}
