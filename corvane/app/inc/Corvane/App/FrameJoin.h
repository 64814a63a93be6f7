// Joins the frames that the branches of one pipeline stage made of one
// input into the one frame of the event.
#ifndef CORVANE_APP_FRAMEJOIN_H
#define CORVANE_APP_FRAMEJOIN_H

#include "Corvane/Iface/IFrame.h"

#include <string>
#include <vector>

namespace Corvane::App {

    // What one branch gave, with the name its errors go by
    // ("branch 1 (PardriftDepoTransform:apa1)").
    struct BranchFrame {
        std::string label;
        IFrame::pointer frame;
    };

    // One frame holding every branch's traces as they come, in branch order,
    // with the branches' ident, time, tick, readout window in ticks and
    // sample unit. Null when every
    // branch gave the end of the stream (a null frame). ValueError, starting
    // with where and naming the branches, when they disagree on any of
    // those, when some end the stream and others do not, and when two
    // branches give traces of one channel (the joined frame would hold the
    // channel twice).
    IFrame::pointer join_branch_frames(const std::vector<BranchFrame>& parts, const std::string& where);

}  // namespace Corvane::App

#endif
