// Turns a depo set into a frame.
#ifndef CORVANE_IFACE_IDEPOFRAMER_H
#define CORVANE_IFACE_IDEPOFRAMER_H

#include "Corvane/Iface/IDepoSet.h"
#include "Corvane/Iface/IFrame.h"
#include "Corvane/Iface/IFunctionNode.h"

namespace Corvane {

    // Passes a depo set in and a frame out through the inherited boost::any call, which unwraps
    // the input and runs the typed call that implementations supply.
    class CORVANE_EXPORT IDepoFramer : public IFunctionNode<IDepoSet, IFrame> {
       public:
        using pointer = std::shared_ptr<IDepoFramer>;
        ~IDepoFramer() override;
        std::string signature() override { return type_name<IDepoFramer>(); }
    };

}  // namespace Corvane

#endif
