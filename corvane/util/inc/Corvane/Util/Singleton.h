// One instance of T per process, made on first use.
#ifndef CORVANE_UTIL_SINGLETON_H
#define CORVANE_UTIL_SINGLETON_H

#include "Corvane/Util/Export.h"

#include <typeinfo>

namespace Corvane {

    namespace detail {
        // The process-wide instance registered under a type's name, made with
        // make() on first use and destroyed at exit in reverse order of making.
        // It lives in libCorvaneUtil, so a program and the plug-ins it loads
        // share one instance even when the program exports no symbols.
        CORVANE_EXPORT void* singleton_instance(const std::type_info& type, void* (*make)(), void (*destroy)(void*));
    }  // namespace detail

    template <class T>
    class CORVANE_EXPORT Singleton {
       public:
        static T& Instance()
        {
            static T* instance = static_cast<T*>(detail::singleton_instance(
                typeid(T), []() -> void* { return new T; }, [](void* p) { delete static_cast<T*>(p); }));
            return *instance;
        }
        Singleton() = delete;
    };

}  // namespace Corvane

#endif
