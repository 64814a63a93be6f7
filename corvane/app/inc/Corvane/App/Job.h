// A job file: the plug-ins to load, the component instances with their
// configuration, and the pipeline that connects them.
#ifndef CORVANE_APP_JOB_H
#define CORVANE_APP_JOB_H

#include "Corvane/Util/Configuration.h"

#include <string>
#include <vector>

namespace Corvane::App {

    // One component instance of a job.
    struct ComponentSpec {
        std::string type, name;
        Configuration data;  // an object (empty when the job gives none)
        // "type:name", or "type" for the unnamed instance.
        std::string tn() const { return name.empty() ? type : type + ":" + name; }
    };

    // One place of a pipeline: a node, or parallel branches. Every branch
    // takes what flows at that place; the frames the branches end with are
    // joined into one frame, which flows on.
    struct PipelineStage {
        std::string node;                                // "type:name"; empty for branches
        std::vector<std::vector<std::string>> branches;  // each a non-empty list of "type:name"
        bool has_branches() const { return !branches.empty(); }
    };

    // The stages of a "pipeline" value: strings, and objects {"branches":
    // [[...], ...]}. ValueError, starting with where ("job file \"j.json\"")
    // and naming the entry, for anything else: an empty list, a stage with
    // another key, an empty branch, branches inside a branch.
    std::vector<PipelineStage> parse_pipeline(const Configuration& value, const std::string& where);
    // The stages as a "pipeline" value, as a job file writes them.
    Configuration pipeline_value(const std::vector<PipelineStage>& stages);

    // A configuration change from the command line: COMPONENT.key=value, with
    // COMPONENT "type" or "type:name" and key possibly dotted (a.b).
    struct Override {
        std::string component, key;
        Configuration value;
    };

    // Parse "COMPONENT.key=value"; the value is JSON when it parses as JSON,
    // else the text itself as a string. ValueError for a malformed override.
    Override parse_override(const std::string& text);

    // True when a configuration key names a file or folder: it ends in
    // "file", "path", "geometry", "filename", "output", "directory", "dir" or
    // "cache".
    bool is_path_key(const std::string& key);

    // A copy of data in which every non-empty, relative string value of a path
    // key (see is_path_key), at any depth of objects and arrays of objects,
    // is taken relative to base_dir.
    Configuration resolve_paths(const Configuration& data, const std::string& base_dir);

    // A job file may hold "values", an object of named values; a string
    // "$NAME" anywhere in a component's "data" stands for entry NAME, so
    // quantities several components must agree on (a drift speed) are
    // written once.
    class Job {
       public:
        // Read and check a job file; paths in it become relative to its folder.
        // IOError for a missing or unreadable file; ValueError for malformed
        // JSON (file, line, column) or a job of the wrong shape.
        static Job load(const std::string& path);
        // Check a job value; name is used in messages, base_dir resolves paths.
        static Job from_json(const Configuration& job, const std::string& name, const std::string& base_dir);

        // Apply an override. Values of path keys are taken relative to
        // base_dir (the current folder for the command line). ValueError when
        // no component, or more than one, matches.
        void apply(const Override& change, const std::string& base_dir);

        // The component matching "type:name", or "type" alone when exactly one
        // component has that type; null when none does.
        const ComponentSpec* find(const std::string& tn) const;

        std::string name;  // the job file, for messages
        std::vector<std::string> plugins;
        std::vector<ComponentSpec> components;
        std::vector<PipelineStage> pipeline;
    };

}  // namespace Corvane::App

#endif
