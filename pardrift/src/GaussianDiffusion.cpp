/*
 * Spreads the charge of one deposition over a patch of pitch rows and time columns. Both sampling
 * methods take the nsigma range of each axis, find the bins it covers, keep the first bin as that
 * axis's offset and integrate the Gaussian over the bins. set_sampling() multiplies the two
 * vectors, scales the patch to the charge and may fluctuate it; set_sampling_pre() writes the
 * vectors into batch arrays and keeps a zero patch of the right shape. A non-empty patch marks the
 * sampling as done until clear_sampling() empties it.
 */
#include "CorvanePardrift/GaussianDiffusion.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace Corvane::Pardrift {

    // Running totals of wall time in seconds, shared by all diffusions and updated without a lock.
    // A call that returns early does not add the part it was in.
    double g_set_sampling_part1 = 0.0;
    double g_set_sampling_part2 = 0.0;
    double g_set_sampling_part3 = 0.0;

    namespace {

        // The end-exclusive run of bins that [lo, hi] samples: the binning's
        // sample bin range, except that an interval lying wholly outside
        // [min, max] samples no bins. (Truncation toward zero would otherwise
        // place an interval just below min into bin 0, and one above max
        // would give a negative count.)
        struct BinRun {
            int first;
            int count;
        };

        BinRun sampled_bins(const Binning& bins, double lo, double hi)
        {
            const auto range = bins.sample_bin_range(lo, hi);
            int count = range.second - range.first;
            if (count < 0 || hi < bins.min()) {
                count = 0;
            }
            return {range.first, count};
        }

        void print_patch(const Array::array_xxf& patch)
        {
            for (int ip = 0; ip < patch.rows(); ++ip) {
                for (int it = 0; it < patch.cols(); ++it) {
                    std::cout << double(patch(ip, it)) << " ";
                }
                std::cout << std::endl;
            }
            std::cout << std::endl;
        }

        // resize() fills only the entries it adds: an empty list with nbins = 3 becomes {0.5, 0.5,
        // 0.5}, while values already present stay as they are. clear_sampling() empties the list,
        // so the next fill is uniform.
        std::vector<double> constant_weights(std::vector<double> weights, int nbins)
        {
            weights.resize(nbins, 0.5);
            return weights;
        }

    }  // namespace

    GaussianDiffusion::GaussianDiffusion(const IDepo::pointer& depo, const GausDesc& time_desc,
                                         const GausDesc& pitch_desc)
        : m_deposition(depo), m_time_desc(time_desc), m_pitch_desc(pitch_desc), m_toffset_bin(-1), m_poffset_bin(-1)
    {
    }

    GaussianDiffusion::~GaussianDiffusion() = default;

    void GaussianDiffusion::set_sampling(const Binning& tbin, const Binning& pbin, double nsigma,
                                         IRandom::pointer fluctuate, unsigned int weightstrat)
    {
        // Once a patch exists, a call with another binning, nsigma or weight strategy changes
        // nothing; call clear_sampling() first to sample anew.
        if (m_patch.size() > 0) {
            return;
        }
        double wstart = omp_get_wtime();

        const auto trange = m_time_desc.sigma_range(nsigma);
        const BinRun truns = sampled_bins(tbin, trange.first, trange.second);
        m_toffset_bin = truns.first;
        const int ntss = truns.count;
        const std::vector<double> tvec = m_time_desc.binint(tbin.edge(m_toffset_bin), tbin.binsize(), ntss);
        if (ntss == 0) {
            std::cerr << "Zarrow::GaussianDiffusion: no time bins for [" << trange.first / 1000 << ","
                      << trange.second / 1000 << "] us\n";
            return;
        }

        const auto prange = m_pitch_desc.sigma_range(nsigma);
        const BinRun pruns = sampled_bins(pbin, prange.first, prange.second);
        m_poffset_bin = pruns.first;
        const int npss = pruns.count;
        const std::vector<double> pvec = m_pitch_desc.binint(pbin.edge(m_poffset_bin), pbin.binsize(), npss);
        if (npss == 0) {
            std::cerr << "No impact bins [" << prange.first << "," << prange.second << "] mm\n";
            return;
        }

        // weight() divides by the bin masses, so it needs pvec as integrated, on the same edges
        // and before any scaling to the charge. A strategy other than 1 or 2 leaves the weights
        // untouched, and ImpactData::calculate() refuses a patch row that has no weight.
        if (weightstrat == 2) {
            m_qweights = m_pitch_desc.weight(pbin.edge(m_poffset_bin), pbin.binsize(), npss, pvec);
        }
        else if (weightstrat == 1) {
            m_qweights = constant_weights(std::move(m_qweights), npss);
        }

        double wend = omp_get_wtime();
        g_set_sampling_part1 += wend - wstart;
        wstart = omp_get_wtime();

        const double charge = m_deposition->charge();
        patch_t ret(npss, ntss);
        // The bins hold only the mass within the sampled range, so dividing by their sum makes the
        // patch total the full charge. With charge -1000 and raw_sum 0.8 the factor is -1250, and
        // a bin of 0.2 becomes -250.
        double raw_sum = 0.0;
        for (int ip = 0; ip < npss; ++ip) {
            for (int it = 0; it < ntss; ++it) {
                const double val = pvec[ip] * tvec[it];
                raw_sum += val;
                ret(ip, it) = float(val);
            }
        }
        // One float factor for the whole patch, applied in float.
        ret *= float(charge / raw_sum);

        wend = omp_get_wtime();
        g_set_sampling_part2 += wend - wstart;

        if (std::cout) {
            std::cout << "Before CPU ret(ip, it), charge=" << charge << std::endl;
            print_patch(ret);
            std::cout << "set_sampling() : npss=" << unsigned(npss) << ", ntss=" << unsigned(ntss)
                      << ", m_deposition->charge() = " << charge << ", raw_sum=" << raw_sum << std::endl;
        }

        wstart = omp_get_wtime();
        const double charge_sign = charge < 0 ? -1.0 : 1.0;
        if (fluctuate) {
            // The conversion drops the fraction: a charge of -1000.7 gives 1000 trials. The draws
            // count without sign, so charge_sign puts it back.
            const int ntrials = int(std::abs(charge));
            double fluc_sum = 0.0;
            for (int ip = 0; ip < npss; ++ip) {
                for (int it = 0; it < ntss; ++it) {
                    const double oldval = ret(ip, it);
                    // Float rounding can lift a one-bin share just above 1;
                    // a probability stays within [0, 1].
                    const double prob = std::clamp(oldval / charge, 0.0, 1.0);
                    // Each bin is drawn on its own from all the trials, so the total can miss the
                    // charge. For charge -1000, a bin of -250 has probability 0.25; a draw of 240
                    // is stored as -240. If all bins sum to -980, the final factor is -1000 /
                    // -980, about 1.02.
                    const int number = fluctuate->binomial(ntrials, prob);
                    const double x = double(float(number)) * charge_sign;
                    fluc_sum += x;
                    ret(ip, it) = float(x);
                }
            }
            // With no counts there is nothing to scale, and the division below would be by zero.
            // m_patch stays empty, though the offsets and weights are already set.
            if (fluc_sum == 0) {
                return;
            }
            ret *= float(charge / fluc_sum);
        }

        if (std::cout) {
            std::cout << "After CPU ret(ip, it)" << std::endl;
            print_patch(ret);
        }

        m_patch = std::move(ret);
        wend = omp_get_wtime();
        g_set_sampling_part3 += wend - wstart;
    }

    // Fills the slot diff_idx of a batch instead of computing the patch. The start offsets at
    // diff_idx must already be set, as each call writes those at diff_idx + 1; so calls go in
    // rising order and the index arrays need one entry more than there are diffusions. The vectors
    // are stored unscaled with the charge beside them, and no fluctuation is drawn here.
    void GaussianDiffusion::set_sampling_pre(int diff_idx, int& patch_size, double* p_vecs, double* t_vecs,
                                             double* charges, unsigned long* p_idx, unsigned long* t_idx,
                                             unsigned long* patch_idx, const Binning& tbin, const Binning& pbin,
                                             double nsigma, IRandom::pointer /*fluctuate*/, unsigned int weightstrat)
    {
        // The diffusion takes no space in the batch: its offsets carry forward.
        auto carry_offsets = [&]() {
            p_idx[diff_idx + 1] = p_idx[diff_idx];
            t_idx[diff_idx + 1] = t_idx[diff_idx];
            patch_idx[diff_idx + 1] = patch_idx[diff_idx];
            patch_size = 0;
        };

        if (m_patch.size() > 0) {
            std::cerr << "Pardrift::GaussianDiffusion: patch size= 0 , diff number:" << diff_idx << "\n";
            carry_offsets();
            return;
        }
        double wstart = omp_get_wtime();

        const double t_lo = m_time_desc.center - nsigma * m_time_desc.sigma;
        const double t_hi = m_time_desc.center + nsigma * m_time_desc.sigma;
        const BinRun truns = sampled_bins(tbin, t_lo, t_hi);
        m_toffset_bin = truns.first;
        const int ntss = truns.count;
        const std::vector<double> tvec = m_time_desc.binint(tbin.edge(m_toffset_bin), tbin.binsize(), ntss);
        if (ntss == 0) {
            std::cerr << "Pardrift::GaussianDiffusion: no time bins for [" << t_lo / 1000 << "," << t_hi / 1000
                      << "] us\n";
            carry_offsets();
            return;
        }

        const double p_lo = m_pitch_desc.center - nsigma * m_pitch_desc.sigma;
        const double p_hi = m_pitch_desc.center + nsigma * m_pitch_desc.sigma;
        const BinRun pruns = sampled_bins(pbin, p_lo, p_hi);
        m_poffset_bin = pruns.first;
        const int npss = pruns.count;
        const std::vector<double> pvec = m_pitch_desc.binint(pbin.edge(m_poffset_bin), pbin.binsize(), npss);
        if (npss == 0) {
            std::cerr << "No impact bins [" << p_lo << "," << p_hi << "] mm\n";
            carry_offsets();
            return;
        }

        patch_size = npss * ntss;
        if (weightstrat == 2) {
            m_qweights = m_pitch_desc.weight(pbin.edge(m_poffset_bin), pbin.binsize(), npss, pvec);
        }
        else if (weightstrat == 1) {
            m_qweights = constant_weights(std::move(m_qweights), npss);
        }

        g_set_sampling_part1 += omp_get_wtime() - wstart;
        // Besides reserving the shape, the zero patch makes m_patch non-empty, so a further call
        // to either sampling method returns early.
        m_patch = patch_t::Zero(npss, ntss);
        wstart = omp_get_wtime();

        std::copy(pvec.begin(), pvec.end(), p_vecs + p_idx[diff_idx]);
        std::copy(tvec.begin(), tvec.end(), t_vecs + t_idx[diff_idx]);
        charges[diff_idx] = m_deposition->charge();
        // With offsets 10, 20 and 100 and a patch of 4 rows by 6 columns, the next diffusion
        // starts at 14, 26 and 124: the vectors take one entry per bin, the patch one per cell.
        p_idx[diff_idx + 1] = p_idx[diff_idx] + npss;
        t_idx[diff_idx + 1] = t_idx[diff_idx] + ntss;
        patch_idx[diff_idx + 1] = patch_idx[diff_idx] + (unsigned long)npss * ntss;

        g_set_sampling_part2 += omp_get_wtime() - wstart;
    }

    void GaussianDiffusion::clear_sampling()
    {
        // The offsets keep their last values until the next sampling sets them.
        m_patch.resize(0, 0);
        m_qweights.clear();
        m_qweights.shrink_to_fit();
    }

}  // namespace Corvane::Pardrift
