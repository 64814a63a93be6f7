// One-in, one-out nodes, with a type-erased call over boost::any.
#ifndef CORVANE_IFACE_IFUNCTIONNODE_H
#define CORVANE_IFACE_IFUNCTIONNODE_H

#include "Corvane/Iface/INode.h"
#include "Corvane/Util/Type.h"

#include <boost/any.hpp>

#include <memory>

namespace Corvane {

    class CORVANE_EXPORT IFunctionNodeBase : public INode {
       public:
        ~IFunctionNodeBase() override;
        NodeCategory category() override { return NodeCategory::functionNode; }
        // Unwraps anyin (a wrong type raises boost::bad_any_cast), calls the
        // typed call and stores its output in anyout when it returns true.
        virtual bool operator()(const boost::any& anyin, boost::any& anyout) = 0;
    };

    template <class InputType, class OutputType>
    class CORVANE_EXPORT IFunctionNode : public IFunctionNodeBase {
       public:
        using input_type = InputType;
        using output_type = OutputType;
        using input_pointer = std::shared_ptr<const InputType>;
        using output_pointer = std::shared_ptr<const OutputType>;

        bool operator()(const boost::any& anyin, boost::any& anyout) override
        {
            const input_pointer& in = boost::any_cast<const input_pointer&>(anyin);
            output_pointer out;
            const bool ok = (*this)(in, out);
            if (ok) {
                anyout = out;
            }
            return ok;
        }

        // The typed call; a null in marks the end of the stream.
        virtual bool operator()(const input_pointer& in, output_pointer& out) = 0;

        std::vector<std::string> input_types() override { return {type_name<input_pointer>()}; }
        std::vector<std::string> output_types() override { return {type_name<output_pointer>()}; }
    };

}  // namespace Corvane

#endif
