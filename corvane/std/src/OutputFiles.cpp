/*
 * Turns a set of identifiers into short text for messages, folding runs of consecutive numbers
 * into ranges.
 */
#include "Corvane/Std/OutputFiles.h"

namespace Corvane::Std {

    IOutputFiles::~IOutputFiles() = default;

    std::string ident_ranges(const std::set<int>& idents)
    {
        std::string out;
        for (auto it = idents.begin(); it != idents.end();) {
            const int first = *it;
            int last = first;
            // The set is sorted and free of duplicates, so one pass finds the runs: {1, 2, 3, 7}
            // gives "1-3, 7", and an empty set gives an empty string.
            for (++it; it != idents.end() && *it == last + 1; ++it) {
                last = *it;
            }
            out += (out.empty() ? "" : ", ") + std::to_string(first);
            if (last != first) {
                out += (first < 0 ? " to " : "-") + std::to_string(last);  // "-2-0" would read as a minus
            }
        }
        return out;
    }

    std::string named_idents(const std::string& one, const std::string& several, const std::set<int>& idents)
    {
        return (idents.size() == 1 ? one : several) + " " + ident_ranges(idents);
    }

}  // namespace Corvane::Std
