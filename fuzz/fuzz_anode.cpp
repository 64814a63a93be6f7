// Fuzz target: anode geometry files, as the AnodePlane component reads them.
#include "Corvane/Std/AnodePlane.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"

#include <cstdint>
#include <string>

// Parses the input as JSON, builds an anode from it and walks every face and plane to reach their
// wires. Standard exceptions count as refusals. Nothing carries over between inputs except the log
// level.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The static initialiser silences logging once per process, before the first parse.
    static const bool quiet = (Corvane::Log::set_level("off"), true);
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        Corvane::Std::AnodePlane anode;
        anode.build(Corvane::parse_json(text, "anode.json"), "anode.json");
        for (const auto& face : anode.faces()) {
            for (const auto& plane : face->planes()) {
                plane->wires();
            }
        }
    }
    catch (const std::exception&) {
    }
    return 0;
}
