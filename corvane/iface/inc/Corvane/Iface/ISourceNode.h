// Nodes that produce data; a null output marks the end of the stream.
#ifndef CORVANE_IFACE_ISOURCENODE_H
#define CORVANE_IFACE_ISOURCENODE_H

#include "Corvane/Iface/INode.h"
#include "Corvane/Util/Type.h"

#include <boost/any.hpp>

#include <memory>

namespace Corvane {

    class CORVANE_EXPORT ISourceNodeBase : public INode {
       public:
        ~ISourceNodeBase() override;
        NodeCategory category() override { return NodeCategory::sourceNode; }
        virtual bool operator()(boost::any& anyout) = 0;
        // How many outputs (end of stream not counted) the source will give, or -1 if unknown.
        virtual int expected_count() const { return -1; }
        // Skip the next n outputs without making them, where the source can.
        virtual void skip(int n) = 0;
    };

    template <class OutputType>
    class CORVANE_EXPORT ISourceNode : public ISourceNodeBase {
       public:
        using output_type = OutputType;
        using output_pointer = std::shared_ptr<const OutputType>;

        bool operator()(boost::any& anyout) override
        {
            output_pointer out;
            const bool ok = (*this)(out);
            if (ok) {
                anyout = out;
            }
            return ok;
        }
        virtual bool operator()(output_pointer& out) = 0;
        // Default skip: make and drop n outputs.
        void skip(int n) override
        {
            for (int i = 0; i < n; ++i) {
                output_pointer out;
                if (!(*this)(out) || !out) {
                    return;
                }
            }
        }
        std::vector<std::string> output_types() override { return {type_name<output_pointer>()}; }
    };

}  // namespace Corvane

#endif
