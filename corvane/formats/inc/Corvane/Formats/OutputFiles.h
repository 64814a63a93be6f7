// What a component that writes files tells the runner: the names it will
// write, checked at set-up (two components writing one file, stale
// temporary files of an interrupted run), and what it holds after a stop.
#ifndef CORVANE_FORMATS_OUTPUTFILES_H
#define CORVANE_FORMATS_OUTPUTFILES_H

#include "Corvane/Util/Export.h"

#include <set>
#include <string>
#include <vector>

namespace Corvane::Formats {

    class CORVANE_EXPORT IOutputFiles {
       public:
        virtual ~IOutputFiles();
        // The final names the component writes once configured; a name with
        // "{ident}" stands for one file per identifier.
        virtual std::vector<std::string> output_files() const = 0;
        // What its files hold so far, as "frames 0-16 written to
        // out/frames.npz"; empty when it wrote nothing.
        virtual std::string output_summary() const = 0;
    };

    // Identifiers as ranges: {0, 1, 2, 5, 7, 8} gives "0-2, 5, 7-8".
    CORVANE_EXPORT std::string ident_ranges(const std::set<int>& idents);
    // The noun for one identifier or several, then the ranges: "frame 3",
    // "frames 0-16".
    CORVANE_EXPORT std::string named_idents(const std::string& one, const std::string& several,
                                            const std::set<int>& idents);

    // The summary of a sink that writes one archive: "frames 0-16 written to
    // out/frames.npz", "kept in" when the archive stayed under another name
    // (a failed rename), "no frames written to ... (an empty archive)" when
    // it holds none; empty when nothing was written. one and several name
    // the items, empty_file what a file without them is.
    CORVANE_EXPORT std::string archive_summary(const std::string& written_to, const std::string& filename,
                                               const std::string& one, const std::string& several,
                                               const std::set<int>& idents, const std::string& empty_file);

}  // namespace Corvane::Formats

#endif
