// Factories, registries and the plug-in manager's refusals.
#include "Corvane/Util/NamedFactory.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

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
}  // namespace

CORVANE_FACTORY(TestWidget, Widget, IWidget)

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
