// One wire plane of an anode face.
#ifndef CORVANE_IFACE_IWIREPLANE_H
#define CORVANE_IFACE_IWIREPLANE_H

#include "Corvane/Iface/IWire.h"
#include "Corvane/Iface/WirePlaneId.h"
#include "Corvane/Util/Interface.h"
#include "Corvane/Util/Pimpos.h"

namespace Corvane {

    class CORVANE_EXPORT IWirePlane : public IComponent<IWirePlane> {
       public:
        ~IWirePlane() override;
        virtual int ident() const = 0;
        virtual WirePlaneId planeid() const = 0;
        virtual const Pimpos* pimpos() const = 0;
        // The plane's wires in index (pitch) order.
        virtual const IWire::vector& wires() const = 0;
    };

}  // namespace Corvane

#endif
