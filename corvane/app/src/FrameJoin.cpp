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

        // Every channel given by two branches; the first one found is named.
        void refuse_shared_channels(const std::vector<BranchFrame>& parts, const std::string& where,
                                    std::size_t ntraces)
        {
            std::vector<std::pair<int, std::size_t>> channels;  // (channel, branch)
            channels.reserve(ntraces);
            for (std::size_t b = 0; b < parts.size(); ++b) {
                for (const auto& trace : *parts[b].frame->traces()) {
                    channels.emplace_back(trace->channel(), b);
                }
            }
            std::sort(channels.begin(), channels.end());
            for (std::size_t i = 1; i < channels.size(); ++i) {
                if (channels[i].first == channels[i - 1].first && channels[i].second != channels[i - 1].second) {
                    refuse(where, fmt::format("{} and {} both give channel {}: a channel belongs to one branch "
                                              "(give their anodes distinct channel numbers)",
                                              parts[channels[i - 1].second].label, parts[channels[i].second].label,
                                              channels[i].first));
                }
            }
        }
    }  // namespace

    IFrame::pointer join_branch_frames(const std::vector<BranchFrame>& parts, const std::string& where)
    {
        if (parts.empty()) {
            refuse(where, "no branch gave a frame");
        }
        const BranchFrame& first = parts.front();
        std::size_t ntraces = 0;
        for (const auto& part : parts) {
            if (!part.frame != !first.frame) {
                const BranchFrame& ended = part.frame ? first : part;
                const BranchFrame& going = part.frame ? part : first;
                refuse(where, ended.label + " ended the stream (gave no frame) while " + going.label + " gave frame " +
                                  std::to_string(going.frame->ident()));
            }
            if (!part.frame) {
                continue;
            }
            const IFrame &f = *part.frame, &g = *first.frame;
            if (f.ident() != g.ident()) {
                refuse(where, fmt::format("{} gives frame {} but {} gives frame {}: the branches' frames must be "
                                          "numbered alike (give their components the same \"first_frame_number\")",
                                          first.label, g.ident(), part.label, f.ident()));
            }
            if (f.time() != g.time()) {
                refuse(where, fmt::format("{} starts its frame at {:g} ns but {} at {:g} ns: give the branches the "
                                          "same \"start_time\"",
                                          first.label, g.time(), part.label, f.time()));
            }
            if (f.tick() != g.tick()) {
                refuse(where, fmt::format("{} samples at a tick of {:g} ns but {} at {:g} ns: give the branches the "
                                          "same \"tick\"",
                                          first.label, g.tick(), part.label, f.tick()));
            }
            if (f.nticks() != g.nticks()) {
                refuse(where, fmt::format("{} gives a readout window of {} ticks but {} of {} ticks: branches of "
                                          "one event share a readout window (give them the same \"readout_time\")",
                                          first.label, g.nticks(), part.label, f.nticks()));
            }
            if (f.sample_unit() != g.sample_unit()) {
                refuse(where,
                       fmt::format("{} gives samples in {} but {} in {}: digitize every branch or none", first.label,
                                   sample_unit_name(g.sample_unit()), part.label, sample_unit_name(f.sample_unit())));
            }
            const auto traces = f.traces();
            ntraces += traces ? traces->size() : 0;
        }
        if (!first.frame) {
            return nullptr;
        }
        if (parts.size() == 1) {
            return first.frame;
        }
        for (const auto& part : parts) {
            if (!part.frame->traces()) {
                refuse(where, part.label + " gave a frame without a trace list");
            }
        }
        refuse_shared_channels(parts, where, ntraces);
        ITrace::vector traces;
        traces.reserve(ntraces);
        for (const auto& part : parts) {
            const auto& some = *part.frame->traces();
            traces.insert(traces.end(), some.begin(), some.end());
        }
        const IFrame& g = *first.frame;
        return std::make_shared<SimpleFrame>(g.ident(), g.time(), traces, g.tick(), g.sample_unit(), g.nticks());
    }

}  // namespace Corvane::App
