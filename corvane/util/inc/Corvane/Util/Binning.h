// A uniform binning of [min, max] into nbins bins.
#ifndef CORVANE_UTIL_BINNING_H
#define CORVANE_UTIL_BINNING_H

#include "Corvane/Util/Export.h"

#include <ostream>
#include <utility>

namespace Corvane {

    class CORVANE_EXPORT Binning {
       public:
        Binning() = default;
        Binning(int nbins, double minval, double maxval)
            : m_nbins(nbins), m_min(minval), m_max(maxval), m_binsize(nbins > 0 ? (maxval - minval) / nbins : 0.0)
        {
        }

        int nbins() const { return m_nbins; }
        double min() const { return m_min; }
        double max() const { return m_max; }
        double binsize() const { return m_binsize; }
        std::pair<double, double> range() const { return {m_min, m_max}; }

        // Bin holding x: (x - min) / binsize truncated toward zero (so values
        // just below min also give 0, and out-of-range values give indices
        // outside [0, nbins)).
        int bin(double x) const { return int((x - m_min) / m_binsize); }
        // Lower edge of bin i.
        double edge(int i) const { return m_min + i * m_binsize; }
        double center(int i) const { return m_min + (i + 0.5) * m_binsize; }
        bool inside(double x) const { return m_min <= x && x < m_max; }
        bool inbounds(int i) const { return 0 <= i && i < m_nbins; }
        // End-exclusive run of bins touched by [a, b], clamped to the binning.
        std::pair<int, int> sample_bin_range(double a, double b) const
        {
            const int lo = bin(a), hi = bin(b) + 1;
            return {lo > 0 ? lo : 0, hi < m_nbins ? hi : m_nbins};
        }

        bool operator==(const Binning& o) const { return m_nbins == o.m_nbins && m_min == o.m_min && m_max == o.m_max; }

       private:
        int m_nbins = 0;
        double m_min = 0.0, m_max = 0.0, m_binsize = 0.0;
    };

    inline std::ostream& operator<<(std::ostream& os, const Binning& b)
    {
        return os << b.nbins() << "@[" << b.min() << "," << b.max() << "]";
    }

}  // namespace Corvane

#endif
