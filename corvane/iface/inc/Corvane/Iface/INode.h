// A node of the dataflow graph.
#ifndef CORVANE_IFACE_INODE_H
#define CORVANE_IFACE_INODE_H

#include "Corvane/Util/Interface.h"

#include <string>
#include <vector>

namespace Corvane {

    enum class NodeCategory {
        unknown = 0,
        sourceNode = 1,    // produces data
        sinkNode = 2,      // consumes data
        functionNode = 3,  // one in, one out
    };

    class CORVANE_EXPORT INode : public IComponent<INode> {
       public:
        ~INode() override;
        virtual NodeCategory category() = 0;
        // How many calls may run at once; 1 means one at a time.
        virtual int concurrency() { return 1; }
        // Name of the node's interface type.
        virtual std::string signature() = 0;
        virtual std::vector<std::string> input_types() { return {}; }
        virtual std::vector<std::string> output_types() { return {}; }
        // Forget any state kept between calls; nothing by default.
        virtual void reset() {}
    };

}  // namespace Corvane

#endif
