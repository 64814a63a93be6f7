// Nodes that consume data; a null input marks the end of the stream.
#ifndef CORVANE_IFACE_ISINKNODE_H
#define CORVANE_IFACE_ISINKNODE_H

#include "Corvane/Iface/INode.h"
#include "Corvane/Util/Type.h"

#include <boost/any.hpp>

#include <memory>

namespace Corvane {

    // Splits a sink into an untyped base, through which a caller can drive any sink with a
    // boost::any, and a template that unwraps the value for the typed call.
    class CORVANE_EXPORT ISinkNodeBase : public INode {
       public:
        ~ISinkNodeBase() override;
        NodeCategory category() override { return NodeCategory::sinkNode; }
        virtual bool operator()(const boost::any& anyin) = 0;
    };

    template <class InputType>
    class CORVANE_EXPORT ISinkNode : public ISinkNodeBase {
       public:
        using input_type = InputType;
        using input_pointer = std::shared_ptr<const InputType>;

        // The any must hold exactly input_pointer: an empty any, or a shared_ptr to non-const
        // InputType, throws boost::bad_any_cast. The end of the stream therefore has to arrive as
        // a null input_pointer, not as an empty any.
        bool operator()(const boost::any& anyin) override
        {
            const input_pointer& in = boost::any_cast<const input_pointer&>(anyin);
            return (*this)(in);
        }
        virtual bool operator()(const input_pointer& in) = 0;
        std::vector<std::string> input_types() override { return {type_name<input_pointer>()}; }
    };

}  // namespace Corvane

#endif
