// The simulation of one wire plane of a face: its depos sampled over impact
// positions and ticks, convolved with the plane's responses on the chosen
// path, and read out as traces.
#ifndef CORVANEPARDRIFT_PLANESIMULATION_H
#define CORVANEPARDRIFT_PLANESIMULATION_H

#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/DepoTable.h"
#include "CorvanePardrift/Export.h"
#include "CorvanePardrift/ImpactTransform.h"
#include "CorvanePardrift/detail/ChannelSums.h"

#include "Corvane/Iface/IAnodeFace.h"
#include "Corvane/Iface/IDepo.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Iface/ITrace.h"
#include "Corvane/Iface/IWirePlane.h"
#include "Corvane/Iface/WirePlaneId.h"
#include "Corvane/Util/BoundingBox.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Corvane::Pardrift {

    // What every plane of one depo set is simulated with.
    struct PlaneSettings {
        int anode_ident = 0;      // names the anode in messages
        int set_ident = 0;        // names the depo set in messages
        double start_time = 0;    // ns, time of the frames' first tick
        double readout_time = 0;  // ns, length of the readout window
        double tick = 0;          // ns, sampling period
        double nsigma = 0;        // a patch reaches this many widths either side
        double drift_speed = 0;   // mm/ns, turns a longitudinal extent into a time width
        double max_window_bytes = ImpactTransform::k_default_window_bytes;
        IRandom::pointer rng;  // null: no fluctuation
        // The path the "transform" name selects; none is refused once the
        // plane's diffusion and transform are built, naming transform_name.
        std::optional<ImpactTransform::ConvolutionPath> path;
        std::string transform_name;
        // Changes a depo for a plane before it is sampled, called for every
        // depo of every plane; empty keeps every depo as it is, and then the
        // planes take their diffusions from the face's table in kernels.
        std::function<IDepo::pointer(WirePlaneId, IDepo::pointer)> modify_depo;
    };

    // Wall seconds of a plane's stages and what the plane made, for the
    // component's timers and for benchmarks.
    struct PlaneTiming {
        double setup = 0;      // binning, depos added, transform made
        double transform = 0;  // sampling and convolution, with a fence
        double read_out = 0;   // traces of the window's wires
        ImpactTransform::Window window;
        int num_group = 0;
        // When set, called once the depos are added, before any sampling.
        std::function<void(const BinnedDiffusion_transform&)> on_diffusion;
        // When set, the transform's stages are timed into it (each ended
        // by a fence).
        ImpactTransform::StageTiming* stages = nullptr;
    };

    // The depos inside bb, in their order, read into their face's table;
    // those outside are appended to dropped when it is given. The tests of
    // the depos run on the host threads.
    PARDRIFT_EXPORT DepoTable select_face_depos(const BoundingBox& bb, const IDepo::vector& depos,
                                                IDepo::vector* dropped);

    // Simulates plane (index iplane of face, index iface of the anode), with
    // response pirs.at(iplane), for the depos of its face, and appends the traces of the window's wires to
    // traces in wire order; channels that sums shares are added to it
    // instead. draws are the set's fluctuation draws; the plane's word is
    // set here. Raises ValueError for a plane with fewer wires than its
    // binning, a modified depo that is null or not finite, an unknown path
    // or a sample that is not finite.
    PARDRIFT_EXPORT void simulate_plane(const PlaneSettings& settings, const IAnodeFace& face, int iface,
                                        const IWirePlane& plane, int iplane,
                                        const std::vector<IPlaneImpactResponse::pointer>& pirs,
                                        const DepoTable& face_depos, FluctuationDraws draws, detail::ChannelSums& sums,
                                        ITrace::vector& traces, PlaneTiming& timing);

}  // namespace Corvane::Pardrift

#endif
