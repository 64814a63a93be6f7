// The impact responses of one wire plane, over impact positions relative to a wire.
#ifndef CORVANE_IFACE_IPLANEIMPACTRESPONSE_H
#define CORVANE_IFACE_IPLANEIMPACTRESPONSE_H

#include "Corvane/Iface/IImpactResponse.h"

namespace Corvane {

    class CORVANE_EXPORT IPlaneImpactResponse : public IComponent<IPlaneImpactResponse> {
       public:
        ~IPlaneImpactResponse() override;
        // The stored response whose relative pitch position is nearest to
        // relpitch (the first on a tie, the outermost beyond the stored range).
        virtual IImpactResponse::pointer closest(double relpitch) const = 0;
        // Wire pitch (a length).
        virtual double pitch() const = 0;
        // Distance between neighbouring impact positions (a length).
        virtual double impact() const = 0;
        // Number of wires a response spans (odd: the wire and its neighbours).
        virtual int nwires() const = 0;
        // Number of ticks of the spectra.
        virtual int nbins() const = 0;
        // Sampling period of the time responses (a time): a frame convolved
        // with them has this tick.
        virtual double tick() const = 0;
    };

}  // namespace Corvane

#endif
