// Fuzz target: Geant4 segment tables (SegmentDepoSource), read as the runner
// reads them: in a child process, so a crash of the HDF5 library is refused
// as a damaged file. The fuzzer finds what the source does wrong with the
// fields it is given (values, sizes, types) and sizes declared beyond what a
// file stores.
#include "Corvane/Std/SegmentDepoSource.h"
#include "Corvane/Util/Logging.h"

#include "FuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = (Corvane::Log::set_level("off"), true);
    (void)quiet;
    const fuzz::InputFile file(data, size, "segments.h5");
    try {
        Corvane::Std::SegmentDepoSource source;
        Corvane::Configuration cfg(Json::objectValue);
        cfg["filename"] = file.path();
        source.configure(cfg);
        Corvane::IDepoSet::pointer set;
        while (source(set) && set) {}
    }
    catch (const std::exception&) {
    }
    return 0;
}
