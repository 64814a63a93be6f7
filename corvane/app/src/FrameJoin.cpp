/*
 * Joins the frames that several branches give for one event into a single frame holding the traces
 * of them all. join_branch_frames() feeds each part through BranchFrameChecks::check(), which
 * measures later parts against the first, then calls finish() for what can be judged only once
 * every part is known. A disagreement throws a ValueError that names the branches by label.
 */
#include "Corvane/App/FrameJoin.h"

#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Util/Exceptions.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace Corvane::App {

    namespace {
        [[noreturn]] void refuse(const std::string& where, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{where + ": " + what});
        }

    }  // namespace

    // Call once per branch, in order: the running count is the branch's index into m_labels, which
    // finish() uses to name the two sides of a clash. The first part sets the reference values.
    void BranchFrameChecks::check(const BranchFrame& part)
    {
        const std::size_t index = m_parts++;
        m_labels.push_back(part.label);
        if (index == 0) {
            m_first_ended = !part.frame;
            if (part.frame) {
                const IFrame& g = *part.frame;
                m_ident = g.ident();
                m_time = g.time();
                m_tick = g.tick();
                m_nticks = g.nticks();
                m_unit = g.sample_unit();
            }
        }
        // Branches must end together: either every part has a frame or none has. The two messages
        // differ in which side ended.
        if (!part.frame != m_first_ended) {
            if (part.frame) {
                refuse(m_where, m_labels.front() + " ended the stream (gave no frame) while " + part.label +
                                    " gave frame " + std::to_string(part.frame->ident()));
            }
            refuse(m_where, part.label + " ended the stream (gave no frame) while " + m_labels.front() +
                                " gave frame " + std::to_string(m_ident));
        }
        if (!part.frame) {
            return;
        }
        const IFrame& f = *part.frame;
        const std::string& first = m_labels.front();
        if (f.ident() != m_ident) {
            refuse(m_where, fmt::format("{} gives frame {} but {} gives frame {}: the branches' frames must be "
                                        "numbered alike (give their components the same \"first_frame_number\")",
                                        first, m_ident, part.label, f.ident()));
        }
        // Start times, and ticks below, are compared exactly, with no tolerance.
        if (f.time() != m_time) {
            refuse(m_where, fmt::format("{} starts its frame at {:g} ns but {} at {:g} ns: give the branches the "
                                        "same \"start_time\"",
                                        first, m_time, part.label, f.time()));
        }
        if (f.tick() != m_tick) {
            refuse(m_where, fmt::format("{} samples at a tick of {:g} ns but {} at {:g} ns: give the branches the "
                                        "same \"tick\"",
                                        first, m_tick, part.label, f.tick()));
        }
        if (f.nticks() != m_nticks) {
            refuse(m_where, fmt::format("{} gives a readout window of {} ticks but {} of {} ticks: branches of "
                                        "one event share a readout window (give them the same \"readout_time\")",
                                        first, m_nticks, part.label, f.nticks()));
        }
        if (f.sample_unit() != m_unit) {
            refuse(m_where, fmt::format("{} gives samples in {} but {} in {}: digitize every branch or none", first,
                                        sample_unit_name(m_unit), part.label, sample_unit_name(f.sample_unit())));
        }
        const auto traces = f.traces();
        if (!traces) {
            // Only noted here, because a lone branch may pass on a frame without a trace list;
            // finish() refuses it when there are two or more parts.
            m_without_traces.push_back(part.label);
            return;
        }
        for (const auto& trace : *traces) {
            // The branch index goes with the channel so that finish() can tell a channel shared by
            // two branches from one that has several traces in the same branch.
            m_channels.emplace_back(trace->channel(), index);
        }
    }

    void BranchFrameChecks::finish()
    {
        // A single part has nothing to clash with, and parts that ended the stream have no traces
        // to compare.
        if (m_parts < 2 || m_first_ended) {
            return;
        }
        if (!m_without_traces.empty()) {
            refuse(m_where, m_without_traces.front() + " gave a frame without a trace list");
        }
        // Every channel given by two branches; the first one found is named.
        std::sort(m_channels.begin(), m_channels.end());
        // Sorted by channel and then by branch, a shared channel puts two different branches side
        // by side, so comparing neighbours is enough. With (7,0), (7,0), (7,1) the first pair
        // passes as one branch's own, and the second is refused, naming branches 0 and 1.
        for (std::size_t i = 1; i < m_channels.size(); ++i) {
            if (m_channels[i].first == m_channels[i - 1].first && m_channels[i].second != m_channels[i - 1].second) {
                refuse(m_where, fmt::format("{} and {} both give channel {}: a channel belongs to one branch "
                                            "(give their anodes distinct channel numbers)",
                                            m_labels[m_channels[i - 1].second], m_labels[m_channels[i].second],
                                            m_channels[i].first));
            }
        }
    }

    IFrame::pointer join_branch_frames(const std::vector<BranchFrame>& parts, const std::string& where)
    {
        if (parts.empty()) {
            refuse(where, "no branch gave a frame");
        }
        BranchFrameChecks checks(where);
        std::size_t ntraces = 0;
        for (const auto& part : parts) {
            checks.check(part);
            const auto traces = part.frame ? part.frame->traces() : nullptr;
            ntraces += traces ? traces->size() : 0;
        }
        const BranchFrame& first = parts.front();
        // check() has passed every part, so if the first has ended, all have, and the joined
        // stream ends too.
        if (!first.frame) {
            return nullptr;
        }
        if (parts.size() == 1) {
            // The very same frame is handed on, with nothing copied and finish() not called.
            return first.frame;
        }
        checks.finish();
        ITrace::vector traces;
        traces.reserve(ntraces);
        for (const auto& part : parts) {
            // Neither pointer can be null here: check() refused a mix of ended and running
            // branches, and finish() refused a missing trace list.
            const auto& some = *part.frame->traces();
            traces.insert(traces.end(), some.begin(), some.end());
        }
        const IFrame& g = *first.frame;
        // The header values come from the first branch; the checks made them equal in the others.
        return std::make_shared<SimpleFrame>(g.ident(), g.time(), traces, g.tick(), g.sample_unit(), g.nticks());
    }

}  // namespace Corvane::App
