// The example job's detector, source and drifter, run together: every depo
// of the small example lands, drifted, inside a face that reads it.
#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoSetFilter.h"
#include "Corvane/Iface/IDepoSetSource.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/TestSupport/ScratchDir.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace Corvane;
using Corvane::TestSupport::ScratchDir;

namespace {
    std::string examples_dir()
    {
        const char* src = std::getenv("PARDRIFT_SOURCE_DIR");
        return std::string(src ? src : ".") + "/examples";
    }

    // Configure the job's components of this plug-in, resolving the geometry
    // path against the job file as the runner does.
    Configuration configure_physics_components(const std::string& job_name, const std::string& cache_dir)
    {
        PluginManager::instance().add("CorvaneStd");
        const Configuration job = load_json_file(examples_dir() + "/" + job_name);
        for (const auto& comp : job["components"]) {
            const std::string type = comp["type"].asString();
            if (type != "AnodePlane" && type != "PlaneImpactResponse" && type != "Random" &&
                type != "TrackDepoSource" && type != "Drifter") {
                continue;
            }
            Configuration data = comp["data"];
            // The job's shared "$NAME" values, as the runner puts them in.
            for (const auto& key : data.getMemberNames()) {
                if (data[key].isString() && data[key].asString().rfind('$', 0) == 0) {
                    data[key] = job["values"][data[key].asString().substr(1)];
                }
            }
            if (data.isMember("geometry")) {
                data["geometry"] = examples_dir() + "/" + data["geometry"].asString();
            }
            if (type == "PlaneImpactResponse") {
                data["cache_dir"] = cache_dir;
            }
            Factory::lookup<IConfigurable>(type, comp.get("name", "").asString())->configure(data);
        }
        return job;
    }
}  // namespace

TEST(ExampleJob, SmallJobDepositsLandInsideAReadingFace)
{
    const ScratchDir scratch;
    const auto cache = scratch.path() / "cache";
    const Configuration job = configure_physics_components("small.json", cache.string());
    auto anode = Factory::find_tn<IAnodePlane>("AnodePlane:small");
    auto source = Factory::find_tn<IDepoSetSource>("TrackDepoSource:muons");
    auto drifter = Factory::find_tn<IDepoSetFilter>("Drifter");
    // The responses' pitch is that of the plane they serve.
    const char* pirs[] = {"PlaneImpactResponse:u", "PlaneImpactResponse:v", "PlaneImpactResponse:w"};
    for (int ip = 0; ip < 3; ++ip) {
        auto pir = Factory::find_tn<IPlaneImpactResponse>(pirs[ip]);
        EXPECT_NEAR(pir->pitch(), anode->faces()[0]->planes()[ip]->pimpos()->pitch(), 1e-9);
        EXPECT_EQ(pir->nwires(), 21);
    }

    double readout_time = 0;
    for (const auto& comp : job["components"]) {
        if (comp["type"].asString() == "PardriftDepoTransform")
            readout_time = comp["data"]["readout_time"].asDouble();
    }
    ASSERT_GT(readout_time, 0.0);
    int nsets = 0;
    std::vector<int> per_face(anode->nfaces(), 0);
    while (true) {
        IDepoSet::pointer set, drifted;
        ASSERT_TRUE((*source)(set));
        ASSERT_TRUE((*drifter)(set, drifted));
        if (!set) {
            EXPECT_FALSE(drifted);
            break;
        }
        ++nsets;
        ASSERT_EQ(drifted->depos()->size(), set->depos()->size());  // nothing outside the volumes
        for (const auto& depo : *drifted->depos()) {
            int inside = 0;
            for (int f = 0; f < anode->nfaces(); ++f) {
                const auto face = anode->faces()[f];
                if (!face->sensitive().inside(depo->pos()))
                    continue;
                ++inside;
                ++per_face[f];
                // Inside the wire region of every plane of the face.
                for (const auto& plane : face->planes()) {
                    const Pimpos& pim = *plane->pimpos();
                    const int w = pim.region_binning().bin(pim.distance(depo->pos(), 2));
                    EXPECT_TRUE(pim.region_binning().inbounds(w));
                }
            }
            EXPECT_EQ(inside, 1);
            EXPECT_LT(depo->charge(), 0.0);
            EXPECT_GT(depo->time(), 0.0);  // inside the readout window of the job
            EXPECT_LT(depo->time(), readout_time);
        }
    }
    EXPECT_EQ(nsets, 2);
    // The tracks cross the anode: both faces see charge.
    EXPECT_GT(per_face[0], 0);
    EXPECT_GT(per_face[1], 0);
}
