// An anode: its faces and the channels they read.
#ifndef CORVANE_IFACE_IANODEPLANE_H
#define CORVANE_IFACE_IANODEPLANE_H

#include "Corvane/Iface/IAnodeFace.h"

#include <vector>

namespace Corvane {

    class CORVANE_EXPORT IAnodePlane : public IComponent<IAnodePlane> {
       public:
        ~IAnodePlane() override;
        virtual int ident() const = 0;
        virtual IAnodeFace::vector faces() const = 0;
        int nfaces() const { return int(faces().size()); }
        // Every channel of every face and plane, in face, plane, wire order;
        // a channel that reads several wire segments comes once, at its first.
        virtual std::vector<int> channels() const;
    };

}  // namespace Corvane

#endif
