// Field responses: the current that one drifting electron induces on a wire,
// for paths that start on the response plane at pitch positions relative to
// that wire, and the .json file that holds them.
#ifndef CORVANE_STD_FIELDRESPONSE_H
#define CORVANE_STD_FIELDRESPONSE_H

#include "Corvane/Util/Configuration.h"
#include "Corvane/Util/Export.h"

#include <string>
#include <vector>

namespace Corvane::Std {

    // One electron path: its start relative to the wire along the pitch, and
    // the current it induces on the wire (electrons per ns, the sign of the
    // current of a drifting electron: a collected electron integrates to +1).
    struct CORVANE_EXPORT FieldResponsePath {
        double pitchpos = 0.0;  // mm
        std::vector<double> current;
    };

    // The paths of one wire plane, from the wire's centre outwards (pitch
    // positions >= 0, ascending; negative positions are their mirror images).
    struct CORVANE_EXPORT FieldResponsePlane {
        int plane = 0;       // index of the plane in its face
        double pitch = 0.0;  // mm
        std::vector<FieldResponsePath> paths;
    };

    struct CORVANE_EXPORT FieldResponseSet {
        double period = 0.0;          // ns between current samples
        double tstart = 0.0;          // ns: time of sample 0 after the electron left the response plane
        double response_plane = 0.0;  // mm: distance of the response plane in front of the last plane
        double drift_speed = 0.0;     // mm/ns at the response plane
        std::vector<FieldResponsePlane> planes;
        // Model parameters the set was computed from (null for a measured set).
        Configuration origin;

        // The plane entry with that index; ValueError naming name when absent.
        const FieldResponsePlane& plane(int index, const std::string& name) const;
    };

    // Check a set for the shape the responses need (a positive period and
    // pitch, paths from 0 outwards at a uniform spacing, equal lengths);
    // ValueError naming name and the key otherwise.
    CORVANE_EXPORT void validate(const FieldResponseSet& set, const std::string& name);

    // The set as JSON, and back. from_json validates; name is used in messages.
    CORVANE_EXPORT Configuration to_json(const FieldResponseSet& set);
    CORVANE_EXPORT FieldResponseSet field_response_from_json(const Configuration& jfr, const std::string& name);

    // Read a field-response .json file (IOError / ValueError naming the path).
    CORVANE_EXPORT FieldResponseSet load_field_response(const std::string& path);
    // Write one; the file is first written beside the target and then renamed
    // over it, so a reader never sees a half-written file. IOError on failure.
    CORVANE_EXPORT void save_field_response(const FieldResponseSet& set, const std::string& path);

}  // namespace Corvane::Std

#endif
