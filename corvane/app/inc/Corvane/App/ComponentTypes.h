// The component types the loaded plug-ins provide, for suggesting the one a
// misspelt type was meant to be.
#ifndef CORVANE_APP_COMPONENTTYPES_H
#define CORVANE_APP_COMPONENTTYPES_H

#include <string>
#include <vector>

namespace Corvane::App {

    // Every type announced by a loaded plug-in, for any interface, sorted.
    std::vector<std::string> known_component_types();

    // " (did you mean \"Type\"?)" for the known type nearest to a misspelt
    // one, or empty when none is near.
    std::string did_you_mean_type(const std::string& type);

}  // namespace Corvane::App

#endif
