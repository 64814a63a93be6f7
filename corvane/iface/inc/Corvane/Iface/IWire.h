// One sense wire (segment) and the channel that reads it.
#ifndef CORVANE_IFACE_IWIRE_H
#define CORVANE_IFACE_IWIRE_H

#include "Corvane/Iface/IData.h"
#include "Corvane/Iface/WirePlaneId.h"
#include "Corvane/Util/Point.h"

namespace Corvane {

    class CORVANE_EXPORT IWire : public IData<IWire> {
       public:
        ~IWire() override;
        virtual int ident() const = 0;
        virtual int channel() const = 0;
        virtual WirePlaneId planeid() const = 0;
        // Position of the wire in its plane, in pitch order from 0.
        virtual int index() const = 0;
        // The wire's end points.
        virtual Ray ray() const = 0;
        Point center() const
        {
            const Ray r = ray();
            return (r.first + r.second) * 0.5;
        }
    };

}  // namespace Corvane

#endif
