/*
 * Reads depo files in JSON, NPZ or HDF5 form into depo sets, and makes the arrays and metadata for
 * writing them. Each reader reduces its format to one map from array name to numbers, so the
 * grouping into sets and the checks in read_depo_file() are the same for all three. split_key()
 * holds the naming rule that ties them together: a plain name for a single set, a number after an
 * underscore for several. depo_set_arrays() goes the other way and uses the same names.
 */
#include "Corvane/Std/DepoFile.h"

#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"

#include <cmath>
#include <filesystem>
#include <set>

namespace Corvane::Std {

    using namespace Corvane::Formats;

    namespace {
        const std::vector<std::string> required_keys = {"x", "y", "z", "t", "q"};
        const std::vector<std::string> optional_keys = {"extent_long", "extent_tran"};

        [[noreturn]] void bad(const std::string& path, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"depo file \"" + path + "\": " + what});
        }

        bool is_depo_key(const std::string& base)
        {
            for (const auto& k : required_keys) {
                if (k == base) {
                    return true;
                }
            }
            for (const auto& k : optional_keys) {
                if (k == base) {
                    return true;
                }
            }
            return false;
        }

        // "x_12" -> ("x", 12); "x" -> ("x", -1); anything else -> ("", -1).
        std::pair<std::string, long> split_key(const std::string& key)
        {
            // Whole names are tried first because "extent_long" has an underscore of its own,
            // which must not be taken for the start of a set number.
            if (is_depo_key(key)) {
                return {key, -1};
            }
            // The last underscore is the one that counts: "extent_long_3" splits into
            // "extent_long" and 3.
            const auto us = key.rfind('_');
            if (us == std::string::npos || us + 1 == key.size()) {
                return {"", -1};
            }
            const std::string digits = key.substr(us + 1);
            // Nine digits at most keep the number within an int, which it becomes as the set's
            // identifier, and keep std::stol from throwing. Signs are refused, so -1 stays free to
            // mean "no suffix".
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) {
                return {"", -1};
            }
            const std::string base = key.substr(0, us);
            return is_depo_key(base) ? std::make_pair(base, std::stol(digits)) : std::make_pair(std::string(), -1L);
        }

        using Arrays = std::map<std::string, std::vector<double>>;

        // Only arrays with a depo name are checked and converted; other keys may hold anything,
        // and a file can carry extra data without failing.
        Arrays read_json_arrays(const std::string& path)
        {
            const Configuration root = load_json_file(path);
            if (!root.isObject()) {
                bad(path, "expected a JSON object of arrays at the top level");
            }
            Arrays arrays;
            for (const auto& key : root.getMemberNames()) {
                if (split_key(key).first.empty()) {
                    arrays[key];  // kept by name only, to be reported as ignored
                    continue;
                }
                const Configuration& value = root[key];
                if (!value.isArray()) {
                    bad(path, "key \"" + key + "\" is " + json_type_name(value) + ", expected an array of numbers");
                }
                std::vector<double> numbers;
                numbers.reserve(value.size());
                for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                    if (!value[i].isNumeric()) {
                        bad(path, "key \"" + key + "\" entry " + std::to_string(i) + " is " + json_type_name(value[i]) +
                                      ", expected a number");
                    }
                    numbers.push_back(value[i].asDouble());
                }
                arrays[key] = std::move(numbers);
            }
            return arrays;
        }

        Arrays read_npz_arrays(const std::string& path)
        {
            const NpzReader npz(path);
            Arrays arrays;
            for (const auto& name : npz.names()) {
                if (split_key(name).first.empty()) {
                    // Enters the name with an empty array, without loading its data, so that it
                    // shows up in the warning about ignored arrays.
                    arrays[name];
                    continue;
                }
                arrays[name] = npz.get(name).as_doubles("depo file \"" + path + "\" key \"" + name + "\"");
            }
            return arrays;
        }

        // Depo files come from outside: read where a damaged one cannot
        // crash the job (see read_root_datasets_isolated).
        Arrays read_hdf5_arrays(const std::string& path)
        {
            // The predicate picks the datasets by the same naming rule the other two readers
            // apply.
            return read_root_datasets_isolated(path,
                                               [](const std::string& name) { return !split_key(name).first.empty(); });
        }
    }  // namespace

    // The name alone decides; the content is not looked at. The .json and .npz endings are
    // compared exactly, in lower case.
    DepoFileFormat depo_file_format(const std::string& path)
    {
        const std::string ext = std::filesystem::path(path).extension().string();
        if (ext == ".json") {
            return DepoFileFormat::json;
        }
        if (ext == ".npz") {
            return DepoFileFormat::npz;
        }
        if (is_hdf5_name(path)) {
            return DepoFileFormat::hdf5;
        }
        BOOST_THROW_EXCEPTION(ValueError()
                              << errmsg{"depo file \"" + path +
                                        "\": unknown format (the name must end in .json, .npz, .h5 or .hdf5)"});
    }

    IDepoSet::vector read_depo_file(const std::string& path)
    {
        const DepoFileFormat format = depo_file_format(path);
        const Arrays arrays = format == DepoFileFormat::json  ? read_json_arrays(path)
                              : format == DepoFileFormat::npz ? read_npz_arrays(path)
                                                              : read_hdf5_arrays(path);

        // Being ordered and free of duplicates, this gives one entry a set however many arrays it
        // has, and the sets come out by rising number: x_10 after x_2, whatever their order in the
        // file.
        std::set<long> sets;
        std::vector<std::string> ignored;
        for (const auto& kv : arrays) {
            const auto [base, n] = split_key(kv.first);
            if (kv.first == "metadata") {
                continue;  // the file's self-description
            }
            if (base.empty()) {
                ignored.push_back(kv.first);
                continue;
            }
            sets.insert(n);
        }
        if (!ignored.empty()) {
            std::string names;
            for (const auto& k : ignored) {
                names += (names.empty() ? "" : ", ") + k;
            }
            Log::logger("io")->warn("depo file \"{}\": ignoring arrays that are not depo arrays: {}", path, names);
        }
        if (sets.empty()) {
            bad(path, "no depo arrays (expected keys x, y, z, t, q, or x_0, y_0, ... for several sets)");
        }
        // The plain form is stored as -1, so -1 next to any other number means both forms are
        // present. The message takes the highest number as its example.
        if (sets.count(-1) && sets.size() > 1) {
            bad(path, "mixes keys with and without a set suffix (\"x\" and \"x_" + std::to_string(*sets.rbegin()) +
                          "\"): use one form");
        }

        IDepoSet::vector out;
        for (const long n : sets) {
            const std::string suffix = n < 0 ? "" : "_" + std::to_string(n);
            // Finds an array of the current set, or null. The pointers go into `arrays`, which is
            // const and outlives the loop, so they stay valid while the set is built.
            auto column = [&](const std::string& base) -> const std::vector<double>* {
                auto it = arrays.find(base + suffix);
                return it == arrays.end() ? nullptr : &it->second;
            };
            // Has to run before the size of "x" is taken below, which follows the pointer without
            // a test.
            for (const auto& base : required_keys) {
                if (!column(base)) {
                    bad(path, "array \"" + base + suffix + "\" is missing (a depo set needs x, y, z, t and q)");
                }
            }
            const std::size_t ndepos = column("x")->size();
            // Optional arrays join the length and value checks only when the file has them; a set
            // may also have one extent and lack the other.
            std::vector<std::string> present = required_keys;
            for (const auto& base : optional_keys) {
                if (column(base)) {
                    present.push_back(base);
                }
            }
            for (const auto& base : present) {
                const auto& values = *column(base);
                if (values.size() != ndepos) {
                    bad(path, "array \"" + base + suffix + "\" has " + std::to_string(values.size()) +
                                  " entries but \"x" + suffix + "\" has " + std::to_string(ndepos) +
                                  " (one entry a depo)");
                }
                // An extent is a Gaussian width: a negative one would be
                // squared away by the drift and lose its sign unseen.
                const bool width = base.rfind("extent_", 0) == 0;
                for (std::size_t i = 0; i < ndepos; ++i) {
                    // Tested before the sign, because NaN compares false with 0 and would pass the
                    // width test.
                    if (!std::isfinite(values[i])) {
                        bad(path, "array \"" + base + suffix + "\" entry " + std::to_string(i) + " is not finite");
                    }
                    if (width && values[i] < 0) {
                        bad(path, "array \"" + base + suffix + "\" entry " + std::to_string(i) + " (depo " +
                                      std::to_string(i) + ") is " + std::to_string(values[i]) +
                                      " mm (an extent is a width, at least 0)");
                    }
                }
            }
            const auto& x = *column("x");
            const auto& y = *column("y");
            const auto& z = *column("z");
            const auto& t = *column("t");
            const auto& q = *column("q");
            const auto* el = column("extent_long");
            const auto* et = column("extent_tran");
            IDepo::vector depos;
            depos.reserve(ndepos);
            for (std::size_t i = 0; i < ndepos; ++i) {
                // All arrays are known to have ndepos entries here, so one index serves them all.
                // A missing extent becomes 0, a point-like depo. Empty arrays are valid and give a
                // set without depos.
                depos.push_back(std::make_shared<SimpleDepo>(t[i], Point(x[i], y[i], z[i]), q[i], nullptr,
                                                             el ? (*el)[i] : 0.0, et ? (*et)[i] : 0.0));
            }
            // The single set of a file without suffixes gets identifier 0, the same as a set
            // written with "_0".
            out.push_back(std::make_shared<SimpleDepoSet>(int(n < 0 ? 0 : n), depos));
        }
        return out;
    }

    // Describes the units of each array and keeps the job's configuration with the data. The
    // reader skips "metadata" without a warning and does not convert by these units.
    Configuration depo_file_metadata(const Configuration& job_configuration)
    {
        Configuration m(Json::objectValue);
        m["format_version"] = 1;
        m["version"] = program_version();
        for (const char* key : {"x", "y", "z", "extent_long", "extent_tran"}) {
            m["units"][key] = "mm";
        }
        m["units"]["t"] = "ns";
        m["units"]["q"] = "electrons";
        m["configuration"] = job_configuration;
        return m;
    }

    std::map<std::string, std::vector<double>> depo_set_arrays(const IDepoSet& set, const std::string& suffix)
    {
        Arrays arrays;
        // Creates every array before any depo is added, so an empty set is still written with all
        // its names; read_depo_file() would otherwise report "x" as missing.
        for (const auto& base : required_keys) {
            arrays[base + suffix];
        }
        for (const auto& base : optional_keys) {
            arrays[base + suffix];
        }
        const auto depos = set.depos();
        // A set may return a null pointer for its depos, which counts as empty. Each depo adds one
        // entry to all seven arrays, which keeps their lengths equal as the reader demands.
        for (const auto& depo : depos ? *depos : IDepo::vector{}) {
            const Point& p = depo->pos();
            arrays["x" + suffix].push_back(p.x());
            arrays["y" + suffix].push_back(p.y());
            arrays["z" + suffix].push_back(p.z());
            arrays["t" + suffix].push_back(depo->time());
            arrays["q" + suffix].push_back(depo->charge());
            arrays["extent_long" + suffix].push_back(depo->extent_long());
            arrays["extent_tran" + suffix].push_back(depo->extent_tran());
        }
        return arrays;
    }

}  // namespace Corvane::Std
