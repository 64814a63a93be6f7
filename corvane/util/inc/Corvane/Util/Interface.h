// The virtual base of every component interface; handles are shared pointers.
#ifndef CORVANE_UTIL_INTERFACE_H
#define CORVANE_UTIL_INTERFACE_H

#include "Corvane/Util/Export.h"

#include <memory>
#include <vector>

namespace Corvane {

    class CORVANE_EXPORT Interface {
       public:
        using pointer = std::shared_ptr<Interface>;
        virtual ~Interface();
    };

    // Base of one interface type: gives it its handle types.
    template <class Type>
    class CORVANE_EXPORT IComponent : virtual public Interface {
       public:
        using pointer = std::shared_ptr<Type>;
        using vector = std::vector<pointer>;
        ~IComponent() override = default;
    };

}  // namespace Corvane

#endif
