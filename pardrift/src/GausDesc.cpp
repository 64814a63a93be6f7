#include "CorvanePardrift/GausDesc.h"
#include "CorvanePardrift/detail/PatchMath.h"

#include <cmath>
#include <iostream>

namespace Corvane::Pardrift {

    GausDesc::GausDesc(double center_, double sigma_) : center(center_), sigma(sigma_) {}

    double GausDesc::distance(double x) const
    {
        if (sigma == 0) {
            return x - center;
        }
        return (x - center) / sigma;
    }

    std::pair<double, double> GausDesc::sigma_range(double nsigma) const
    {
        const double half_width = sigma * nsigma;
        return {center - half_width, center + half_width};
    }

    std::vector<double> GausDesc::sample(double start, double step, int nsamples) const
    {
        if (sigma == 0) {
            if (nsamples != 1) {
                std::cerr << "NOT one sample for true point source: " << nsamples << "\n";
            }
            return {1.0};
        }
        std::vector<double> ret(nsamples);
        for (int ind = 0; ind < nsamples; ++ind) {
            // Positions are formed from the index, not accumulated, so the
            // last sample carries no summed rounding.
            const double x = ind * step + start;
            const double rel = (x - center) / sigma;
            ret[ind] = std::exp(rel * (-0.5 * rel));
        }
        return ret;
    }

    std::vector<double> GausDesc::binint(double start, double step, int nbins) const
    {
        if (sigma == 0) {
            if (nbins != 1) {
                std::cerr << "NOT one bin for true point source: " << nbins << "\n";
            }
            return {1.0};
        }
        // Edges as erfc of their distance from the mean, so that far-tail
        // bins keep their mass (an erf difference rounds it away).
        const double inv_width = 1 / (1.4142135623730951 * sigma);
        std::vector<detail::GaussEdge> edges(nbins + 1);
        for (int ind = 0; ind <= nbins; ++ind) {
            const double x = ind * step + start;
            edges[ind] = detail::gauss_edge((x - center) * inv_width);
        }
        std::vector<double> bins(nbins);
        for (int ind = 0; ind < nbins; ++ind) {
            bins[ind] = detail::mass_between(edges[ind], edges[ind + 1]);
        }
        return bins;
    }

    std::vector<double> GausDesc::weight(double start, double step, int nbins, std::vector<double> pvec) const
    {
        if (sigma == 0) {
            return {(start + step - center) / step};
        }
        std::vector<double> wt(nbins);
        double x2 = start;
        double x1 = 0;
        const double d = start - center;
        double gaus2 = std::exp(((-0.5 * d) / sigma) * d / sigma);
        double gaus1 = 0;
        for (int ind = 0; ind < nbins; ++ind) {
            // The edges accumulate by repeated addition of the step; the
            // expression keeps its order of operations for reproducible rounding.
            x1 = x2;
            x2 = x1 + step;
            const double rel = (x2 - center) / sigma;
            gaus1 = gaus2;
            gaus2 = std::exp((-0.5 * rel) * rel);
            if (pvec[ind] == 0) {
                // No mass, no charge: the weight's limit, never 0 x inf.
                wt[ind] = x1 >= center ? 1.0 : 0.0;
                continue;
            }
            wt[ind] =
                ((-sigma) / (x1 - x2)) * (gaus2 - gaus1) / 2.5066282746310002 / pvec[ind] + (center - x2) / (x1 - x2);
        }
        return wt;
    }

}  // namespace Corvane::Pardrift
