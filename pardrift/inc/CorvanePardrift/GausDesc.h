// A one-dimensional normal distribution (center, sigma) and its per-bin
// numbers over a uniform binning.
#ifndef CORVANEPARDRIFT_GAUSDESC_H
#define CORVANEPARDRIFT_GAUSDESC_H

#include "CorvanePardrift/Export.h"

#include <utility>
#include <vector>

namespace Corvane::Pardrift {

    // A Gaussian along one axis. A sigma of exactly 0 is a true point source,
    // which every operation treats as a case of its own; any other sigma,
    // negative ones included, enters the formulas unchanged.
    // Bin k of a binning (start, step, nbins) spans [start + k step, start + (k+1) step].
    struct PARDRIFT_EXPORT GausDesc {
        double center;
        double sigma;

        GausDesc(double center, double sigma);

        // (x - center) / sigma; x - center for a point source.
        double distance(double x) const;

        // (center - sigma nsigma, center + sigma nsigma).
        std::pair<double, double> sigma_range(double nsigma) const;

        // The unnormalised shape exp(-rel^2 / 2) at start + i step; a point
        // source gives the single value 1 (with a message on standard error
        // when more than one sample was asked for).
        std::vector<double> sample(double start, double step, int nsamples) const;

        // Mass of the unit-area Gaussian in each bin, as erf differences of
        // the bin edges; a point source gives the single value 1 (with a
        // message on standard error when nbins is not 1).
        std::vector<double> binint(double start, double step, int nbins) const;

        // Share of each bin's charge that belongs to the bin's lower edge when
        // charge at x is split linearly between the two edges. pvec holds the
        // bin masses of the same binning, as binint gives them; a bin of mass 0
        // gets a non-finite weight. A point source gives one value, its own
        // linear share of the first bin.
        std::vector<double> weight(double start, double step, int nbins, std::vector<double> pvec) const;
    };

}  // namespace Corvane::Pardrift

#endif
