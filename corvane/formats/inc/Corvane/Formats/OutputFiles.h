// What a component that writes files tells the runner: the names it will
// write, checked at set-up (two components writing one file, stale
// temporary files of an interrupted run), and what it holds after a stop.
#ifndef CORVANE_FORMATS_OUTPUTFILES_H
#define CORVANE_FORMATS_OUTPUTFILES_H

#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Export.h"
#include "Corvane/Util/Interface.h"

#include <memory>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace Corvane::Formats {

    // What the runner tells a component that writes files about the job
    // once every component is configured, so outputs can say what made them.
    struct CORVANE_EXPORT JobRecord {
        std::string version;          // of the program (program_version())
        Configuration configuration;  // the job as run: plugins, components with their full configuration, pipeline
        // The job's components as ("type:name", component), in the job's order.
        std::vector<std::pair<std::string, Interface::pointer>> components;
        // The "type:name" of each component that writes files, whose names
        // differ between pieces of one job.
        std::vector<std::string> outputs;
        // The sets (or frames) the job's source gives, -1 when it cannot tell.
        int sets = -1;
    };

    // The version of this build ("0.1.0").
    CORVANE_EXPORT std::string program_version();

    class CORVANE_EXPORT IOutputFiles {
       public:
        virtual ~IOutputFiles();
        // Refuses a configuration whose files could never be written (no
        // name, a missing or read-only folder, a name that is a folder), with
        // the message configure() would give. The runner calls it for every
        // such component before configuring any, so a mistyped output folder
        // is reported before costly set-up such as computing field responses.
        virtual void check_outputs_of(const Configuration& cfg) const = 0;
        // The final names the component writes once configured; a name with
        // "{ident}" stands for one file per identifier.
        virtual std::vector<std::string> output_files() const = 0;
        // What its files hold so far, as "frames 0-16 written to
        // out/frames.npz"; empty when it wrote nothing.
        virtual std::string output_summary() const = 0;
        // The job the component runs in, given after configure and before
        // the first input; components that record nothing ignore it.
        virtual void record_job(const JobRecord& job);
        // Sets the component accepted, and the job counted as done, whose
        // write then failed on the component's writing thread: the runner
        // does not count them among the sets its outputs keep. 0 for
        // components that write as they accept.
        virtual int sets_lost_in_writing() const;
    };

    // Close an archive writer (NpzWriter, Hdf5Writer) and set written_to to
    // where its data is: its final name, or the temporary file it kept when
    // closing failed (the error is passed on). Nothing for a null writer.
    template <class Writer>
    void close_writer(std::unique_ptr<Writer>& writer, std::string& written_to)
    {
        if (!writer) {
            return;
        }
        const auto closing = std::move(writer);
        try {
            closing->close();
        }
        catch (...) {
            written_to = closing->temporary_path();
            throw;
        }
        written_to = closing->path();
    }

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
