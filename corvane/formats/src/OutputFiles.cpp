/*
 * Turns sets of numbers into short text for messages, and gives the output interface its default
 * behaviour. archive_summary chooses the sentence and leaves the numbers to named_idents, which
 * gets its ranges from ident_ranges.
 */
#include "Corvane/Formats/OutputFiles.h"

namespace Corvane::Formats {

    IOutputFiles::~IOutputFiles() = default;
    void IOutputFiles::record_job(const JobRecord&) {}
    int IOutputFiles::sets_lost_in_writing() const { return 0; }

    std::string program_version() { return CORVANE_PROJECT_VERSION; }

    std::string ident_ranges(const std::set<int>& idents)
    {
        // The set is sorted and holds no duplicates, so one pass finds the runs of consecutive
        // numbers: {1, 2, 3, 7} gives "1-3, 7", and an empty set gives an empty string.
        std::string out;
        for (auto it = idents.begin(); it != idents.end();) {
            const int first = *it;
            int last = first;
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

    std::string archive_summary(const std::string& written_to, const std::string& filename, const std::string& one,
                                const std::string& several, const std::set<int>& idents, const std::string& empty_file)
    {
        if (written_to.empty()) {
            return "";
        }
        const std::string verb = written_to == filename ? " written to " : " kept in ";
        // With no numbers there are no ranges to print, so empty_file fills the brackets instead.
        if (idents.empty()) {
            return "no " + several + verb + written_to + " (" + empty_file + ")";
        }
        return named_idents(one, several, idents) + verb + written_to;
    }

}  // namespace Corvane::Formats
