// Reading JSON files with errors that name the file, line and column.
#ifndef CORVANE_UTIL_JSONFILE_H
#define CORVANE_UTIL_JSONFILE_H

#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Export.h"

#include <string>

namespace Corvane {

    // Parse a whole JSON file. A missing or unreadable file raises IOError
    // naming the path; malformed JSON raises ValueError with
    // "<path>:<line>:<column>: <parser message>".
    CORVANE_EXPORT Configuration load_json_file(const std::string& path);
    // Parse JSON text; name is used in error messages in place of a path.
    CORVANE_EXPORT Configuration parse_json(const std::string& text, const std::string& name);
    // Compact or indented JSON text of a value.
    CORVANE_EXPORT std::string dump_json(const Configuration& value, bool indented = true);
    // Indented JSON for people: numbers to 15 significant digits, so what a
    // person typed reads as typed (4.76, not 4.7599999999999998). Not for
    // values that must read back bit for bit (caches, archives).
    CORVANE_EXPORT std::string dump_json_for_people(const Configuration& value);

}  // namespace Corvane

#endif
