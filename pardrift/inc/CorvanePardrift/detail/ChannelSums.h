// One trace for a channel that reads several wire segments (wires wrapped
// around the anode's frame, or several segments on one face): the segments'
// waveforms are summed on the host, then made into a single trace.
#ifndef CORVANEPARDRIFT_DETAIL_CHANNELSUMS_H
#define CORVANEPARDRIFT_DETAIL_CHANNELSUMS_H

#include "CorvanePardrift/detail/TraceBuilder.h"

#include "Corvane/Iface/IAnodePlane.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace Corvane::Pardrift::detail {

    // The channels of an anode that more than one wire segment reads.
    inline std::unordered_set<int> shared_channels(const IAnodePlane& anode)
    {
        std::unordered_map<int, int> segments;
        for (const auto& face : anode.faces()) {
            for (const auto& plane : face->planes()) {
                for (const auto& wire : plane->wires()) {
                    ++segments[wire->channel()];
                }
            }
        }
        std::unordered_set<int> shared;
        for (const auto& [channel, count] : segments) {
            if (count > 1) {
                shared.insert(channel);
            }
        }
        return shared;
    }

    // Sums the waveforms of a frame's shared channels. A channel's trace
    // takes the place, among the frame's traces, of its first segment with
    // signal, so the traces stay in face, plane, wire order of first segments.
    class ChannelSums {
       public:
        explicit ChannelSums(const std::unordered_set<int>& shared) : m_shared(shared) {}

        bool shared(int channel) const { return m_shared.count(channel) != 0; }

        // Adds one segment's waveform; the first with signal reserves the
        // channel's place (a null entry) at the end of traces.
        void add(int channel, Waveform::realseq_t wave, ITrace::vector& traces)
        {
            const auto span = Waveform::edge(wave);
            if (span.first == int(wave.size())) {
                return;  // no signal on this segment
            }
            auto it = m_sums.find(channel);
            if (it == m_sums.end()) {
                m_sums.emplace(channel, Sum{traces.size(), std::move(wave)});
                traces.push_back(nullptr);
                return;
            }
            auto& sum = it->second.wave;
            if (sum.size() < wave.size()) {
                sum.resize(wave.size(), 0.0f);
            }
            for (int t = span.first; t < span.second; ++t) {
                sum[std::size_t(t)] += wave[std::size_t(t)];
            }
        }

        // Puts each channel's trace in its place, each passed to check
        // first; a channel whose segments cancel to zero leaves no trace.
        template <class Check>
        void finish(ITrace::vector& traces, Check&& check)
        {
            for (auto& [channel, sum] : m_sums) {
                traces[sum.slot] = trace_from_waveform(channel, sum.wave);
                if (traces[sum.slot]) {
                    check(*traces[sum.slot]);
                }
            }
            if (m_sums.empty()) {
                return;
            }
            m_sums.clear();
            traces.erase(std::remove(traces.begin(), traces.end(), nullptr), traces.end());
        }

       private:
        struct Sum {
            std::size_t slot;
            Waveform::realseq_t wave;
        };
        const std::unordered_set<int>& m_shared;
        std::unordered_map<int, Sum> m_sums;
    };

}  // namespace Corvane::Pardrift::detail

#endif
