// The impact responses of one wire plane: field response convolved with the
// electronics response, averaged over each readout tick (the charge the
// simulation bins by tick may arrive anywhere in its tick).
#ifndef CORVANE_STD_PLANEIMPACTRESPONSE_H
#define CORVANE_STD_PLANEIMPACTRESPONSE_H

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Std/FieldResponse.h"
#include "Corvane/Util/Logging.h"

#include <string>
#include <vector>

namespace Corvane::Std {

    // The response at one impact position: its time response (one value per
    // tick, mV per drifting electron) and its spectrum over the plane's
    // configured number of ticks.
    class CORVANE_EXPORT ImpactResponse : public IImpactResponse {
       public:
        ImpactResponse(int impact, std::vector<float> waveform, int nbins);
        ~ImpactResponse() override;
        int impact() const override { return m_impact; }
        const Waveform::compseq_t& spectrum() const override { return m_spectrum; }
        int waveform_length() const override { return int(m_waveform.size()); }
        // The time response before padding.
        const Waveform::realseq_t& waveform() const { return m_waveform; }

       private:
        int m_impact;
        Waveform::realseq_t m_waveform;
        Waveform::compseq_t m_spectrum;
    };

    // Configuration ("corvane config PlaneImpactResponse" prints the defaults;
    // lengths and times in mm and ns):
    //   plane        index of the plane in its face (0 = the plane nearest the drift volume)
    //   field_file   field-response .json to read; when empty the built-in
    //                model computes the responses (relative paths are taken as
    //                given; the job runner resolves them against the job file)
    //   anode, face  optional "type:name" of an anode and a face index: the
    //                model then takes the plane distances and this plane's
    //                pitch from that face's geometry
    //   pitch, plane_distances, ground_distance, biases, wire_radius,
    //   drift_field, response_plane, nwires, impacts_per_pitch, field_period,
    //   cache_dir    built-in model parameters (see FieldModelParams)
    //   gain         shaper gain, mV/fC (default 14, a cold front-end setting)
    //   shaping      shaper peaking time (default 2 us, a common setting)
    //   shaper_order n of the CR-(RC)^n shaper (default 4)
    //   postgain     dimensionless factor applied after the shaper (default 1)
    //   tick         readout sampling period (default 500 ns: 2 MHz)
    //   nticks       length of the spectra; 0 (default) = the time responses'
    //                length; a shorter length than that is refused
    // Sign: the responses are per drifting electron, with the sign of the
    // current the electrons induce. The simulation samples the magnitude of
    // each depo's charge, so frames show a positive unipolar pulse on the
    // collection plane and bipolar induction pulses, positive while the
    // electrons approach a wire and negative after they pass it.
    class CORVANE_EXPORT PlaneImpactResponse : public IPlaneImpactResponse, public IConfigurable {
       public:
        PlaneImpactResponse();
        ~PlaneImpactResponse() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;

        IImpactResponse::pointer closest(double relpitch) const override;
        double pitch() const override { return m_pitch; }
        double impact() const override { return m_impact; }
        int nwires() const override { return m_nwires; }
        int nbins() const override { return m_nbins; }

        double tick() const override { return m_tick; }

        // Accessors for dumping the responses.
        // Pitch positions of the stored responses relative to the wire, ascending.
        const std::vector<double>& positions() const { return m_positions; }
        // Time response at stored index i (mV per drifting electron, one value a tick).
        const Waveform::realseq_t& time_response(int i) const;
        const std::vector<IImpactResponse::pointer>& responses() const { return m_responses; }
        // The field response the plane was built from.
        const FieldResponsePlane& field_response() const { return m_field; }
        double field_period() const { return m_field_period; }

       private:
        Configuration m_cfg;
        Log::logptr_t m_log;
        double m_pitch = 0, m_impact = 0, m_tick = 500.0, m_field_period = 0;
        int m_nwires = 0, m_nbins = 0;
        FieldResponsePlane m_field;
        std::vector<double> m_positions;
        std::vector<IImpactResponse::pointer> m_responses;
    };

}  // namespace Corvane::Std

#endif
