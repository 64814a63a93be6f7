// The field-and-electronics response of a wire to charge drifting at one
// impact position.
#ifndef CORVANE_IFACE_IIMPACTRESPONSE_H
#define CORVANE_IFACE_IIMPACTRESPONSE_H

#include "Corvane/Util/Interface.h"
#include "Corvane/Util/Waveform.h"

namespace Corvane {

    class CORVANE_EXPORT IImpactResponse : public IComponent<IImpactResponse> {
       public:
        ~IImpactResponse() override;
        // Impact position index of this response within its plane response.
        virtual int impact() const = 0;
        // Spectrum over the response's configured length in ticks.
        virtual const Waveform::compseq_t& spectrum() const = 0;
        // Number of ticks of the time response before that padding.
        virtual int waveform_length() const = 0;
    };

}  // namespace Corvane

#endif
