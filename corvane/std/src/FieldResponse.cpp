/*
 * Converts field responses, a set of planes holding paths of evenly sampled currents, between
 * memory and JSON, and checks that a set is usable. Reading runs from load_field_response through
 * field_response_from_json to validate, so a set that comes back has passed the checks. Writing
 * runs through to_json and does not validate. Faults in the data are raised through bad, while
 * failures to write or rename the file are IOErrors.
 */
#include "Corvane/Std/FieldResponse.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/String.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include <unistd.h>

namespace Corvane::Std {

    namespace {
        // field_response_from_json recognises these errors by the words "field response " at their
        // start, so the two must change together.
        [[noreturn]] void bad(const std::string& name, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"field response " + name + ": " + what});
        }
    }  // namespace

    // Looks a plane up by its own number, not by its position in the list. If two planes carry the
    // same number the first one wins. The reference points into the set and lasts only as long as
    // its planes are left unchanged.
    const FieldResponsePlane& FieldResponseSet::plane(int index, const std::string& name) const
    {
        for (const auto& p : planes) {
            if (p.plane == index) {
                return p;
            }
        }
        bad(name, "no entry of \"planes\" has \"plane\": " + std::to_string(index) + " (add it or pick another plane)");
    }

    void validate(const FieldResponseSet& set, const std::string& name)
    {
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused along with zero and negative values.
        if (!(set.period > 0.0)) {
            bad(name, "\"period\" is " + String::number_text(set.period) + " (it must be positive)");
        }
        if (set.planes.empty()) {
            bad(name, "\"planes\" is empty (give at least one plane)");
        }
        for (std::size_t ip = 0; ip < set.planes.size(); ++ip) {
            const auto& pl = set.planes[ip];
            const std::string where = "planes[" + std::to_string(ip) + "]";
            if (!(pl.pitch > 0.0)) {
                bad(name, where + ".pitch is " + String::number_text(pl.pitch) + " (a pitch must be positive)");
            }
            // Must come before the checks below, which index paths[0] and paths[1].
            if (pl.paths.size() < 2) {
                bad(name, where + ".paths has " + std::to_string(pl.paths.size()) +
                              " entries (a plane needs the centre path and at least one more)");
            }
            if (pl.paths[0].pitchpos != 0.0) {
                bad(name, where + ".paths[0].pitchpos is " + String::number_text(pl.paths[0].pitchpos) +
                              " (paths start at the wire centre, 0)");
            }
            // The second path sets the spacing that all the later ones are measured against.
            const double spacing = pl.paths[1].pitchpos;
            if (!(spacing > 0.0)) {
                bad(name,
                    where + ".paths[1].pitchpos is " + String::number_text(spacing) + " (pitch positions must ascend)");
            }
            for (std::size_t i = 0; i < pl.paths.size(); ++i) {
                const double expect = double(i) * spacing;
                // The expected place is index times spacing, so rounding does not add up along the
                // paths. With a pitch of 3 and a spacing of 0.3, path 4 is expected at 1.2 and may
                // be off by 0.000003.
                if (std::fabs(pl.paths[i].pitchpos - expect) > 1e-6 * pl.pitch) {
                    bad(name, where + ".paths[" + std::to_string(i) + "].pitchpos is " +
                                  String::number_text(pl.paths[i].pitchpos) +
                                  " (paths must be evenly spaced; expected " + String::number_text(expect) + ")");
                }
                // For path 0 the size comparison is trivially equal, so it is the test for empty
                // that catches a plane without samples.
                if (pl.paths[i].current.size() != pl.paths[0].current.size() || pl.paths[i].current.empty()) {
                    bad(name, where + ".paths[" + std::to_string(i) + "].current has " +
                                  std::to_string(pl.paths[i].current.size()) +
                                  " samples (every path needs the same, non-zero number)");
                }
            }
        }
    }

    Configuration to_json(const FieldResponseSet& set)
    {
        Configuration j;
        j["period"] = set.period;
        j["tstart"] = set.tstart;
        j["response_plane"] = set.response_plane;
        j["drift_speed"] = set.drift_speed;
        if (!set.origin.isNull()) {
            j["origin"] = set.origin;
        }
        // Set explicitly so that a set without planes is written as an empty array and not left
        // without the member.
        j["planes"] = Json::arrayValue;
        for (const auto& pl : set.planes) {
            Configuration jp;
            jp["plane"] = pl.plane;
            jp["pitch"] = pl.pitch;
            jp["paths"] = Json::arrayValue;
            for (const auto& path : pl.paths) {
                Configuration jpath;
                jpath["pitchpos"] = path.pitchpos;
                Configuration cur(Json::arrayValue);
                for (double c : path.current)
                    cur.append(c);
                jpath["current"] = cur;
                jp["paths"].append(jpath);
            }
            j["planes"].append(jp);
        }
        return j;
    }

    // The defaults for missing numbers are chosen so that validate refuses them where a value is
    // required: a period or pitch of 0 and a path position of -1 all fail. A missing "tstart",
    // "response_plane" or "drift_speed" is accepted as 0.
    FieldResponseSet field_response_from_json(const Configuration& j, const std::string& name)
    {
        if (!j.isObject()) {
            bad(name, "the top level must be an object");
        }
        FieldResponseSet set;
        try {
            set.period = get<double>(j, "period", 0.0);
            set.tstart = get<double>(j, "tstart", 0.0);
            set.response_plane = get<double>(j, "response_plane", 0.0);
            set.drift_speed = get<double>(j, "drift_speed", 0.0);
            set.origin = j["origin"];
            const Configuration& jplanes = j["planes"];
            if (!jplanes.isArray()) {
                bad(name, "\"planes\" is missing or not an array");
            }
            for (Json::ArrayIndex ip = 0; ip < jplanes.size(); ++ip) {
                const Configuration& jp = jplanes[ip];
                FieldResponsePlane pl;
                // Planes without a number are numbered by their position, 0, 1, 2.
                pl.plane = get<int>(jp, "plane", int(ip));
                pl.pitch = get<double>(jp, "pitch", 0.0);
                const Configuration& jpaths = jp["paths"];
                if (!jpaths.isArray()) {
                    bad(name, "planes[" + std::to_string(ip) + "].paths is missing or not an array");
                }
                for (const auto& jpath : jpaths) {
                    FieldResponsePath path;
                    path.pitchpos = get<double>(jpath, "pitchpos", -1.0);
                    path.current = get<std::vector<double>>(jpath, "current");
                    pl.paths.push_back(std::move(path));
                }
                set.planes.push_back(std::move(pl));
            }
        }
        catch (const ValueError& err) {
            const std::string msg = message_of(err);
            // Errors raised by bad above already name the set and pass unchanged; other
            // ValueErrors, such as those from reading a member, get the name added.
            if (msg.rfind("field response ", 0) == 0) {
                throw;
            }
            bad(name, msg);
        }
        validate(set, name);
        return set;
    }

    FieldResponseSet load_field_response(const std::string& path)
    {
        return field_response_from_json(load_json_file(path), path);
    }

    // Writes a temporary file beside the target and renames it, so that a reader of the path finds
    // the old file or the new one, not one half written.
    void save_field_response(const FieldResponseSet& set, const std::string& path)
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        // Eight digits keep the file small but do not restore each double exactly: 0.1234567891
        // reads back as 0.12345679.
        builder["precision"] = 8;
        // The process number keeps two processes that save to the same path from writing into one
        // temporary file.
        const std::string tmp = path + ".tmp" + std::to_string(::getpid());
        {
            std::ofstream out(tmp);
            if (!out) {
                BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot write field response file " + tmp});
            }
            std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
            writer->write(to_json(set), &out);
            out << "\n";
            if (!out) {
                std::remove(tmp.c_str());
                BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot write field response file " + tmp});
            }
        }
        if (std::rename(tmp.c_str(), path.c_str()) != 0) {
            std::remove(tmp.c_str());
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot rename " + tmp + " to " + path});
        }
    }

}  // namespace Corvane::Std
