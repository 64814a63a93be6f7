/*
 * Judges a configuration against a table of keys and renders that table as help text. check throws
 * at the first number that is not finite or breaks its key's valid range, while implausible
 * gathers warnings about numbers outside the softer plausible range. Both take their numbers and
 * labels from numbers_of, which lets single values and lists share one path. The table is read in
 * its given order, which fixes the order of errors, warnings and help rows.
 */
#include "Corvane/Util/ConfigKeys.h"

#include "Corvane/Util/JsonFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Corvane {

    namespace {
        // An explicit type in the table wins; otherwise the type follows from the JSON kind of the
        // default. A default of 5 gives "integer", one of 5.0 gives "number", and a null default
        // ends up as "any".
        std::string type_of(const ConfigKey& key)
        {
            if (!key.type.empty()) {
                return key.type;
            }
            switch (key.value.type()) {
                case Json::booleanValue:
                    return "boolean";
                case Json::intValue:
                case Json::uintValue:
                    return "integer";
                case Json::realValue:
                    return "number";
                case Json::stringValue:
                    return "string";
                case Json::arrayValue:
                    return "list";
                case Json::objectValue:
                    return "object";
                default:
                    return "any";
            }
        }

        // The default as a job file would give it, on one line.
        std::string default_text(const Configuration& value)
        {
            std::string text = dump_json_for_people(value);
            text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
            std::string squeezed;
            // With the line breaks gone, indentation is left as runs of blanks. A blank is dropped
            // after another blank or after "[", so "[ 1,  2 ]" becomes "[1, 2 ]". Runs of blanks
            // inside string values shrink as well.
            for (char c : text) {
                if (c == ' ' && !squeezed.empty() && (squeezed.back() == ' ' || squeezed.back() == '[')) {
                    continue;
                }
                squeezed += c;
            }
            return squeezed;
        }

        // The numbers of a value with their names for messages: the value
        // itself, or each number of a list as key[i]. Other values give none.
        std::vector<std::pair<std::string, double>> numbers_of(const std::string& name, const Configuration& value)
        {
            std::vector<std::pair<std::string, double>> out;
            if (value.isNumeric() && !value.isBool()) {
                out.emplace_back("\"" + name + "\"", value.asDouble());
            }
            else if (value.isArray()) {
                for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                    // Entries that are not numbers are skipped but still counted, so the label
                    // keeps the position in the list: [1, "a", 3] gives key[0] and key[2].
                    if (value[i].isNumeric() && !value[i].isBool()) {
                        out.emplace_back("\"" + name + "\"[" + std::to_string(i) + "]", value[i].asDouble());
                    }
                }
            }
            return out;
        }

        // A key counts as numeric if its default holds a number or it has a range. The ranges
        // matter for a key whose default is null or an empty list, which would otherwise escape
        // check.
        bool takes_numbers(const ConfigKey& key)
        {
            return !numbers_of(key.name, key.value).empty() || key.valid.bounded() || key.plausible.bounded();
        }

        std::string with_unit(double x, const std::string& unit)
        {
            return unit.empty() ? fmt::format("{:g}", x) : fmt::format("{:g} {}", x, unit);
        }

        // "; 1.6 mm/us is 0.0016" when the number reads as the habitual unit.
        std::string habit_hint(const ConfigKey& key, double x)
        {
            if (key.habit.unit.empty()) {
                return "";
            }
            return fmt::format(": {:g} {} is {:g}", x, key.habit.unit, x * key.habit.size);
        }

        // " [valid: ...; plausible: ...]" for a key with ranges, else "".
        std::string ranges_text(const ConfigKey& key)
        {
            std::string text;
            if (key.valid.bounded()) {
                text += "valid: " + key.valid.text(key.unit);
            }
            if (key.plausible.bounded()) {
                // The separator is written only when a valid range came before it.
                text += std::string(text.empty() ? "" : "; ") + "plausible: " + key.plausible.text(key.unit);
            }
            return text.empty() ? text : " [" + text + "]";
        }
    }  // namespace

    // Only the lower bound can be exclusive, through above; the upper one is worded as inclusive.
    // The unit appears once, after the last number: low 0 with above set, high 10 and unit mm give
    // "above 0 and at most 10 mm".
    std::string NumberRange::text(const std::string& unit) const
    {
        const bool has_low = low > -std::numeric_limits<double>::infinity();
        const bool has_high = high < std::numeric_limits<double>::infinity();
        const char* from = above ? "above" : "at least";
        if (has_low && has_high) {
            return fmt::format("{} {:g} and at most {}", from, low, with_unit(high, unit));
        }
        if (has_low) {
            return fmt::format("{} {}", from, with_unit(low, unit));
        }
        return has_high ? fmt::format("at most {}", with_unit(high, unit)) : "any finite number";
    }

    // Looks only at keys of the table that cfg contains, so absent keys and unknown members pass
    // without comment. A value that is not an object has no members to look up and is accepted as
    // it is.
    void ConfigKeys::check(const Configuration& cfg) const
    {
        if (!cfg.isObject()) {
            return;
        }
        for (const auto& key : m_keys) {
            if (!cfg.isMember(key.name) || !takes_numbers(key)) {
                continue;
            }
            for (const auto& [label, x] : numbers_of(key.name, cfg[key.name])) {
                // Tested before the range, so a numeric key without any valid range still refuses
                // NaN and infinity. The range is added to the message only if there is one.
                if (!std::isfinite(x)) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                              "{}: {} is {} (it must be a finite number{})", m_component, label, x,
                                              key.valid.bounded() ? ", " + key.valid.text(key.unit) : std::string())});
                }
                if (!key.valid.holds(x)) {
                    // The habitual unit is offered only if the converted number would be valid, so
                    // that the message never suggests another refused value.
                    const bool habit_fits = !key.habit.unit.empty() && key.valid.holds(x * key.habit.size);
                    BOOST_THROW_EXCEPTION(
                        ValueError() << errmsg{fmt::format(
                            "{}: {} is {} (it must be {}; {}){}", m_component, label, with_unit(x, key.unit),
                            key.valid.text(key.unit), key.meaning, habit_fits ? habit_hint(key, x) : std::string())});
                }
            }
        }
    }

    // Never throws for an odd number, but returns one warning for each, in table order and then
    // list order. It does not test the valid range; that is left to check.
    std::vector<std::string> ConfigKeys::implausible(const Configuration& cfg) const
    {
        std::vector<std::string> warnings;
        if (!cfg.isObject()) {
            return warnings;
        }
        for (const auto& key : m_keys) {
            if (!key.plausible.bounded() || !cfg.isMember(key.name)) {
                continue;
            }
            const auto defaults = numbers_of(key.name, key.value);
            const auto given = numbers_of(key.name, cfg[key.name]);
            for (std::size_t i = 0; i < given.size(); ++i) {
                const auto& [label, x] = given[i];
                // Non-finite numbers are passed over here, since check is what rejects them.
                if (!std::isfinite(x) || key.plausible.holds(x)) {
                    continue;
                }
                // Each list entry is compared with the default at the same position, and entries
                // beyond the defaults with the first one: against defaults [1, 2], a third entry
                // is measured against 1. Without numeric defaults the 0 means that no usual value
                // is known, which leaves the ratio out of the warning.
                const double usual = i < defaults.size() ? defaults[i].second
                                     : defaults.empty()  ? 0
                                                         : defaults[0].second;
                // The ratio to three figures, written out: "1000×", not "1e+03x".
                const std::string ratio =
                    usual != 0 && x != 0
                        ? fmt::format(" is {:g}× the usual {} and", std::stod(fmt::format("{:.3g}", x / usual)),
                                      with_unit(usual, key.unit))
                        : "";
                // The habitual unit is suggested only where it gives a plausible number.
                const bool habit_fits = !key.habit.unit.empty() && key.plausible.holds(x * key.habit.size);
                // For a key "speed" with default 0.0016 and unit mm/ns, a given 1.6 reads: "speed"
                // 1.6 mm/ns is 1000× the usual 0.0016 mm/ns and lies outside the plausible range.
                warnings.push_back(fmt::format("{} {}{} lies outside the plausible range ({}){}", label,
                                               with_unit(x, key.unit), ratio, key.plausible.text(key.unit),
                                               habit_fits ? habit_hint(key, x) : std::string()));
            }
        }
        return warnings;
    }

    ConfigKeys::ConfigKeys(std::string component, std::vector<ConfigKey> keys)
        : m_component(std::move(component)), m_keys(std::move(keys))
    {
    }

    // Key names should be unique in the table: a repeated name overwrites the earlier default
    // here, while find returns the first match.
    Configuration ConfigKeys::defaults() const
    {
        Configuration cfg(Json::objectValue);
        for (const auto& key : m_keys) {
            cfg[key.name] = key.value;
        }
        return cfg;
    }

    // The reference points into m_keys, so it must not outlive this object. An unknown name throws
    // instead of giving an empty key.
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
        // The starting widths are the lengths of the headings "key", "type", "default" and "unit",
        // so no column gets narrower than its title.
        std::size_t wname = 3, wtype = 4, wvalue = 7, wunit = 4;
        std::vector<std::string> values;
        for (const auto& key : m_keys) {
            values.push_back(default_text(key.value));
            wname = std::max(wname, key.name.size());
            wtype = std::max(wtype, type_of(key).size());
            // One long default may widen its column to 24 characters at most. A longer one is
            // still printed whole and pushes the rest of its own row to the right.
            wvalue = std::max(wvalue, std::min<std::size_t>(values.back().size(), 24));
            wunit = std::max(wunit, key.unit.size());
        }
        // The comparison comes first because the sizes are unsigned: for text wider than its
        // column, w - s.size() would wrap round to a huge count.
        auto pad = [](const std::string& s, std::size_t w) {
            return s + std::string(w > s.size() ? w - s.size() : 0, ' ');
        };
        std::ostringstream os;
        os << m_component << ": " << m_keys.size() << " keys\n";
        os << "  " << pad("key", wname) << "  " << pad("type", wtype) << "  " << pad("default", wvalue) << "  "
           << pad("unit", wunit) << "  meaning\n";
        for (std::size_t i = 0; i < m_keys.size(); ++i) {
            const auto& key = m_keys[i];
            os << "  " << pad(key.name, wname) << "  " << pad(type_of(key), wtype) << "  " << pad(values[i], wvalue)
               << "  " << pad(key.unit.empty() ? "-" : key.unit, wunit) << "  " << key.meaning << ranges_text(key)
               << "\n";
        }
        return os.str();
    }

}  // namespace Corvane
