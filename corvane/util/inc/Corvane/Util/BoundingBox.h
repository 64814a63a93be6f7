// An axis-aligned box grown from the points added to it.
#ifndef CORVANE_UTIL_BOUNDINGBOX_H
#define CORVANE_UTIL_BOUNDINGBOX_H

#include "Corvane/Util/Export.h"
#include "Corvane/Util/Point.h"

namespace Corvane {

    // Closed box: a point on a face is inside, so a point on the face two
    // boxes share belongs to both. Empty until a point is added.
    class CORVANE_EXPORT BoundingBox {
       public:
        BoundingBox() = default;
        // The box spanned by the two corners of the ray, in any order.
        explicit BoundingBox(const Ray& corners);

        // Grow the box to hold the point.
        void operator()(const Point& p);
        bool inside(const Point& p) const;
        bool empty() const { return m_empty; }
        // (lower corner, upper corner); both zero while empty.
        const Ray& bounds() const { return m_bounds; }

       private:
        Ray m_bounds;
        bool m_empty = true;
    };

}  // namespace Corvane

#endif
