// Joins the frames that the branches of one pipeline stage made of one
// input into the one frame of the event.
#ifndef CORVANE_APP_FRAMEJOIN_H
#define CORVANE_APP_FRAMEJOIN_H

#include "Corvane/Iface/IFrame.h"

#include <cstddef>
#include <string>
#include <utility>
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

    // The checks join_branch_frames makes, a branch's frame at a time, for
    // frames passed on as they come instead of joined: the same errors,
    // holding of each frame only its channels.
    class BranchFrameChecks {
       public:
        explicit BranchFrameChecks(std::string where) : m_where(std::move(where)) {}
        // ValueError when part disagrees with the first part checked (its
        // ident, time, tick, readout window or sample unit, or one ends the
        // stream and the other does not).
        void check(const BranchFrame& part);
        // ValueError when a frame checked had no trace list, or two gave
        // traces of one channel; nothing to refuse for a single part.
        void finish();

       private:
        std::string m_where;
        std::size_t m_parts = 0;
        bool m_first_ended = false;
        int m_ident = 0;
        double m_time = 0, m_tick = 0;
        int m_nticks = 0;
        SampleUnit m_unit = SampleUnit::millivolt;
        std::vector<std::string> m_labels;                    // of the parts checked, the first part's first
        std::vector<std::string> m_without_traces;            // labels of frames without a trace list
        std::vector<std::pair<int, std::size_t>> m_channels;  // (channel, part)
    };

}  // namespace Corvane::App

#endif
