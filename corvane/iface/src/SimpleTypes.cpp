/*
 * Defines the destructors that the plain value types only declare in their headers, so each class
 * has one non-inline virtual function and its vtable is emitted here under common ABIs.
 */
#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"

namespace Corvane {

    SimpleDepo::~SimpleDepo() = default;
    SimpleDepoSet::~SimpleDepoSet() = default;
    SimpleTrace::~SimpleTrace() = default;
    SimpleFrame::~SimpleFrame() = default;
    SimpleWire::~SimpleWire() = default;
    SimpleWirePlane::~SimpleWirePlane() = default;
    SimpleAnodeFace::~SimpleAnodeFace() = default;
    SimpleAnodePlane::~SimpleAnodePlane() = default;

}  // namespace Corvane
