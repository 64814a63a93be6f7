// Plain value implementations of wires, wire planes, faces and anodes, for
// geometry built in code (tests, examples) or read from files.
#ifndef CORVANE_IFACE_SIMPLEANODE_H
#define CORVANE_IFACE_SIMPLEANODE_H

#include "Corvane/Iface/IAnodePlane.h"

#include <memory>

namespace Corvane {

    // A wire whose values are fixed at construction and stored unchecked; the inherited center()
    // is worked out from the ray given here.
    class CORVANE_EXPORT SimpleWire : public IWire {
       public:
        // Three ints stand side by side in the order ident, index, channel, so swapping two of
        // them still compiles.
        SimpleWire(WirePlaneId planeid, int ident, int index, int channel, const Ray& ray)
            : m_planeid(planeid), m_ident(ident), m_index(index), m_channel(channel), m_ray(ray)
        {
        }
        ~SimpleWire() override;
        int ident() const override { return m_ident; }
        int channel() const override { return m_channel; }
        WirePlaneId planeid() const override { return m_planeid; }
        int index() const override { return m_index; }
        Ray ray() const override { return m_ray; }

       private:
        WirePlaneId m_planeid;
        int m_ident, m_index, m_channel;
        Ray m_ray;
    };

    class CORVANE_EXPORT SimpleWirePlane : public IWirePlane {
       public:
        // The wires are kept in the order given and not sorted by index, so the caller must pass
        // them in pitch order already. The vector and the Pimpos are copied, the wire objects are
        // shared.
        SimpleWirePlane(int ident, WirePlaneId planeid, const IWire::vector& wires, const Pimpos& pimpos)
            : m_ident(ident), m_planeid(planeid), m_wires(wires), m_pimpos(pimpos)
        {
        }
        ~SimpleWirePlane() override;
        int ident() const override { return m_ident; }
        WirePlaneId planeid() const override { return m_planeid; }
        // Points into this object, so it is never null but must not be used after the plane is
        // gone. The same lifetime holds for the reference from wires().
        const Pimpos* pimpos() const override { return &m_pimpos; }
        const IWire::vector& wires() const override { return m_wires; }

       private:
        int m_ident;
        WirePlaneId m_planeid;
        IWire::vector m_wires;
        Pimpos m_pimpos;
    };

    class CORVANE_EXPORT SimpleAnodeFace : public IAnodeFace {
       public:
        SimpleAnodeFace(int ident, const BoundingBox& sensitive, const IWirePlane::vector& planes)
            : m_ident(ident), m_sensitive(sensitive), m_planes(planes)
        {
        }
        ~SimpleAnodeFace() override;
        int ident() const override { return m_ident; }
        BoundingBox sensitive() const override { return m_sensitive; }
        // Returns a fresh copy of the vector on each call, though the planes behind its pointers
        // are shared. Keep the result in a variable before taking references or iterators into it.
        IWirePlane::vector planes() const override { return m_planes; }

       private:
        int m_ident;
        BoundingBox m_sensitive;
        IWirePlane::vector m_planes;
    };

    class CORVANE_EXPORT SimpleAnodePlane : public IAnodePlane {
       public:
        // The order of faces matters: the inherited channels() walks them in this order when it
        // lists the anode's channels.
        SimpleAnodePlane(int ident, const IAnodeFace::vector& faces) : m_ident(ident), m_faces(faces) {}
        ~SimpleAnodePlane() override;
        int ident() const override { return m_ident; }
        IAnodeFace::vector faces() const override { return m_faces; }

       private:
        int m_ident;
        IAnodeFace::vector m_faces;
    };

}  // namespace Corvane

#endif
