// Out-of-line destructors give every interface one home for its type info.
#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoFramer.h"
#include "Corvane/Iface/IDepoSetFilter.h"
#include "Corvane/Iface/IDepoSetSink.h"
#include "Corvane/Iface/IDepoSetSource.h"
#include "Corvane/Iface/IFrameFilter.h"
#include "Corvane/Iface/IFrameSink.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Iface/ITerminal.h"

#include <unordered_set>

namespace Corvane {

    IConfigurable::~IConfigurable() = default;
    ITerminal::~ITerminal() = default;
    INode::~INode() = default;
    IFunctionNodeBase::~IFunctionNodeBase() = default;
    ISourceNodeBase::~ISourceNodeBase() = default;
    ISinkNodeBase::~ISinkNodeBase() = default;
    IDepo::~IDepo() = default;
    IDepoSet::~IDepoSet() = default;
    ITrace::~ITrace() = default;
    IFrame::~IFrame() = default;
    IWire::~IWire() = default;
    IWirePlane::~IWirePlane() = default;
    IAnodeFace::~IAnodeFace() = default;
    IAnodePlane::~IAnodePlane() = default;
    IImpactResponse::~IImpactResponse() = default;
    IPlaneImpactResponse::~IPlaneImpactResponse() = default;
    IRandom::~IRandom() = default;
    // The base version ignores the number it is given and returns false.
    bool IRandom::begin_input(int /*ident*/) { return false; }
    IDepoFramer::~IDepoFramer() = default;
    IFrameFilter::~IFrameFilter() = default;
    IDepoSetFilter::~IDepoSetFilter() = default;
    IDepoSetSource::~IDepoSetSource() = default;
    IDepoSetSink::~IDepoSetSink() = default;
    IFrameSink::~IFrameSink() = default;

    // Lists each channel once, in the order its first wire is met going through faces, then
    // planes, then wires. The result is not sorted by channel number, and an anode without faces
    // gives an empty list. It is built anew on every call, so keep the result rather than calling
    // this in a loop.
    std::vector<int> IAnodePlane::channels() const
    {
        std::vector<int> chans;
        // Used only to test membership; its own iteration order is unspecified, which is why the
        // result is collected in a separate vector.
        std::unordered_set<int> seen;
        for (const auto& face : faces()) {
            for (const auto& plane : face->planes()) {
                for (const auto& wire : plane->wires()) {
                    // insert() reports true only for a channel not met before. Several wires may
                    // share a channel, so wires on channels 7, 8, 7 add 7 and 8, and the third
                    // adds nothing.
                    if (seen.insert(wire->channel()).second) {
                        chans.push_back(wire->channel());
                    }
                }
            }
        }
        return chans;
    }

}  // namespace Corvane
