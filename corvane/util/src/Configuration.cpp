/*
 * Reads and edits JSON configuration trees by dotted path and turns their values into C++ types.
 * The convert specializations check a value's JSON type first and pass any mismatch to one
 * throwing helper, so a bad setting ends in a ValueError instead of a silent coercion. Vectors go
 * element by element through the same scalar converters. Lookup and merging return new trees,
 * while put changes its argument in place.
 */
#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/String.h"

#include <cmath>
#include <limits>

namespace Corvane {

    namespace {
        // Being [[noreturn]], this lets the integer converters end on a call to it without a
        // return statement.
        [[noreturn]] void wrong_type(const Configuration& value, const std::string& expected)
        {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"expected " + expected + " but found " + json_type_name(value) + " (" +
                                            dump_json(value, false).substr(0, 60) + ")"});
        }

        // Infinities and NaN are refused before the floor comparison, which an infinity would
        // otherwise pass; 3.0 is whole, 3.5 is not.
        bool is_whole(double x) { return std::isfinite(x) && std::floor(x) == x; }

        // One bad element fails the whole array, and the message then describes that element, not
        // the array.
        template <typename T>
        std::vector<T> convert_array(const Configuration& value, const std::string& expected)
        {
            if (!value.isArray()) {
                wrong_type(value, expected);
            }
            std::vector<T> out;
            out.reserve(value.size());
            for (const auto& element : value) {
                out.push_back(convert<T>(element));
            }
            return out;
        }
    }  // namespace

    std::string json_type_name(const Configuration& value)
    {
        switch (value.type()) {
            case Json::nullValue:
                return "null";
            case Json::intValue:
            case Json::uintValue:
                return "an integer";
            case Json::realValue:
                return "a number";
            case Json::stringValue:
                return "a string";
            case Json::booleanValue:
                return "a boolean";
            case Json::arrayValue:
                return "an array";
            case Json::objectValue:
                return "an object";
        }
        return "an unknown value";
    }

    // Returns a copy of the value at the path, or null as soon as a key is missing, so a caller
    // cannot tell a missing key from an explicit null.
    Configuration branch(const Configuration& cfg, const std::string& dotpath)
    {
        const Configuration* at = &cfg;
        for (const auto& key : String::split(dotpath, ".")) {
            // The object test comes first because JsonCpp rejects member lookups on scalars and
            // arrays.
            if (!at->isObject() || !at->isMember(key)) {
                return Configuration();
            }
            at = &(*at)[key];
        }
        return *at;
    }

    template <>
    bool convert<bool>(const Configuration& value)
    {
        if (!value.isBool()) {
            wrong_type(value, "a boolean (true or false)");
        }
        return value.asBool();
    }

    template <>
    int convert<int>(const Configuration& value)
    {
        if (value.isInt()) {
            return value.asInt();
        }
        // The range is tested before the cast, since casting a double that does not fit an int is
        // undefined; 1e3 gives 1000, while 2.5 and 1e10 are errors.
        if (value.isDouble() && is_whole(value.asDouble()) &&
            std::fabs(value.asDouble()) <= std::numeric_limits<int>::max()) {
            return int(value.asDouble());
        }
        wrong_type(value, "an integer");
    }

    template <>
    unsigned int convert<unsigned int>(const Configuration& value)
    {
        if (value.isUInt()) {
            return value.asUInt();
        }
        if (value.isDouble() && is_whole(value.asDouble()) && value.asDouble() >= 0 &&
            value.asDouble() <= std::numeric_limits<unsigned int>::max()) {
            return (unsigned int)(value.asDouble());
        }
        wrong_type(value, "a non-negative integer");
    }

    template <>
    double convert<double>(const Configuration& value)
    {
        // Booleans are ruled out separately, whatever isNumeric says of them.
        if (!value.isNumeric() || value.isBool()) {
            wrong_type(value, "a number");
        }
        return value.asDouble();
    }

    template <>
    float convert<float>(const Configuration& value)
    {
        return float(convert<double>(value));
    }

    template <>
    std::string convert<std::string>(const Configuration& value)
    {
        if (!value.isString()) {
            wrong_type(value, "a string");
        }
        return value.asString();
    }

    template <>
    std::vector<double> convert<std::vector<double>>(const Configuration& value)
    {
        return convert_array<double>(value, "an array of numbers");
    }

    template <>
    std::vector<int> convert<std::vector<int>>(const Configuration& value)
    {
        return convert_array<int>(value, "an array of integers");
    }

    template <>
    std::vector<std::string> convert<std::vector<std::string>>(const Configuration& value)
    {
        return convert_array<std::string>(value, "an array of strings");
    }

    void put(Configuration& cfg, const std::string& dotpath, const Configuration& value)
    {
        Configuration* at = &cfg;
        for (const auto& key : String::split(dotpath, ".")) {
            // A scalar or array in the way is replaced by an object and its old value lost:
            // putting 1 at "a.b" in {"a": 5} gives {"a": {"b": 1}}.
            if (!at->isObject()) {
                *at = Configuration(Json::objectValue);
            }
            at = &(*at)[key];
        }
        *at = value;
    }

    // Objects merge key by key with b winning; anything else, arrays included, is replaced whole,
    // except that a null b leaves a. For example {"x": 1, "y": {"p": 1, "q": 2}} updated with
    // {"y": {"q": 3}} keeps x and p and changes only q.
    Configuration update(const Configuration& a, const Configuration& b)
    {
        if (!a.isObject() || !b.isObject()) {
            return b.isNull() ? a : b;
        }
        Configuration out = a;
        for (const auto& key : b.getMemberNames()) {
            out[key] = out.isMember(key) ? update(out[key], b[key]) : b[key];
        }
        return out;
    }

}  // namespace Corvane
