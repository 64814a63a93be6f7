/*
 * Turns a mangled C++ type name into its readable form, or returns the input unchanged when the
 * ABI library cannot decode it.
 */
#include "Corvane/Util/Type.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace Corvane {

    std::string demangle(const std::string& mangled)
    {
        int status = 0;
        std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                        std::free);
        return status == 0 && readable ? std::string(readable.get()) : mangled;
    }

}  // namespace Corvane
