// Three-vectors: Point for positions, Vector for directions, Ray for a pair.
#ifndef CORVANE_UTIL_POINT_H
#define CORVANE_UTIL_POINT_H

#include <cmath>
#include <ostream>
#include <utility>
#include <vector>

namespace Corvane {

    // A 3-vector of T with the usual arithmetic; prints as "(x y z)".
    template <typename T>
    class D3Vector {
       public:
        // Yields the zero vector, because m_v carries its own initialiser.
        D3Vector() = default;
        D3Vector(T x, T y, T z) : m_v{x, y, z} {}

        T x() const { return m_v[0]; }
        T y() const { return m_v[1]; }
        T z() const { return m_v[2]; }
        // No bounds check here or in the writable overload: i must be 0, 1 or 2.
        T operator[](int i) const { return m_v[i]; }
        T& operator[](int i) { return m_v[i]; }

        T dot(const D3Vector& o) const { return x() * o.x() + y() * o.y() + z() * o.z(); }
        // Right-handed and order-dependent: (1 0 0) cross (0 1 0) is (0 0 1), and swapping the
        // operands flips the sign.
        D3Vector cross(const D3Vector& o) const
        {
            return {y() * o.z() - z() * o.y(), z() * o.x() - x() * o.z(), x() * o.y() - y() * o.x()};
        }
        // Square root of the vector's dot product with itself, so (3 4 0) gives 5.
        T magnitude() const { return std::sqrt(dot(*this)); }
        // Unit vector along this one; the zero vector stays zero.
        D3Vector norm() const
        {
            // The test on mag prevents a division by zero. A NaN magnitude also fails it, and the
            // vector then comes back unchanged.
            const T mag = magnitude();
            return mag > 0 ? *this / mag : *this;
        }

        D3Vector operator+(const D3Vector& o) const { return {x() + o.x(), y() + o.y(), z() + o.z()}; }
        D3Vector operator-(const D3Vector& o) const { return {x() - o.x(), y() - o.y(), z() - o.z()}; }
        D3Vector operator-() const { return {-x(), -y(), -z()}; }
        D3Vector operator*(T s) const { return {x() * s, y() * s, z() * s}; }
        D3Vector operator/(T s) const { return {x() / s, y() / s, z() / s}; }
        // The sum is completed in a temporary before it is assigned, so v += v is well defined.
        D3Vector& operator+=(const D3Vector& o) { return *this = *this + o; }
        D3Vector& operator-=(const D3Vector& o) { return *this = *this - o; }
        // Exact comparison without tolerance: results that differ only by rounding are unequal,
        // and a vector holding a NaN is unequal even to itself.
        bool operator==(const D3Vector& o) const
        {
            return m_v[0] == o.m_v[0] && m_v[1] == o.m_v[1] && m_v[2] == o.m_v[2];
        }
        bool operator!=(const D3Vector& o) const { return !(*this == o); }

       private:
        T m_v[3] = {0, 0, 0};
    };

    // T is deduced from both arguments, so the scalar must have exactly the element type: 2.0 * v
    // compiles for a Point, 2 * v does not. The member v * 2 does convert its argument.
    template <typename T>
    D3Vector<T> operator*(T s, const D3Vector<T>& v)
    {
        return v * s;
    }

    // "(", the coordinates separated by one blank in the stream's format, ")".
    template <typename T>
    std::ostream& operator<<(std::ostream& os, const D3Vector<T>& v)
    {
        return os << "(" << v.x() << " " << v.y() << " " << v.z() << ")";
    }

    using Point = D3Vector<double>;
    using Vector = D3Vector<double>;
    using PointVector = std::vector<Point>;
    using Ray = std::pair<Point, Point>;

    inline std::ostream& operator<<(std::ostream& os, const Ray& r)
    {
        return os << "[" << r.first << " --> " << r.second << "]";
    }

}  // namespace Corvane

#endif
