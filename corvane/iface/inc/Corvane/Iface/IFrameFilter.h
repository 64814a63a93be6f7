// Turns a frame into a frame.
#ifndef CORVANE_IFACE_IFRAMEFILTER_H
#define CORVANE_IFACE_IFRAMEFILTER_H

#include "Corvane/Iface/IFrame.h"
#include "Corvane/Iface/IFunctionNode.h"

namespace Corvane {

    // Input and output are both frames, so input_types() and output_types() return equal lists and
    // one filter's output handle fits the next one's input.
    class CORVANE_EXPORT IFrameFilter : public IFunctionNode<IFrame, IFrame> {
       public:
        using pointer = std::shared_ptr<IFrameFilter>;
        ~IFrameFilter() override;
        std::string signature() override { return type_name<IFrameFilter>(); }
    };

}  // namespace Corvane

#endif
