// Consumes depo sets.
#ifndef CORVANE_IFACE_IDEPOSETSINK_H
#define CORVANE_IFACE_IDEPOSETSINK_H

#include "Corvane/Iface/IDepoSet.h"
#include "Corvane/Iface/ISinkNode.h"

namespace Corvane {

    // Fixes the sink node's data type to depo sets and gives it a signature.
    class CORVANE_EXPORT IDepoSetSink : public ISinkNode<IDepoSet> {
       public:
        using pointer = std::shared_ptr<IDepoSetSink>;
        ~IDepoSetSink() override;
        // Names this interface, so an implementation that keeps the override does not report its
        // own class.
        std::string signature() override { return type_name<IDepoSetSink>(); }
    };

}  // namespace Corvane

#endif
