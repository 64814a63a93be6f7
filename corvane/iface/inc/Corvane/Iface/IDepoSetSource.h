// Produces depo sets until the end of the stream (a null set).
#ifndef CORVANE_IFACE_IDEPOSETSOURCE_H
#define CORVANE_IFACE_IDEPOSETSOURCE_H

#include "Corvane/Iface/IDepoSet.h"
#include "Corvane/Iface/ISourceNode.h"

namespace Corvane {

    class CORVANE_EXPORT IDepoSetSource : public ISourceNode<IDepoSet> {
       public:
        using pointer = std::shared_ptr<IDepoSetSource>;
        ~IDepoSetSource() override;
        std::string signature() override { return type_name<IDepoSetSource>(); }
    };

}  // namespace Corvane

#endif
