// An anode built from a geometry .json file.
#ifndef CORVANE_STD_ANODEPLANE_H
#define CORVANE_STD_ANODEPLANE_H

#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"

#include <string>

namespace Corvane::Std {

    // Configuration: "geometry", the path of the geometry file (a relative path
    // is taken as given; the job runner resolves paths against the job file),
    // or "anode", the same content inline. The keys of the geometry
    // (examples/README.md): lengths in mm, angles in degrees,
    //   {"ident": 0, "faces": [{"ident": 0,
    //      "sensitive": [[x, y, z], [x, y, z]],      two corners of the box
    //      "planes": [{"ident": 0, "layer": "u",     u, v or w (default by order)
    //                  "x": 14.28,                   drift coordinate of the plane
    //                  "angle": 35.7,                wire angle from the vertical (y)
    //                  "pitch": 4.67, "nwires": 800,
    //                  "first_pitch": -1866.0,       pitch coordinate of wire 0
    //                                                (default: wires centred)
    //                  "center": [y, z],             origin of the pitch coordinate
    //                                                (default: the box's centre)
    //                  "first_channel": 0,
    //                  "channels": [...] or {"period": 800, "start": 0, "step": 1}
    //                                                optional: each wire's channel
    //                 }, ...]}, ...]}
    // Wire w of a plane lies along (0, -cos a, -sin a) through the point at
    // pitch coordinate first_pitch + w pitch along (0, -sin a, cos a) from
    // (x, center); its channel is first_channel + w (or channels[w], or
    // first_channel + (start + step w) mod period) and its ends are where it
    // leaves the box's y-z rectangle. Channels are unique in the anode,
    // except that planes which give "channels" may share channels within one
    // layer: wires wound around the frame read segments on both faces. The plane's Pimpos has that origin and
    // those directions, so its axis 0 (pitch x wire) is +x on every plane.
    class CORVANE_EXPORT AnodePlane : public IAnodePlane, public IConfigurable {
       public:
        AnodePlane();
        ~AnodePlane() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;

        int ident() const override { return m_ident; }
        IAnodeFace::vector faces() const override { return m_faces; }

        // Build the faces from a geometry value; source names it in messages.
        void build(const Configuration& geometry, const std::string& source);

       private:
        int m_ident = 0;
        IAnodeFace::vector m_faces;
    };

}  // namespace Corvane::Std

#endif
