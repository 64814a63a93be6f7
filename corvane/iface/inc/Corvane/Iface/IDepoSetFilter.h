// Turns a depo set into a depo set (for example by drifting it).
#ifndef CORVANE_IFACE_IDEPOSETFILTER_H
#define CORVANE_IFACE_IDEPOSETFILTER_H

#include "Corvane/Iface/IDepoSet.h"
#include "Corvane/Iface/IFunctionNode.h"

namespace Corvane {

    class CORVANE_EXPORT IDepoSetFilter : public IFunctionNode<IDepoSet, IDepoSet> {
       public:
        using pointer = std::shared_ptr<IDepoSetFilter>;
        ~IDepoSetFilter() override;
        std::string signature() override { return type_name<IDepoSetFilter>(); }
    };

}  // namespace Corvane

#endif
