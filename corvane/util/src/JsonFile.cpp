#include "Corvane/Util/JsonFile.h"

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

namespace Corvane {

    namespace {
        // jsoncpp reports "* Line L, Column C\n  message"; reshape it to
        // "name:L:C: message" so editors and users find the spot.
        std::string reshape_errors(const std::string& name, const std::string& errs)
        {
            static const std::regex where(R"(\* Line (\d+), Column (\d+)\s*\n\s*(.*))");
            std::smatch m;
            if (std::regex_search(errs, m, where)) {
                return name + ":" + m[1].str() + ":" + m[2].str() + ": " + m[3].str();
            }
            return name + ": " + errs;
        }
    }  // namespace

    Configuration parse_json(const std::string& text, const std::string& name)
    {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Configuration root;
        std::string errs;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errs)) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"malformed JSON: " + reshape_errors(name, errs)});
        }
        return root;
    }

    Configuration load_json_file(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot read JSON file \"" + path + "\" (missing or unreadable)"});
        }
        std::ostringstream text;
        text << in.rdbuf();
        return parse_json(text.str(), path);
    }

    std::string dump_json(const Configuration& value, bool indented)
    {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = indented ? "  " : "";
        return Json::writeString(builder, value);
    }

}  // namespace Corvane
