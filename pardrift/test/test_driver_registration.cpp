// The plug-in's factory entry points and load-time announcement of its components.
#include "CorvanePardrift/DepoTransform.h"
#include "CorvanePardrift/KokkosEnv.h"
#include "CorvanePardrift/KokkosTestFrameFilter.h"

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoFramer.h"
#include "Corvane/Iface/IFrameFilter.h"
#include "Corvane/Iface/ITerminal.h"
#include "Corvane/Util/NamedFactory.h"

#include <gtest/gtest.h>

extern "C" {
void* make_PardriftDepoTransform_factory();
void* make_KokkosEnv_factory();
void* make_KokkosTestFrameFilter_factory();
}

using namespace Corvane;

namespace {

    // Each interface type gives its own registry, so a component offering two interfaces has to be
    // looked up in both.
    template <class I>
    NamedFactoryRegistry<I>& registry()
    {
        return Singleton<NamedFactoryRegistry<I>>::Instance();
    }

    // Taken during static initialisation of this program, after the plug-in's
    // own (a linked library initialises first) and before any entry point can
    // have been called: the names are known, no factory is registered yet.
    struct StartupSnapshot {
        // True only while the name is listed and no factory is stored under it; once an entry
        // point has registered its factory, the same call gives false.
        template <class I>
        static bool announced_only(const std::string& name)
        {
            return registry<I>().known_types().count(name) == 1 && registry<I>().registered(name) == nullptr;
        }
        // These initialisers run when the snapshot is constructed and keep plain bools, so a later
        // registration cannot change the recorded answers.
        bool depo_transform = announced_only<IDepoFramer>("PardriftDepoTransform") &&
                              announced_only<IConfigurable>("PardriftDepoTransform");
        bool kokkos_env = announced_only<ITerminal>("KokkosEnv");
        bool test_filter = announced_only<IFrameFilter>("KokkosTestFrameFilter") &&
                           announced_only<IConfigurable>("KokkosTestFrameFilter");
    };
    // Must stay at namespace scope: built inside a test, it would see whatever factories earlier
    // tests had registered.
    const StartupSnapshot g_startup;

}  // namespace

// Reads only the stored flags, so the result does not depend on the order in which the tests run.
TEST(PardriftRegistration, NamesAreKnownBeforeAnyEntryPointIsCalled)
{
    EXPECT_TRUE(g_startup.depo_transform);
    EXPECT_TRUE(g_startup.kokkos_env);
    EXPECT_TRUE(g_startup.test_filter);
}

TEST(PardriftRegistration, EntryPointReturnsOneFactoryRegisteredUnderEveryInterface)
{
    struct Case {
        const char* name;
        void* (*entry)();
        // A captureless lambda converts to this plain function pointer. Each case lists its own
        // interfaces: two lookups for PardriftDepoTransform, one for KokkosEnv.
        std::vector<INamedFactory*> (*registered)(const std::string&);
    };
    const Case cases[] = {
        {"PardriftDepoTransform", make_PardriftDepoTransform_factory,
         [](const std::string& n) {
             return std::vector<INamedFactory*>{registry<IDepoFramer>().registered(n),
                                                registry<IConfigurable>().registered(n)};
         }},
        {"KokkosEnv", make_KokkosEnv_factory,
         [](const std::string& n) { return std::vector<INamedFactory*>{registry<ITerminal>().registered(n)}; }},
        {"KokkosTestFrameFilter", make_KokkosTestFrameFilter_factory,
         [](const std::string& n) {
             return std::vector<INamedFactory*>{registry<IFrameFilter>().registered(n),
                                                registry<IConfigurable>().registered(n)};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        void* first = c.entry();
        // Stops the test here, since the pointer is dereferenced further down.
        ASSERT_NE(first, nullptr);
        // Measured after the first call, which may itself add entries. All four registries are
        // compared, so a stray entry under another case's interface shows up too.
        const auto sizes = std::vector<std::size_t>{registry<IDepoFramer>().size(), registry<IConfigurable>().size(),
                                                    registry<ITerminal>().size(), registry<IFrameFilter>().size()};
        void* second = c.entry();
        EXPECT_EQ(second, first);
        // The second call registers nothing new.
        EXPECT_EQ(sizes, (std::vector<std::size_t>{registry<IDepoFramer>().size(), registry<IConfigurable>().size(),
                                                   registry<ITerminal>().size(), registry<IFrameFilter>().size()}));
        // The cast back from void* is valid only if the entry point converted an INamedFactory
        // pointer to void*, not a pointer to the concrete factory class.
        auto* factory = static_cast<INamedFactory*>(first);
        EXPECT_EQ(factory->classname(), c.name);
        for (INamedFactory* reg : c.registered(c.name)) {
            // An interface without a registration yields null, which differs from the factory and
            // fails here.
            EXPECT_EQ(reg, factory);
        }
    }
}

TEST(PardriftRegistration, SameInstanceNameGivesSameObject)
{
    auto* factory = static_cast<INamedFactory*>(make_PardriftDepoTransform_factory());
    const auto a = factory->create("reg_a");
    // Asking again for a name already created must hand back the existing object; the shared
    // pointers compare by address.
    const auto a_again = factory->create("reg_a");
    const auto b = factory->create("reg_b");
    EXPECT_EQ(a, a_again);
    EXPECT_NE(a, b);
    EXPECT_EQ(factory->find("reg_a"), a);
    EXPECT_NE(std::dynamic_pointer_cast<Pardrift::DepoTransform>(a), nullptr);

    // The host's lookups through either interface reach the same instance.
    const auto framer = Factory::find<IDepoFramer>("PardriftDepoTransform", "reg_a");
    const auto configurable = Factory::find<IConfigurable>("PardriftDepoTransform", "reg_a");
    // The two lookups return pointers to different base types, so both are cast to Interface
    // before being compared with the created object.
    EXPECT_EQ(std::dynamic_pointer_cast<Interface>(framer), a);
    EXPECT_EQ(std::dynamic_pointer_cast<Interface>(configurable), a);
}
