/*
 * Grows an axis-aligned box point by point, so the two ends of a ray may come in either order.
 */
#include "Corvane/Util/BoundingBox.h"

#include <algorithm>

namespace Corvane {

    BoundingBox::BoundingBox(const Ray& corners)
    {
        (*this)(corners.first);
        (*this)(corners.second);
    }

    void BoundingBox::operator()(const Point& p)
    {
        // The first point becomes both corners, as there are no earlier bounds to compare with.
        if (m_empty) {
            m_bounds = Ray(p, p);
            m_empty = false;
            return;
        }
        for (int i = 0; i < 3; ++i) {
            m_bounds.first[i] = std::min(m_bounds.first[i], p[i]);
            m_bounds.second[i] = std::max(m_bounds.second[i], p[i]);
        }
    }

    bool BoundingBox::inside(const Point& p) const
    {
        if (m_empty) {
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            // Both comparisons are strict, so a point on a face counts as inside.
            if (p[i] < m_bounds.first[i] || p[i] > m_bounds.second[i]) {
                return false;
            }
        }
        return true;
    }

}  // namespace Corvane
