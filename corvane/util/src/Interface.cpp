#include "Corvane/Util/Interface.h"
#include "Corvane/Util/NamedFactory.h"

namespace Corvane {

    Interface::~Interface() = default;
    INamedFactory::~INamedFactory() = default;

}  // namespace Corvane
