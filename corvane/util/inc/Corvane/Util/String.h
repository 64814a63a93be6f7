// Small string helpers.
#ifndef CORVANE_UTIL_STRING_H
#define CORVANE_UTIL_STRING_H

#include "Corvane/Util/Export.h"

#include <string>
#include <utility>
#include <vector>

namespace Corvane::String {

    // Split at every occurrence of delim; an empty input gives one empty piece.
    CORVANE_EXPORT std::vector<std::string> split(const std::string& text, const std::string& delim);
    // "type:name" -> (type, name); "type" -> (type, ""). The name may be empty.
    CORVANE_EXPORT std::pair<std::string, std::string> parse_pair(const std::string& tn,
                                                                  const std::string& delim = ":");
    // The candidate closest to a misspelt word, ignoring case, with one edit
    // (a letter added, dropped, changed, or two swapped) allowed per five
    // letters of the word and at least one; empty when none is that close.
    // The first of equally close candidates wins.
    CORVANE_EXPORT std::string nearest(const std::string& word, const std::vector<std::string>& candidates);
    // A number as printf's "%g" writes it with that many significant digits
    // (6, the default, is also what a stream prints): "0.5", "1e+06", "inf".
    // Messages quote values this way, so one value reads the same in each.
    CORVANE_EXPORT std::string number_text(double value, int significant_digits = 6);

}  // namespace Corvane::String

#endif
