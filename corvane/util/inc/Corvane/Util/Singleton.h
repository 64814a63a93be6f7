// One instance of T per process, made on first use.
#ifndef CORVANE_UTIL_SINGLETON_H
#define CORVANE_UTIL_SINGLETON_H

#include "Corvane/Util/Export.h"

namespace Corvane {

    // The function-local static is one object across every library loaded
    // into the process because the class has default visibility.
    template <class T>
    class CORVANE_EXPORT Singleton {
       public:
        static T& Instance()
        {
            static T instance;
            return instance;
        }
        Singleton() = delete;
    };

}  // namespace Corvane

#endif
