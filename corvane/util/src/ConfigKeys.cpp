#include "Corvane/Util/ConfigKeys.h"

#include "Corvane/Util/JsonFile.h"

#include <algorithm>
#include <sstream>

namespace Corvane {

    namespace {
        std::string type_of(const ConfigKey& key)
        {
            if (!key.type.empty()) {
                return key.type;
            }
            switch (key.value.type()) {
                case Json::booleanValue: return "boolean";
                case Json::intValue:
                case Json::uintValue: return "integer";
                case Json::realValue: return "number";
                case Json::stringValue: return "string";
                case Json::arrayValue: return "list";
                case Json::objectValue: return "object";
                default: return "any";
            }
        }

        // The default as a job file would give it, on one line.
        std::string default_text(const Configuration& value)
        {
            std::string text = dump_json_for_people(value);
            text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
            std::string squeezed;
            for (char c : text) {
                if (c == ' ' && !squeezed.empty() && (squeezed.back() == ' ' || squeezed.back() == '[')) {
                    continue;
                }
                squeezed += c;
            }
            return squeezed;
        }
    }  // namespace

    ConfigKeys::ConfigKeys(std::string component, std::vector<ConfigKey> keys)
      : m_component(std::move(component)), m_keys(std::move(keys))
    {
    }

    Configuration ConfigKeys::defaults() const
    {
        Configuration cfg(Json::objectValue);
        for (const auto& key : m_keys) {
            cfg[key.name] = key.value;
        }
        return cfg;
    }

    const ConfigKey& ConfigKeys::find(const std::string& name) const
    {
        for (const auto& key : m_keys) {
            if (key.name == name) {
                return key;
            }
        }
        BOOST_THROW_EXCEPTION(ValueError() << errmsg{m_component + ": no key \"" + name + "\" in its table of keys"});
    }

    std::string ConfigKeys::describe() const
    {
        std::size_t wname = 3, wtype = 4, wvalue = 7, wunit = 4;
        std::vector<std::string> values;
        for (const auto& key : m_keys) {
            values.push_back(default_text(key.value));
            wname = std::max(wname, key.name.size());
            wtype = std::max(wtype, type_of(key).size());
            wvalue = std::max(wvalue, std::min<std::size_t>(values.back().size(), 24));
            wunit = std::max(wunit, key.unit.size());
        }
        auto pad = [](const std::string& s, std::size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
        std::ostringstream os;
        os << m_component << ": " << m_keys.size() << " keys\n";
        os << "  " << pad("key", wname) << "  " << pad("type", wtype) << "  " << pad("default", wvalue) << "  "
           << pad("unit", wunit) << "  meaning\n";
        for (std::size_t i = 0; i < m_keys.size(); ++i) {
            const auto& key = m_keys[i];
            os << "  " << pad(key.name, wname) << "  " << pad(type_of(key), wtype) << "  " << pad(values[i], wvalue)
               << "  " << pad(key.unit.empty() ? "-" : key.unit, wunit) << "  " << key.meaning << "\n";
        }
        return os.str();
    }

}  // namespace Corvane
