/*
 * Adds electronics noise in mV to frames, over a readout window that may differ from the frame's
 * own. Configuration comes first and settles the noise model; each frame then makes or reuses the
 * spectra for its tick and window, draws one seed, fills the wires of a plane with noise, sums the
 * signal on top and emits one full-window trace per noisy channel. Channels without noise keep
 * their traces. The spectra, their tick and their window are cached in the object and change
 * together, so calls on one instance must not overlap.
 */
#include "Corvane/Std/NoiseFrameFilter.h"

#include "Corvane/Iface/FiniteSamples.h"

#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Std/PlaneImpactResponse.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/Units.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <new>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

CORVANE_FACTORY(NoiseFrameFilter, Corvane::Std::NoiseFrameFilter, Corvane::IFrameFilter, Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        // Being noreturn, it lets configure() go on after a failed check without a return or a
        // fallback value.
        [[noreturn]] void config_error(const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"NoiseFrameFilter: " + what});
        }

        // The explicit finiteness test matters because NaN would pass both comparisons. With low 0
        // and strictly set, 0 itself is refused; without strictly it is accepted.
        double finite_at_least(const Configuration& cfg, const std::string& key, double low, bool strictly)
        {
            const double v = get<double>(cfg, key);
            if (!std::isfinite(v) || v < low || (strictly && v == low)) {
                config_error(fmt::format("\"{}\" is {} (it must be a finite number {} {})", key, v,
                                         strictly ? "above" : "of at least", low));
            }
            return v;
        }

        // The most planes any face of the anode has.
        int planes_per_face(const IAnodePlane& anode)
        {
            // Faces may differ in their number of planes. The noise lists are sized for the
            // largest, and a smaller face uses just the leading entries.
            int n = 0;
            for (const auto& face : anode.faces()) {
                n = std::max(n, face->nplanes());
            }
            return n;
        }
    }  // namespace

    const ConfigKeys& NoiseFrameFilter::keys()
    {
        // The shaper is the signal's: its keys and defaults are PlaneImpactResponse's.
        const ConfigKeys& shaper = PlaneImpactResponse::keys();
        // This default has three entries, and configure() demands one entry per plane, so an anode
        // with another plane count needs its own list in the shaped model.
        Configuration enc(Json::arrayValue);
        // Equivalent noise charge per plane: 600 e is the ProtoDUNE-SP design
        // value for its long induction wires, 400 e MicroBooNE's measured
        // cold-preamplifier noise; using 400 e for this collection plane is an example.
        for (double e : {600.0, 600.0, 400.0}) {
            enc.append(e);
        }
        // A shaper key with its default, unit and ranges, and this filter's meaning.
        const auto as_shaper = [&shaper](const char* name, const char* meaning) {
            // A copy is changed, so the new meaning does not reach PlaneImpactResponse's own
            // table.
            ConfigKey key = shaper.key(name);
            key.meaning = meaning;
            return key;
        };
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("NoiseFrameFilter", {
            {"anode", "", "", "every channel of this anode's planes gets noise", "type:name"},
            {"rng", "", "", "the job's random source; one seed is drawn from it a frame", "type:name"},
            {"readout_time", Configuration(), "ns",
             "readout window from the frame's start, whole ticks of it, overriding the frame's; not given: the "
             "frame's window", "number", {},
             {10 * units::us, 100 * units::ms}, {"ms", units::ms}},
            {"nticks", 0, "", "the window in ticks, overriding the frame's and \"readout_time\", when above 0"},
            {"model", "shaped", "", "\"shaped\": white noise through the shaper; \"spectrum\": spectra from a file"},
            // Noise up to 10^9 electrons (or 10^6 mV) stays finite through
            // any valid gain; plausible: wire detectors' front ends.
            {"rms", Json::arrayValue, "mV", "shaped: noise RMS per plane of a face, in plane order; replaces \"enc\"",
             "list of numbers", {0, 1e6}, {0, 100}},
            {"enc", enc, "electrons",
             "shaped: equivalent noise charge per plane (the impulse whose peak output is the RMS)",
             "list of numbers", {0, 1e9}, {0, 1e4}},
            as_shaper("gain", "the shaper's gain, as the plane responses'"),
            as_shaper("shaping", "the shaper's peaking time, as the plane responses'"),
            as_shaper("shaper_order", "order n of the CR-(RC)^n shaper, as the plane responses'"),
            as_shaper("postgain", "gain after the shaper, as the plane responses'"),
            {"spectrum_file", "", "", "spectrum: amplitude spectra measured per plane", "path"},
            {"max_window_gb", 4.0, "GB",
             "the memory a frame's noisy waveforms (every wire of the anode over the window) may take"},
        });
        // clang-format on
        return table;
    }

    // The shaper members start from the same table that supplies the configuration defaults, so
    // the two cannot drift apart.
    NoiseFrameFilter::NoiseFrameFilter()
        : m_shaping(keys().get<double>("shaping")), m_order(keys().get<int>("shaper_order"))
    {
    }
    NoiseFrameFilter::~NoiseFrameFilter() = default;

    Configuration NoiseFrameFilter::default_configuration() const { return keys().defaults(); }

    // Reads and checks everything into locals and assigns the members only at the end, so a
    // configuration that throws leaves the previous one in force. New options should keep to that
    // order.
    void NoiseFrameFilter::configure(const Configuration& user_cfg)
    {
        const Configuration cfg = update(default_configuration(), user_cfg);
        keys().check(cfg);
        const std::string anode_tn = get<std::string>(cfg, "anode");
        if (anode_tn.empty()) {
            config_error("\"anode\" is empty (name the \"AnodePlane:name\" whose channels get noise)");
        }
        const std::string rng_tn = get<std::string>(cfg, "rng");
        if (rng_tn.empty()) {
            config_error("\"rng\" is empty (name the job's random source, \"Random:name\")");
        }
        auto anode = Factory::find_tn<IAnodePlane>(anode_tn);
        auto rng = Factory::find_tn<IRandom>(rng_tn);
        // Both models are held to this count below, so that plane index p finds its entry in the
        // spectra.
        const int nplanes = planes_per_face(*anode);

        // Not given (null): the window is the frame's.
        const double readout_time =
            cfg["readout_time"].isNull() ? 0.0 : finite_at_least(cfg, "readout_time", 0.0, true);
        // 0 means not given, for this and for readout_time alike; window_ticks() relies on that to
        // choose the window's source.
        const int nticks = get<int>(cfg, "nticks");
        if (nticks < 0) {
            config_error(
                fmt::format("\"nticks\" is {} (give the readout window in ticks, or 0 to count "
                            "\"readout_time\" in the frames' ticks)",
                            nticks));
        }
        const std::string model_name = get<std::string>(cfg, "model");
        const auto rms_list = get<std::vector<double>>(cfg, "rms");
        const auto enc_list = get<std::vector<double>>(cfg, "enc");
        const std::string spectrum_file = get<std::string>(cfg, "spectrum_file");
        const double max_window_bytes = finite_at_least(cfg, "max_window_gb", 0.0, true) * 1e9;

        Model model = Model::shaped;
        std::vector<double> rms;
        std::unique_ptr<MeasuredNoiseSpectra> measured;
        // The shaper values are checked for both models, although only the shaped one uses them in
        // make_spectra().
        const double shaping = finite_at_least(cfg, "shaping", 0.0, true);
        const int order = get<int>(cfg, "shaper_order");
        if (order < 1) {
            config_error(fmt::format("\"shaper_order\" is {} (the n of a CR-(RC)^n shaper is at least 1)", order));
        }
        if (model_name == "shaped") {
            if (rms_list.empty() && enc_list.empty()) {
                config_error("give \"rms\" (mV) or \"enc\" (electrons), one value per plane");
            }
            // The merged configuration holds the default "enc" list even when the user gave none,
            // so only the user's own object can tell whether both were given.
            if (!rms_list.empty() && user_cfg.isObject() && user_cfg.isMember("enc")) {
                config_error(
                    "both \"rms\" and \"enc\" are given (give the noise one way: \"rms\" in mV or "
                    "\"enc\" in electrons)");
            }
            // A given "rms" list wins over "enc", which is otherwise present by default.
            const bool by_enc = rms_list.empty();
            const std::string key = by_enc ? "enc" : "rms";
            const auto& values = by_enc ? enc_list : rms_list;
            if (int(values.size()) != nplanes) {
                config_error(
                    fmt::format("\"{}\" has {} values but the faces of {} have {} planes (give one per "
                                "plane, in plane order)",
                                key, values.size(), anode_tn, nplanes));
            }
            // The impulse charge whose peak output equals the noise RMS.
            const double mV_per_electron = by_enc ? finite_at_least(cfg, "gain", 0.0, true) *
                                                        finite_at_least(cfg, "postgain", 0.0, true) / units::fC
                                                  : 1.0;
            for (std::size_t p = 0; p < values.size(); ++p) {
                // Zero is allowed and turns the noise of that plane off: its spectrum is all zero,
                // and the frame loop then skips the plane.
                if (!std::isfinite(values[p]) || values[p] < 0) {
                    config_error(
                        fmt::format("\"{}\"[{}] is {} (noise must be finite and at least 0)", key, p, values[p]));
                }
                // From here on the values are in mV whichever list they came from: an "enc" entry
                // is scaled by the gains, an "rms" entry by 1.
                rms.push_back(values[p] * mV_per_electron);
            }
            // A file that the shaped model would ignore is refused, so that a forgotten "model"
            // setting does not go unnoticed.
            if (!spectrum_file.empty()) {
                config_error(
                    "\"spectrum_file\" is given but \"model\" is \"shaped\" (set \"model\" to \"spectrum\" "
                    "to use the file)");
            }
        }
        else if (model_name == "spectrum") {
            model = Model::spectrum;
            if (spectrum_file.empty()) {
                config_error("\"model\" is \"spectrum\" but \"spectrum_file\" is empty (name the measured spectra)");
            }
            if (!rms_list.empty()) {
                config_error(
                    "\"rms\" is for the shaped model; the spectrum model takes the noise from "
                    "\"spectrum_file\" (remove it)");
            }
            // Rethrown so that the message names this filter and the key at fault; other kinds of
            // exception pass through unchanged.
            try {
                measured = std::make_unique<MeasuredNoiseSpectra>(spectrum_file);
            }
            catch (const ValueError& err) {
                config_error("\"spectrum_file\": " + message_of(err));
            }
            if (measured->nplanes() != nplanes) {
                config_error(
                    fmt::format("\"spectrum_file\" {} holds {} planes but the faces of {} have {} (give one "
                                "spectrum per plane, in plane order)",
                                spectrum_file, measured->nplanes(), anode_tn, nplanes));
            }
        }
        else {
            config_error("\"model\" is \"" + model_name + "\" (give \"shaped\" or \"spectrum\")");
        }

        // Nothing was changed in the object up to here; the new settings now take effect together.
        m_anode = anode;
        m_rng = rng;
        m_readout_time = readout_time;
        m_nticks = nticks;
        m_max_window_bytes = max_window_bytes;
        m_model = model;
        m_rms = rms;
        m_shaping = shaping;
        m_order = order;
        m_measured = std::move(measured);
        // Cached spectra belong to the old settings. Emptying them makes spectrum() rebuild on the
        // next frame even if its tick and window are the same as before.
        m_spectra.clear();
        m_spectra_tick = 0;
        m_window = 0;
    }

    // Picks the window by precedence: the configured tick count, then the configured readout time,
    // then the frame's own length, and last a fallback time for frames that state no length. A
    // readout time of 1000 ns at a tick of 300 ns counts 3.33 and gives 3 ticks, as a partial tick
    // is dropped.
    int NoiseFrameFilter::window_ticks(double tick, int frame_nticks) const
    {
        if (m_nticks > 0) {
            return m_nticks;
        }
        if (m_readout_time == 0 && frame_nticks > 0) {
            return frame_nticks;
        }
        // The window as the transform counts it: whole ticks of readout_time.
        const double readout_time = m_readout_time > 0 ? m_readout_time : k_unsaid_readout_time;
        const double counted = readout_time / tick;
        // Written as a negated condition so that a NaN tick fails too. The upper bound keeps the
        // conversion to int defined, and the lower one refuses a window shorter than one tick.
        if (!(tick > 0 && counted >= 1.0 && counted <= double(INT_MAX))) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                      "NoiseFrameFilter: a frame's tick is {} ns, which does not count the readout "
                                      "window of {} ns in whole ticks (1 to {}): give \"readout_time\" in ns, or "
                                      "\"nticks\"",
                                      tick, readout_time, INT_MAX)});
        }
        return int(counted);
    }

    // Builds the spectra for one tick and window, entry p serving plane p of every face. The new
    // set replaces the cached one only after it is complete, so a throw leaves the old spectra
    // with their matching tick and window.
    void NoiseFrameFilter::make_spectra(double tick, int window)
    {
        // Every wire of the anode gets a waveform of the window: refuse a
        // window that could never be held before allocating any of it.
        std::size_t nwires = 0;
        for (const auto& face : m_anode->faces()) {
            for (const auto& plane : face->planes()) {
                nwires += plane->wires().size();
            }
        }
        // Computed in double so that a huge window cannot overflow an integer and slip under the
        // limit. For example, 10000 wires over 6000 ticks take 2.4e8 bytes, or 0.24 GB.
        const double bytes = double(nwires) * double(window) * sizeof(float);
        if (bytes > m_max_window_bytes) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                      "NoiseFrameFilter: a window of {} ticks over the {} wires of the anode needs "
                                      "{:.1f} GB (the limit is {:.1f} GB): shorten \"readout_time\" (or "
                                      "\"nticks\") or raise \"max_window_gb\"",
                                      window, nwires, bytes / 1e9, m_max_window_bytes / 1e9)});
        }
        std::vector<NoiseAmplitudes> spectra;
        if (m_model == Model::shaped) {
            for (double rms : m_rms) {
                spectra.push_back(shaped_noise_spectrum(window, tick, m_shaping, m_order, rms));
            }
        }
        else {
            // Resampling adapts the number of bins but not the sampling period, so the two ticks
            // must agree. The tolerance is relative: at 500 ns a difference of up to 0.0005 ns
            // passes as rounding.
            if (std::abs(tick - m_measured->tick()) > 1e-6 * m_measured->tick()) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                          "NoiseFrameFilter: the frame's tick is {} ns but the noise spectra were "
                                          "measured at {} ns (give spectra measured at the readout's sampling)",
                                          tick, m_measured->tick())});
            }
            for (int p = 0; p < m_measured->nplanes(); ++p) {
                spectra.push_back(m_measured->resampled(p, window));
            }
        }
        m_spectra = std::move(spectra);
        m_spectra_tick = tick;
        m_window = window;
    }

    // Returns a plane's spectrum, rebuilding all planes when the tick or window differs from the
    // cached ones. Frames that alternate between two windows therefore rebuild each time. The
    // reference is good only until the next rebuild or configure().
    const NoiseAmplitudes& NoiseFrameFilter::spectrum(int plane, double tick, int frame_nticks)
    {
        if (!m_anode) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"NoiseFrameFilter: used before it was configured"});
        }
        const int window = window_ticks(tick, frame_nticks);
        if (m_spectra.empty() || tick != m_spectra_tick || window != m_window) {
            make_spectra(tick, window);
        }
        return m_spectra.at(std::size_t(plane));
    }

    // Turns one frame into a noisy one. A null input gives a null output and success, without
    // touching the random source. Frames in units other than millivolts are refused before the
    // seed is drawn, as are windows that cannot be used.
    bool NoiseFrameFilter::operator()(const input_pointer& in, output_pointer& out)
    {
        if (!in) {
            out = nullptr;
            return true;
        }
        if (in->sample_unit() != SampleUnit::millivolt) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                      "NoiseFrameFilter: frame {} holds {} counts (noise adds to the signal in mV): "
                                      "put the noise before the Digitizer",
                                      in->ident(), sample_unit_name(in->sample_unit()))});
        }
        spectrum(0, in->tick(), in->nticks());  // checks the configuration and makes the spectra for this window
        // Valid only after the call above, which sets m_window for this frame.
        const int window = m_window;
        // One draw a frame, always made, so the stream stays in step whatever the frame holds.
        const std::uint64_t seed =
            (std::uint64_t(std::uint32_t(m_rng->range(0, INT_MAX))) << 31) ^ std::uint64_t(m_rng->range(0, INT_MAX));

        // A frame without a trace list is treated as an empty one, so its channels still get
        // noise.
        const auto traces = in->traces() ? in->traces() : std::make_shared<const ITrace::vector>();
        // The map holds bare pointers; the traces stay alive through the shared list above for the
        // whole call.
        std::unordered_map<int, std::vector<const ITrace*>> by_channel;
        for (const auto& trace : *traces) {
            by_channel[trace->channel()].push_back(trace.get());
        }

        ITrace::vector out_traces;
        // Channels that already have their output trace. It spans all faces and planes, so a
        // channel met again on another plane is not given noise twice.
        std::unordered_set<int> noisy;
        std::vector<ITrace::ChargeSequence> waves;
        std::vector<float*> rows;
        std::vector<std::uint64_t> streams;
        std::vector<std::size_t> firsts;
        const std::vector<const ITrace*> no_traces;
        for (const auto& face : m_anode->faces()) {
            const auto planes = face->planes();
            for (std::size_t p = 0; p < planes.size(); ++p) {
                const NoiseAmplitudes& amplitudes = m_spectra.at(p);
                // Planes without noise are left out before any waveform is allocated. Their
                // channels do not enter the noisy set from here, so their traces are passed on in
                // the last step.
                if (!(amplitudes.rms() > 0)) {
                    continue;
                }
                const auto& wires = planes[p]->wires();
                // The frame's waveforms are its largest allocation: they are
                // made, and their pages first touched, on the host threads.
                waves.clear();
                // Creates empty waveforms only. The loop below sizes them, each index handled by
                // one thread, so the outer vector must not change while it runs.
                waves.resize(wires.size());
                const long nwaves = long(wires.size());
                const int nthreads = HostThreads::count();
                // An exception may not leave a parallel region: memory that
                // runs out there is reported on this thread.
                bool exhausted = false;
#pragma omp parallel for schedule(static) num_threads(nthreads) if (nthreads > 1)
                for (long w = 0; w < nwaves; ++w) {
                    try {
                        waves[std::size_t(w)].resize(std::size_t(window));
                    }
                    catch (const std::bad_alloc&) {
#pragma omp atomic write
                        // Several threads may run out of memory at once, so the shared flag is
                        // written atomically. It is read only after the region has ended.
                        exhausted = true;
                    }
                }
                if (exhausted) {
                    throw std::bad_alloc();
                }
                rows.clear();
                streams.clear();
                // Rows follow wire order, and every two neighbouring rows share one stream, keyed
                // by the channel of the even wire: 5 wires give 5 rows and 3 streams, from wires
                // 0, 2 and 4. The row pointers rely on the waveforms not being resized again
                // before the draw.
                for (std::size_t w = 0; w < wires.size(); ++w) {
                    rows.push_back(waves[w].data());
                    if (w % 2 == 0) {
                        // Channels are unique in the anode, so every pair of the job has its own stream.
                        streams.push_back(std::uint64_t(std::uint32_t(wires[w]->channel())));
                    }
                }
                m_generator.draw(amplitudes, seed, streams, rows);
                // A channel that reads several wire segments (wrapped wires)
                // gets one trace: noise and signal once, on its first. The
                // signal's ticks are checked here, the signal added on the
                // host threads.
                firsts.clear();
                for (std::size_t w = 0; w < wires.size(); ++w) {
                    const int channel = wires[w]->channel();
                    // A failed insertion means the channel was seen on an earlier wire. The
                    // waveform drawn for this wire is then dropped, while the first one carries
                    // the noise.
                    if (!noisy.insert(channel).second) {
                        continue;
                    }
                    firsts.push_back(w);
                    const auto it = by_channel.find(channel);
                    for (const ITrace* trace : it == by_channel.end() ? no_traces : it->second) {
                        // The end is exclusive: in a window of 6000 ticks, a trace at tick 5990
                        // may hold 10 samples but not 20. This check is what keeps the unchecked
                        // writes of the summing loop inside the waveform, and it is done here
                        // because a throw could not leave that parallel loop.
                        const long first = trace->tbin(), last = first + long(trace->charge().size());
                        if (first < 0 || last > window) {
                            BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                                      "NoiseFrameFilter: frame {} channel {} has samples at ticks "
                                                      "[{}, {}) outside the readout window [0, {}): give "
                                                      "\"readout_time\" the transform's value",
                                                      in->ident(), channel, first, last, window)});
                        }
                    }
                }
                const long nfirsts = long(firsts.size());
#pragma omp parallel for schedule(dynamic, 16) num_threads(nthreads) if (nthreads > 1)
                // The wire indices in firsts are distinct, so each iteration writes its own
                // waveform, and the map is only read. Dynamic scheduling suits the uneven work, as
                // channels can have many traces or none.
                for (long i = 0; i < nfirsts; ++i) {
                    const std::size_t w = firsts[std::size_t(i)];
                    auto& wave = waves[w];
                    const auto it = by_channel.find(wires[w]->channel());
                    for (const ITrace* trace : it == by_channel.end() ? no_traces : it->second) {
                        const auto& q = trace->charge();
                        const std::size_t first = std::size_t(trace->tbin());
                        for (std::size_t k = 0; k < q.size(); ++k) {
                            // Samples are added, so overlapping traces of one channel sum up. A
                            // trace starting at tick 100 with 3 samples changes ticks 100 to 102.
                            wave[first + k] += q[k];
                        }
                    }
                }
                // Done on one thread in wire order, so the order of the output does not depend on
                // the number of threads. The waveforms are moved out, and waves is cleared before
                // the next plane uses it.
                for (const std::size_t w : firsts) {
                    out_traces.push_back(std::make_shared<SimpleTrace>(wires[w]->channel(), 0, std::move(waves[w])));
                }
            }
        }
        // Channels that got no noise keep their original trace objects, shared with the input
        // frame, at their own start ticks and possibly several per channel.
        for (const auto& trace : *traces) {
            if (!noisy.count(trace->channel())) {
                out_traces.push_back(trace);
            }
        }
        // Noise or signal beyond what a float holds would poison every later
        // stage: such a frame is refused here.
        // The traces are scanned on the host threads; the first that holds
        // such a sample is named.
        const long nout = long(out_traces.size());
        // One char per trace, because std::vector<bool> packs its flags into shared words, and
        // threads setting neighbouring flags would race.
        std::vector<char> finite(out_traces.size(), 1);
        const int nthreads = HostThreads::count();
#pragma omp parallel for schedule(dynamic, 16) num_threads(nthreads) if (nthreads > 1)
        for (long i = 0; i < nout; ++i) {
            const ITrace* trace = out_traces[std::size_t(i)].get();
            if (trace) {
                for (const float sample : trace->charge()) {
                    if (!std::isfinite(sample)) {
                        finite[std::size_t(i)] = 0;
                        // One bad sample settles the trace; which sample it was is worked out
                        // later, for the message alone.
                        break;
                    }
                }
            }
        }
        // Searching the flags in order picks the lowest trace index, so the error names the same
        // trace however the threads were scheduled.
        const auto not_finite = std::find(finite.begin(), finite.end(), 0);
        const std::string bad =
            not_finite == finite.end() ? "" : non_finite_sample(*out_traces[std::size_t(not_finite - finite.begin())]);
        if (!bad.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                      "NoiseFrameFilter: frame {} with noise has a sample that is not finite ({}): "
                                      "check \"enc\" or \"rms\", the gains, and the frame's signal",
                                      in->ident(), bad)});
        }
        // The output is set only once the checks have passed, so a refused frame leaves out as it
        // was. Identity, time and tick are kept from the input, while the length is the readout
        // window and may differ from the input's.
        out = std::make_shared<SimpleFrame>(in->ident(), in->time(), out_traces, in->tick(), SampleUnit::millivolt,
                                            window);
        return true;
    }

}  // namespace Corvane::Std
