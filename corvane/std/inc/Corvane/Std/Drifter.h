// Drifts depos to the response plane of the anode face whose volume holds them.
#ifndef CORVANE_STD_DRIFTER_H
#define CORVANE_STD_DRIFTER_H

#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoSetFilter.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Util/Logging.h"

#include <vector>

namespace Corvane::Std {

    // Configuration (mm, ns):
    //   anodes          "type:name" list of anodes; each sensitive face is a
    //                   drift volume (a single string is accepted too)
    //   response_plane  distance of the response plane in front of a face's
    //                   last (collection) plane, default 100 mm; it must match
    //                   the one the plane responses were computed for
    //   drift_speed     default 1.6 mm/us, measured at 500 V/cm (McDonald
    //                   2009); give the transform's "drift_speed" the same
    //   DL, DT          longitudinal and transverse diffusion coefficients,
    //                   mm^2/ns: default 4 cm^2/s (the Einstein value ICARUS
    //                   used, a lower limit) and 13 cm^2/s (Derenzo's
    //                   transverse measurement at 2.7 kV/cm, via McDonald 2009)
    //   drift_field,    V/cm and K (default 500 V/cm, 87 K): drift_speed and
    //   temperature     DL given as "field" take the Li et al. (2016) values
    //                   at this field and temperature (LArProperties.h)
    //   lifetime        electron lifetime, default 10 ms (DUNE goal, exceeded
    //                   by ProtoDUNE-SP)
    //   fluctuate       draw the surviving electrons binomially (default false)
    //   rng             "type:name" of an IRandom, needed when fluctuating
    // A face's drift direction is from its sensitive box towards its last
    // plane. A depo inside a face's box moves along x to that face's response
    // plane: its time grows by the drift time t = distance / drift_speed and
    // its widths grow in quadrature by sqrt(2 D t). Its charge is scaled by
    // exp(-(t + t_r) / lifetime), t_r = response_plane / drift_speed being the
    // time of the last stretch to the wires, which the responses cover. A
    // depo between the response plane and the wires is moved back to the
    // response plane with a negative time shift and no diffusion, and loses
    // the charge of its own way to the wires. A depo inside no face's box is
    // dropped; each set's count of dropped depos is logged.
    class CORVANE_EXPORT Drifter : public IDepoSetFilter, public IConfigurable {
       public:
        Drifter();
        ~Drifter() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;

        bool operator()(const input_pointer& in, output_pointer& out) override;

       private:
        struct Volume {
            BoundingBox box;
            double xresp;  // response plane
            double dir;    // +1 when electrons drift towards larger x
        };
        // A depo's drift time to its volume's response plane, and the
        // fraction of its electrons that survive attachment on the whole way
        // to the wires (attached is false, survive 1, when it starts beyond
        // the wires and none are lost).
        struct Attachment {
            double dt, survive;
            bool attached;
        };
        Attachment attachment(const IDepo& depo, const Volume& vol) const;
        // The depo moved to the response plane after drift time dt, widened
        // by diffusion, with the charge that reaches the wires.
        IDepo::pointer drift(const IDepo::pointer& depo, const Volume& vol, double dt, double charge) const;
        // A binomial draw of how many of electrons (a whole number) survive
        // with probability survive.
        double surviving(double electrons, double survive);

        std::vector<Volume> m_volumes;
        IRandom::pointer m_rng;
        double m_response_plane = 100.0, m_speed = 1.6e-3, m_dl = 4e-7, m_dt = 1.3e-6, m_lifetime = 1e7;
        double m_response_time = 100.0 / 1.6e-3;  // ns from the response plane to the wires
        bool m_fluctuate = false;
        Log::logptr_t m_log;
    };

}  // namespace Corvane::Std

#endif
