// Joins the archives of pieces of one job (--first/--count runs, the ranks
// of a parallel run) into the archive the whole job would have written.
#ifndef CORVANE_APP_MERGE_H
#define CORVANE_APP_MERGE_H

#include <set>
#include <string>
#include <vector>

namespace Corvane::App {

    // What a piece archive tells of the job that wrote it: the kind of set
    // its groups hold (their array names and types) and the values every
    // set of one job shares (the frames' tick; the arrays that belong to no
    // set, such as a description of the job, byte for byte).
    struct PieceIdentity {
        std::string layout;  // "trace_channel <i4, trace_samples <f4, ..." of one group
        std::string ticks;   // the frames' ticks, empty for a piece of no frames
        std::string shared;  // the rest every piece of the job shares (compression, metadata), as text
    };

    // ValueError naming both pieces and what differs when two pieces cannot
    // come from one job. The one place that decides it.
    void require_one_job(const std::string& a_path, const PieceIdentity& a, const std::string& b_path,
                         const PieceIdentity& b);

    struct MergeSummary {
        std::size_t pieces = 0;
        std::set<int> idents;  // the sets (frames, depo sets) written
    };

    // Read the pieces (archives of "NAME_IDENT" arrays, one group of arrays
    // a set, as the archive sinks write them), check they come from one job
    // and hold no set twice, and write their sets to out: the pieces in the
    // order of their first set, each piece's sets in its own order, so
    // pieces of consecutive sets give the whole job's archive byte for byte.
    // Written under a temporary name and renamed when complete. ValueError
    // naming the piece for a piece of another job, a set in two pieces, or
    // an archive that is not one of sets; IOError for unreadable files.
    // Unless allow_gaps, ValueError too when a set of the job is missing:
    // fewer sets than the job's metadata records, or, when it records none,
    // a gap in the identifiers. A piece of no sets that records its job
    // (a rank that had none) is one of the pieces.
    MergeSummary merge_archives(const std::vector<std::string>& pieces, const std::string& out, bool allow_gaps);

    // Join the HDF5 frame files of the ranks of one run (FrameHdf5Sink's
    // groups frame_N) into out: the first piece's file attributes and
    // channel map, and every piece's frames, copied as stored. Written
    // under a temporary name and renamed when complete. ValueError naming
    // the piece for a frame in two pieces; IOError for unreadable files.
    MergeSummary merge_hdf5_frames(const std::vector<std::string>& pieces, const std::string& out);

}  // namespace Corvane::App

#endif
