// Consumes frames.
#ifndef CORVANE_IFACE_IFRAMESINK_H
#define CORVANE_IFACE_IFRAMESINK_H

#include "Corvane/Iface/IFrame.h"
#include "Corvane/Iface/ISinkNode.h"

namespace Corvane {

    // A sink node bound to frames, with this interface's name as its signature.
    class CORVANE_EXPORT IFrameSink : public ISinkNode<IFrame> {
       public:
        using pointer = std::shared_ptr<IFrameSink>;
        // Has no body here, so implementations link only once a source file defines it.
        ~IFrameSink() override;
        std::string signature() override { return type_name<IFrameSink>(); }
    };

}  // namespace Corvane

#endif
