// A readout frame: traces of channels over a window starting at time().
#ifndef CORVANE_IFACE_IFRAME_H
#define CORVANE_IFACE_IFRAME_H

#include "Corvane/Iface/ITrace.h"

namespace Corvane {

    // What a frame's samples count: the induced signal in mV (floats), or
    // whole ADC counts (digitized frames, stored as integers).
    enum class SampleUnit { millivolt, adc_count };

    // The unit's name as archives record it: "mV" or "ADC".
    inline const char* sample_unit_name(SampleUnit unit) { return unit == SampleUnit::adc_count ? "ADC" : "mV"; }

    class CORVANE_EXPORT IFrame : public IData<IFrame> {
       public:
        ~IFrame() override;
        virtual int ident() const = 0;
        virtual double time() const = 0;
        // Sampling period of the traces.
        virtual double tick() const = 0;
        virtual ITrace::shared_vector traces() const = 0;
        // The unit of every trace's samples; millivolts unless a frame says otherwise.
        virtual SampleUnit sample_unit() const { return SampleUnit::millivolt; }
        // Length in ticks of the readout window the frame covers from time(),
        // as its maker counted it; 0 when the frame does not say.
        virtual int nticks() const { return 0; }
    };

}  // namespace Corvane

#endif
