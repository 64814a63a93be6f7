// A small detector for frame-simulation tests: an anode of two faces with
// three planes each, and plane impact responses that are a unit impulse at
// wire offset 0 for every impact position and zero elsewhere.
#ifndef PARDRIFT_TEST_DRIVER_DETECTOR_H
#define PARDRIFT_TEST_DRIVER_DETECTOR_H

#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Util/Units.h"

#include <cmath>
#include <memory>

namespace pardrift_test {

    using namespace Corvane;

    constexpr double k_pitch = 5 * units::mm;
    constexpr double k_impact = 0.5 * units::mm;

    // Face f covers x in [0, 1000] (f = 0) or [-1000, 0] (f = 1); every plane
    // has nwires wires along z at y = 0, 5, 10, ... mm. Channels are
    // 1000 * (face + 1) + 100 * plane + wire. A face with sensitive = false
    // gets an empty box. short_plane >= 0 gives that plane of face 0 one wire
    // too few (a malformed anode).
    inline IAnodePlane::pointer make_two_face_anode(int nwires, bool sensitive = true, int short_plane = -1)
    {
        IAnodeFace::vector faces;
        for (int face = 0; face < 2; ++face) {
            IWirePlane::vector planes;
            for (int plane = 0; plane < 3; ++plane) {
                const WirePlaneId wpid(plane == 0   ? WirePlaneLayer::u
                                       : plane == 1 ? WirePlaneLayer::v
                                                    : WirePlaneLayer::w,
                                       face, 0);
                const Pimpos pimpos(nwires, 0.0, (nwires - 1) * k_pitch);
                IWire::vector wires;
                const int nmade = (face == 0 && plane == short_plane) ? nwires - 1 : nwires;
                for (int w = 0; w < nmade; ++w) {
                    const double y = w * k_pitch;
                    wires.push_back(std::make_shared<SimpleWire>(wpid, w, w, 1000 * (face + 1) + 100 * plane + w,
                                                                 Ray(Point(0, y, -100), Point(0, y, 100))));
                }
                planes.push_back(std::make_shared<SimpleWirePlane>(plane, wpid, wires, pimpos));
            }
            const double x0 = face == 0 ? 0.0 : -1000.0;
            const BoundingBox box =
                sensitive ? BoundingBox(Ray(Point(x0, -k_pitch, -100), Point(x0 + 1000, nwires * k_pitch, 100)))
                          : BoundingBox();
            faces.push_back(std::make_shared<SimpleAnodeFace>(face, box, planes));
        }
        return std::make_shared<SimpleAnodePlane>(7, faces);
    }

    // A response whose time response is amplitude at tick 0 and zero after.
    class ImpulseResponse : public IImpactResponse {
       public:
        ImpulseResponse(int nbins, float amplitude) : m_spectrum(nbins, {amplitude, 0.0f}) {}
        int impact() const override { return 0; }
        const Waveform::compseq_t& spectrum() const override { return m_spectrum; }
        int waveform_length() const override { return 1; }

       private:
        Waveform::compseq_t m_spectrum;
    };

    // Unit impulse for charge within half a pitch of the wire (the edge
    // groups, which lie just inside the pitch cell, included), zero beyond.
    class ImpulsePlaneResponse : public IPlaneImpactResponse {
       public:
        explicit ImpulsePlaneResponse(int nbins = 64)
            : m_nbins(nbins),
              m_unit(std::make_shared<ImpulseResponse>(nbins, 1.0f)),
              m_zero(std::make_shared<ImpulseResponse>(nbins, 0.0f))
        {
        }
        IImpactResponse::pointer closest(double relpitch) const override
        {
            return std::abs(relpitch) <= 0.5 * k_pitch ? m_unit : m_zero;
        }
        double pitch() const override { return k_pitch; }
        double impact() const override { return k_impact; }
        int nwires() const override { return 21; }
        int nbins() const override { return m_nbins; }
        double tick() const override { return 0.5 * units::us; }

       private:
        int m_nbins;
        IImpactResponse::pointer m_unit, m_zero;
    };

}  // namespace pardrift_test

#endif
