// Factories, registries and the plug-in manager's refusals.
#include "Corvane/Util/NamedFactory.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <sstream>
#include <thread>

using namespace Corvane;

namespace {
    class IWidget : public IComponent<IWidget> {
       public:
        virtual int value() const = 0;
    };
    class Widget : public IWidget {
       public:
        int value() const override { return 42; }
    };

    // Gadgets count their constructions, to show what a lookup made.
    class IGadget : public IComponent<IGadget> {
       public:
        virtual int serial() const = 0;
    };
    class ISprocket : public IComponent<ISprocket> {};
    std::atomic<int> g_gadgets_made{0};
    class Gadget : public IGadget {
       public:
        Gadget() : m_serial(++g_gadgets_made) {}
        int serial() const override { return m_serial; }

       private:
        int m_serial;
    };
    // Offers ISprocket without registering for it.
    class SprocketGadget : public Gadget, public ISprocket {};
    // Slow to construct, so that threads creating the same name at once
    // overlap inside the constructor.
    std::atomic<int> g_slow_made{0};
    class SlowGadget : public IGadget {
       public:
        SlowGadget() : m_serial(++g_slow_made) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
        int serial() const override { return m_serial; }

       private:
        int m_serial;
    };

    template <class I>
    NamedFactoryRegistry<I>& registry()
    {
        return Singleton<NamedFactoryRegistry<I>>::Instance();
    }
}  // namespace

CORVANE_FACTORY(TestWidget, Widget, IWidget)
CORVANE_FACTORY(TestGadget, Gadget, IGadget)
CORVANE_FACTORY(TestSprocketGadget, SprocketGadget, IGadget)
CORVANE_FACTORY(TestSlowGadget, SlowGadget, IGadget)

TEST(NamedFactory, NameIsKnownAtLoadAndEntryPointGivesOneFactory)
{
    auto& reg = Singleton<NamedFactoryRegistry<IWidget>>::Instance();
    EXPECT_EQ(reg.known_types().count("TestWidget"), 1u);
    void* first = make_TestWidget_factory();
    EXPECT_EQ(first, make_TestWidget_factory());
    EXPECT_EQ(reg.registered("TestWidget"), first);
    EXPECT_EQ(reg.size(), 1u);
}

TEST(NamedFactory, SameInstanceNameGivesTheSameObject)
{
    auto a = Factory::lookup<IWidget>("TestWidget", "a");
    EXPECT_EQ(a, Factory::lookup_tn<IWidget>("TestWidget:a"));
    EXPECT_NE(a, Factory::lookup<IWidget>("TestWidget", "b"));
    EXPECT_EQ(a, Factory::find_tn<IWidget>("TestWidget:a"));
    EXPECT_EQ(a->value(), 42);
}

TEST(NamedFactory, LookupErrorsAreFactoryExceptionsAfterFactoryLogLines)
{
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    sink->set_pattern("%n %l %v");
    Log::add_sink(sink);
    try {
        Factory::find_tn<IWidget>("");
        FAIL();
    }
    catch (const FactoryException& err) {
        EXPECT_STREQ(err.what(), "Empty type:name string");
    }
    EXPECT_THROW(Factory::find_tn<IWidget>("NoSuchWidget:x"), FactoryException);
    EXPECT_THROW(Factory::find_tn<IWidget>("TestWidget:never_made"), FactoryException);
    Log::remove_sink(sink);
    EXPECT_NE(lines.str().find("factory error no factory maker symbol for \"NoSuchWidget\""), std::string::npos)
        << lines.str();
    EXPECT_NE(lines.str().find("factory error no instance \"never_made\" of \"TestWidget\""), std::string::npos);
}

// A lookup through an interface the class does not offer must neither
// register the factory for that interface nor make an instance.
TEST(NamedFactory, LookupThroughTheWrongInterfaceLeavesNoTrace)
{
    struct Case {
        const char* what;
        void (*lookup)();
    };
    const Case cases[] = {
        {"lookup", [] { Factory::lookup<IWidget>("TestGadget", "wrong"); }},
        {"lookup_tn", [] { Factory::lookup_tn<IWidget>("TestGadget:wrong"); }},
        {"find", [] { Factory::find<IWidget>("TestGadget", "wrong"); }},
        {"find_tn of an existing instance", [] { Factory::find_tn<IWidget>("TestGadget:made"); }},
    };
    auto* gadgets = static_cast<INamedFactory*>(make_TestGadget_factory());
    gadgets->create("made");
    const int made_before = g_gadgets_made;
    for (const auto& c : cases) {
        try {
            c.lookup();
            ADD_FAILURE() << c.what << ": no exception";
        }
        catch (const FactoryException& err) {
            const std::string msg = err.what();
            EXPECT_NE(msg.find("\"TestGadget\" is not a"), std::string::npos) << c.what << ": " << msg;
            EXPECT_NE(msg.find("IWidget"), std::string::npos) << c.what << ": " << msg;
        }
        EXPECT_EQ(registry<IWidget>().registered("TestGadget"), nullptr) << c.what;
        EXPECT_EQ(g_gadgets_made, made_before) << c.what;
        EXPECT_EQ(gadgets->known_instances(), std::vector<std::string>{"made"}) << c.what;
        EXPECT_EQ(registry<IWidget>().instance("TestGadget", "wrong", true), nullptr) << c.what;
    }
    EXPECT_EQ(registry<IGadget>().registered("TestGadget"), gadgets);
    EXPECT_EQ(registry<IWidget>().known_classes(), std::vector<std::string>{"TestWidget"});
}

// A class that offers an interface it did not register for is still found
// through it (and only then registered there); a factory is never registered
// for an interface its class lacks.
TEST(NamedFactory, ClassOfferingAnUnlistedInterfaceIsFoundThroughIt)
{
    EXPECT_EQ(registry<ISprocket>().registered("TestSprocketGadget"), nullptr);
    auto sprocket = Factory::lookup<ISprocket>("TestSprocketGadget", "s");
    auto gadget = Factory::find<IGadget>("TestSprocketGadget", "s");
    EXPECT_EQ(std::dynamic_pointer_cast<Interface>(sprocket), std::dynamic_pointer_cast<Interface>(gadget));
    EXPECT_EQ(registry<ISprocket>().registered("TestSprocketGadget"),
              registry<IGadget>().registered("TestSprocketGadget"));

    auto* widgets = registry<IWidget>().registered("TestWidget");
    ASSERT_NE(widgets, nullptr);
    EXPECT_THROW(registry<IGadget>().set("Widget", widgets), FactoryException);
    EXPECT_EQ(registry<IGadget>().registered("Widget"), nullptr);
}

// Threads that look up, create and find the same names at once, through the
// plug-in path for a factory not made yet, get one factory and one instance
// per name, and lookups through the wrong interface stay refused.
TEST(NamedFactory, ConcurrentLookupsMakeOneInstancePerName)
{
    constexpr int nthreads = 8, nnames = 5, rounds = 20;
    ASSERT_EQ(registry<IGadget>().registered("TestSlowGadget"), nullptr);
    std::atomic<int> waiting{nthreads};
    std::atomic<int> wrong_accepted{0};
    std::vector<std::vector<IGadget::pointer>> seen(nthreads, std::vector<IGadget::pointer>(nnames));
    std::vector<std::thread> threads;
    for (int t = 0; t < nthreads; ++t) {
        threads.emplace_back([&, t] {
            --waiting;
            while (waiting > 0) {}
            for (int r = 0; r < rounds; ++r) {
                const int n = (t + r) % nnames;
                const std::string name = "n" + std::to_string(n);
                auto made = Factory::lookup<IGadget>("TestSlowGadget", name);
                if (!seen[t][n]) {
                    seen[t][n] = made;
                }
                EXPECT_EQ(seen[t][n], made);
                EXPECT_EQ(Factory::find<IGadget>("TestSlowGadget", name), made);
                try {
                    Factory::lookup<IWidget>("TestSlowGadget", name);
                    ++wrong_accepted;
                }
                catch (const FactoryException&) {
                }
                registry<IGadget>().known_types();
                registry<IGadget>().known_classes();
                PluginManager::instance().find("make_TestSlowGadget_factory");
                PluginManager::instance().plugin_names();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong_accepted, 0);
    EXPECT_EQ(g_slow_made, nnames);
    for (int n = 0; n < nnames; ++n) {
        for (int t = 1; t < nthreads; ++t) {
            EXPECT_EQ(seen[t][n], seen[0][n]) << "thread " << t << " name " << n;
        }
    }
    EXPECT_EQ(registry<IGadget>().registered("TestSlowGadget"), make_TestSlowGadget_factory());
    EXPECT_EQ(registry<IWidget>().registered("TestSlowGadget"), nullptr);
}

TEST(PluginManager, RefusesPathsAndNamesEveryFolderSearched)
{
    EXPECT_THROW(PluginManager::instance().add("../evil"), ValueError);
    EXPECT_THROW(PluginManager::instance().add("/usr/lib/libc"), ValueError);
    try {
        PluginManager::instance().add("NoSuchPlugin");
        FAIL();
    }
    catch (const IOError& err) {
        const std::string msg = err.what();
        EXPECT_NE(msg.find("libNoSuchPlugin.so"), std::string::npos);
        for (const auto& dir : PluginManager::instance().search_path()) {
            EXPECT_NE(msg.find(dir), std::string::npos) << dir;
        }
    }
}

// Plug-ins are searched for in the configured folders, beside libCorvaneUtil
// and in the install folder, and nowhere else (no compiled-in build folder:
// the build tree's plug-ins lie beside its libCorvaneUtil).
TEST(PluginManager, SearchesConfiguredFoldersThenBesideItselfThenTheInstallFolder)
{
    Dl_info info;
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&PluginManager::instance), &info), 0);
    const std::string own = std::filesystem::path(info.dli_fname).parent_path().string();
    struct Case {
        const char* plugin_path;  // null: unset
        std::vector<std::string> configured;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"/x/one", {"/x/one"}},
        {"/x/one::/x/two:", {"/x/one", "/x/two"}},
    };
    const char* saved = std::getenv("CORVANE_PLUGIN_PATH");
    const std::string saved_value = saved ? saved : "";
    for (const auto& c : cases) {
        if (c.plugin_path) {
            setenv("CORVANE_PLUGIN_PATH", c.plugin_path, 1);
        }
        else {
            unsetenv("CORVANE_PLUGIN_PATH");
        }
        std::vector<std::string> expected = c.configured;
        expected.push_back(own);
        expected.push_back(CORVANE_TEST_INSTALL_LIBDIR);
        EXPECT_EQ(PluginManager::instance().search_path(), expected) << (c.plugin_path ? c.plugin_path : "(unset)");
    }
    if (saved) {
        setenv("CORVANE_PLUGIN_PATH", saved_value.c_str(), 1);
    }
    else {
        unsetenv("CORVANE_PLUGIN_PATH");
    }
}

// Two jobs of one process each own the components they name: inside a scope a
// name gives that scope's instance, the same one on every lookup, while the
// process-wide table and other scopes keep theirs.
TEST(InstanceScope, EachScopeOwnsItsInstancesOfOneName)
{
    auto global = Factory::lookup<IGadget>("TestGadget", "scoped");
    InstanceScope first, second;
    IGadget::pointer in_first, in_second;
    {
        InstanceScope::Activation active(first);
        EXPECT_THROW(Factory::find<IGadget>("TestGadget", "scoped"), FactoryException);  // not made here yet
        in_first = Factory::lookup<IGadget>("TestGadget", "scoped");
        EXPECT_EQ(Factory::find<IGadget>("TestGadget", "scoped"), in_first);
        {
            InstanceScope::Activation nested(second);
            in_second = Factory::lookup<IGadget>("TestGadget", "scoped");
        }
        EXPECT_EQ(Factory::lookup<IGadget>("TestGadget", "scoped"), in_first);  // the outer scope is back
    }
    EXPECT_NE(in_first, global);
    EXPECT_NE(in_second, global);
    EXPECT_NE(in_first, in_second);
    EXPECT_EQ(Factory::lookup<IGadget>("TestGadget", "scoped"), global);
    EXPECT_EQ(first.find("TestGadget", "scoped"), std::dynamic_pointer_cast<Interface>(in_first));
}
