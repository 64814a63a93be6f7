// Components for the runner's tests: an anode of straight wires and a depo
// framer that puts each depo's whole charge on the wire under it at the tick
// of its time, so the traces a job must write are easy to predict.
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoFramer.h"
#include "Corvane/Iface/IDepoSetFilter.h"
#include "Corvane/Iface/IFrameSink.h"
#include "Corvane/Iface/ITerminal.h"
#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

namespace Corvane::AppTest {

    // Configuration: ident, planes (1 to 3), nwires, pitch (mm), first_channel.
    // One face, box x in [0, 1000], y in [-500, 500], z in [0, nwires pitch];
    // every plane's wires run along y, wire w centred at z = (w + 1/2) pitch;
    // plane p reads channels first_channel + p nwires + w.
    class TestAnode : public IAnodePlane, public IConfigurable {
       public:
        Configuration default_configuration() const override
        {
            Configuration cfg(Json::objectValue);
            cfg["ident"] = 0;
            cfg["planes"] = 3;
            cfg["nwires"] = 10;
            cfg["pitch"] = 5.0;
            cfg["first_channel"] = 0;
            return cfg;
        }
        void configure(const Configuration& cfg) override
        {
            m_ident = get<int>(cfg, "ident", 0);
            const int nplanes = get<int>(cfg, "planes", 3);
            const int nwires = get<int>(cfg, "nwires", 10);
            const double pitch = get<double>(cfg, "pitch", 5.0);
            const int first = get<int>(cfg, "first_channel", 0);
            const WirePlaneLayer layers[] = {WirePlaneLayer::u, WirePlaneLayer::v, WirePlaneLayer::w};
            IWirePlane::vector planes;
            for (int p = 0; p < nplanes; ++p) {
                const WirePlaneId id(layers[p], 0, m_ident);
                IWire::vector wires;
                for (int w = 0; w < nwires; ++w) {
                    const double z = (w + 0.5) * pitch;
                    wires.push_back(std::make_shared<SimpleWire>(id, w, w, first + p * nwires + w,
                                                                 Ray(Point(0, -500, z), Point(0, 500, z))));
                }
                const Pimpos pimpos(nwires, 0.5 * pitch, (nwires - 0.5) * pitch, Vector(0, 1, 0), Vector(0, 0, 1));
                planes.push_back(std::make_shared<SimpleWirePlane>(p, id, wires, pimpos));
            }
            const BoundingBox box(Ray(Point(0, -500, 0), Point(1000, 500, nwires * pitch)));
            m_faces = {std::make_shared<SimpleAnodeFace>(0, box, planes)};
        }
        int ident() const override { return m_ident; }
        IAnodeFace::vector faces() const override { return m_faces; }

       private:
        int m_ident = 0;
        IAnodeFace::vector m_faces;
    };

    // Configuration: anode ("type:name"), tick (ns, default 500), fail_on
    // (a depo set identifier whose call throws, default -1: none),
    // first_frame_number (frames numbered from it in order; default -1:
    // each frame takes its depo set's identifier), trace_ticks (default 0:
    // one trace a channel; n > 0: a trace of n ticks for each depo, from
    // its tick, of samples q, 2 q, ..., n q, so that several traces of one
    // channel may overlap), readout_time (ns, default null: frames carry no
    // readout window; given: frames carry it in whole ticks).
    class TestDepoFramer : public IDepoFramer, public IConfigurable {
       public:
        Configuration default_configuration() const override
        {
            Configuration cfg(Json::objectValue);
            cfg["anode"] = "";
            cfg["tick"] = m_tick;
            cfg["fail_on"] = m_fail_on;
            cfg["first_frame_number"] = m_next_frame;
            cfg["trace_ticks"] = m_trace_ticks;
            cfg["readout_time"] = m_readout_time > 0 ? Configuration(m_readout_time) : Configuration();
            return cfg;
        }
        void configure(const Configuration& cfg) override
        {
            m_anode = Factory::find_tn<IAnodePlane>(get<std::string>(cfg, "anode"));
            m_tick = get<double>(cfg, "tick", m_tick);
            m_fail_on = get<int>(cfg, "fail_on", m_fail_on);
            m_next_frame = get<int>(cfg, "first_frame_number", m_next_frame);
            m_trace_ticks = get<int>(cfg, "trace_ticks", m_trace_ticks);
            m_readout_time = get<double>(cfg, "readout_time", m_readout_time);
        }
        bool operator()(const input_pointer& in, output_pointer& out) override
        {
            out = nullptr;
            if (!in) {
                return true;
            }
            if (in->ident() == m_fail_on) {
                BOOST_THROW_EXCEPTION(RuntimeError()
                                      << errmsg{"test failure on depo set " + std::to_string(m_fail_on)});
            }
            std::map<int, std::map<int, float>> charge;  // channel -> tick -> charge
            ITrace::vector traces;
            for (const auto& face : m_anode->faces()) {
                for (const auto& plane : face->planes()) {
                    const Pimpos* pimpos = plane->pimpos();
                    for (const auto& depo : *in->depos()) {
                        const int w = pimpos->region_binning().bin(pimpos->distance(depo->pos(), 2));
                        if (w < 0 || w >= int(plane->wires().size()) || depo->time() < 0) {
                            continue;
                        }
                        const int channel = plane->wires()[std::size_t(w)]->channel();
                        const int tick = int(depo->time() / m_tick);
                        if (m_trace_ticks > 0) {
                            ITrace::ChargeSequence samples;
                            for (int k = 1; k <= m_trace_ticks; ++k) {
                                samples.push_back(float(k * depo->charge()));
                            }
                            traces.push_back(std::make_shared<SimpleTrace>(channel, tick, std::move(samples)));
                            continue;
                        }
                        charge[channel][tick] += float(depo->charge());
                    }
                }
            }
            for (const auto& [channel, ticks] : charge) {
                const int first = ticks.begin()->first, last = ticks.rbegin()->first;
                ITrace::ChargeSequence samples(std::size_t(last - first + 1), 0.0f);
                for (const auto& [tick, q] : ticks) {
                    samples[std::size_t(tick - first)] = q;
                }
                traces.push_back(std::make_shared<SimpleTrace>(channel, first, std::move(samples)));
            }
            if (std::cout) {
                std::cout << "TestDepoFramer: frame " << in->ident() << " with " << traces.size() << " traces\n";
            }
            // A per-call line as the simulation's own components log them.
            Log::logger("sim")->info("TestDepoFramer: timer frame {}", in->ident());
            const int number = m_next_frame < 0 ? in->ident() : m_next_frame++;
            out = std::make_shared<SimpleFrame>(number, 0.0, traces, m_tick, SampleUnit::millivolt,
                                                int(m_readout_time / m_tick));
            return true;
        }

       private:
        IAnodePlane::pointer m_anode;
        double m_tick = 500.0;
        int m_next_frame = -1;
        int m_fail_on = -1;
        int m_trace_ticks = 0;
        double m_readout_time = 0;  // ns; 0: not given
    };

    // Configuration: label (written on each line) and logfile (appended to),
    // for the components that show tests what happened in which order.
    class LabelledLog : public IConfigurable {
       public:
        Configuration default_configuration() const override
        {
            Configuration cfg(Json::objectValue);
            cfg["label"] = m_label;
            cfg["logfile"] = m_logfile;
            return cfg;
        }
        void configure(const Configuration& cfg) override
        {
            m_label = get<std::string>(cfg, "label", m_label);
            m_logfile = get<std::string>(cfg, "logfile", m_logfile);
        }

       protected:
        std::string m_label, m_logfile;
    };

    // A terminal that appends its "label" to "logfile" when finalized, so
    // tests see the order of finalize calls.
    class TestTerminal : public ITerminal, public LabelledLog {
       public:
        void finalize() override { std::ofstream(m_logfile, std::ios::app) << m_label << "\n"; }
    };

    // A frame sink that appends a line per call to "logfile": "label frame
    // IDENT: CHANNEL CHANNEL ..." (its traces' channels in order), or
    // "label end" for the end of the stream, so tests see what reached it.
    class TestFrameLog : public IFrameSink, public LabelledLog {
       public:
        bool operator()(const input_pointer& in) override
        {
            std::ofstream log(m_logfile, std::ios::app);
            if (!in) {
                log << m_label << " end\n";
                return true;
            }
            log << m_label << " frame " << in->ident() << ":";
            for (const auto& trace : *in->traces()) {
                log << " " << trace->channel();
            }
            log << "\n";
            return true;
        }
    };

    // Faults on cue for the runner's fault-injection tests. Configuration:
    // on_ident (the identifier of the depo set or frame that triggers them,
    // default -1: none), signals (raised one after another on it, as if sent
    // by a user), make_folder (a folder made on it, so an output's name is
    // taken while the job runs), sleep_ms (a pause on every input, so a test
    // can signal a running job from outside), fail (a failure on it, after
    // the signals).
    class FaultCue : public IConfigurable {
       public:
        Configuration default_configuration() const override
        {
            Configuration cfg(Json::objectValue);
            cfg["on_ident"] = -1;
            cfg["signals"] = Configuration(Json::arrayValue);
            cfg["make_folder"] = "";
            cfg["sleep_ms"] = 0;
            cfg["fail"] = false;
            return cfg;
        }
        void configure(const Configuration& cfg) override
        {
            m_on_ident = get<int>(cfg, "on_ident", -1);
            m_signals.clear();
            for (const auto& sig : cfg["signals"]) {
                m_signals.push_back(sig.asInt());
            }
            m_make_folder = get<std::string>(cfg, "make_folder", "");
            m_sleep_ms = get<int>(cfg, "sleep_ms", 0);
            m_fail = get<bool>(cfg, "fail", false);
        }

       protected:
        void cue(int ident) const
        {
            if (m_sleep_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(m_sleep_ms));
            }
            if (ident != m_on_ident) {
                return;
            }
            if (!m_make_folder.empty()) {
                std::filesystem::create_directories(m_make_folder);
            }
            for (int sig : m_signals) {
                std::raise(sig);
            }
            if (m_fail) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"test failure, as the job cued"});
            }
        }

       private:
        int m_on_ident = -1, m_sleep_ms = 0;
        bool m_fail = false;
        std::vector<int> m_signals;
        std::string m_make_folder;
    };

    // The cue inside a depo set, before any sink has it.
    class TestDepoFault : public IDepoSetFilter, public FaultCue {
       public:
        bool operator()(const input_pointer& in, output_pointer& out) override
        {
            out = in;
            if (in) {
                cue(in->ident());
            }
            return true;
        }
    };

    // The cue after the sinks before it have taken the frame.
    class TestFrameFault : public IFrameSink, public FaultCue {
       public:
        bool operator()(const input_pointer& in) override
        {
            if (in) {
                cue(in->ident());
            }
            return true;
        }
    };

}  // namespace Corvane::AppTest

CORVANE_FACTORY(TestAnode, Corvane::AppTest::TestAnode, Corvane::IAnodePlane, Corvane::IConfigurable)
CORVANE_FACTORY(TestTerminal, Corvane::AppTest::TestTerminal, Corvane::ITerminal, Corvane::IConfigurable)
CORVANE_FACTORY(TestDepoFramer, Corvane::AppTest::TestDepoFramer, Corvane::IDepoFramer, Corvane::IConfigurable)
CORVANE_FACTORY(TestDepoFault, Corvane::AppTest::TestDepoFault, Corvane::IDepoSetFilter, Corvane::IConfigurable)
CORVANE_FACTORY(TestFrameLog, Corvane::AppTest::TestFrameLog, Corvane::IFrameSink, Corvane::IConfigurable)
CORVANE_FACTORY(TestFrameFault, Corvane::AppTest::TestFrameFault, Corvane::IFrameSink, Corvane::IConfigurable)
