/*
 * Reads a job file into plugins, components and a pipeline, and applies "--set" changes to it.
 * Job::load() parses the file and from_json() checks its structure, fills in the "$NAME" values
 * and then makes relative paths start from the job's folder. parse_override() splits a
 * command-line change into its parts, and Job::apply() writes it into the component that
 * Job::find() picks. Unknown keys and wrong types are refused with a ValueError that says where
 * they stand.
 */
#include "Corvane/App/Job.h"

#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/String.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace Corvane::App {

    namespace {
        [[noreturn]] void bad_job(const std::string& name, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"job file \"" + name + "\": " + what});
        }

        // The length is tested first because the unsigned subtraction would wrap for a text
        // shorter than the tail.
        bool ends_with(const std::string& text, const std::string& tail)
        {
            return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
        }

        // Works together with resolve_paths(): an object goes back there, so each member is judged
        // by its own key, while an array is walked here. Only a string whose own key is a path key
        // is changed.
        Configuration resolve_value(const std::string& key, const Configuration& value, const std::string& base_dir)
        {
            if (value.isObject()) {
                return resolve_paths(value, base_dir);
            }
            if (value.isArray()) {
                Configuration out(Json::arrayValue);
                for (const auto& element : value) {
                    // Strings directly in an array are kept as written, whatever the key; only
                    // objects and arrays inside it are searched further.
                    out.append(element.isObject() || element.isArray() ? resolve_value(key, element, base_dir)
                                                                       : element);
                }
                return out;
            }
            if (value.isString() && is_path_key(key)) {
                const std::string text = value.asString();
                // An empty string stays empty instead of turning into the base folder, and an
                // absolute path is kept. The normalising is on the text alone, without looking at
                // the disk: "../b.json" under "/jobs/a" gives "/jobs/b.json".
                if (!text.empty() && fs::path(text).is_relative()) {
                    return (fs::path(base_dir) / text).lexically_normal().string();
                }
            }
            return value;
        }

        std::vector<std::string> string_list(const Configuration& job, const std::string& key, const std::string& name)
        {
            // Reading a missing key of a const object gives null and inserts nothing, so an absent
            // list and an explicit null both mean an empty one.
            const Configuration& value = job[key];
            if (value.isNull()) {
                return {};
            }
            if (!value.isArray()) {
                bad_job(name, "\"" + key + "\" is " + json_type_name(value) + ", expected an array of strings");
            }
            std::vector<std::string> out;
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (!value[i].isString()) {
                    bad_job(name, "\"" + key + "\" entry " + std::to_string(i) + " is " + json_type_name(value[i]) +
                                      ", expected a string");
                }
                out.push_back(value[i].asString());
            }
            return out;
        }
        // Replace every string "$NAME" at any depth of value by entry NAME of
        // the job's "values", so components that must agree on a quantity
        // take it from one place.
        Configuration substitute_values(const Configuration& value, const Configuration& values,
                                        const std::string& name, const std::string& where)
        {
            if (value.isString()) {
                const std::string text = value.asString();
                // Only a string that begins with '$' is a reference, and all the rest of it is the
                // name: "a$b" and a lone "$" are kept as they are.
                if (text.size() < 2 || text[0] != '$') {
                    return value;
                }
                const std::string key = text.substr(1);
                if (!values.isMember(key)) {
                    bad_job(name, where + " takes \"" + text + "\", but \"values\" has no entry \"" + key +
                                      "\" (add it, or write the value in place)");
                }
                // The entry goes in with its own JSON type, so a number stays a number and a whole
                // object can be shared. It is not searched again: a "$NAME" inside "values" stays
                // as text.
                return values[key];
            }
            if (value.isObject()) {
                Configuration out(Json::objectValue);
                for (const auto& key : value.getMemberNames()) {
                    // The place grows with the depth, so an error can point to something like
                    // "data.planes[2].gain".
                    out[key] = substitute_values(value[key], values, name, where + "." + key);
                }
                return out;
            }
            if (value.isArray()) {
                Configuration out(Json::arrayValue);
                for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                    out.append(substitute_values(value[i], values, name, where + "[" + std::to_string(i) + "]"));
                }
                return out;
            }
            return value;
        }
    }  // namespace

    bool is_path_key(const std::string& key)
    {
        // A key counts if it ends in one of these, with case mattering and no word boundary asked
        // for: "grid_file" and "outfile" both do. "filename" needs its own entry because it does
        // not end in "file". A new tail here changes how values are read both from job files and
        // from "--set".
        static const char* tails[] = {"file", "path", "geometry", "filename", "output", "directory", "dir", "cache"};
        for (const char* tail : tails) {
            if (ends_with(key, tail)) {
                return true;
            }
        }
        return false;
    }

    // Builds a new object and leaves the input untouched; anything but an object comes back
    // unchanged.
    Configuration resolve_paths(const Configuration& data, const std::string& base_dir)
    {
        if (!data.isObject()) {
            return data;
        }
        Configuration out(Json::objectValue);
        for (const auto& key : data.getMemberNames()) {
            out[key] = resolve_value(key, data[key], base_dir);
        }
        return out;
    }

    // Each entry becomes one stage in the listed order: a string gives a single node, an object
    // gives a set of branches. The where text opens each message, so callers can name their own
    // source.
    std::vector<PipelineStage> parse_pipeline(const Configuration& value, const std::string& where)
    {
        // Always throws. The code after each call relies on that, as when a value is read as an
        // array right after the test that it is one.
        const auto fail = [&](const std::string& what) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{where + ": " + what});
        };
        if (value.isNull() || (value.isArray() && value.empty())) {
            fail("\"pipeline\" is missing or empty: list a source, its nodes and a sink as \"type:name\"");
        }
        if (!value.isArray()) {
            fail("\"pipeline\" is " + json_type_name(value) + ", expected an array of \"type:name\" strings");
        }
        // A branch names nodes only: a stage of branches inside a branch
        // would need joins inside joins, which no detector calls for.
        const auto branch_nodes = [&](const Configuration& branch, const std::string& at) {
            if (!branch.isArray() || branch.empty()) {
                fail(at + " is " + (branch.isArray() ? std::string("an empty list") : json_type_name(branch)) +
                     ", expected a non-empty list of \"type:name\" strings");
            }
            std::vector<std::string> nodes;
            for (Json::ArrayIndex k = 0; k < branch.size(); ++k) {
                // Tested before the general string check, so that nested branches get a message
                // saying how to write them instead.
                if (branch[k].isObject() && branch[k].isMember("branches")) {
                    fail(at + " entry " + std::to_string(k) +
                         " is a stage of branches: branches inside a branch are not supported (list the inner "
                         "branches in the outer stage)");
                }
                if (!branch[k].isString() || branch[k].asString().empty()) {
                    fail(at + " entry " + std::to_string(k) + " is " + json_type_name(branch[k]) +
                         ", expected a \"type:name\" string");
                }
                nodes.push_back(branch[k].asString());
            }
            return nodes;
        };
        std::vector<PipelineStage> stages;
        for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
            const Configuration& entry = value[i];
            const std::string at = "\"pipeline\" entry " + std::to_string(i);
            PipelineStage stage;
            if (entry.isString()) {
                stage.node = entry.asString();
                stages.push_back(std::move(stage));
                continue;
            }
            if (!entry.isObject()) {
                fail(at + " is " + json_type_name(entry) +
                     ", expected a \"type:name\" string or {\"branches\": "
                     "[[...], ...]}");
            }
            for (const auto& key : entry.getMemberNames()) {
                if (key != "branches") {
                    fail(at + " has unknown key \"" + key + "\" (a stage object has only \"branches\")");
                }
            }
            // An empty object passes the key check above and is caught here, because the missing
            // "branches" reads as null.
            const Configuration& branches = entry["branches"];
            if (!branches.isArray() || branches.empty()) {
                fail(at + " \"branches\" is " +
                     (branches.isArray() ? std::string("an empty list") : json_type_name(branches)) +
                     ", expected a list of at least one branch, each a list of \"type:name\" strings");
            }
            for (Json::ArrayIndex b = 0; b < branches.size(); ++b) {
                stage.branches.push_back(branch_nodes(branches[b], at + ", branch " + std::to_string(b)));
            }
            stages.push_back(std::move(stage));
        }
        return stages;
    }

    // The reverse of parse_pipeline(): a plain stage becomes a string again and a branching one an
    // object with "branches", so the result has the form that function reads.
    Configuration pipeline_value(const std::vector<PipelineStage>& stages)
    {
        Configuration out(Json::arrayValue);
        for (const auto& stage : stages) {
            if (!stage.has_branches()) {
                out.append(stage.node);
                continue;
            }
            Configuration branches(Json::arrayValue);
            for (const auto& branch : stage.branches) {
                Configuration nodes(Json::arrayValue);
                for (const auto& node : branch) {
                    nodes.append(node);
                }
                branches.append(nodes);
            }
            Configuration entry(Json::objectValue);
            entry["branches"] = branches;
            out.append(entry);
        }
        return out;
    }

    Override parse_override(const std::string& text)
    {
        // The first '=' splits the text, so the value may hold more of them. The dot is looked for
        // only on the left, so dots in the value do no harm. "Sink:out.grid.n=a=b" gives component
        // "Sink:out", key "grid.n" and value "a=b".
        const auto eq = text.find('=');
        const std::string lhs = text.substr(0, eq);
        const auto dot = lhs.find('.');
        // Without '=' the left side is the whole text, which is harmless because this test refuses
        // it before the parts are used. An empty component or key is refused too, but an empty
        // value is not.
        if (eq == std::string::npos || dot == std::string::npos || dot == 0 || dot + 1 == lhs.size()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"--set \"" + text +
                                                         "\": expected COMPONENT.key=value, with COMPONENT "
                                                         "\"type\" or \"type:name\""});
        }
        Override change;
        change.component = lhs.substr(0, dot);
        change.key = lhs.substr(dot + 1);
        const std::string value = text.substr(eq + 1);
        try {
            // JSON is tried first, so true becomes a boolean and [1,2] an array. Text the parser
            // refuses with a ValueError, such as a bare word or file name, is taken as a string,
            // which spares the user inner quotes on the command line.
            change.value = parse_json(value, "--set");
        }
        catch (const ValueError&) {
            change.value = value;
        }
        return change;
    }

    Job Job::load(const std::string& path)
    {
        const Configuration job = load_json_file(path);
        const fs::path parent = fs::path(path).parent_path();
        // Paths in a job are relative to the folder of the job file, not to where the program
        // runs. A bare "job.json" has an empty parent, so "." stands in for it.
        return from_json(job, path, parent.empty() ? "." : parent.string());
    }

    Job Job::from_json(const Configuration& value, const std::string& name, const std::string& base_dir)
    {
        if (!value.isObject()) {
            bad_job(name, "expected an object with \"plugins\", \"components\" and \"pipeline\"");
        }
        // Unknown keys are refused so that a misspelt one is reported instead of being silently
        // ignored; components get the same check below.
        for (const auto& key : value.getMemberNames()) {
            if (key != "plugins" && key != "components" && key != "pipeline" && key != "values") {
                bad_job(name, "unknown key \"" + key +
                                  "\" (a job has \"plugins\", \"components\", \"pipeline\" and \"values\")");
            }
        }
        const Configuration& values = value["values"];
        if (!values.isNull() && !values.isObject()) {
            bad_job(name, "\"values\" is " + json_type_name(values) + ", expected an object of named values");
        }
        Job job;
        job.name = name;
        job.plugins = string_list(value, "plugins", name);
        job.pipeline = parse_pipeline(value["pipeline"], "job file \"" + name + "\"");
        const Configuration& comps = value["components"];
        if (!comps.isNull() && !comps.isArray()) {
            bad_job(name, "\"components\" is " + json_type_name(comps) + ", expected an array of objects");
        }
        // A missing "components" is null, whose size is 0, so the loop does not run and the job
        // has no components.
        for (Json::ArrayIndex i = 0; i < comps.size(); ++i) {
            const Configuration& c = comps[i];
            const std::string where = "component " + std::to_string(i);
            if (!c.isObject()) {
                bad_job(name, where + " is " + json_type_name(c) + ", expected an object with \"type\"");
            }
            for (const auto& key : c.getMemberNames()) {
                if (key != "type" && key != "name" && key != "data") {
                    bad_job(name, where + " has unknown key \"" + key + "\" (expected \"type\", \"name\", \"data\")");
                }
            }
            if (!c["type"].isString() || c["type"].asString().empty()) {
                bad_job(name, where + " needs a \"type\" string");
            }
            if (!c["name"].isNull() && !c["name"].isString()) {
                bad_job(name, where + " \"name\" is " + json_type_name(c["name"]) + ", expected a string");
            }
            if (!c["data"].isNull() && !c["data"].isObject()) {
                bad_job(name, where + " \"data\" is " + json_type_name(c["data"]) + ", expected an object");
            }
            ComponentSpec listed;
            listed.type = c["type"].asString();
            listed.name = c["name"].isString() ? c["name"].asString() : "";
            // The colon separates the two halves of "type:name", so one inside either half would
            // make the joined name ambiguous for find().
            if (listed.type.find(':') != std::string::npos || listed.name.find(':') != std::string::npos) {
                bad_job(name, where + ": \"type\" and \"name\" may not contain ':'");
            }
            // Values must go in before paths are resolved. With "dir" set to "$OUT" and OUT set to
            // "run1", this order gives "run1" under the base folder; the other would first make
            // "$OUT" into a path such as "/jobs/$OUT", which no longer starts with '$' and would
            // never be replaced.
            listed.data = c["data"].isObject()
                              ? resolve_paths(substitute_values(c["data"], values, name,
                                                                "component \"" + listed.tn() + "\" data"),
                                              base_dir)
                              : Configuration(Json::objectValue);
            for (const auto& other : job.components) {
                // find() stops at the first exact match, so a second component of the same name
                // could never be reached by it.
                if (other.tn() == listed.tn()) {
                    bad_job(name, "component \"" + listed.tn() + "\" is listed twice");
                }
            }
            job.components.push_back(std::move(listed));
        }
        return job;
    }

    // An exact match wins at once, wherever it stands in the list. Otherwise a bare type is
    // accepted only if one component has it: with "A:x" alone "A" finds it, but with "A:x" and
    // "A:y" the result is null. The pointer leads into components and holds only until that list
    // changes.
    const ComponentSpec* Job::find(const std::string& tn) const
    {
        const bool named = tn.find(':') != std::string::npos;
        const auto [type, instname] = String::parse_pair(tn);
        // "type" alone means the unnamed instance, or else the only one of that type.
        std::vector<const ComponentSpec*> matches;
        for (const auto& listed : components) {
            if (listed.type == type && listed.name == instname) {
                return &listed;
            }
            if (!named && listed.type == type) {
                matches.push_back(&listed);
            }
        }
        return matches.size() == 1 ? matches.front() : nullptr;
    }

    void Job::apply(const Override& change, const std::string& base_dir)
    {
        const ComponentSpec* listed = find(change.component);
        if (!listed) {
            // Null covers both no match and several, so the message lists every component for the
            // user to choose from.
            std::string known;
            for (const auto& c : components) {
                known += (known.empty() ? "" : ", ") + c.tn();
            }
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"--set " + change.component + "." + change.key +
                                            ": no single component \"" + change.component +
                                            "\" in the job (components: " + known + "); name it as \"type:name\""});
        }
        // Casting const away is allowed because apply() is not const, so the component reached
        // through find() is not const either.
        auto& target = const_cast<ComponentSpec&>(*listed);
        const auto parts = String::split(change.key, ".");
        // The last part of a dotted key decides whether the value is a path, as the innermost key
        // does in a job file: "reader.file" is judged by "file". The base folder is the caller's
        // choice and may differ from the job's. "$NAME" is not replaced here, since that happens
        // only in from_json().
        const Configuration value = resolve_value(parts.back(), change.value, base_dir);
        put(target.data, change.key, value);
    }

}  // namespace Corvane::App
