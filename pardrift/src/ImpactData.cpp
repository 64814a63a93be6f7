/*
 * Collects the diffusions that may reach one impact position and sums their patch rows into a
 * waveform over ticks, a second waveform scaled by the row weights, and the spectra of both.
 * calculate() does this once and keeps the result, so diffusions are added before it and their
 * patches sampled by then. span() needs only the time descriptions.
 */
#include "CorvanePardrift/ImpactData.h"

#include "Corvane/Util/Exceptions.h"

#include <string>

namespace Corvane::Pardrift {

    // The impact index counts in the pitch binning of the patches, since calculate() subtracts
    // each patch's offset from it.
    ImpactData::ImpactData(int impact) : m_impact(impact) {}

    ImpactData::~ImpactData() = default;

    void ImpactData::add(GaussianDiffusion::pointer diffusion) { m_diffusions.push_back(std::move(diffusion)); }

    void ImpactData::calculate(int nticks) const
    {
        // A filled waveform is the mark of a finished calculation, so a later call with another
        // nticks has no effect. The checks below run before the resize, so a throw leaves the mark
        // unset.
        if (!m_waveform.empty()) {
            return;
        }
        // A patch past the waveform, or without a weight for this impact's
        // row, would be read or written out of bounds: refuse before filling.
        for (const auto& diff : m_diffusions) {
            const auto& patch = diff->patch();
            // Row of the patch at this impact: impact 12 with offset 10 gives row 2, which a patch
            // of 3 rows has; impact 13 gives row 3 and is skipped.
            const int pbin = m_impact - diff->poffset_bin();
            if (pbin < 0 || pbin >= patch.rows()) {
                continue;
            }
            const int toff = diff->toffset_bin();
            const std::size_t nweights = diff->weights().size();
            if (toff < 0 || toff + patch.cols() > nticks || std::size_t(pbin) >= nweights) {
                BOOST_THROW_EXCEPTION(
                    ValueError() << errmsg{
                        "ImpactData " + std::to_string(m_impact) + ": a patch at ticks [" + std::to_string(toff) +
                        ", " + std::to_string(toff + patch.cols()) + ") with " + std::to_string(nweights) +
                        " weights for " + std::to_string(patch.rows()) + " rows does not fit " +
                        std::to_string(nticks) +
                        " ticks (a patch must lie within the waveform and carry one weight per row): calculate with "
                        "the bin count of the time binning the patches were sampled on, strategy 1 or 2"});
            }
        }

        m_waveform.resize(nticks, 0.0);
        m_weights.resize(nticks, 0.0);
        for (const auto& diff : m_diffusions) {
            const auto patch = diff->patch();
            const auto qweight = diff->weights();
            const int pbin = m_impact - diff->poffset_bin();
            if (pbin < 0 || pbin >= patch.rows()) {
                continue;
            }
            const int toff = diff->toffset_bin();
            for (int it = 0; it < patch.cols(); ++it) {
                m_waveform[toff + it] += patch(pbin, it);
                // Adds charge times weight, not an average: a cell of 40 with weight 0.25 adds 10.
                m_weights[toff + it] = float(double(patch(pbin, it)) * qweight[pbin] + double(m_weights[toff + it]));
            }
        }

        m_spectrum = Waveform::dft(m_waveform);
        m_weight_spectrum = Waveform::dft(m_weights);
    }

    std::pair<double, double> ImpactData::span(double nsigma) const
    {
        if (m_diffusions.empty()) {
            return {0.0, 0.0};
        }
        double tmin = 0, tmax = 0;
        bool first = true;
        for (const auto& diff : m_diffusions) {
            const auto range = diff->time_desc().sigma_range(nsigma);
            // The first range seeds both limits; starting from 0 would turn [5, 9] and [7, 12]
            // into [0, 12] instead of [5, 12].
            if (first) {
                tmin = range.first;
                tmax = range.second;
                first = false;
                continue;
            }
            if (range.first < tmin) {
                tmin = range.first;
            }
            if (range.second > tmax) {
                tmax = range.second;
            }
        }
        return {tmin, tmax};
    }

}  // namespace Corvane::Pardrift
