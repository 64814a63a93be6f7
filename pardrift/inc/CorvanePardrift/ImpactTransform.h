// Convolution of a wire plane's sampled charge with the plane's impact
// responses, into one waveform per wire.
#ifndef CORVANEPARDRIFT_IMPACTTRANSFORM_H
#define CORVANEPARDRIFT_IMPACTTRANSFORM_H

#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/KokkosArray.h"

#include "Corvane/Iface/IImpactResponse.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Util/Array.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/Waveform.h"

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Corvane::Pardrift {

    class BinnedDiffusion_transform;
    struct DeviceCharge;

    // Wall seconds spent gathering charge, summed over every transform of the
    // process; never reset.
    extern PARDRIFT_EXPORT double g_get_charge_vec_time;

    // Convolves one plane's sampled charge, impact group by impact group, with
    // the plane's impact responses, by discrete Fourier transforms over
    // (wire, tick), and yields one waveform per wire.
    //
    // Use: construct, run exactly one of transform_vector (host arrays),
    // transform_device (the same result in Kokkos views and kernels) or
    // transform_matrix (a reduced convolution in Kokkos views), then read
    // waveform for any wire. A second transform on the same object raises
    // RuntimeError, whichever paths the two calls take.
    // The binned diffusion must outlive the object.
    class PARDRIFT_EXPORT ImpactTransform {
       public:
        // (wire index in the plane, tick index, charge)
        using charge_list_t = std::vector<std::tuple<int, int, double>>;
        // wire offset -> response applying to the wire at that offset
        using response_map_t = std::map<int, IImpactResponse::pointer>;

        // Half-open wire range [start_ch, end_ch) and tick range
        // [start_tick, end_tick) of the convolution arrays.
        struct Window {
            int start_ch = 0;
            int end_ch = 0;
            int start_tick = 0;
            int end_tick = 0;
            int nwires() const { return end_ch - start_ch; }
            int nticks() const { return end_tick - start_tick; }
        };

        // The impact groups of a plane response: G groups from the low pitch
        // edge of a wire's cell to the high one, each with its reduced impact
        // number and its responses for wire offsets -pad ... +pad.
        struct ImpactGroups {
            int num_group = 0;
            int num_pad_wire = 0;
            std::vector<int> vec_impact;
            std::vector<response_map_t> vec_map_resp;
        };

        ImpactTransform(IPlaneImpactResponse::pointer pir, BinnedDiffusion_transform& bd);
        virtual ~ImpactTransform();

        enum class ConvolutionPath { vector, matrix, device };

        // Runs the chosen path's convolution of the plane's charge; each
        // path first makes the impact groups and the window and refuses,
        // before sampling, a response it cannot pair or a window above the
        // limit. Returns true.
        bool transform(ConvolutionPath path);

        // Host path: per-group charge lists, mirror pairs of groups packed
        // into one complex array, multiplied by their response spectra and
        // summed in frequency, one inverse transform for all. Returns true.
        bool transform_vector() { return transform(ConvolutionPath::vector); }
        // What transform_vector computes, in views and kernels of the default
        // execution space: the sampled patches are scattered into one dense
        // complex view per mirror pair of groups, and the products with the
        // groups' response spectra are summed in frequency. Returns true.
        bool transform_device() { return transform(ConvolutionPath::device); }
        // Kokkos path: a dense (impact, tick) charge matrix, one impact row
        // per wire convolved along time with the centre group's own response.
        // Returns true.
        bool transform_matrix() { return transform(ConvolutionPath::matrix); }

        // One float per tick of the readout binning; zeros for wires and ticks
        // outside the convolved window (and before a transform has run).
        Waveform::realseq_t waveform(int iwire) const;

        // The most memory a plane's window may take (bytes): a window whose
        // arrays would need more is refused before anything is allocated.
        static constexpr double k_default_window_bytes = 4e9;
        void set_window_limit(double bytes) { m_window_limit = bytes; }

        // Bytes the chosen path holds at once for a window of nwires x
        // nticks with num_group impact groups: the vector path's sum and
        // pair arrays, the response spectra of its groups and the result;
        // the device path's views of every mirror pair and the centre, the
        // same spectra as views and the result, also on the host; the
        // matrix path's charge matrix, its complex views and the result.
        static double window_bytes(ConvolutionPath path, long nwires, long nticks, int num_group);

        // window_bytes by kind of array, in bytes: the matrix path's charge
        // matrix (as estimated: about 2 (G - 1) float rows a wire), the
        // work arrays of the convolution, the groups' response spectra and
        // the float result (twice on the device path: view and host copy).
        struct WindowHolding {
            double charge_matrix = 0, arrays = 0, spectra = 0, result = 0;
            double total() const { return charge_matrix + arrays + spectra + result; }
        };
        static WindowHolding window_holding(ConvolutionPath path, long nwires, long nticks, int num_group);

        // The matrix path's charge matrix for charge covering impact_range
        // and a window: impact bins from start_pitch, rows of them, padded
        // so that the window's wires times (G - 1) impact rows fit a fast
        // transform length.
        struct MatrixRows {
            int start_pitch = 0, end_pitch = 0, rows = 0;
        };
        static MatrixRows matrix_rows(std::pair<int, int> impact_range, const Window& window, int num_group);

        // Wall seconds of one transform's stages, each ended by a fence, and
        // what it sampled; filled when given to set_stage_timing.
        struct StageTiming {
            double zeroing = 0;            // matrix path: making the zeroed charge matrix
            double sampling = 0;           // sampling and gathering or scattering the charge
            double convolution = 0;        // the convolution, to the result on the host
            std::size_t list_entries = 0;  // vector path: charge-list entries gathered
            int charge_rows = 0;           // matrix path: rows of the charge matrix
        };
        // Times the stages of the transform into timing (not owned; null
        // stops timing).
        void set_stage_timing(StageTiming* timing) { m_timing = timing; }

        int num_group() const { return m_num_group; }
        int num_pad_wire() const { return m_num_pad_wire; }
        const std::vector<int>& vec_impact() const { return m_vec_impact; }
        const std::vector<response_map_t>& vec_map_resp() const { return m_vec_map_resp; }
        Window window() const { return {m_start_ch, m_end_ch, m_start_tick, m_end_tick}; }
        // Row r is wire start_ch + r, column k tick start_tick + k.
        const Array::array_xxf& decon_data() const { return m_decon_data; }

        // The impact groups of pir. Raises ValueError when a lookup finds no
        // response.
        static ImpactGroups impact_groups(const IPlaneImpactResponse& pir);

        // The convolution window for the half-open impact-bin and tick ranges
        // covered by the charge: wires padded by num_pad_wire on each side and
        // ticks by npad_time after the charge, both rounded up to fast
        // transform lengths; the wire padding is split between both sides.
        static Window output_window(std::pair<int, int> impact_range, std::pair<int, int> time_range, int num_group,
                                    int num_pad_wire, int npad_time);

        // The host path's convolution of per-group charge lists over window:
        // element (r, k) is the sum over groups g and their entries (w, t, q)
        // of q * R_g,d(k - (t - start_tick)), d = r - (w - start_ch), where
        // R_g,d is group g's time response at wire offset d for the groups up
        // to the centre and that of the mirror group at offset -d above it;
        // both indices circular. Every list is emptied and its memory
        // released. Raises ValueError, before anything is written, for an
        // even number of groups, a missing response or an entry outside the
        // window; label names the plane response in those messages.
        // plane, when not null, identifies the plane the window belongs to:
        // the cache of response spectra then keeps only the plane's latest
        // window (see detail/ResponseTransformCache.h).
        static Array::array_xxf convolve_vector(std::vector<charge_list_t>& charge,
                                                const std::vector<response_map_t>& responses, int num_pad_wire,
                                                const Window& window, const std::string& label,
                                                const void* plane = nullptr);

        // The matrix path's convolution: row i of the result is f_data row
        // (G - 1) * i convolved circularly over the window's ticks with the
        // centre group's time response at offset 0, cut or zero-extended to
        // the window. G is responses.size(). Raises ValueError, before any
        // kernel runs, when f_data lacks a row or tick the rows need or the
        // response is missing.
        static Array::array_xxf convolve_matrix(const KokkosArray::array_xxf& f_data,
                                                const std::vector<response_map_t>& responses, const Window& window,
                                                const std::string& label);

        // The device path's convolution of sampled patches over window, with
        // the result convolve_vector gives for the charge lists the same
        // patches make, up to float rounding: group i's charge in the real
        // part of a pair view, its mirror group's with the wire order
        // reversed in the imaginary part, both multiplied by group i's
        // response spectrum and summed in frequency; one inverse transform
        // for all. Raises ValueError, before any kernel writes, for an even
        // number of groups, a missing response, charge routed to a group the
        // responses lack, a window narrower than the responses or a patch
        // reaching outside the window. plane as for convolve_vector.
        static Array::array_xxf convolve_device(const DeviceCharge& charge,
                                                const std::vector<response_map_t>& responses, int num_pad_wire,
                                                const Window& window, const std::string& label,
                                                const void* plane = nullptr);

        // A description of a plane response for messages.
        static std::string describe(const IPlaneImpactResponse& pir);

       private:
        // Fills the group fields with the impact groups after checking that
        // the response fits the plane; raises RuntimeError when a transform
        // has filled them already.
        void make_impact_groups();
        // The output window of the collected charge, into the range fields.
        void make_window();
        // What every path does before sampling: the impact groups, the
        // pairing check of the paths that pair groups, the window and its
        // size check.
        void prepare_transform(ConvolutionPath path);
        // Sampling and convolution of each path after prepare_transform;
        // call_start is when the transform began, for its debug lines.
        void run_vector(double call_start);
        void run_matrix(double call_start);
        void run_device(double call_start);
        // Adds the seconds since `since` to g_get_charge_vec_time and logs the sum.
        void add_gathering_time(double since);
        // The debug lines of a finished transform: its FFT and total seconds,
        // the result's shape, and sum_prefix followed by the result's sum.
        void log_summary(const std::string& path, const std::string& sum_prefix, double fft_start,
                         double call_start) const;
        // Refuses a window whose arrays would pass the limit.
        void check_window_size(ConvolutionPath path) const;
        // Refuses, before sampling, a response the mirror pairing of groups
        // cannot use (an even number of groups or of wires).
        void check_mirror_pairing() const;
        // Refuses responses without every offset -pad ... +pad in the groups
        // up to the centre, or an even number of groups.
        static void check_mirror_responses(const std::vector<response_map_t>& responses, int num_pad_wire,
                                           const std::string& label);
        // The time samples of the responses of offsets -pad ... +pad, each
        // cut or extended with zeros to nticks, offset after offset.
        static std::vector<float> response_time_rows(const response_map_t& map_resp, int num_pad_wire, int nticks);

        IPlaneImpactResponse::pointer m_pir;
        BinnedDiffusion_transform& m_bd;
        int m_num_group;
        int m_num_pad_wire;
        std::vector<response_map_t> m_vec_map_resp;
        std::vector<charge_list_t> m_vec_vec_charge;
        std::vector<int> m_vec_impact;
        Array::array_xxf m_decon_data;
        int m_start_ch, m_end_ch;
        int m_start_tick, m_end_tick;
        double m_window_limit = k_default_window_bytes;
        StageTiming* m_timing = nullptr;
        Log::logptr_t log;
    };

}  // namespace Corvane::Pardrift

#endif
