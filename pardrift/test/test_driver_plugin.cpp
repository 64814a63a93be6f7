// Loads CorvanePardrift by name as the host does (this program does not link
// it), creates its three components through the registries, configures the
// depo transform against test components and brings Kokkos up and down
// through KokkosEnv.
#include "test_driver_fixtures.h"

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoFramer.h"
#include "Corvane/Iface/IFrameFilter.h"
#include "Corvane/Iface/ITerminal.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"

#include <gtest/gtest.h>

using namespace Corvane;

namespace {
    template <class I>
    NamedFactoryRegistry<I>& registry()
    {
        return Singleton<NamedFactoryRegistry<I>>::Instance();
    }
}  // namespace

// One ordered test: loading, announcing, creating and finalising happen once
// per process.
TEST(PardriftPlugin, LoadsByNameCreatesConfiguresAndFinalizes)
{
    EXPECT_EQ(registry<IDepoFramer>().known_types().count("PardriftDepoTransform"), 0u);
    Plugin* plugin = PluginManager::instance().add("CorvanePardrift");
    ASSERT_NE(plugin, nullptr);
    for (const char* symbol :
         {"make_PardriftDepoTransform_factory", "make_KokkosEnv_factory", "make_KokkosTestFrameFilter_factory"}) {
        EXPECT_TRUE(plugin->contains(symbol)) << symbol;
    }

    // Loading announced the names; no factory exists until one is asked for.
    EXPECT_EQ(registry<IDepoFramer>().known_types().count("PardriftDepoTransform"), 1u);
    EXPECT_EQ(registry<IConfigurable>().known_types().count("PardriftDepoTransform"), 1u);
    EXPECT_EQ(registry<ITerminal>().known_types().count("KokkosEnv"), 1u);
    EXPECT_EQ(registry<IFrameFilter>().known_types().count("KokkosTestFrameFilter"), 1u);
    EXPECT_EQ(registry<IConfigurable>().known_types().count("KokkosTestFrameFilter"), 1u);
    EXPECT_EQ(registry<IDepoFramer>().registered("PardriftDepoTransform"), nullptr);
    EXPECT_EQ(registry<ITerminal>().registered("KokkosEnv"), nullptr);

    // KokkosEnv first, as a job lists it: it brings Kokkos up.
    testing::internal::CaptureStdout();
    const auto env = Factory::lookup<ITerminal>("KokkosEnv");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Kokkos::initializing\nKokkos::initialized\n");
    ASSERT_NE(env, nullptr);

    // The filter, through one interface, is the same object through the other.
    const auto filter = Factory::lookup<IFrameFilter>("KokkosTestFrameFilter", "check");
    EXPECT_EQ(std::dynamic_pointer_cast<Interface>(Factory::find<IConfigurable>("KokkosTestFrameFilter", "check")),
              std::dynamic_pointer_cast<Interface>(filter));
    const IFrame::pointer frame = std::make_shared<SimpleFrame>(3, 0.0, ITrace::vector{}, 500.0);
    IFrame::pointer out;
    testing::internal::CaptureStdout();
    EXPECT_TRUE((*filter)(frame, out));
    const std::string bench = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, frame);
    EXPECT_EQ(bench.rfind("========== KokkosTestFrameFilter: start ==========\n"
                          "  Computed result for 4096 x 1024 is 4194304.000000\n",
                          0),
              0u)
        << bench;
    EXPECT_EQ(bench.find("Error:"), std::string::npos);

    // The depo transform, configured against test components registered here.
    pardrift_test::register_test_components();
    const auto dt_cfg = Factory::lookup<IConfigurable>("PardriftDepoTransform", "dt");
    EXPECT_EQ(dt_cfg->default_configuration()["transform"].asString(), "transform_vector");
    auto cfg = pardrift_test::valid_depo_transform_config();
    cfg["first_frame_number"] = 7;
    ASSERT_NO_THROW(dt_cfg->configure(cfg));
    EXPECT_EQ(dt_cfg->default_configuration()["first_frame_number"].asInt(), 7);
    const auto dt = Factory::find<IDepoFramer>("PardriftDepoTransform", "dt");
    EXPECT_EQ(std::dynamic_pointer_cast<Interface>(dt), std::dynamic_pointer_cast<Interface>(dt_cfg));
    IFrame::pointer none = frame;
    EXPECT_TRUE((*dt)(nullptr, none));
    EXPECT_EQ(none, nullptr);

    testing::internal::CaptureStdout();
    env->finalize();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Kokkos::finalizing\nKokkos::finalized\n");
}
