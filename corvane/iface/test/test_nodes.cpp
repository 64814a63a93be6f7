// The node interfaces' type-erased calls and the plain value types.
#include "Corvane/Iface/IDepoSetSource.h"
#include "Corvane/Iface/IFrameFilter.h"
#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"

#include <gtest/gtest.h>

using namespace Corvane;

namespace {
    // Passes frames on while `pass` is true; reports failure otherwise.
    class Gate : public IFrameFilter {
       public:
        bool pass = true;
        bool operator()(const input_pointer& in, output_pointer& out) override
        {
            if (!pass) {
                return false;
            }
            // Hands on the same frame object, not a copy, which lets the test compare pointers.
            out = in;
            return true;
        }
    };

    // Counts up to three sets, then ends the stream.
    class Counter : public IDepoSetSource {
       public:
        // Both the number of sets made so far and the ident of the next one.
        int made = 0;
        bool operator()(output_pointer& out) override
        {
            // The increment runs only while a set is made, so made stays at 3 however often the
            // ended source is called. The end is a null output with a true return; false would
            // mean failure.
            out = made < 3 ? std::make_shared<SimpleDepoSet>(made++, IDepo::vector{}) : nullptr;
            return true;
        }
    };

    IFrame::pointer frame(int ident) { return std::make_shared<SimpleFrame>(ident, 0.0, ITrace::vector{}, 500.0); }
}  // namespace

TEST(FunctionNode, TypeErasedCallUnwrapsChecksTheTypeAndStoresOnlyOnSuccess)
{
    Gate gate;
    // The call goes through the base because the typed operator() declared in Gate hides the
    // boost::any overload.
    IFunctionNodeBase& node = gate;
    EXPECT_EQ(node.category(), NodeCategory::functionNode);
    EXPECT_EQ(static_cast<int>(node.category()), 3);
    EXPECT_EQ(node.concurrency(), 1);

    const auto f = frame(4);
    boost::any out;
    ASSERT_TRUE(node(boost::any(f), out));
    EXPECT_EQ(boost::any_cast<IFrame::pointer>(out), f);

    gate.pass = false;
    // A string is put in first so that any write to the output would show: the cast back to
    // std::string would then throw.
    boost::any untouched = std::string("kept");
    EXPECT_FALSE(node(boost::any(frame(5)), untouched));
    EXPECT_EQ(boost::any_cast<std::string>(untouched), "kept");

    // Gate still refuses frames here and would return false, so the exception shows that the type
    // is checked before Gate is reached.
    EXPECT_THROW(node(boost::any(42), out), boost::bad_any_cast);
    EXPECT_EQ(node.input_types(), node.output_types());  // a frame filter: frames in, frames out
}

TEST(SourceNode, SkipDropsOutputsAndStopsAtTheEndOfTheStream)
{
    Counter source;
    EXPECT_EQ(source.category(), NodeCategory::sourceNode);
    // Drops the sets with idents 0 and 1, so the next one out has ident 2.
    source.skip(2);
    boost::any out;
    // The cast reaches the boost::any overload, which Counter's own operator() hides.
    ASSERT_TRUE(static_cast<ISourceNodeBase&>(source)(out));
    EXPECT_EQ(boost::any_cast<IDepoSet::pointer>(out)->ident(), 2);
    // Three sets are already made, so the first call gives null and skip returns without trying
    // the other four.
    source.skip(5);  // past the end: stops there
    EXPECT_EQ(source.made, 3);
}

TEST(SimpleAnode, ChannelsInFacePlaneWireOrder)
{
    const Pimpos pimpos(2, 0.0, 5.0);
    // Builds a plane of two wires on consecutive channels: plane(10) reads channels 10 and 11.
    auto plane = [&](int first) {
        IWire::vector wires;
        for (int w = 0; w < 2; ++w) {
            wires.push_back(std::make_shared<SimpleWire>(WirePlaneId(), w, w, first + w, Ray()));
        }
        return std::make_shared<SimpleWirePlane>(0, WirePlaneId(), wires, pimpos);
    };
    auto face0 = std::make_shared<SimpleAnodeFace>(0, BoundingBox(), IWirePlane::vector{plane(10), plane(20)});
    auto face1 = std::make_shared<SimpleAnodeFace>(1, BoundingBox(), IWirePlane::vector{plane(5)});
    const SimpleAnodePlane anode(3, {face0, face1});
    // Channels 5 and 6 come last although they are the smallest, since their face is second; a
    // sorted result would fail here.
    EXPECT_EQ(anode.channels(), (std::vector<int>{10, 11, 20, 21, 5, 6}));
    EXPECT_EQ(anode.nfaces(), 2);
    EXPECT_EQ(face0->nplanes(), 2);
}

TEST(SimpleValues, DepoDefaultsAndTraceSamples)
{
    // The charge is given to show that a negative value is accepted, while the arguments after it
    // fall back to their defaults.
    const SimpleDepo depo(100.0, Point(1, 2, 3), -50.0);
    EXPECT_EQ(depo.extent_long(), 0.0);
    EXPECT_EQ(depo.extent_tran(), 0.0);
    EXPECT_EQ(depo.prior(), nullptr);
    // The temporary vector selects the moving constructor, and the zero in the middle is kept as a
    // sample, so the size is 3.
    const SimpleTrace trace(7, 12, ITrace::ChargeSequence{1.0f, 0.0f, 2.0f});
    EXPECT_EQ(trace.channel(), 7);
    EXPECT_EQ(trace.tbin(), 12);
    EXPECT_EQ(trace.charge().size(), 3u);
}
