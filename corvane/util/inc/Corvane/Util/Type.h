// Readable names of C++ types, for messages.
#ifndef CORVANE_UTIL_TYPE_H
#define CORVANE_UTIL_TYPE_H

#include "Corvane/Util/Export.h"

#include <string>
#include <typeinfo>

namespace Corvane {

    CORVANE_EXPORT std::string demangle(const std::string& mangled);

    template <class T>
    std::string type_name()
    {
        return demangle(typeid(T).name());
    }

}  // namespace Corvane

#endif
