// One depo with its time and pitch Gaussians and, once sampled, its patch of
// charge over impact bins by tick bins.
#ifndef CORVANEPARDRIFT_GAUSSIANDIFFUSION_H
#define CORVANEPARDRIFT_GAUSSIANDIFFUSION_H

#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/GausDesc.h"

#include "Corvane/Iface/IDepo.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Util/Array.h"
#include "Corvane/Util/Binning.h"

#include <memory>
#include <vector>

namespace Corvane::Pardrift {

    // Accumulated wall-clock seconds of the host samplers' three phases
    // (descriptors and weights; raw patch; fluctuation).
    extern PARDRIFT_EXPORT double g_set_sampling_part1;
    extern PARDRIFT_EXPORT double g_set_sampling_part2;
    extern PARDRIFT_EXPORT double g_set_sampling_part3;

    class PARDRIFT_EXPORT GaussianDiffusion {
       public:
        using pointer = std::shared_ptr<GaussianDiffusion>;
        // Rows are impact bins, columns tick bins.
        using patch_t = Array::array_xxf;

        GaussianDiffusion(const IDepo::pointer& depo, const GausDesc& time_desc, const GausDesc& pitch_desc);
        virtual ~GaussianDiffusion();

        // Samples the patch over tbin (time) by pbin (impact) within nsigma
        // sigmas, normalised to the depo's charge; with a random source each
        // bin is redrawn binomially and the patch renormalised to the charge.
        // weightstrat: 1 gives weights of 0.5, 2 the Gaussian's linear share.
        // A patch that already holds samples is kept as it is.
        void set_sampling(const Binning& tbin, const Binning& pbin, double nsigma, IRandom::pointer fluctuate,
                          unsigned int weightstrat);

        // Prepares this diffusion's factors for a batch: writes its pitch and
        // time bin masses into p_vecs and t_vecs at the running offsets of
        // entry diff_idx, its charge into charges[diff_idx], and advances the
        // three running offsets into entry diff_idx + 1. Sets the patch to
        // zeros of its final shape and fills the weights. fluctuate is unused.
        void set_sampling_pre(int diff_idx, int& patch_size, double* p_vecs, double* t_vecs, double* charges,
                              unsigned long* p_idx, unsigned long* t_idx, unsigned long* patch_idx, const Binning& tbin,
                              const Binning& pbin, double nsigma, IRandom::pointer fluctuate, unsigned int weightstrat);

        // Empties the patch and the weights and frees their storage; the
        // offsets keep their values.
        void clear_sampling();

        const patch_t& patch() const { return m_patch; }
        patch_t& get_patch() { return m_patch; }
        // One weight per patch row: the lower impact position's share.
        std::vector<double> weights() const { return m_qweights; }

        int toffset_bin() const { return m_toffset_bin; }
        int poffset_bin() const { return m_poffset_bin; }

        IDepo::pointer depo() const { return m_deposition; }
        GausDesc time_desc() const { return m_time_desc; }
        GausDesc pitch_desc() const { return m_pitch_desc; }

        double depo_time() const { return m_deposition->time(); }
        double depo_x() const { return m_deposition->pos().x(); }

       private:
        IDepo::pointer m_deposition;
        GausDesc m_time_desc;
        GausDesc m_pitch_desc;
        patch_t m_patch;
        std::vector<double> m_qweights;
        int m_toffset_bin;
        int m_poffset_bin;
    };

}  // namespace Corvane::Pardrift

#endif
