// Per-patch arithmetic of the batch sampling kernels, callable from host tests.
#ifndef CORVANEPARDRIFT_DETAIL_PATCHMATH_H
#define CORVANEPARDRIFT_DETAIL_PATCHMATH_H

#include <Kokkos_Core.hpp>

namespace Corvane::Pardrift::detail {

    // The run of bins of a uniform binning that a Gaussian's +-nsigma range
    // covers: offset = first bin (clamped at 0), count = number of bins.
    struct BinRun {
        int offset;
        int count;
    };

    // Bin index of x truncated toward zero, as an int; the ratio is bounded
    // first so that far-away values convert without overflow (the bound lies
    // outside [-1, nbins + 1], where the clamps below give the same run).
    KOKKOS_INLINE_FUNCTION int truncated_bin(double x, double minval, double binsize, int nbins)
    {
        double ratio = (x - minval) / binsize;
        if (ratio < -2.0) {
            ratio = -2.0;
        }
        if (ratio > nbins + 2.0) {
            ratio = nbins + 2.0;
        }
        return int(ratio);
    }

    // [center - nsigma sigma, center + nsigma sigma] over the binning. A range
    // that misses the binning altogether gets no bins (a range ending just
    // below minval would otherwise truncate into bin 0, and one starting
    // above the last bin would give a negative count).
    KOKKOS_INLINE_FUNCTION BinRun patch_bin_run(double center, double sigma, int nsigma, double minval,
                                                double binsize, int nbins)
    {
        const double lo = center - nsigma * sigma;
        const double hi = center + nsigma * sigma;
        int first = truncated_bin(lo, minval, binsize, nbins);
        if (first < 0) {
            first = 0;
        }
        int end = truncated_bin(hi, minval, binsize, nbins) + 1;
        if (end > nbins) {
            end = nbins;
        }
        int count = end - first;
        if (count < 0 || hi < minval) {
            count = 0;
        }
        return {first, count};
    }

    // Mass of the unit Gaussian (center, sigma) in [x1, x1 + binsize], as an
    // erf difference.
    KOKKOS_INLINE_FUNCTION double bin_mass(double x1, double binsize, double center, double sigma)
    {
        const double factor = 1.4142135623730951 * sigma;
        const double x = (x1 - center) / factor;
        return 0.5 * Kokkos::Experimental::erf(x + binsize / factor) - 0.5 * Kokkos::Experimental::erf(x);
    }

    // Share of the charge in [x1, x1 + binsize] that belongs to x1 under
    // linear sharing, for a Gaussian whose mass in the bin is `mass`.
    KOKKOS_INLINE_FUNCTION double linear_weight(double x1, double binsize, double center, double sigma, double mass)
    {
        const double x2 = x1 + binsize;
        const double rel1 = (x1 - center) / sigma;
        const double rel2 = rel1 + binsize / sigma;
        const double gaus1 = Kokkos::Experimental::exp(-0.5 * (rel1 * rel1));
        const double gaus2 = Kokkos::Experimental::exp(-0.5 * (rel2 * rel2));
        return sigma / binsize * (gaus2 - gaus1) / 2.5066282746310002 / mass + (x2 - center) / binsize;
    }

}  // namespace Corvane::Pardrift::detail

#endif
