// Settings that can never work, and settings that most likely slipped a
// unit, as a user meets them: the real corvane program on the small example
// job, with --set. Refusals name the component and key with the value and
// the rule; slips run, with a warning in the key's unit.
#include "Corvane/Util/JsonFile.h"

#include "test_app_fixtures.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Corvane;
using namespace Corvane::App::test;

namespace {
    // examples/small.json with its geometry found from anywhere, and with
    // from_file its depos read from depos.json instead of its tracks.
    void write_small_job(const ScratchDir& dir, bool from_file)
    {
        const std::string examples = std::string(CORVANE_APP_TEST_DATA) + "/../../../../examples";
        Configuration job = load_json_file(examples + "/small.json");
        for (auto& component : job["components"]) {
            if (component["type"].asString() == "AnodePlane") {
                component["data"]["geometry"] = examples + "/" + component["data"]["geometry"].asString();
            }
        }
        if (from_file) {
            Configuration source;
            source["type"] = "DepoFileSource";
            source["name"] = "given";
            source["data"]["filename"] = "depos.json";
            job["components"].append(source);
            job["pipeline"][0] = "DepoFileSource:given";
        }
        write_text(dir / "job.json", dump_json_for_people(job));
    }
}  // namespace

TEST(Settings, ImpossibleValuesAreRefusedAndUnitSlipsWarnedAbout)
{
    struct Case {
        const char* what;
        const char* depos;  // depos.json, read instead of the tracks; null: the job's tracks
        const char* sets;
        int code;
        std::vector<const char*> parts;  // in the standard error
    };
    const Case cases[] = {
        {"gain past any float frame",
         nullptr,
         "PlaneImpactResponse:u.gain=1e300",
         1,
         {"\"PlaneImpactResponse:u\"", "\"gain\" is 1e+300 mV/fC (it must be above 0 and at most 1e+06 mV/fC"}},
        {"postgain past any float frame",
         nullptr,
         "PlaneImpactResponse:w.postgain=1e308",
         1,
         {"\"PlaneImpactResponse:w\"", "\"postgain\" is 1e+308"}},
        {"W value that makes infinite charge",
         nullptr,
         "TrackDepoSource:muons.wvalue=1e-300",
         1,
         {"\"TrackDepoSource:muons\"", "\"wvalue\" is 1e-300 MeV (it must be at least 1e-06 and at most 0.001 MeV"}},
        {"field past any medium", nullptr, "TrackDepoSource:muons.efield=1e300", 1, {"\"efield\" is 1e+300 V/cm"}},
        {"field where the box model fails",
         nullptr,
         "TrackDepoSource:muons.efield=200000",
         1,
         {"\"recombination\" model \"box\" gives a surviving fraction of -", "\"efield\" 200000 V/cm"}},
        {"diffusion past any detector",
         nullptr,
         "Drifter.DL=1e300",
         1,
         {"\"Drifter\"", "\"DL\" is 1e+300 mm^2/ns (it must be at least 0 and at most 0.001 mm^2/ns"}},
        {"step too short to count its depos",
         nullptr,
         "TrackDepoSource:muons.step=1e-300",
         1,
         {"\"step\" is 1e-300 mm", "depos (at most 2.14748e+09 a track)"}},
        {"charge past a float",
         R"({"x": [100], "y": [100], "z": [100], "t": [100000], "q": [-1e308]})",
         "",
         1,
         {"PardriftDepoTransform: depo set 0 gives a sample that is not finite on plane"}},
        {"negative extent",
         R"({"x": [100], "y": [100], "z": [100], "t": [100000], "q": [-1e4], "extent_long": [-1]})",
         "",
         1,
         {"array \"extent_long\" entry 0 (depo 0) is -1"}},
        {"drift speed in mm/us",
         nullptr,
         "Drifter.drift_speed=1.6",
         0,
         {"Drifter: \"drift_speed\" 1.6 mm/ns is 1000× the usual 0.0016 mm/ns", ": 1.6 mm/us is 0.0016"}},
        {"lifetime in ms", nullptr, "Drifter.lifetime=10", 0, {"Drifter: \"lifetime\" 10 ns is", ": 10 ms is 1e+07"}},
        // Warned about, then refused for not matching the responses, both
        // before the responses are made.
        {"tick in us",
         nullptr,
         "PardriftDepoTransform.tick=0.5",
         1,
         {"PardriftDepoTransform: \"tick\" 0.5 ns is 0.001× the usual 500 ns", ": 0.5 us is 500",
          "\"tick\" is 0.5 ns, but \"pirs\"[0] \"PlaneImpactResponse:u\" has \"tick\" 500 ns"}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        write_small_job(dir, c.depos != nullptr);
        if (c.depos) {
            write_text(dir / "depos.json", c.depos);
        }
        const std::string sets = *c.sets ? std::string(" --set '") + c.sets + "'" : "";
        const Outcome run = corvane(dir.str(), "run job.json" + sets);
        EXPECT_EQ(run.code, c.code) << c.what << ":\n" << run.err;
        for (const char* part : c.parts) {
            EXPECT_NE(run.err.find(part), std::string::npos) << c.what << ": no \"" << part << "\" in:\n" << run.err;
        }
    }
}
