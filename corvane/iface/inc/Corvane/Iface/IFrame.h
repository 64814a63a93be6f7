// A readout frame: traces of channels over a window starting at time().
#ifndef CORVANE_IFACE_IFRAME_H
#define CORVANE_IFACE_IFRAME_H

#include "Corvane/Iface/ITrace.h"

namespace Corvane {

    class CORVANE_EXPORT IFrame : public IData<IFrame> {
       public:
        ~IFrame() override;
        virtual int ident() const = 0;
        virtual double time() const = 0;
        // Sampling period of the traces.
        virtual double tick() const = 0;
        virtual ITrace::shared_vector traces() const = 0;
    };

}  // namespace Corvane

#endif
