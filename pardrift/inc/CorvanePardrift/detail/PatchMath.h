// Per-patch arithmetic of the batch sampling kernels, callable from host tests.
#ifndef CORVANEPARDRIFT_DETAIL_PATCHMATH_H
#define CORVANEPARDRIFT_DETAIL_PATCHMATH_H

#include <Kokkos_Core.hpp>

#include <cstddef>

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

    // Half the erf of an edge x of the unit Gaussian (center, sigma), given
    // inv_width = 1 / (sqrt(2) sigma): a bin's mass is the difference of its
    // two edges' values, so a run of n bins needs n + 1 erf calls.
    KOKKOS_INLINE_FUNCTION double half_erf_at_edge(double x, double center, double inv_width)
    {
        return 0.5 * Kokkos::Experimental::erf((x - center) * inv_width);
    }

    // Mass of the unit Gaussian (center, sigma) in [x1, x1 + binsize], as an
    // erf difference.
    KOKKOS_INLINE_FUNCTION double bin_mass(double x1, double binsize, double center, double sigma)
    {
        const double inv_width = 1 / (1.4142135623730951 * sigma);
        return half_erf_at_edge(x1 + binsize, center, inv_width) - half_erf_at_edge(x1, center, inv_width);
    }

    // The Gaussian shape exp(-rel^2 / 2) at rel = (x - center) / sigma.
    KOKKOS_INLINE_FUNCTION double gaussian_shape(double rel) { return Kokkos::Experimental::exp(-0.5 * (rel * rel)); }

    // The Gaussian shape exp(-rel^2 / 2) at equally spaced edges rel0,
    // rel0 + step, ...: each value is the previous one times a ratio that
    // itself shrinks by exp(-step^2) per edge, so a run of edges costs two
    // exp calls however long it is (plus exp(-step^2) once), at a relative
    // error of about edges^2 / 2 roundings.
    struct EdgeGaussians {
        double value;       // at the current edge
        double ratio;       // next edge's value over this one's
        double ratio_step;  // exp(-step^2)

        KOKKOS_INLINE_FUNCTION void advance()
        {
            value *= ratio;
            ratio *= ratio_step;
        }
    };
    KOKKOS_INLINE_FUNCTION EdgeGaussians edge_gaussians(double rel0, double step, double ratio_step)
    {
        return {gaussian_shape(rel0), Kokkos::Experimental::exp(-rel0 * step - 0.5 * (step * step)), ratio_step};
    }

    // Whether the recurrence from rel0 stays in range: its first value and
    // ratio must neither underflow nor overflow (a Gaussian much narrower
    // than a bin, seen from a far edge, fails this and is computed edge by
    // edge instead).
    KOKKOS_INLINE_FUNCTION bool edge_recurrence_in_range(double rel0, double step)
    {
        return 0.5 * (rel0 * rel0) < 600.0 && Kokkos::Experimental::fabs(rel0 * step) + 0.5 * (step * step) < 600.0;
    }

    // Share of a bin's charge that belongs to its lower edge under linear
    // sharing: shape_scale (gaus2 - gaus1) / mass + upper_offset, with
    // shape_scale = sigma / binsize / sqrt(2 pi), upper_offset = (x2 -
    // center) / binsize, gaus1 and gaus2 the Gaussian's shape at the bin's
    // edges x1 and x2, and mass its mass in the bin.
    KOKKOS_INLINE_FUNCTION double linear_weight_from_edges(double shape_scale, double upper_offset, double gaus1,
                                                           double gaus2, double mass)
    {
        return shape_scale * (gaus2 - gaus1) / mass + upper_offset;
    }

    KOKKOS_INLINE_FUNCTION double linear_weight(double x1, double binsize, double center, double sigma, double mass)
    {
        const double rel1 = (x1 - center) / sigma;
        const double rel2 = rel1 + binsize / sigma;
        return linear_weight_from_edges(sigma / binsize / 2.5066282746310002, (x1 + binsize - center) / binsize,
                                        gaussian_shape(rel1), gaussian_shape(rel2), mass);
    }

    // Bins a run of edge values spans before it starts afresh: runs start
    // at fixed bins, so every value is the same whichever thread and team
    // size computes it, and the exp recurrence's error stays small.
    constexpr unsigned int k_edge_run = 8;

    // The patch's scale to the charge magnitude: the sum of the products
    // p_a t_b over its bins is (sum of p) (sum of t).
    KOKKOS_INLINE_FUNCTION float patch_scale(double charge_abs, double pitch_sum, double time_sum)
    {
        return float(charge_abs / (pitch_sum * time_sum));
    }

    // A bin's value after fluctuation: a normal approximation of the
    // binomial draw of n electrons with the bin's share of the charge
    // magnitude, shifted by the bin's normal number.
    KOKKOS_INLINE_FUNCTION float fluctuated_bin(float smooth, double charge_abs, int n, double normal)
    {
        const double p = smooth / charge_abs;
        const double q = 1 - p;
        const double mu = n * p;
        // Float rounding can lift a one-bin share above 1 and make the
        // variance negative; it is then 0.
        const double variance = p * q * n;
        const double sigma = variance > 0 ? Kokkos::Experimental::sqrt(variance) : 0.0;
        return float(normal * sigma + mu);
    }

}  // namespace Corvane::Pardrift::detail

#endif
