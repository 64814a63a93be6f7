#include "Corvane/Util/Interface.h"
#include "Corvane/Util/NamedFactory.h"

#include <mutex>
#include <vector>

namespace Corvane {

    Interface::~Interface() = default;
    INamedFactory::~INamedFactory() = default;

    // The locks live here, in libCorvaneUtil, so the program and every plug-in
    // share one of each. Never destroyed: components may be looked up while
    // other static objects are being destroyed at exit.
    std::recursive_mutex& detail::instances_mutex()
    {
        static auto* lock = new std::recursive_mutex;
        return *lock;
    }

    std::mutex& detail::entry_point_mutex()
    {
        static auto* lock = new std::mutex;
        return *lock;
    }

    void detail::keep_factory(INamedFactory* factory)
    {
        // Never freed, on purpose: see the declaration.
        static auto* kept = new std::vector<INamedFactory*>;
        static auto* lock = new std::mutex;
        std::lock_guard<std::mutex> guard(*lock);
        kept->push_back(factory);
    }

}  // namespace Corvane
