// The table of a component's configuration keys: each key's default, unit
// and one line of meaning. The component's defaults are read from it, and
// "corvane config TYPE --describe" prints it, so the two cannot drift apart.
#ifndef CORVANE_UTIL_CONFIGKEYS_H
#define CORVANE_UTIL_CONFIGKEYS_H

#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Export.h"

#include <string>
#include <vector>

namespace Corvane {

    struct ConfigKey {
        std::string name;
        Configuration value;  // the default
        std::string unit;     // of the number as a job file gives it ("ns", "mm/ns"); empty for none
        std::string meaning;  // one line
        std::string type = "";  // shown type; empty: taken from the default ("number", "list", ...)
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
        // One line a key: name, type, default, unit, meaning.
        std::string describe() const;

       private:
        const ConfigKey& find(const std::string& name) const;

        std::string m_component;
        std::vector<ConfigKey> m_keys;
    };

}  // namespace Corvane

#endif
