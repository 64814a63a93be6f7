// The plug-in's main component: a depo-framer that turns one set of drifted
// depos into one frame of channel traces.
#ifndef CORVANEPARDRIFT_DEPOTRANSFORM_H
#define CORVANEPARDRIFT_DEPOTRANSFORM_H

#include "CorvanePardrift/Export.h"
#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepo.h"
#include "Corvane/Iface/IDepoFramer.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Iface/WirePlaneId.h"
#include "Corvane/Util/Logging.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace Corvane::Pardrift {

    // Configured with an anode, one plane impact response per wire plane (entry
    // i serves the i-th plane of every face), an optional random source for
    // charge fluctuation, the readout window and the convolution path.
    class PARDRIFT_EXPORT DepoTransform : public IDepoFramer, public IConfigurable {
       public:
        DepoTransform();
        ~DepoTransform() override;

        // A null input is the end of the stream and gives a null output.
        bool operator()(const input_pointer& in, output_pointer& out) override;

        // Re-reads every key; not transactional: a failure leaves the fields
        // read before it updated.
        void configure(const Configuration& cfg) override;
        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        static const ConfigKeys& keys();

        // Called once per depo and wire plane before the depo is diffused; a
        // subclass may return a changed depo. This class returns depo as is.
        virtual IDepo::pointer modify_depo(WirePlaneId plane, IDepo::pointer depo);

        // What configure has set, for callers that inspect a configured component.
        const IAnodePlane::pointer& anode() const { return m_anode; }
        const IRandom::pointer& rng() const { return m_rng; }
        const std::vector<IPlaneImpactResponse::pointer>& pirs() const { return m_pirs; }

       private:
        // Refuses responses whose pitch or impact spacing is not their plane's.
        void check_responses_fit(const std::vector<std::string>& pir_names) const;
        // Refuses a plane whose window cannot fit "max_window_gb" even for a
        // single depo, and warns when a set spanning the plane and the whole
        // readout would not fit: both are known before any set arrives.
        void check_window_sizes() const;
        // Warns when no depo of a set lies in the readout window.
        void warn_if_outside_readout(const IDepo::vector& depos, int set_ident) const;

        IAnodePlane::pointer m_anode;
        IRandom::pointer m_rng;  // null unless "fluctuate": then no fluctuation
        std::vector<IPlaneImpactResponse::pointer> m_pirs;
        // The anode's channels that read several wire segments (wrapped wires).
        std::unordered_set<int> m_shared_channels;

        double m_start_time;        // ns, start of the readout window and of tick 0
        double m_readout_time;      // ns, length of the readout window
        double m_tick;              // ns, sampling period of the waveforms
        double m_drift_speed;       // mm/ns, turns a longitudinal extent into a time width
        double m_nsigma;            // half-width of a diffusion patch, in sigmas
        double m_max_window_bytes;  // the most memory one plane's window may take
        int m_frame_count;          // identifier of the next frame
        std::string m_transform;    // "transform_vector", "transform_device" or "transform_matrix"
        std::string m_fluctuation;  // "keyed" or "pool": where the fluctuation's random numbers come from
        Log::logptr_t l;
    };

}  // namespace Corvane::Pardrift

#endif
