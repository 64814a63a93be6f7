// Adds electronics noise to every channel of an anode's wire planes.
#ifndef CORVANE_STD_NOISEFRAMEFILTER_H
#define CORVANE_STD_NOISEFRAMEFILTER_H

#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IFrameFilter.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Std/NoiseGenerator.h"
#include "Corvane/Std/NoiseAmplitudes.h"
#include "Corvane/Util/Units.h"

#include <memory>
#include <string>
#include <vector>

namespace Corvane::Std {

    // Configuration ("corvane config NoiseFrameFilter --describe" lists the
    // keys with their defaults and units):
    //   anode         "AnodePlane:name": every channel of its planes gets noise
    //   rng           "type:name" of the job's IRandom
    //   readout_time  ns, the readout window from the frame's start, counted
    //                 in whole ticks of the frame as the transform counts it;
    //                 not given (null): the window the frame carries
    //   nticks        the window in ticks, overriding both, when above 0
    //   model         "shaped" (default) or "spectrum"
    //   rms           shaped: noise RMS in mV, one value per plane of a face in
    //                 plane order; when given it replaces enc
    //   enc           shaped: equivalent noise charge in electrons per plane,
    //                 the impulse charge whose peak output equals the noise
    //                 RMS: rms = enc x gain x postgain / (6241.5 e/fC)
    //   gain, shaping, shaper_order, postgain   the signal's shaper (the keys and
    //                 defaults of PlaneImpactResponse: give the job's values)
    //   spectrum_file spectrum: measured spectra per plane (MeasuredNoiseSpectra)
    //   max_window_gb GB a frame's noisy waveforms (every wire of the anode
    //                 over the window) may take; a larger window is refused
    //                 before anything is allocated
    // Each frame gets one trace per channel of the anode covering the window's
    // ticks: the sum of the channel's input traces and its noise. Traces on
    // other channels pass through. A plane with RMS 0 keeps its traces as
    // they are. The noise of a frame comes from one seed drawn from rng per
    // frame, so the same rng stream gives the same noise.
    class CORVANE_EXPORT NoiseFrameFilter : public IFrameFilter, public IConfigurable {
       public:
        NoiseFrameFilter();
        ~NoiseFrameFilter() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;
        bool operator()(const input_pointer& in, output_pointer& out) override;

        // The noise spectrum of plane (index in its face) over the readout
        // window at the frame tick, for a frame whose own window is
        // frame_nticks ticks (0: it does not say).
        const NoiseAmplitudes& spectrum(int plane, double tick, int frame_nticks = 0);

        // The readout window of a frame may not be said by the frame nor the
        // configuration: it is then the transform's default, 5 ms.
        static constexpr double k_unsaid_readout_time = 5 * units::ms;

       private:
        enum class Model { shaped, spectrum };
        // The window in ticks: "nticks", else "readout_time" counted in
        // whole ticks, else the frame's own; ValueError when the tick cannot
        // count the readout time.
        int window_ticks(double tick, int frame_nticks) const;
        void make_spectra(double tick, int window);

        IAnodePlane::pointer m_anode;
        IRandom::pointer m_rng;
        double m_readout_time = 0;  // ns; 0: not given
        int m_nticks = 0;
        double m_max_window_bytes = 4e9;
        Model m_model = Model::shaped;
        std::vector<double> m_rms;  // mV per plane, shaped model
        double m_shaping;
        int m_order;
        std::unique_ptr<MeasuredNoiseSpectra> m_measured;
        double m_spectra_tick = 0;  // the tick m_spectra are made for; 0: none yet
        int m_window = 0;           // their length: the readout window in ticks
        std::vector<NoiseAmplitudes> m_spectra;
        NoiseGenerator m_generator;
    };

}  // namespace Corvane::Std

#endif
