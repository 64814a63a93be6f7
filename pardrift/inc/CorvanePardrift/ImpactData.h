// What the sampled diffusion patches deposit at one impact position: the
// charge per tick, the same weighted by each patch's sharing weight, and the
// spectra of both.
#ifndef CORVANEPARDRIFT_IMPACTDATA_H
#define CORVANEPARDRIFT_IMPACTDATA_H

#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/GaussianDiffusion.h"

#include "Corvane/Util/Waveform.h"

#include <utility>
#include <vector>

namespace Corvane::Pardrift {

    class PARDRIFT_EXPORT ImpactData {
       public:
        using pointer = std::shared_ptr<ImpactData>;

        // impact: an absolute bin of the impact binning the patches were sampled on.
        explicit ImpactData(int impact);
        virtual ~ImpactData();

        void add(GaussianDiffusion::pointer diffusion);
        const std::vector<GaussianDiffusion::pointer>& diffusions() const { return m_diffusions; }
        int impact_number() const { return m_impact; }

        // Sums the patch rows of this impact over nticks ticks and takes both
        // spectra; computed once, later calls change nothing. Every patch
        // must end within nticks and carry one weight per row.
        void calculate(int nticks) const;

        const Waveform::realseq_t& waveform() const { return m_waveform; }
        const Waveform::compseq_t& spectrum() const { return m_spectrum; }
        const Waveform::realseq_t& weightform() const { return m_weights; }
        const Waveform::compseq_t& weight_spectrum() const { return m_weight_spectrum; }

        // The time interval the diffusions cover at nsigma sigmas; (0, 0) with none.
        std::pair<double, double> span(double nsigma) const;

       private:
        int m_impact;
        mutable Waveform::realseq_t m_waveform;
        mutable Waveform::compseq_t m_spectrum;
        mutable Waveform::realseq_t m_weights;
        mutable Waveform::compseq_t m_weight_spectrum;
        std::vector<GaussianDiffusion::pointer> m_diffusions;
    };

}  // namespace Corvane::Pardrift

#endif
