// One face of an anode: its sensitive volume and its wire planes in order.
#ifndef CORVANE_IFACE_IANODEFACE_H
#define CORVANE_IFACE_IANODEFACE_H

#include "Corvane/Iface/IWirePlane.h"
#include "Corvane/Util/BoundingBox.h"

namespace Corvane {

    class CORVANE_EXPORT IAnodeFace : public IComponent<IAnodeFace> {
       public:
        ~IAnodeFace() override;
        virtual int ident() const = 0;
        // An empty box marks the face insensitive.
        virtual BoundingBox sensitive() const = 0;
        virtual IWirePlane::vector planes() const = 0;
        int nplanes() const { return int(planes().size()); }
    };

}  // namespace Corvane

#endif
