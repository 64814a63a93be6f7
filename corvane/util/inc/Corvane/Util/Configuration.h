// Configuration values are JSON values; get/put read and write dotted keys.
#ifndef CORVANE_UTIL_CONFIGURATION_H
#define CORVANE_UTIL_CONFIGURATION_H

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Export.h"

#include <json/json.h>

#include <string>
#include <vector>

namespace Corvane {

    using Configuration = Json::Value;

    // The value at a dotted key ("a.b.c"), or a null value when any step is
    // missing.
    CORVANE_EXPORT Configuration branch(const Configuration& cfg, const std::string& dotpath);

    // Human name of a JSON value's type for messages: "a number", "a string", ...
    CORVANE_EXPORT std::string json_type_name(const Configuration& value);

    // Conversions of one value; a value of the wrong type raises ValueError
    // naming the expected type (callers add which key and component).
    template <typename T>
    T convert(const Configuration& value);
    template <>
    CORVANE_EXPORT bool convert<bool>(const Configuration& value);
    template <>
    CORVANE_EXPORT int convert<int>(const Configuration& value);
    template <>
    CORVANE_EXPORT unsigned int convert<unsigned int>(const Configuration& value);
    template <>
    CORVANE_EXPORT double convert<double>(const Configuration& value);
    template <>
    CORVANE_EXPORT float convert<float>(const Configuration& value);
    template <>
    CORVANE_EXPORT std::string convert<std::string>(const Configuration& value);
    template <>
    CORVANE_EXPORT std::vector<double> convert<std::vector<double>>(const Configuration& value);
    template <>
    CORVANE_EXPORT std::vector<int> convert<std::vector<int>>(const Configuration& value);
    template <>
    CORVANE_EXPORT std::vector<std::string> convert<std::vector<std::string>>(const Configuration& value);

    // The value at the dotted key converted to T, or def when the key is
    // absent or null. A value of the wrong type raises ValueError naming the key.
    template <typename T>
    T get(const Configuration& cfg, const std::string& dotpath, const T& def = T())
    {
        const Configuration value = branch(cfg, dotpath);
        if (value.isNull()) {
            return def;
        }
        try {
            return convert<T>(value);
        }
        catch (const ValueError& err) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"configuration key \"" + dotpath + "\": " + message_of(err)});
        }
    }

    // Set the value at the dotted key, creating objects along the path.
    CORVANE_EXPORT void put(Configuration& cfg, const std::string& dotpath, const Configuration& value);
    template <typename T>
    void put(Configuration& cfg, const std::string& dotpath, const std::vector<T>& values)
    {
        Configuration arr(Json::arrayValue);
        for (const auto& v : values) {
            arr.append(v);
        }
        put(cfg, dotpath, arr);
    }

    // Recursively merge b into a copy of a; b's values win.
    CORVANE_EXPORT Configuration update(const Configuration& a, const Configuration& b);

}  // namespace Corvane

#endif
