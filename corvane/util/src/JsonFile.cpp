/*
 * Reads JSON text into Configuration values and writes them back as text. A file is read whole and
 * its text goes through the same parser as an inline string, with the path as its name, so both
 * give errors of one form. Text that does not parse ends in a ValueError, a file that cannot be
 * opened in an IOError.
 */
#include "Corvane/Util/JsonFile.h"

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace Corvane {

    namespace {
        constexpr int k_max_depth = 1000;

        // jsoncpp reports "* Line L, Column C\n  message"; reshape it to
        // "name:L:C: message" so editors and users find the spot.
        std::string reshape_errors(const std::string& name, const std::string& errs)
        {
            static const std::regex where(R"(\* Line (\d+), Column (\d+)\s*\n\s*(.*))");
            std::smatch m;
            if (std::regex_search(errs, m, where)) {
                return name + ":" + m[1].str() + ":" + m[2].str() + ": " + m[3].str();
            }
            // Text of another shape is passed on whole, so no error loses its cause.
            return name + ": " + errs;
        }
    }  // namespace

    Configuration parse_json(const std::string& text, const std::string& name)
    {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = k_max_depth;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Configuration root;
        std::string errs;
        bool parsed = false;
        try {
            parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errs);
        }
        catch (const std::exception& e) {
            // The parser throws, without a position, for nesting beyond its
            // stack limit (1000 levels).
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"malformed JSON: " + name + ": nested deeper than " +
                                                         std::to_string(k_max_depth) + " levels (" + e.what() +
                                                         "): flatten the value"});
        }
        if (!parsed) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"malformed JSON: " + reshape_errors(name, errs)});
        }
        return root;
    }

    Configuration load_json_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            BOOST_THROW_EXCEPTION(IOError()
                                  << errmsg{"cannot read JSON file \"" + path + "\" (missing or unreadable)"});
        }
        std::ostringstream text;
        text << in.rdbuf();
        return parse_json(text.str(), path);
    }

    std::string dump_json(const Configuration& value, bool indented)
    {
        Json::StreamWriterBuilder builder;
        // An empty indentation makes jsoncpp write everything on one line.
        builder["indentation"] = indented ? "  " : "";
        return Json::writeString(builder, value);
    }

    std::string dump_json_for_people(const Configuration& value)
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "  ";
        // Fifteen digits print 0.1 as 0.1; the default of 17, which dump_json keeps, prints
        // 0.10000000000000001 but lets a double be read back exactly.
        builder["precision"] = 15;
        return Json::writeString(builder, value);
    }

}  // namespace Corvane
