// The corvane Python module: jobs run from a Python session, depos given as
// NumPy arrays simulated without files, frames and responses as arrays.
#include "Corvane/App/Job.h"
#include "Corvane/App/Pipeline.h"
#include "Corvane/App/PlaneResponseTable.h"
#include "Corvane/Formats/FrameMetadata.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoSet.h"
#include "Corvane/Iface/IFrame.h"
#include "Corvane/Iface/IPlaneImpactResponse.h"
#include "Corvane/Iface/ITerminal.h"
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/InstanceScope.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace py = pybind11;

namespace Corvane::Python {

    namespace {
        // Terminals that outlive any one job (the Kokkos environment, which
        // cannot come up again once down): finalized when Python exits.
        std::vector<std::shared_ptr<ITerminal>>& lasting_terminals()
        {
            static std::vector<std::shared_ptr<ITerminal>> terminals;
            return terminals;
        }
        constexpr const char* lasting_type = "KokkosEnv";

        void finalize_lasting_terminals_here()
        {
            for (auto it = lasting_terminals().rbegin(); it != lasting_terminals().rend(); ++it) {
                try {
                    (*it)->finalize();
                }
                catch (const std::exception& e) {
                    std::cerr << "corvane: finalizing at exit: " << e.what() << "\n";
                }
            }
            lasting_terminals().clear();
        }

        // The one thread on which the module sets up, runs and takes down its
        // jobs. Kokkos's host back end takes parallel work only from the
        // thread that brought it up, so calls from any Python thread are
        // handed to this one and waited for; tasks run one at a time, in the
        // order given. The thread is never joined: it lives as long as the
        // process, as Kokkos does.
        class SimulationThread {
           public:
            SimulationThread() : m_thread([this] { serve(); }) { m_thread.detach(); }

            // Runs task here and gives its result or rethrows its exception.
            // The caller releases the GIL first when the task may take a while;
            // tasks never touch Python objects.
            template <class Task>
            auto run(Task task) -> decltype(task())
            {
                std::packaged_task<decltype(task())()> packaged(std::move(task));
                auto result = packaged.get_future();
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    m_tasks.emplace_back([&packaged] { packaged(); });
                }
                m_wake.notify_one();
                return result.get();
            }

           private:
            void serve()
            {
                for (;;) {
                    std::function<void()> task;
                    {
                        std::unique_lock<std::mutex> lock(m_mutex);
                        m_wake.wait(lock, [this] { return !m_tasks.empty(); });
                        task = std::move(m_tasks.front());
                        m_tasks.pop_front();
                    }
                    task();  // a packaged task: its exception goes to its caller
                }
            }

            std::mutex m_mutex;
            std::condition_variable m_wake;
            std::deque<std::function<void()>> m_tasks;
            std::thread m_thread;
        };

        // Never destroyed: jobs may be taken down while static objects are.
        SimulationThread& simulation_thread()
        {
            static auto* thread = new SimulationThread;
            return *thread;
        }

        // Runs task on the simulation thread with the GIL released.
        template <class Task>
        auto on_simulation_thread(Task task) -> decltype(task())
        {
            py::gil_scoped_release released;
            return simulation_thread().run(std::move(task));
        }

        // Kokkos goes down on the thread that brought it up.
        void finalize_lasting_terminals()
        {
            on_simulation_thread([] { finalize_lasting_terminals_here(); });
        }

        py::object json_to_python(const Configuration& value)
        {
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "";
            return py::module_::import("json").attr("loads")(Json::writeString(builder, value));
        }

        std::string python_to_json(const py::handle& value)
        {
            return py::str(py::module_::import("json").attr("dumps")(value));
        }

        // A read-only NumPy view of a vector that base keeps alive.
        template <class T>
        py::array view_of(const std::vector<T>& values, py::object base)
        {
            py::array arr(py::dtype::of<T>(), {py::ssize_t(values.size())}, {py::ssize_t(sizeof(T))}, values.data(),
                          base);
            arr.attr("setflags")(py::arg("write") = false);
            return arr;
        }

        template <class T>
        py::array_t<T> copy_of(const std::vector<T>& values)
        {
            py::array_t<T> arr(py::ssize_t(values.size()));
            std::copy(values.begin(), values.end(), arr.mutable_data());
            return arr;
        }

        // Keeps a shared object alive for as long as a NumPy view of it lives.
        template <class T>
        py::capsule holder_of(std::shared_ptr<const T> object)
        {
            auto* kept = new std::shared_ptr<const T>(std::move(object));
            return py::capsule(kept, [](void* p) { delete static_cast<std::shared_ptr<const T>*>(p); });
        }
    }  // namespace

    // One frame: identifier, time and tick, its traces, and the channel map
    // of the job that made it.
    class Frame {
       public:
        Frame(IFrame::pointer frame, std::shared_ptr<const Formats::FrameMetadata> metadata)
            : m_frame(std::move(frame)), m_metadata(std::move(metadata))
        {
            m_traces = m_frame->traces() ? m_frame->traces() : std::make_shared<const ITrace::vector>();
        }

        int ident() const { return m_frame->ident(); }
        double time() const { return m_frame->time(); }
        double tick() const { return m_frame->tick(); }
        // The readout window in ticks: the frame's own, else the job's
        // readout time counted in the frame's ticks; 0 when neither says.
        int nticks() const
        {
            if (m_frame->nticks() > 0) {
                return m_frame->nticks();
            }
            const double tick = m_frame->tick(), counted = m_metadata->readout_time / tick;
            return std::isfinite(counted) && tick > 0 && counted >= 1 && counted <= double(INT_MAX) ? int(counted) : 0;
        }

        py::array_t<std::int32_t> channels() const
        {
            py::array_t<std::int32_t> out(py::ssize_t(m_traces->size()));
            auto* p = out.mutable_data();
            for (const auto& trace : *m_traces) {
                *p++ = trace->channel();
            }
            return out;
        }

        // (channel, tbin, samples) a trace, samples a read-only view.
        py::list traces() const
        {
            py::list out;
            for (const auto& trace : *m_traces) {
                out.append(py::make_tuple(trace->channel(), trace->tbin(),
                                          view_of(trace->charge(), holder_of<ITrace>(trace))));
            }
            return out;
        }

        py::dict channel_map() const
        {
            py::dict out;
            out["channel"] = copy_of(m_metadata->channel);
            out["anode"] = copy_of(m_metadata->anode);
            out["face"] = copy_of(m_metadata->face);
            out["plane"] = copy_of(m_metadata->plane);
            out["wire"] = copy_of(m_metadata->wire);
            return out;
        }

        // The job's record, with the unit of this frame's samples (mV, or ADC
        // counts after a digitizer).
        py::object metadata() const
        {
            Configuration summary = m_metadata->summary();
            summary["units"]["samples"] = sample_unit_name(m_frame->sample_unit());
            return json_to_python(summary);
        }

        // The rows: the channels of the channel map (of one plane index, and
        // of one face when given) in map order, each once (a wrapped channel
        // at its first segment; its row holds all its traces, whichever face
        // they came from), or without a map the traces' channels in
        // ascending order. The columns: the readout window in
        // ticks, widened to the end of the last trace so no sample is lost.
        // With subtract_baseline, each sample of a trace less its channel's
        // baseline in counts (the job's Digitizer's baseline of its plane),
        // so that only the signal is left; ticks without a trace stay 0.
        py::tuple dense(const py::object& plane, const py::object& face, bool subtract_baseline) const
        {
            std::vector<std::int32_t> rows;
            std::vector<float> row_baseline;
            const auto& map = *m_metadata;
            const std::vector<float> plane_baselines = subtract_baseline ? baseline_counts() : std::vector<float>();
            // A channel that reads several wire segments (wrapped wires) has
            // a map entry for each and one row, at its first selected entry.
            std::unordered_set<std::int32_t> listed;
            for (std::size_t i = 0; i < map.channel.size(); ++i) {
                if ((plane.is_none() || map.plane[i] == plane.cast<int>()) &&
                    (face.is_none() || map.face[i] == face.cast<int>()) && listed.insert(map.channel[i]).second) {
                    rows.push_back(map.channel[i]);
                    if (subtract_baseline) {
                        const auto p = std::size_t(map.plane[i]);
                        if (p >= plane_baselines.size()) {
                            BOOST_THROW_EXCEPTION(ValueError()
                                                  << errmsg{"dense: channel " + std::to_string(map.channel[i]) +
                                                            " is on plane " + std::to_string(p) +
                                                            ", for which the "
                                                            "Digitizer has no baseline"});
                        }
                        row_baseline.push_back(plane_baselines[p]);
                    }
                }
            }
            if (map.channel.empty()) {
                if (!plane.is_none() || !face.is_none() || subtract_baseline) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{"dense: the frame has no channel map (the job has "
                                                                 "no anode), so it cannot select a plane or face "
                                                                 "nor find a channel's baseline"});
                }
                for (const auto& trace : *m_traces) {
                    rows.push_back(trace->channel());
                }
                std::sort(rows.begin(), rows.end());
                rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
            }
            else if (rows.empty()) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"dense: no channel of the channel map has plane " +
                                                             py::str(plane).cast<std::string>() + " and face " +
                                                             py::str(face).cast<std::string>()});
            }
            std::map<int, std::size_t> row_of;
            for (std::size_t r = 0; r < rows.size(); ++r) {
                row_of.emplace(rows[r], r);
            }
            std::size_t nticks = std::size_t(this->nticks());
            for (const auto& trace : *m_traces) {
                nticks = std::max(nticks, std::size_t(std::max(0, trace->tbin())) + trace->charge().size());
            }
            py::array_t<float> out({py::ssize_t(rows.size()), py::ssize_t(nticks)});
            float* data = out.mutable_data();
            std::fill(data, data + rows.size() * nticks, 0.0f);
            for (const auto& trace : *m_traces) {
                const auto row = row_of.find(trace->channel());
                if (row == row_of.end()) {
                    continue;  // another plane's channel
                }
                float* dst = data + row->second * nticks;
                const float baseline = subtract_baseline ? row_baseline[row->second] : 0.0f;
                const auto& charge = trace->charge();
                for (std::size_t k = 0; k < charge.size(); ++k) {
                    const long tick = long(trace->tbin()) + long(k);
                    if (tick >= 0) {
                        dst[tick] += charge[k] - baseline;
                    }
                }
            }
            return py::make_tuple(out, copy_of(rows));
        }

       private:
        // The baseline in ADC counts of each plane index of a face, from the
        // configuration of the job's Digitizer as the frame's record holds it.
        std::vector<float> baseline_counts() const
        {
            if (m_frame->sample_unit() != SampleUnit::adc_count) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"dense: frame " + std::to_string(m_frame->ident()) +
                                                             " holds " + sample_unit_name(m_frame->sample_unit()) +
                                                             ", not ADC counts: it has no baseline to subtract"});
            }
            std::vector<const Configuration*> digitizers;
            for (const auto& entry : m_metadata->configuration["components"]) {
                if (entry["type"].asString() == "Digitizer") {
                    digitizers.push_back(&entry["data"]);
                }
            }
            if (digitizers.size() != 1) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"dense: the job has " + std::to_string(digitizers.size()) +
                                                             " Digitizer components, so the frame's baselines are " +
                                                             (digitizers.empty() ? "unknown" : "ambiguous")});
            }
            // The baseline in counts as the ADC sees it, before rounding: what
            // the counts of a quiet channel average to.
            const Configuration& cfg = *digitizers.front();
            const double counts_per_mv = double(1L << get<int>(cfg, "bits")) / get<double>(cfg, "full_scale");
            std::vector<float> counts;
            for (const double baseline : get<std::vector<double>>(cfg, "baselines")) {
                counts.push_back(float(baseline * counts_per_mv));
            }
            return counts;
        }

        IFrame::pointer m_frame;
        ITrace::shared_vector m_traces;
        std::shared_ptr<const Formats::FrameMetadata> m_metadata;
    };

    // A job file set up as "corvane run" sets it up; iterating gives the
    // frames of its source's depo sets, and simulate() those of given depos.
    // The job's sinks are configured but given nothing: no file is written.
    // Each job owns the components it names (its own instance scope), so two
    // jobs alive at once run with their own settings; all their work runs on
    // the simulation thread.
    class Job {
       public:
        // pipeline, when given, replaces the job file's list of "type:name"
        // entries (a source, nodes, sinks, {"branches": [...]} stages), as if
        // the file had it.
        Job(const std::string& path, const py::dict& changes, const py::object& pipeline)
            : m_scope(std::make_unique<InstanceScope>())
        {
            App::Job job = App::Job::load(path);
            const std::string here = std::filesystem::current_path().string();
            for (const auto& [key, value] : changes) {
                job.apply(App::parse_override(py::str(key).cast<std::string>() + "=" + python_to_json(value)), here);
            }
            if (!pipeline.is_none()) {
                if (py::isinstance<py::str>(pipeline)) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{"pipeline: give a list of \"type:name\" entries, "
                                                                 "not the single string \"" +
                                                                 pipeline.cast<std::string>() + "\""});
                }
                std::size_t index = 0;
                for (const auto& entry : pipeline) {
                    if (!py::isinstance<py::str>(entry) && !py::isinstance<py::dict>(entry)) {
                        BOOST_THROW_EXCEPTION(ValueError() << errmsg{"pipeline: entry " + std::to_string(index) +
                                                                     " is " + py::repr(entry).cast<std::string>() +
                                                                     ", not a \"type:name\" string or a "
                                                                     "{\"branches\": [...]} stage"});
                    }
                    ++index;
                }
                // The job file's own reader, so stages of branches are read
                // and refused as in a file.
                job.pipeline =
                    App::parse_pipeline(parse_json(python_to_json(py::list(pipeline)), "pipeline"), "pipeline");
            }
            // Field responses may take a while: set up without the GIL. A
            // failed set-up takes its components down where they were made.
            try {
                on_simulation_thread([&] {
                    InstanceScope::Activation scoped(*m_scope);
                    auto pipeline = std::make_unique<App::Pipeline>(std::move(job));
                    pipeline->leave_unfinalized(lasting_type);
                    pipeline->setup();
                    m_pipeline = std::move(pipeline);
                });
            }
            catch (...) {
                simulation_thread().run([this] { m_scope.reset(); });
                throw;
            }
            m_record = m_pipeline->job_record();
            m_metadata = std::make_shared<const Formats::FrameMetadata>(Formats::FrameMetadata::of_job(m_record));
            for (std::size_t i = 0; i < m_pipeline->components().size(); ++i) {
                if (m_pipeline->job().components[i].type != lasting_type) {
                    continue;
                }
                auto terminal = std::dynamic_pointer_cast<ITerminal>(m_pipeline->components()[i].second);
                auto& kept = lasting_terminals();
                if (terminal && std::find(kept.begin(), kept.end(), terminal) == kept.end()) {
                    kept.push_back(terminal);
                }
            }
        }

        // The pipeline and its components go down on the thread that ran them.
        ~Job()
        {
            try {
                simulation_thread().run([this] {
                    {
                        InstanceScope::Activation scoped(*m_scope);
                        m_pipeline.reset();
                    }
                    m_scope.reset();
                });
            }
            catch (const std::exception& e) {
                std::cerr << "corvane: taking a job down: " << e.what() << "\n";
            }
        }
        Job(const Job&) = delete;
        Job& operator=(const Job&) = delete;

        // The configuration a component runs with ("type" or "type:name").
        py::object config(const std::string& tn) const
        {
            const App::ComponentSpec* declared = m_pipeline->job().find(tn);
            if (!declared) {
                BOOST_THROW_EXCEPTION(ValueError()
                                      << errmsg{"the job has no component \"" + tn +
                                                "\" (or several of that type: name one as \"type:name\")"});
            }
            for (const auto& entry : m_record.configuration["components"]) {
                if (entry["type"].asString() == declared->type && entry.get("name", "").asString() == declared->name) {
                    return json_to_python(entry["data"]);
                }
            }
            return py::none();
        }

        Frame next()
        {
            const boost::any out = on_simulation_thread([this] {
                InstanceScope::Activation scoped(*m_scope);
                boost::any data;
                return m_pipeline->next_input(data) ? m_pipeline->through_nodes(data) : boost::any();
            });
            auto frame = frame_of(out);
            if (!frame) {
                throw py::stop_iteration();
            }
            return Frame(frame, m_metadata);
        }

        // One depo set from arrays (a dict or any mapping of names to arrays).
        Frame simulate(const py::object& depos)
        {
            const IDepoSet::pointer set = depo_set(depos, m_simulated++);
            const boost::any out = on_simulation_thread([this, &set] {
                InstanceScope::Activation scoped(*m_scope);
                return m_pipeline->through_nodes(boost::any(set));
            });
            auto frame = frame_of(out);
            if (!frame) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"the job's nodes gave no frame for the depos"});
            }
            return Frame(frame, m_metadata);
        }

        // Several depo sets; Ctrl-C stops between two of them.
        py::list simulate_many(const py::list& sets)
        {
            py::list frames;
            for (const auto& depos : sets) {
                if (PyErr_CheckSignals() != 0) {
                    throw py::error_already_set();
                }
                frames.append(simulate(py::reinterpret_borrow<py::object>(depos)));
            }
            return frames;
        }

        // What "corvane response" saves, per plane response of the job:
        // positions, time_responses, spectra (complex), pitch, impact_spacing,
        // tick, nwires.
        py::dict responses() const
        {
            using Tables = std::vector<std::pair<std::string, App::PlaneResponseTable>>;
            const Tables tables = on_simulation_thread([this] {
                InstanceScope::Activation scoped(*m_scope);
                Tables made;
                for (const auto& [tn, component] : m_pipeline->components()) {
                    if (const auto pir = std::dynamic_pointer_cast<IPlaneImpactResponse>(component)) {
                        made.emplace_back(tn, App::tabulate_plane_response(tn, *pir, pir->tick()));
                    }
                }
                return made;
            });
            py::dict out;
            for (const auto& [tn, table] : tables) {
                const std::size_t nrows = table.positions.size();
                const std::size_t nticks = nrows ? table.time_responses.front().size() : 0;
                const std::size_t nbins = nrows ? table.spectra.front().size() : 0;
                py::array_t<float> waves({py::ssize_t(nrows), py::ssize_t(nticks)});
                py::array_t<std::complex<float>> spectra({py::ssize_t(nrows), py::ssize_t(nbins)});
                for (std::size_t r = 0; r < nrows; ++r) {
                    std::copy(table.time_responses[r].begin(), table.time_responses[r].end(),
                              waves.mutable_data() + r * nticks);
                    std::copy(table.spectra[r].begin(), table.spectra[r].end(), spectra.mutable_data() + r * nbins);
                }
                py::dict entry;
                entry["positions"] = copy_of(table.positions);
                entry["time_responses"] = waves;
                entry["spectra"] = spectra;
                entry["pitch"] = table.pitch;
                entry["impact_spacing"] = table.impact;
                entry["tick"] = table.tick;
                entry["nwires"] = table.nwires;
                out[py::str(tn)] = entry;
            }
            return out;
        }

       private:
        static IFrame::pointer frame_of(const boost::any& data)
        {
            if (data.empty()) {
                return nullptr;
            }
            if (const auto* frame = boost::any_cast<IFrame::pointer>(&data)) {
                return *frame;
            }
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"the job's nodes give " + std::string(data.type().name()) +
                                                           ", not frames: its pipeline needs a depo-to-frame node"});
        }

        static IDepoSet::pointer depo_set(const py::object& depos, int ident)
        {
            if (!py::isinstance(depos, py::module_::import("collections.abc").attr("Mapping"))) {
                BOOST_THROW_EXCEPTION(ValueError()
                                      << errmsg{"depos must be a mapping of array names to arrays (a "
                                                "dict with x, y, z, t, q), not " +
                                                py::str(depos.get_type().attr("__name__")).cast<std::string>()});
            }
            // A misspelt name ("Q", "extent_lon") would otherwise leave its
            // array unused without a word.
            static const std::vector<std::string> known = {"x", "y", "z", "t", "q", "extent_long", "extent_tran"};
            for (const auto& name : depos.attr("keys")()) {
                const std::string key = py::str(name).cast<std::string>();
                if (std::find(known.begin(), known.end(), key) == known.end()) {
                    const std::string nearest = String::nearest(key, known);
                    BOOST_THROW_EXCEPTION(ValueError()
                                          << errmsg{"depos: no array is named \"" + key + "\"" +
                                                    (nearest.empty() ? "" : " (did you mean \"" + nearest + "\"?)") +
                                                    "; the names are x, y, z, t, q, extent_long, extent_tran"});
                }
            }
            auto column = [&](const char* key, bool required) -> std::vector<double> {
                if (!py::bool_(depos.attr("__contains__")(key))) {
                    if (required) {
                        BOOST_THROW_EXCEPTION(ValueError() << errmsg{std::string("depos: no array \"") + key +
                                                                     "\" (x, y, z, t, q are needed; extent_long and "
                                                                     "extent_tran are optional)"});
                    }
                    return {};
                }
                using Column = py::array_t<double, py::array::c_style | py::array::forcecast>;
                const auto not_numbers = [&] {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{std::string("depos: \"") + key +
                                                                 "\" must be a one-dimensional array of numbers"});
                };
                Column arr;
                try {
                    arr = Column(py::reinterpret_borrow<py::object>(depos[key]));
                }
                catch (py::error_already_set& e) {
                    // A value NumPy cannot convert is the caller's; anything
                    // else raised meanwhile (Ctrl-C, no memory) goes on as it is.
                    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) {
                        throw;
                    }
                    not_numbers();
                }
                if (arr.ndim() != 1) {
                    not_numbers();
                }
                std::vector<double> values(arr.data(), arr.data() + arr.size());
                for (std::size_t i = 0; i < values.size(); ++i) {
                    if (!std::isfinite(values[i])) {
                        BOOST_THROW_EXCEPTION(ValueError() << errmsg{std::string("depos: \"") + key + "\" entry " +
                                                                     std::to_string(i) + " is not finite"});
                    }
                }
                return values;
            };
            const auto x = column("x", true), y = column("y", true), z = column("z", true), t = column("t", true),
                       q = column("q", true), el = column("extent_long", false), et = column("extent_tran", false);
            for (const auto& [key, values] : {std::make_pair("extent_long", &el), std::make_pair("extent_tran", &et)}) {
                const auto negative = std::find_if(values->begin(), values->end(), [](double v) { return v < 0; });
                if (negative != values->end()) {
                    const auto i = std::to_string(negative - values->begin());
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{std::string("depos: \"") + key + "\" entry " + i +
                                                                 " (depo " + i + ") is " + std::to_string(*negative) +
                                                                 " mm (an extent is a width, at least 0)"});
                }
            }
            const std::pair<const char*, const std::vector<double>*> others[] = {
                {"y", &y}, {"z", &z}, {"t", &t}, {"q", &q}, {"extent_long", &el}, {"extent_tran", &et}};
            for (const auto& [key, values] : others) {
                const bool optional_absent = values->empty() && (values == &el || values == &et);
                if (!optional_absent && values->size() != x.size()) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{std::string("depos: \"") + key + "\" has " +
                                                                 std::to_string(values->size()) + " entries, \"x\" " +
                                                                 std::to_string(x.size()) + " (one entry a depo)"});
                }
            }
            IDepo::vector list;
            list.reserve(x.size());
            for (std::size_t i = 0; i < x.size(); ++i) {
                list.push_back(std::make_shared<SimpleDepo>(t[i], Point(x[i], y[i], z[i]), q[i], nullptr,
                                                            el.empty() ? 0.0 : el[i], et.empty() ? 0.0 : et[i]));
            }
            return std::make_shared<SimpleDepoSet>(ident, list);
        }

        std::unique_ptr<InstanceScope> m_scope;
        std::unique_ptr<App::Pipeline> m_pipeline;
        Formats::JobRecord m_record;
        std::shared_ptr<const Formats::FrameMetadata> m_metadata;
        int m_simulated = 0;
    };

}  // namespace Corvane::Python

PYBIND11_MODULE(_corvane, m)
{
    using namespace Corvane;
    using namespace Corvane::Python;
    m.doc() = "Pardrift's wire-signal simulation from Python (see the corvane package)";

    // Errors carry the runner's messages: ValueError for bad values,
    // RuntimeError for everything else.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        }
        catch (const Corvane::ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
        catch (const Corvane::Exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
        catch (const boost::bad_any_cast& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        }
    });

    // As "corvane run" by default: components' standard-output diagnostics
    // are not formatted, and their loggers show warnings and errors only.
    std::cout.setstate(std::ios::failbit);
    Log::set_level("warn");
    m.def(
        "set_log_level", [](const std::string& level) { Log::set_level(level); }, py::arg("level"),
        "Level of the components' log lines on standard error: trace, debug, info, warn, error, off.");
    m.def(
        "show_stdout",
        [](bool on) {
            if (on) {
                std::cout.clear();
            }
            else {
                std::cout.setstate(std::ios::failbit);
            }
        },
        py::arg("on"), "Let the components' standard-output diagnostics through (off by default).");
    m.def("_finalize", &finalize_lasting_terminals);

    py::class_<Frame>(m, "Frame")
        .def_property_readonly("ident", &Frame::ident)
        .def_property_readonly("time", &Frame::time, "the frame's start time (ns)")
        .def_property_readonly("tick", &Frame::tick, "the sampling period (ns)")
        .def_property_readonly("nticks", &Frame::nticks,
                               "the readout window in ticks from the frame's time (0: not known)")
        .def_property_readonly("channels", &Frame::channels, "the channel of each trace (int32)")
        .def_property_readonly("traces", &Frame::traces,
                               "(channel, first tick, samples) a trace; samples are a read-only float32 view")
        .def_property_readonly("channel_map", &Frame::channel_map,
                               "arrays channel, anode, face, plane (index in its face), wire (index in its plane)")
        .def_property_readonly("metadata", &Frame::metadata,
                               "units, tick, start time, readout length, the job's configuration, the version")
        .def("dense", &Frame::dense, py::arg("plane") = py::none(), py::arg("face") = py::none(),
             py::arg("subtract_baseline") = false,
             "(channels x ticks float32 array, channel number of each row); plane and face select the rows; "
             "subtract_baseline takes the Digitizer's baseline of each channel's plane, in counts, off the ADC counts")
        .def("__repr__", [](const Frame& f) {
            return "<corvane.Frame " + std::to_string(f.ident()) + ": " + std::to_string(py::len(f.channels())) +
                   " traces>";
        });

    py::class_<Python::Job>(m, "Job")
        .def(py::init<const std::string&, const py::dict&, const py::object&>(), py::arg("path"),
             py::arg("set") = py::dict(), py::arg("pipeline") = py::none())
        .def("config", &Python::Job::config, py::arg("component"))
        .def(
            "__iter__", [](Python::Job& job) -> Python::Job& { return job; },
            py::return_value_policy::reference_internal)
        .def("__next__", &Python::Job::next)
        .def("simulate", &Python::Job::simulate, py::arg("depos"))
        .def("simulate_many", &Python::Job::simulate_many, py::arg("depo_sets"))
        .def("responses", &Python::Job::responses);
}
