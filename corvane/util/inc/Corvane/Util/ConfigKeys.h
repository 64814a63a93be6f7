// The table of a component's configuration keys: each key's default, unit
// and one line of meaning. The component's defaults are read from it, and
// "corvane config TYPE --describe" prints it, so the two cannot drift apart.
#ifndef CORVANE_UTIL_CONFIGKEYS_H
#define CORVANE_UTIL_CONFIGKEYS_H

#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Export.h"

#include <limits>
#include <string>
#include <vector>

namespace Corvane {

    // The numbers a key takes: from low (or above it) to high.
    struct NumberRange {
        double low = -std::numeric_limits<double>::infinity();
        double high = std::numeric_limits<double>::infinity();
        bool above = false;  // low itself is excluded ("above 0")

        bool bounded() const
        {
            return low > -std::numeric_limits<double>::infinity() || high < std::numeric_limits<double>::infinity();
        }
        bool holds(double x) const { return (above ? x > low : x >= low) && x <= high; }
        // "above 0 and at most 1e+06 mV/fC"
        std::string text(const std::string& unit) const;
    };

    // A unit that people often give a key's number in by habit, and its size
    // in the key's unit: {"mm/us", 1e-3} for a speed in mm/ns.
    struct UnitHabit {
        std::string unit;
        double size = 0;
    };

    struct ConfigKey {
        std::string name;
        Configuration value;    // the default
        std::string unit;       // of the number as a job file gives it ("ns", "mm/ns"); empty for none
        std::string meaning;    // one line
        std::string type = "";  // shown type; empty: taken from the default ("number", "list", ...)
        // A number (or each number of a list) outside valid can never work
        // and is refused; outside plausible it runs but is most likely a
        // slip of unit, and is warned about.
        NumberRange valid = {};
        NumberRange plausible = {};
        UnitHabit habit = {};
    };

    class CORVANE_EXPORT ConfigKeys {
       public:
        ConfigKeys(std::string component, std::vector<ConfigKey> keys);

        // Every key with its default, as an object.
        Configuration defaults() const;
        // The default of one key as T; a name not in the table is a fault of
        // the component's code and raises a ValueError naming it.
        template <typename T>
        T get(const std::string& name) const
        {
            return convert<T>(find(name).value);
        }
        const std::vector<ConfigKey>& keys() const { return m_keys; }
        // One key of the table; a name not in it raises as get does.
        const ConfigKey& key(const std::string& name) const { return find(name); }
        // One line a key: name, type, default, unit, meaning, and its valid
        // and plausible ranges when it has them.
        std::string describe() const;

        // Refuses, with a ValueError naming the component, the key, the value
        // and the rule, a number of cfg (alone or in a list) that is not
        // finite or lies outside its key's valid range. Values of another
        // type are left to the component's reading, which names the type.
        void check(const Configuration& cfg) const;
        // One warning a number of cfg outside its key's plausible range,
        // saying the unit and what the number is in the habitual unit; the
        // caller adds which component it is about.
        std::vector<std::string> implausible(const Configuration& cfg) const;

       private:
        const ConfigKey& find(const std::string& name) const;

        std::string m_component;
        std::vector<ConfigKey> m_keys;
    };

}  // namespace Corvane

#endif
