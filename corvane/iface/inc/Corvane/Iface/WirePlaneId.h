// Identifies a wire plane by layer, face and anode.
#ifndef CORVANE_IFACE_WIREPLANEID_H
#define CORVANE_IFACE_WIREPLANEID_H

#include "Corvane/Util/Export.h"

#include <ostream>

namespace Corvane {

    // The values are separate bits, not consecutive numbers: w is 4, while its index() is 2. Use
    // index(), not a cast, to address an array by plane.
    enum class WirePlaneLayer { unknown = 0, u = 1, v = 2, w = 4 };

    class CORVANE_EXPORT WirePlaneId {
       public:
        // Not explicit, so a bare WirePlaneLayer converts to an id on face 0 of anode 0.
        WirePlaneId(WirePlaneLayer layer = WirePlaneLayer::unknown, int face = 0, int apa = 0)
            : m_layer(layer), m_face(face), m_apa(apa)
        {
        }
        WirePlaneLayer layer() const { return m_layer; }
        // 0, 1, 2 for u, v, w; -1 for unknown.
        int index() const
        {
            switch (m_layer) {
                case WirePlaneLayer::u:
                    return 0;
                case WirePlaneLayer::v:
                    return 1;
                case WirePlaneLayer::w:
                    return 2;
                default:
                    return -1;
            }
        }
        int face() const { return m_face; }
        int apa() const { return m_apa; }
        // All three parts must match, so the u planes of two faces of one anode are different ids.
        bool operator==(const WirePlaneId& o) const
        {
            return m_layer == o.m_layer && m_face == o.m_face && m_apa == o.m_apa;
        }

       private:
        WirePlaneLayer m_layer;
        int m_face, m_apa;
    };

    inline std::ostream& operator<<(std::ostream& os, const WirePlaneId& id)
    {
        static const char* names[] = {"u", "v", "w"};
        const int i = id.index();
        // The sign test must come before the lookup, because an unknown layer has index -1. Layer
        // v on face 1 of apa 2 prints as "[apa 2 face 1 plane v]", and a default id as "[apa 0
        // face 0 plane ?]".
        return os << "[apa " << id.apa() << " face " << id.face() << " plane " << (i < 0 ? "?" : names[i]) << "]";
    }

}  // namespace Corvane

#endif
