#include "Corvane/Util/Interface.h"
#include "Corvane/Util/NamedFactory.h"

#include <vector>

namespace Corvane {

    Interface::~Interface() = default;
    INamedFactory::~INamedFactory() = default;

    void detail::keep_factory(INamedFactory* factory)
    {
        // Never freed, on purpose: see the declaration.
        static auto* kept = new std::vector<INamedFactory*>;
        kept->push_back(factory);
    }

}  // namespace Corvane
