// Base of immutable data interfaces: handles are shared pointers to const.
#ifndef CORVANE_IFACE_IDATA_H
#define CORVANE_IFACE_IDATA_H

#include "Corvane/Util/Export.h"

#include <memory>
#include <vector>

namespace Corvane {

    template <class Type>
    class CORVANE_EXPORT IData {
       public:
        using pointer = std::shared_ptr<const Type>;
        using vector = std::vector<pointer>;
        using shared_vector = std::shared_ptr<const vector>;
        virtual ~IData() = default;
    };

}  // namespace Corvane

#endif
