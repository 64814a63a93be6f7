// The diffused depos of one wire plane, and their sampling onto the plane's
// grid of impact bins by ticks.
#ifndef CORVANEPARDRIFT_BINNEDDIFFUSION_TRANSFORM_H
#define CORVANEPARDRIFT_BINNEDDIFFUSION_TRANSFORM_H

#include "CorvanePardrift/DepoTable.h"
#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/GaussianDiffusion.h"
#include "CorvanePardrift/ImpactData.h"
#include "CorvanePardrift/KokkosArray.h"
#include "CorvanePardrift/NormalPool.h"

#include "Corvane/Iface/IDepo.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Util/Binning.h"
#include "Corvane/Util/Pimpos.h"

#include <Eigen/Sparse>
#include <Kokkos_Core.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace Corvane::Pardrift {

    struct DeviceCharge;

    // Wall-clock seconds of the stages of the last charge gathering.
    extern PARDRIFT_EXPORT double g_get_charge_vec_time_part1;
    extern PARDRIFT_EXPORT double g_get_charge_vec_time_part2;
    extern PARDRIFT_EXPORT double g_get_charge_vec_time_part3;
    extern PARDRIFT_EXPORT double g_get_charge_vec_time_part4;

    // One diffusion as the batch kernels see it.
    struct GdData {
        double p_ct;
        double t_ct;
        double p_sigma;
        double t_sigma;
        double charge;
    };

    // Where the fluctuation takes its random numbers. keyed (the default):
    // the random numbers of a patch bin are a function of key (drawn from
    // the job's random source once per depo set), the depo set, the plane,
    // the patch's place in the batch and the bin's place in the patch, so
    // they do not depend on threads, processes or how a job is split, and
    // differ from set to set and seed to seed. pool: the bin's number of the
    // process's fixed normal-number pool, the same in every set and plane.
    struct FluctuationDraws {
        enum Source { keyed, pool };
        Source source = keyed;
        std::uint64_t key = 0;
        std::uint32_t set = 0;    // the depo set's identifier
        std::uint32_t plane = 0;  // plane_word(face index, plane index)
        bool has_key = false;     // false: the key is drawn from the source at the first batch

        // A 62-bit key from two draws of the random source.
        static std::uint64_t draw_key(IRandom& random);
        // The plane's face and plane indices in one word.
        static std::uint32_t plane_word(int face_index, int plane_index)
        {
            return (std::uint32_t(face_index) << 16) ^ std::uint32_t(plane_index);
        }
    };

    // A uniform binning as the batch kernels see it.
    struct DBin {
        double minval;
        double binsize;
        int nbins;
    };

    class PARDRIFT_EXPORT BinnedDiffusion_transform {
       public:
        // How an impact bin's charge is shared between its two bounding
        // impact positions: equally, or by the Gaussian's mean position in it.
        enum ImpactDataCalculationStrategy { constant = 1, linear = 2 };

        using gd_vt = Kokkos::View<GdData*>;
        using size_vt = Kokkos::View<unsigned int*>;
        using idx_vt = Kokkos::View<unsigned long*>;
        using db_vt = Kokkos::View<double*>;
        using fl_vt = Kokkos::View<float*>;

        // pimpos and tbins are kept by reference and must outlive the object.
        // A non-null fluctuate switches statistical fluctuation on.
        BinnedDiffusion_transform(const Pimpos& pimpos, const Binning& tbins, double nsigma, IRandom::pointer fluctuate,
                                  ImpactDataCalculationStrategy calcstrat);
        virtual ~BinnedDiffusion_transform();

        // Accepts the depo when its +-nsigma extent (its centre, for a zero
        // width) touches both the time binning and the impact binning,
        // closed intervals; otherwise counts it as outside time (tested
        // first) or outside pitch.
        bool add(IDepo::pointer depo, double sigma_time, double sigma_pitch);

        // Offers every depo of table, in its order, with sigma_time =
        // extent_long / drift_speed and sigma_pitch = extent_tran, accepting
        // and counting them as add() does one by one. On an empty object the
        // pitch positions and tests run in kernels on the table's records, and
        // the accepted depos stay flat records in the execution space (no
        // GaussianDiffusion each until diffusions() or the host sampler asks);
        // an object that already holds diffusions takes them through add().
        void add(const DepoTable& table, double drift_speed);

        // Lowest and highest position covered at nsigma sigmas by the
        // accepted diffusions, (0, 0) with none, and the half-open bin ranges
        // of those, clamped to the binnings.
        std::pair<double, double> pitch_range(double nsigma) const;
        std::pair<int, int> impact_bin_range(double nsigma) const;
        std::pair<double, double> time_range(double nsigma) const;
        std::pair<int, int> time_bin_range(double nsigma) const;

        const Pimpos& pimpos() const { return m_pimpos; }
        const Binning& tbins() const { return m_tbins; }
        double get_nsigma() const { return m_nsigma; }

        int outside_pitch() const { return m_outside_pitch; }
        int outside_time() const { return m_outside_time; }
        // The accepted diffusions, in the order they were accepted; those
        // accepted from a table are made from its records at the first call.
        const std::vector<GaussianDiffusion::pointer>& diffusions() const;
        std::size_t num_diffusions() const { return m_from_table ? m_records.extent(0) : m_diffs.size(); }

        // How the fluctuation draws (the default: keyed, with a key drawn
        // from the random source when the first batch is sampled, set and
        // plane 0). Meaningless without a random source.
        void set_fluctuation_draws(const FluctuationDraws& draws) { m_draws = draws; }
        const FluctuationDraws& fluctuation_draws() const { return m_draws; }

        // Takes the handle of the shared normal-number pool when the
        // fluctuation draws on it (nothing is generated until a batch needs
        // it); clear_Device does nothing.
        void init_Device();
        void clear_Device();

        // Samples every diffusion in one batch and appends, for each reduced
        // impact vec_impact[i], (wire, tick, charge) entries to
        // vec_vec_charge[i], sharing each impact bin's charge between its
        // reduced impact and the next one. Entries merge within a diffusion
        // only, in order of first appearance.
        void get_charge_vec(std::vector<std::vector<std::tuple<int, int, double>>>& vec_vec_charge,
                            std::vector<int>& vec_impact);

        // Samples every diffusion in one batch and adds its charge into out,
        // row r = impact bin start_pitch + r, column k = tick start_tick + k.
        // A patch reaching outside out raises ValueError before anything is added.
        void get_charge_matrix_kokkos(KokkosArray::array_xxf& out, std::vector<int>& vec_impact, int start_pitch,
                                      int start_tick);

        // Samples every diffusion in one batch and keeps the patches on the
        // device, with the table that routes each impact bin's charge to the
        // groups vec_impact lists (a reduced impact it lacks goes to group 0,
        // as for get_charge_vec).
        DeviceCharge sample_device_charge(const std::vector<int>& vec_impact);

        // Samples every diffusion on the host, one at a time, and adds its
        // charge into one sparse (tick, wire) matrix per reduced impact.
        void get_charge_matrix(std::vector<Eigen::SparseMatrix<float>*>& vec_spmatrix, std::vector<int>& vec_impact);

        // Multiplies each patch's pitch and time factors and normalises it to
        // the charge magnitude; with a random source, deals the whole
        // electrons of the charge over the patch instead: a binomial split
        // down a binary tree of its rows, then of each row's bins, level by
        // level in parallel (an exact multinomial draw). The split at a node
        // draws on the random numbers of the bin where its upper half
        // starts: keyed ones, or the pool's number at that bin's flat index
        // in normals (fluctuation_draws()). The factors of patch ip
        // start at pvec_idx(ip) in pvecs_d and at tvec_idx(ip) in tvecs_d.
        // Every sum of a patch is taken in one fixed order, so the patches
        // do not depend on the thread count or the team size.
        void set_sampling_bat(unsigned long npatches, size_vt nt_d, size_vt np_d, idx_vt patch_idx, db_vt pvecs_d,
                              db_vt tvecs_d, fl_vt patch_d, db_vt normals, gd_vt gdata, idx_vt pvec_idx,
                              idx_vt tvec_idx);

        // The device views of one batch: sizes, offsets, factors and patches.
        // The factors lie back to back like the patches: patch ip's pitch
        // factors and weights start at pvec_idx(ip), its time factors at
        // tvec_idx(ip) (running sums of np and nt, the totals last), so the
        // storage follows the bins the patches have, not the widest patch.
        struct Batch {
            unsigned long npatches = 0;
            unsigned long total = 0;
            gd_vt gdata;
            size_vt np_d, nt_d, offsets_d;
            idx_vt patch_idx, pvec_idx, tvec_idx;
            // pvec_idx on the host, for readers of qweights_d's mirror.
            idx_vt::HostMirror pvec_idx_h;
            db_vt pvecs_d, tvecs_d, qweights_d;
            fl_vt patch_d;
            db_vt normals;
        };
        // Sizes, offsets and factors of every diffusion (the sizes kernel, the
        // scan and the factor kernel); zero_patches chooses whether the patch
        // storage starts zeroed. Public so that tests and benchmarks can run
        // the batch kernels on their own.
        Batch prepare_batch(bool zero_patches);

       private:
        // Samples every patch of batch (set_sampling_bat on its views).
        void sample_batch(const Batch& batch);
        // The index of the first patch that reaches outside a rows x cols
        // matrix at (start_pitch, start_tick), or npatches when none does.
        unsigned long first_patch_outside(const Batch& batch, int start_pitch, int start_tick, int rows, int cols);
        void scatter_add(const Batch& batch, KokkosArray::array_xxf& out, int start_pitch, int start_tick);

        const Pimpos& m_pimpos;
        const Binning& m_tbins;
        double m_nsigma;
        IRandom::pointer m_fluctuate;
        ImpactDataCalculationStrategy m_calcstrat;
        std::pair<int, int> m_window;
        std::map<int, std::shared_ptr<ImpactData>> m_impacts;
        // Made on demand from the records when the depos came from a table.
        mutable std::vector<GaussianDiffusion::pointer> m_diffs;
        int m_outside_pitch;
        int m_outside_time;
        std::shared_ptr<NormalPool> m_normals;  // only when drawing on the pool
        FluctuationDraws m_draws;
        // The accepted depos of a table, in order: their records and their
        // indices in m_table. m_from_table says that they, not m_diffs, are
        // the diffusions the batch samples.
        bool m_from_table = false;
        DepoTable m_table;
        gd_vt m_records;
        Kokkos::View<unsigned int*> m_record_depo;
    };

    // A plane's sampled patches on the device and, for every impact bin of
    // the plane, its wire and the groups (positions in the list of reduced
    // impacts) of its lower and upper bounding impact positions: pitch bin
    // p's charge goes to group bin_group_lo(p) times the patch's weight and
    // to bin_group_hi(p) times one minus it.
    struct DeviceCharge {
        using int_vt = Kokkos::View<int*, KokkosArray::exec_space>;
        BinnedDiffusion_transform::Batch batch;
        int_vt bin_wire, bin_group_lo, bin_group_hi;
        int nimpbins() const { return int(bin_wire.extent(0)); }
    };

}  // namespace Corvane::Pardrift

#endif
