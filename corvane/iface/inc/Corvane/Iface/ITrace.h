// The samples of one channel from a starting tick.
#ifndef CORVANE_IFACE_ITRACE_H
#define CORVANE_IFACE_ITRACE_H

#include "Corvane/Iface/IData.h"

#include <vector>

namespace Corvane {

    class CORVANE_EXPORT ITrace : public IData<ITrace> {
       public:
        using ChargeSequence = std::vector<float>;
        ~ITrace() override;
        virtual int channel() const = 0;
        // Tick of the first sample, counted from the frame's time.
        virtual int tbin() const = 0;
        virtual const ChargeSequence& charge() const = 0;
    };

}  // namespace Corvane

#endif
