// Fuzz target: job files, and the same text as a --set override.
#include "Corvane/App/Job.h"
#include "Corvane/Util/JsonFile.h"

#include <cstdint>
#include <string>

// Feeds one text to two independent parsers: as a whole job, whose components are then looked up
// by their own names, and as an override's value. Standard exceptions count as refusals.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        Corvane::App::Job job = Corvane::App::Job::from_json(Corvane::parse_json(text, "job.json"), "job.json", ".");
        for (const auto& component : job.components) {
            job.find(component.tn());
        }
    }
    catch (const std::exception&) {
    }
    // A separate try, so text refused as a job still reaches the override parser.
    try {
        Corvane::App::parse_override("X.key=" + text);
    }
    catch (const std::exception&) {
    }
    return 0;
}
