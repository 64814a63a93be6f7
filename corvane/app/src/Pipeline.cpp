/*
 * Sets up a job's components, checks that they fit together and streams a source's depo sets or
 * frames through them to the sinks. setup() loads plug-ins, creates and configures the components
 * in the job's order, builds the stages from the pipeline entries and checks them and their
 * outputs. run() then draws one input at a time, and push_through() walks it down the stages; it
 * is entered again for the nodes of each branch, whose frames are joined or handed piece by piece
 * to the last sink. finalize() closes the components once, after success, failure or destruction.
 */
#include "Corvane/App/Pipeline.h"
#include "Corvane/App/ComponentTypes.h"
#include "Corvane/App/FrameJoin.h"

#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoSet.h"
#include "Corvane/Iface/IFrame.h"
#include "Corvane/Iface/IFramePieceSink.h"
#include "Corvane/Iface/IFunctionNode.h"
#include "Corvane/Iface/IRandom.h"
#include "Corvane/Iface/ISinkNode.h"
#include "Corvane/Iface/ISourceNode.h"
#include "Corvane/Iface/ITerminal.h"
#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Formats/OutputLock.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"
#include "Corvane/Util/String.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <unordered_map>

namespace Corvane::App {

    namespace {
        // One call of a function node: data becomes its output.
        void call_function_node(INode& node, boost::any& data)
        {
            // The reference cast throws std::bad_cast when the node is not a function node;
            // push_through() turns that, like a false return, into an error that carries the
            // node's name.
            auto& fn = dynamic_cast<IFunctionNodeBase&>(node);
            // The node writes to a separate value, so data still holds the input when the call
            // throws or reports a failure.
            boost::any out;
            if (!fn(data, out)) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"the node reported a failure"});
            }
            data = out;
        }

        // Rethrow the exception being handled with prefix put before its
        // message, keeping the toolkit's kind where there is one.
        [[noreturn]] void rethrow_with(const std::string& prefix)
        {
            // The bare throw raises again the exception whose handler called this function, so a
            // call from outside a catch block would end in std::terminate. The handlers run from
            // the specific kinds to the general: std::bad_alloc and boost::bad_any_cast are
            // std::exceptions too and would lose their own wording if that handler came first. A
            // thrown value that is no std::exception, such as StopBeforeSinks, matches none of
            // them and leaves without the prefix.
            try {
                throw;
            }
            catch (const IOError& e) {
                BOOST_THROW_EXCEPTION(IOError() << errmsg{prefix + message_of(e)});
            }
            catch (const FactoryException& e) {
                BOOST_THROW_EXCEPTION(FactoryException() << errmsg{prefix + message_of(e)});
            }
            catch (const ValueError& e) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{prefix + message_of(e)});
            }
            catch (const IndexError& e) {
                BOOST_THROW_EXCEPTION(IndexError() << errmsg{prefix + message_of(e)});
            }
            catch (const Exception& e) {
                // Toolkit kinds other than the four above lose their type here and become a
                // RuntimeError, so a caller that tells kinds apart has to handle those four and
                // this one.
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{prefix + e.what()});
            }
            catch (const std::bad_alloc&) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{prefix + "out of memory (the process could not "
                                                                        "allocate what this step needs)"});
            }
            catch (const boost::bad_any_cast& e) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{prefix + "data of the wrong type (" + e.what() + ")"});
            }
            catch (const std::exception& e) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{prefix + e.what()});
            }
        }

        // Comma-separated list for messages. An empty list reads "none", so the sentence built
        // around it still makes sense.
        std::string joined(const std::vector<std::string>& items)
        {
            std::string out;
            for (const auto& item : items) {
                out += (out.empty() ? "" : ", ") + item;
            }
            return out.empty() ? "none" : out;
        }

        // A key the component does not list among its defaults is most often
        // a misspelling that the component would silently ignore: say so.
        // Keys inside an object-valued key ("recombination": {"alhpa": ...})
        // are checked against that key's default object, named by their path.
        void warn_unknown_keys(const std::string& tn, const Configuration& defaults, const Configuration& data,
                               const std::string& path = "")
        {
            // The recursion also ends here when the job gives a plain value where the default is
            // an object: there are no keys to compare, and the value passes without a warning.
            if (!defaults.isObject() || !data.isObject()) {
                return;
            }
            const auto known = defaults.getMemberNames();
            for (const auto& key : data.getMemberNames()) {
                if (!defaults.isMember(key)) {
                    // The path ends in a dot, which is cut off where the enclosing object is
                    // named. For "alhpa" inside "recombination" the path is "recombination.", so
                    // the message speaks of the key "recombination.alhpa" and lists the known keys
                    // of "recombination".
                    const std::string nearest = String::nearest(key, known);
                    Log::logger("corvane")->warn(
                        "component \"{}\": key \"{}{}\" is not among its configuration keys "
                        "({}{}); it may be ignored{}",
                        tn, path, key,
                        path.empty() ? "" : "of \"" + path.substr(0, path.size() - 1) + "\": ", joined(known),
                        nearest.empty() ? "" : " (did you mean \"" + path + nearest + "\"?)");
                }
                else if (defaults[key].isObject() && !defaults[key].empty()) {
                    // An object whose default is empty lists no keys to compare with, so whatever
                    // the job puts in it is accepted silently. Objects inside arrays are not
                    // entered either, since the recursion follows object values alone.
                    warn_unknown_keys(tn, defaults[key], data[key], path + key + ".");
                }
            }
        }

        // Physical quantities that several components of one job take, each
        // its own copy, with the unit the configuration holds them in. Copies
        // that differ give frames that are wrong without any error (a drift
        // speed typed in mm/us into one of them, say).
        struct SharedQuantity {
            const char* key;
            // Printed beside the values and never used to convert them.
            const char* unit;
        };
        // One more entry here is enough to have another quantity compared. The comparison goes by
        // key name alone, so a key belongs in this table if it means the same thing, in the same
        // unit, in every component that has it.
        const SharedQuantity k_shared_quantities[] = {{"drift_speed", "mm/ns"}, {"readout_time", "ns"}};

        // Gathers, for each shared quantity, the value from every configured component that holds
        // it as a number and compares them all with the first. It warns and does not refuse, so
        // the job goes on with the values as given.
        void warn_disagreeing_quantities(const std::vector<std::pair<std::string, Configuration>>& configured)
        {
            for (const SharedQuantity& quantity : k_shared_quantities) {
                std::vector<std::pair<std::string, double>> values;
                for (const auto& [tn, cfg] : configured) {
                    if (cfg.isObject() && cfg.isMember(quantity.key) && cfg[quantity.key].isNumeric()) {
                        values.emplace_back(tn, cfg[quantity.key].asDouble());
                    }
                }
                bool differ = false;
                for (const auto& [tn, value] : values) {
                    // The tolerance is relative to the first value: with 0.0016 first, a second
                    // value of 1.6 is off by about 1.6, far above the allowed 1.6e-12, and draws
                    // the warning. A lone value is compared with itself and cannot differ. A first
                    // value of zero leaves no tolerance, so any other number differs from it.
                    differ |= std::abs(value - values.front().second) > 1e-9 * std::abs(values.front().second);
                }
                if (!differ) {
                    continue;
                }
                std::string list;
                for (const auto& [tn, value] : values) {
                    list += (list.empty() ? "" : ", ") + fmt::format("\"{}\" {:g} {}", tn, value, quantity.unit);
                }
                Log::logger("corvane")->warn("components disagree on \"{}\": {}; give each the same value (in {})",
                                             quantity.key, list, quantity.unit);
            }
        }

        // A component that samples at a "tick" and lists the responses it
        // convolves with under "pirs" needs each response sampled at that
        // tick. Computing a response can take minutes, so the ticks are
        // compared in the job's configurations before any component is
        // configured; a listed component that gives no tick is left to the
        // component's own check.
        void refuse_mismatched_ticks(const std::vector<std::pair<std::string, Configuration>>& configs)
        {
            // Gives a pointer into configs, valid as long as configs is, or null when the name is
            // not listed or has no numeric tick. Names are compared as whole strings, so an entry
            // spelled differently from the component's "type:name" finds nothing and is not
            // checked here.
            auto tick_of = [&](const std::string& tn) -> const Configuration* {
                for (const auto& [name, cfg] : configs) {
                    if (name == tn && cfg.isObject() && cfg["tick"].isNumeric()) {
                        return &cfg["tick"];
                    }
                }
                return nullptr;
            };
            for (const auto& [tn, cfg] : configs) {
                // The object test has to come first, because looking up a key in a number or a
                // string is an error in JsonCpp. On a const value a missing key reads as null and
                // is not inserted, so the type tests also cover absent keys.
                if (!cfg.isObject() || !cfg["tick"].isNumeric() || !cfg["pirs"].isArray()) {
                    continue;
                }
                const double tick = cfg["tick"].asDouble();
                for (Json::ArrayIndex i = 0; i < cfg["pirs"].size(); ++i) {
                    const Configuration& entry = cfg["pirs"][i];
                    const Configuration* other = entry.isString() ? tick_of(entry.asString()) : nullptr;
                    // Relative tolerance of one part in a million: at a tick of 500 a response at
                    // 500.0001 passes, since 0.0001 is under 0.0005, while one at 100 is refused.
                    // Rounding in how a tick was written therefore does not stop a job.
                    if (other && std::abs(other->asDouble() - tick) > 1e-6 * std::abs(tick)) {
                        BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                                  "configuring \"{}\": \"tick\" is {:g} ns, but \"pirs\"[{}] \"{}\" "
                                                  "has \"tick\" {:g} ns: give the transform and its responses the "
                                                  "same \"tick\" (in ns)",
                                                  tn, tick, i, entry.asString(), other->asDouble())});
                    }
                }
            }
        }

        // A component that looks up another by an empty "type:name" fails
        // without saying which key was empty: name the configuration's
        // empty string keys, the likely culprits, ahead of the message.
        std::string empty_name_hint(const std::string& tn, const std::string& message, const Configuration& cfg)
        {
            // The hint depends on the wording of the lookup's own error message. If that text
            // changes, this returns nothing and the message goes out without the hint.
            if (message.find("Empty type:name") == std::string::npos || !cfg.isObject()) {
                return "";
            }
            std::vector<std::string> empty;
            for (const auto& key : cfg.getMemberNames()) {
                if (cfg[key].isString() && cfg[key].asString().empty()) {
                    // Names are stored with their quotes, ready for joined(). The first one is
                    // stripped of them again below, because the --set example needs the bare key.
                    empty.push_back("\"" + key + "\"");
                }
            }
            if (empty.empty()) {
                return "";
            }
            const std::string first = empty.front().substr(1, empty.front().size() - 2);
            // With "anode" as the one empty key this reads: key "anode" is empty, where a
            // component's "type:name" is needed, followed by a --set example for it. With several
            // empty keys all are listed, but the example shows the first.
            return (empty.size() == 1 ? "key " + empty.front() + " is empty" : "keys " + joined(empty) + " are empty") +
                   ", where a component's \"type:name\" is needed (give one in the job's \"data\" or with --set " + tn +
                   "." + first + "=TYPE:NAME): ";
        }

        // A refusal that quotes a value (a file, a "type:name") but not the
        // key it came from: "key \"geometry\" is \"a.json\": " when one string
        // key of cfg holds that value, so the message names the key.
        std::string holding_key_hint(const std::string& message, const Configuration& cfg)
        {
            if (!cfg.isObject()) {
                return "";
            }
            std::vector<std::string> holders;
            for (const auto& key : cfg.getMemberNames()) {
                // This test covers every key up to the end of the loop, so a key named late in the
                // configuration still cancels holders found before it.
                if (message.find("\"" + key + "\"") != std::string::npos) {
                    return "";  // the message names its key already
                }
                const Configuration& value = cfg[key];
                if (!value.isString() || value.asString().empty()) {
                    continue;
                }
                const std::string text = value.asString();
                // A message may quote the whole "type:name" or the type alone, so both are
                // searched for. For "Plane:a" the type is "Plane"; a text without a colon is its
                // own type, because substr() with npos takes everything.
                const std::string type = text.substr(0, text.find(':'));
                if (message.find("\"" + text + "\"") != std::string::npos ||
                    message.find("\"" + type + "\"") != std::string::npos) {
                    holders.push_back(key);
                }
            }
            // Two or more keys holding the quoted value leave it open which one is meant, so no
            // key is named rather than perhaps the wrong one.
            if (holders.size() != 1) {
                return "";
            }
            return "key \"" + holders.front() + "\" is \"" + cfg[holders.front()].asString() + "\": ";
        }

        // Nodes describe their ports as text, so these two strings are what input_types() and
        // output_types() are compared with in build(), check_types() and frame_maker().
        const std::string depo_set_type = type_name<IDepoSet::pointer>();
        const std::string frame_type = type_name<IFrame::pointer>();

        // The data a node takes or gives in a physicist's words.
        std::string data_name(const std::string& type)
        {
            return type == depo_set_type ? "a depo set" : type == frame_type ? "a frame" : type;
        }

        // True for the end-of-stream marker: a null depo set or frame.
        bool is_end_of_stream(const boost::any& data)
        {
            // The pointer form of any_cast gives null for another type instead of throwing, so
            // each type can be tried in turn. Data of a third type is not an end of the stream
            // unless the any holds nothing at all.
            if (const auto* p = boost::any_cast<IDepoSet::pointer>(&data)) {
                return !*p;
            }
            if (const auto* p = boost::any_cast<IFrame::pointer>(&data)) {
                return !*p;
            }
            return data.empty();
        }

        // The node of a branch that makes its frame: the first that turns a
        // depo set into a frame, else the last function node that gives a
        // frame, else the first node. Progress lines and errors name it.
        template <class Stages>
        std::string frame_maker(const Stages& nodes)
        {
            // The nodes must not be empty, as the first one is the last resort, and each must hold
            // a node rather than branches. For a branch of a transform followed by a noise and a
            // filter node, all giving frames, the transform is named because it is the one that
            // takes a depo set; without it the filter would be named.
            std::string last_framer;
            for (const auto& stage : nodes) {
                if (stage.node->category() != NodeCategory::functionNode) {
                    continue;
                }
                const auto ins = stage.node->input_types(), outs = stage.node->output_types();
                const bool gives_frame = !outs.empty() && outs.front() == frame_type;
                if (gives_frame && !ins.empty() && ins.front() == depo_set_type) {
                    return stage.tn;
                }
                if (gives_frame) {
                    last_framer = stage.tn;
                }
            }
            return last_framer.empty() ? nodes.front().tn : last_framer;
        }

        // The identifier of a depo set or frame (not the end of the stream).
        int input_ident(const boost::any& data)
        {
            // The caller has to rule out the end of the stream with is_end_of_stream() first,
            // since the pointer is followed without a test. Data that is neither a set nor a frame
            // makes the second cast throw boost::bad_any_cast.
            if (const auto* set = boost::any_cast<IDepoSet::pointer>(&data)) {
                return (*set)->ident();
            }
            return boost::any_cast<IFrame::pointer>(data)->ident();
        }

        // The steady clock never runs backwards, so a change of the system time during a run
        // cannot give negative durations.
        double seconds_since(std::chrono::steady_clock::time_point start)
        {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }

        // Thrown by push() to drop an input that no sink has taken.
        struct StopBeforeSinks {
            // The nonzero answer of stop_requested(), which run() stores in m_stopped_by. The
            // struct is not a std::exception, so handlers for those let it through on its way up
            // to run(), while catch-all handlers still get to clean up and pass it on.
            int value;
        };

        // Two decimals below ten seconds and none from there on: 2.5 gives "2.50 s" and 42.3 gives
        // "42 s".
        std::string seconds_text(double s)
        {
            char buf[32];
            std::snprintf(buf, sizeof buf, s < 10 ? "%.2f s" : "%.0f s", s);
            return buf;
        }
    }  // namespace

    // A negative total or seconds_left stands for unknown, and that part is left out. The third of
    // ten sets at 2.5 s each reads like "depo set 7 (3/10): 1200 depos in, 480 traces out, 2.50 s,
    // 18 s left".
    std::string progress_text(const Progress& p)
    {
        std::ostringstream os;
        os << "depo set " << p.ident << " (" << p.ordinal;
        if (p.total >= 0) {
            os << "/" << p.total;
        }
        os << "): " << p.depos_in << " depos in, " << p.traces_out << " traces out, " << seconds_text(p.seconds);
        if (p.seconds_left >= 0) {
            os << ", " << seconds_text(p.seconds_left) << " left";
        }
        return os.str();
    }

    // The branch number counts from 1 here, while the labels used in error messages count from 0,
    // so "branch 1/3" in a progress line is "branch 0" in an error.
    std::string branch_progress_text(const BranchProgress& p)
    {
        return "depo set " + std::to_string(p.ident) + ": branch " + std::to_string(p.branch) + "/" +
               std::to_string(p.branches) + " (" + p.label + ") in " + seconds_text(p.seconds) + ", " +
               seconds_text(p.seconds_left) + " left in the set";
    }

    BranchShare::~BranchShare() = default;

    Pipeline::Pipeline(Job job) : m_job(std::move(job)) {}

    // An exception must not leave a destructor, so failures that finalize() collects are logged
    // instead. After run() has finalized the job this call returns at once.
    Pipeline::~Pipeline()
    {
        try {
            finalize();
        }
        catch (const std::exception& e) {
            Log::logger("corvane")->error("finalizing the job: {}", e.what());
        }
    }

    // The order of the steps matters. Plug-ins come first because create() looks their factories
    // up; configure() comes before build() because the branch checks read the configured ticks,
    // anodes and readout times; record_job() comes last because the record holds the source's
    // length and the effective configurations.
    void Pipeline::setup()
    {
        try {
            for (const auto& plugin : m_job.plugins) {
                PluginManager::instance().add(plugin);
            }
            create();
            configure();
            build();
            check_outputs();
            record_job();
        }
        catch (...) {
            // A second failure while cleaning up is logged and swallowed, so the throw below
            // passes on the original error, which tells why the set-up failed. Components created
            // before the failure still get their finalize() call.
            try {
                finalize();
            }
            catch (const std::exception& e) {
                Log::logger("corvane")->error("finalizing after a failed set-up: {}", e.what());
            }
            throw;
        }
    }

    void Pipeline::create()
    {
        // m_components grows in the order of m_job.components, and configure() and finalize() rely
        // on it: they use one index for both lists. After a failure midway it is a shorter list
        // whose entries still match the job's.
        for (const auto& listed : m_job.components) {
            const std::string tn = listed.tn();
            // Asking for the factory symbol before the lookup allows a message that names the
            // loaded plug-ins and a likely spelling. A type that is known but fails to be created
            // is reported by the handler below instead.
            if (!PluginManager::instance().find("make_" + listed.type + "_factory")) {
                BOOST_THROW_EXCEPTION(FactoryException()
                                      << errmsg{"unknown component type \"" + listed.type + "\"" +
                                                did_you_mean_type(listed.type) + " (for \"" + tn +
                                                "\"): no loaded plug-in provides it (plug-ins loaded: " +
                                                joined(PluginManager::instance().plugin_names()) +
                                                "): check \"type\" and \"plugins\" in " + m_job.name});
            }
            try {
                m_components.emplace_back(tn, Factory::lookup_tn<Interface>(tn));
            }
            catch (...) {
                rethrow_with("creating \"" + tn + "\": ");
            }
        }
    }

    void Pipeline::configure()
    {
        m_configured.clear();
        // Each component's effective configuration first, then the checks of
        // every output, then configure() in the job's order: a component
        // whose set-up is costly never runs before an impossible output is
        // refused.
        std::vector<Configuration> effective(m_components.size());
        // First pass: merge and check without configuring anything. effective runs parallel to
        // m_components, and a component that takes no configuration leaves a null entry in its
        // place.
        for (std::size_t i = 0; i < m_components.size(); ++i) {
            const auto& [tn, component] = m_components[i];
            const ComponentSpec& listed = m_job.components[i];
            auto configurable = std::dynamic_pointer_cast<IConfigurable>(component);
            if (!configurable) {
                // Data for such a component could have no effect, so it is refused rather than
                // dropped unnoticed. Empty data is accepted.
                if (!listed.data.empty()) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{"component \"" + tn +
                                                                 "\" takes no configuration, but the job gives it "
                                                                 "\"data\": remove it"});
                }
                continue;
            }
            try {
                effective[i] = effective_configuration(tn, *configurable, listed.data);
                // Numbers that can never work are refused, and likely unit
                // slips warned about, before any component does costly work.
                if (const ConfigKeys* keys = configurable->config_keys()) {
                    keys->check(effective[i]);
                    for (const auto& warning : keys->implausible(effective[i])) {
                        Log::logger("corvane")->warn("{}: {}", tn, warning);
                    }
                }
                if (const auto* outputs = dynamic_cast<const Formats::IOutputFiles*>(component.get())) {
                    outputs->check_outputs_of(effective[i]);
                }
            }
            catch (...) {
                rethrow_with("configuring \"" + tn + "\": ");
            }
        }
        {
            // This waits until the first pass is over, because a component may list a response
            // that comes later in the job. The null entries of components without a configuration
            // have no tick and are passed over.
            std::vector<std::pair<std::string, Configuration>> configs;
            for (std::size_t i = 0; i < m_components.size(); ++i) {
                configs.emplace_back(m_components[i].first, effective[i]);
            }
            refuse_mismatched_ticks(configs);
        }
        for (std::size_t i = 0; i < m_components.size(); ++i) {
            const auto& [tn, component] = m_components[i];
            auto configurable = std::dynamic_pointer_cast<IConfigurable>(component);
            if (!configurable) {
                continue;
            }
            try {
                configurable->configure(effective[i]);
                // The runner numbers its frames when the job does not.
                const Configuration defaults = configurable->default_configuration();
                // True when the component knows the key but the job leaves it out.
                // number_frames_from() changes just these components, so a number written in the
                // job stays in force.
                const bool numbered = defaults.isObject() && defaults.isMember("first_frame_number") &&
                                      !m_job.components[i].data.isMember("first_frame_number");
                m_configured.push_back({tn, effective[i], numbered});
                // This copy stays as set up, while reconfigure() replaces the one in m_configured.
                // job_record() reads this one, so a later change of frame numbers does not alter
                // the recorded job.
                m_effective[tn] = effective[i];
            }
            catch (const FactoryException& e) {
                // Empty names are sought in the effective configuration, because an empty default
                // is as likely a cause as the job's own text. The other hint looks at the job's
                // data alone, so it names a key that the job really contains. The empty-name hint
                // wins when both would apply.
                const std::string empty = empty_name_hint(tn, message_of(e), effective[i]);
                rethrow_with("configuring \"" + tn + "\": " +
                             (empty.empty() ? holding_key_hint(message_of(e), m_job.components[i].data) : empty));
            }
            catch (const std::exception& e) {
                rethrow_with("configuring \"" + tn + "\": " + holding_key_hint(e.what(), m_job.components[i].data));
            }
            catch (...) {
                rethrow_with("configuring \"" + tn + "\": ");
            }
        }
        // m_configured holds the components that took their configuration, so the comparison
        // covers values in actual use. A disagreement is a warning and comes after all of them are
        // configured.
        std::vector<std::pair<std::string, Configuration>> configured;
        for (const auto& c : m_configured) {
            configured.emplace_back(c.tn, c.cfg);
        }
        warn_disagreeing_quantities(configured);
    }

    void Pipeline::number_frames_from(int first)
    {
        // Kept for effective_configuration(), which puts it into configurations made later. Called
        // before setup() the loop below finds nothing and the number waits there; called
        // afterwards the loop configures the affected components again.
        m_first_frame_number = first;
        for (const auto& c : m_configured) {
            if (c.numbered) {
                // A copy is changed because reconfigure() stores the new configuration in c.cfg
                // only when the component has accepted it. The vector itself does not grow or
                // shrink, so the loop stays valid while that happens.
                Configuration cfg = c.cfg;
                cfg["first_frame_number"] = first;
                reconfigure(c.tn, cfg);
            }
        }
    }

    // Null means that the component is unknown or takes no configuration. The pointer leads into
    // m_configured: reconfigure() changes what it shows, and another configure() makes it invalid.
    const Configuration* Pipeline::configuration(const std::string& tn) const
    {
        for (const auto& c : m_configured) {
            if (c.tn == tn) {
                return &c.cfg;
            }
        }
        return nullptr;
    }

    // Takes cfg as the complete configuration: it is neither merged with the defaults nor put
    // through the checks of configure(), so callers start from a copy of the current one, as
    // number_frames_from() does.
    void Pipeline::reconfigure(const std::string& tn, const Configuration& cfg)
    {
        for (auto& c : m_configured) {
            if (c.tn != tn) {
                continue;
            }
            for (const auto& [name, component] : m_components) {
                if (name == tn) {
                    try {
                        std::dynamic_pointer_cast<IConfigurable>(component)->configure(cfg);
                        // Configured again, an output forgets the job it was
                        // told of: it records the job as set up, so every
                        // rank's archive describes the whole job.
                        if (auto* outputs = dynamic_cast<Formats::IOutputFiles*>(component.get());
                            outputs && !m_stages.empty()) {
                            outputs->record_job(job_record());
                        }
                    }
                    catch (...) {
                        rethrow_with("configuring \"" + tn + "\": ");
                    }
                    // Stored after configure() has returned, so a refused configuration leaves the
                    // old one on record here.
                    c.cfg = cfg;
                    return;
                }
            }
        }
        BOOST_THROW_EXCEPTION(ValueError() << errmsg{"no configured component \"" + tn + "\""});
    }

    // The number of branches if exactly one stage branches. With none or with several the answer
    // is 0, since a single number could not describe them.
    int Pipeline::branch_count() const
    {
        int stages = 0, branches = 0;
        for (const auto& stage : m_stages) {
            if (!stage.node) {
                ++stages;
                // A stage without a node is a branching one; this is how the two kinds are told
                // apart throughout the pipeline code.
                branches = int(stage.branches.size());
            }
        }
        return stages == 1 ? branches : 0;
    }

    // Counts from 0 and gives the first match. The answer -1 covers components outside every
    // branch as well as unknown names.
    int Pipeline::branch_of(const std::string& tn) const
    {
        for (const auto& stage : m_stages) {
            for (std::size_t b = 0; b < stage.branches.size(); ++b) {
                for (const auto& node : stage.branches[b].nodes) {
                    if (node.tn == tn) {
                        return int(b);
                    }
                }
            }
        }
        return -1;
    }

    // A negative answer means that the number of inputs is unknown, which is also the case before
    // build() has made the stages. The cast relies on build() having checked that the first stage
    // is a source.
    int Pipeline::source_length() const
    {
        if (m_stages.empty()) {
            return -1;
        }
        return dynamic_cast<const ISourceNodeBase&>(*m_stages.front().node).expected_count();
    }

    Configuration Pipeline::effective_configuration(const std::string& tn, const IConfigurable& configurable,
                                                    Configuration data) const
    {
        Configuration defaults = configurable.default_configuration();
        // Defaults that are neither null nor an object could not take keys, so an empty object
        // stands in for them and every key the job gives is then reported as unknown.
        if (!defaults.isNull() && !defaults.isObject()) {
            defaults = Configuration(Json::objectValue);
        }
        if (defaults.isObject()) {
            warn_unknown_keys(tn, defaults, data);
            // data is this function's own copy, so the job's listing stays as written and
            // configure() can still see that the key was missing there. A number in the job takes
            // precedence, and a first number of 0 leaves the component's default alone.
            if (m_first_frame_number > 0 && defaults.isMember("first_frame_number") &&
                !data.isMember("first_frame_number")) {
                data["first_frame_number"] = m_first_frame_number;
                Log::logger("corvane")->debug("component \"{}\": frames numbered from {} (--first)", tn,
                                              m_first_frame_number);
            }
        }
        return update(defaults.isNull() ? Configuration(Json::objectValue) : defaults, data);
    }

    void Pipeline::build()
    {
        // Both lists are rebuilt from nothing, so stages and random sources from an earlier call
        // cannot linger beside the new ones.
        m_stages.clear();
        m_randoms.clear();
        for (const auto& [tn, component] : m_components) {
            // Every random source of the job is collected, whether or not the pipeline lists it,
            // because nodes draw from one without it being a stage. begin_input() and
            // begin_branch() restart them from this list.
            if (auto random = std::dynamic_pointer_cast<IRandom>(component)) {
                m_randoms.push_back({tn, random});
            }
        }
        for (std::size_t i = 0; i < m_job.pipeline.size(); ++i) {
            const PipelineStage& entry = m_job.pipeline[i];
            if (!entry.has_branches()) {
                m_stages.push_back(stage_of(entry.node));
                continue;
            }
            Stage stage;
            // A branching stage has no component name, so its place in the job's pipeline list,
            // counted from 0, stands in for it in messages and in the joined frame's checks.
            stage.tn = "pipeline entry " + std::to_string(i);
            for (std::size_t b = 0; b < entry.branches.size(); ++b) {
                Branch branch;
                for (const auto& name : entry.branches[b]) {
                    // Branch entries are plain names, so each becomes a stage with a node.
                    // Branches therefore do not nest, which frame_maker() and run_branch() depend
                    // on.
                    branch.nodes.push_back(stage_of(name));
                }
                branch.maker = frame_maker(branch.nodes);
                branch.label = "branch " + std::to_string(b) + " (" + branch.maker + ")";
                stage.branches.push_back(std::move(branch));
            }
            m_stages.push_back(std::move(stage));
        }

        const auto& first = m_stages.front();
        if (!first.node || first.node->category() != NodeCategory::sourceNode) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"pipeline must start with a source, but \"" + first.tn + "\" is not one"});
        }
        // The size test catches a pipeline of one entry, where the first and the last stage are
        // the same. The sink has to be an ordinary stage, so a pipeline cannot end with its
        // branches.
        if (m_stages.size() < 2 || !m_stages.back().node ||
            m_stages.back().node->category() != NodeCategory::sinkNode) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"pipeline must end with a sink (\"" + m_stages.back().tn +
                                                         "\" is not one), or its data would be dropped"});
        }
        const auto outs = first.node->output_types();
        // The first output type of the source sets the kind of stream for the whole job.
        // end_of_stream() uses it to make the right kind of marker and input_noun() to word its
        // messages.
        m_stream_type = outs.empty() ? std::string() : outs.front();
        if (m_stream_type != depo_set_type && m_stream_type != frame_type) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"source \"" + first.tn + "\" gives " + data_name(m_stream_type) +
                                            "; the runner streams depo sets or frames"});
        }
        // The source is left out of the copied list, since check_types() refuses any source it
        // meets; its type and name enter as what flows into the second stage.
        check_types({m_stages.begin() + 1, m_stages.end()}, m_stream_type, first.tn);
        for (const auto& stage : m_stages) {
            if (!stage.node) {
                check_branches(stage);
            }
        }
    }

    Pipeline::Stage Pipeline::stage_of(const std::string& entry) const
    {
        const ComponentSpec* listed = m_job.find(entry);
        if (!listed) {
            std::vector<std::string> known;
            for (const auto& c : m_job.components) {
                known.push_back(c.tn());
            }
            BOOST_THROW_EXCEPTION(FactoryException()
                                  << errmsg{"pipeline entry \"" + entry + "\" is not one of the job's components (" +
                                            joined(known) + "): add it to \"components\" or fix the name"});
        }
        Interface::pointer component;
        for (const auto& [tn, c] : m_components) {
            if (tn == listed->tn()) {
                component = c;
            }
        }
        auto node = std::dynamic_pointer_cast<INode>(component);
        if (!node) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"pipeline entry \"" + listed->tn() +
                                                         "\" is not a node (it neither makes nor takes data)"});
        }
        // The name comes from the job's component, not from the entry as typed, so later
        // comparisons with m_components and m_configured match even if the entry was written
        // another way.
        return {listed->tn(), node, {}};
    }

    // Follows one type down the stages and returns what leaves the last one. flowing is the type
    // at the current point and from the name of whoever made it, which the error quotes. With a
    // depo set flowing into a transform, flowing becomes a frame; a sink after it takes the frame
    // and leaves flowing as it is.
    std::string Pipeline::check_types(const std::vector<Stage>& stages, std::string flowing, std::string from) const
    {
        for (const auto& stage : stages) {
            if (!stage.node) {
                // Every branch takes what flows here and must end with a frame.
                for (std::size_t b = 0; b < stage.branches.size(); ++b) {
                    const Branch& branch = stage.branches[b];
                    // The same walk runs over the nodes of the branch, starting from what reaches
                    // the branching stage. Each branch begins with the same type, since flowing is
                    // passed by value and changed after the loop.
                    const std::string out = check_types(branch.nodes, flowing, from);
                    if (out != frame_type) {
                        BOOST_THROW_EXCEPTION(ValueError() << errmsg{stage.tn + ", branch " + std::to_string(b) +
                                                                     " ends with " + data_name(out) +
                                                                     ", but the branches' frames are joined: end "
                                                                     "every branch with a node that gives a frame"});
                    }
                }
                flowing = frame_type;
                from = stage.tn;
                continue;
            }
            const auto category = stage.node->category();
            if (category == NodeCategory::sourceNode) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"pipeline entry \"" + stage.tn +
                                                             "\" is a source; only the first entry may be one"});
            }
            const auto ins = stage.node->input_types();
            // Only the first port type is compared. A node that lists no input types is taken to
            // accept anything.
            if (!ins.empty() && ins.front() != flowing) {
                BOOST_THROW_EXCEPTION(ValueError()
                                      << errmsg{"pipeline entry \"" + stage.tn + "\" takes " + data_name(ins.front()) +
                                                " but is given " + data_name(flowing) + " by \"" + from + "\""});
            }
            if (category == NodeCategory::functionNode) {
                const auto next = stage.node->output_types();
                // A function node that lists no output type is taken to pass its input's type on.
                flowing = next.empty() ? flowing : next.front();
                from = stage.tn;
            }
        }
        return flowing;
    }

    void Pipeline::check_branches(const Stage& stage) const
    {
        // A component in two branches would take each input twice (and a
        // transform would number its frames twice as fast).
        std::map<std::string, std::size_t> branch_of;
        for (std::size_t b = 0; b < stage.branches.size(); ++b) {
            for (const auto& node : stage.branches[b].nodes) {
                const auto [it, fresh] = branch_of.emplace(node.tn, b);
                // The same component twice within one branch is let through here; the refusal is
                // for two different branches.
                if (!fresh && it->second != b) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                              "{}: \"{}\" is in branch {} and branch {}; a component takes each "
                                              "input once: give each branch its own (a component of its own name)",
                                              stage.tn, node.tn, it->second, b)});
                }
            }
        }
        // The frames are joined, so their ticks must agree; the configured
        // "tick" of each branch's frame maker says so before any data flows.
        const Branch* ticked = nullptr;
        // The first branch with a numeric tick becomes the reference for the others. A branch
        // whose frame maker gives none is left out, and its frame is compared when the frames are
        // joined.
        for (const auto& branch : stage.branches) {
            const Configuration* cfg = configuration(branch.maker);
            if (!cfg || !cfg->isObject() || !(*cfg)["tick"].isNumeric()) {
                continue;
            }
            if (!ticked) {
                ticked = &branch;
                continue;
            }
            const double a = (*configuration(ticked->maker))["tick"].asDouble(), b = (*cfg)["tick"].asDouble();
            // This comparison is exact, unlike the one for responses: 500 and 500.0000001 are
            // refused here although refuse_mismatched_ticks() would let them pass.
            if (a != b) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                          "{}: {} samples at a \"tick\" of {:g} ns but {} at {:g} ns; their frames "
                                          "are joined into one: give every branch the same \"tick\"",
                                          stage.tn, ticked->label, a, branch.label, b)});
            }
            // Branches of one event share its readout window, counted in
            // whole ticks as the frame makers count it.
            const Configuration& first = *configuration(ticked->maker);
            if (first["readout_time"].isNumeric() && (*cfg)["readout_time"].isNumeric() && a > 0) {
                const double ra = first["readout_time"].asDouble(), rb = (*cfg)["readout_time"].asDouble();
                // Whole ticks count, not nanoseconds. At a tick of 300, windows of 1000 and 1100
                // ns both hold 3 ticks and agree, while 1200 ns holds 4 and is refused. The test
                // for a positive tick above keeps the division away from zero.
                if (std::floor(ra / a) != std::floor(rb / b)) {
                    BOOST_THROW_EXCEPTION(
                        ValueError() << errmsg{fmt::format(
                            "{}: {} reads out {:.0f} ns ({:.0f} ticks) but {} {:.0f} ns ({:.0f} ticks); "
                            "their frames are joined into one: give every branch the same "
                            "\"readout_time\"",
                            stage.tn, ticked->label, ra, std::floor(ra / a), branch.label, rb, std::floor(rb / b))});
                }
            }
        }
        // Channels belong to one branch: when the frame makers name their
        // anodes, two anodes that share a channel are refused now rather
        // than when a set first gives both of them charge.
        std::unordered_map<int, std::size_t> reader_of;  // channel -> branch
        std::vector<std::string> anode_of(stage.branches.size());
        for (std::size_t b = 0; b < stage.branches.size(); ++b) {
            const Configuration* cfg = configuration(stage.branches[b].maker);
            if (!cfg || !cfg->isObject() || !(*cfg)["anode"].isString()) {
                continue;
            }
            // An anode that is not one of the job's components gives null, matches nothing below
            // and leaves the branch unchecked.
            const ComponentSpec* listed = m_job.find((*cfg)["anode"].asString());
            std::shared_ptr<IAnodePlane> anode;
            for (const auto& [tn, component] : m_components) {
                if (listed && tn == listed->tn()) {
                    anode = std::dynamic_pointer_cast<IAnodePlane>(component);
                    anode_of[b] = tn;
                }
            }
            if (!anode) {
                continue;
            }
            for (const auto& face : anode->faces()) {
                for (const auto& plane : face->planes()) {
                    for (const auto& wire : plane->wires()) {
                        // emplace() keeps the first branch that claims a channel, so the error can
                        // name both. Several wires on one channel are fine within a branch. Two
                        // branches that use the same anode component clash at its first wire.
                        const auto [it, fresh] = reader_of.emplace(wire->channel(), b);
                        if (!fresh && it->second != b) {
                            BOOST_THROW_EXCEPTION(
                                ValueError() << errmsg{
                                    fmt::format("{}: {} and {} both read channel {} (anodes \"{}\" and "
                                                "\"{}\"); their frames are joined into one, where a channel "
                                                "belongs to one branch: give the anodes distinct channel "
                                                "numbers",
                                                stage.tn, stage.branches[it->second].label, stage.branches[b].label,
                                                wire->channel(), anode_of[it->second], anode_of[b])});
                        }
                    }
                }
            }
        }
    }

    void Pipeline::check_outputs()
    {
        namespace fs = std::filesystem;
        std::map<std::string, std::string> writer_of;  // normalized path -> "type:name"
        for (const auto& [tn, component] : m_components) {
            const auto* outputs = dynamic_cast<const Formats::IOutputFiles*>(component.get());
            if (!outputs) {
                continue;
            }
            for (const auto& path : outputs->output_files()) {
                std::error_code ec;
                // Two spellings of one file must give the same key, so links and ".." are
                // resolved. The weak form accepts a path whose last parts do not exist yet, as is
                // usual for an output; if resolving fails, the path is tidied as text alone.
                fs::path normal = fs::weakly_canonical(fs::absolute(path), ec);
                if (ec) {
                    normal = fs::absolute(path).lexically_normal();
                }
                const auto [it, fresh] = writer_of.emplace(normal.string(), tn);
                if (!fresh) {
                    BOOST_THROW_EXCEPTION(ValueError() << errmsg{"components \"" + it->second + "\" and \"" + tn +
                                                                 "\" would both write \"" + path +
                                                                 "\" (one would overwrite the other): give each "
                                                                 "its own file name"});
                }
                // The locks are kept in m_locks, so they outlast this check. Each is taken after
                // its path is known to have no other writer in this job, so a clash within the job
                // is reported as such.
                if (m_lock_outputs) {
                    m_locks.push_back(std::make_unique<Formats::OutputLock>(path, "\"" + tn + "\""));
                }
                for (const auto& tmp : Formats::temporaries_of(path)) {
                    // Nothing is deleted here. A file that may belong to a running process is
                    // mentioned at debug level, and one whose process has ended brings a warning
                    // that leaves the choice to the user.
                    if (tmp.maybe_live) {
                        Log::logger("corvane")->debug(
                            "temporary file \"{}\" may belong to a running job (process "
                            "{} on host {}): left alone",
                            tmp.path, tmp.pid, tmp.host.empty() ? "?" : tmp.host);
                        continue;
                    }
                    // The recover command is suggested for .npz outputs alone; for other files the
                    // advice is to delete the leftover.
                    const bool archive = fs::path(path).extension() == ".npz";
                    Log::logger("corvane")->warn(
                        "output \"{}\": temporary file \"{}\" was left by an interrupted run (process {} on this "
                        "host has ended){}",
                        path, tmp.path, tmp.pid,
                        archive ? "; it may hold complete sets: \"corvane recover " + tmp.path +
                                      " RECOVERED.npz\" rebuilds them, or delete it"
                                : "; delete it");
                }
            }
        }
    }

    // Describes the job as it was set up: the components and which of them write files, the number
    // of sets (negative if unknown) and a configuration in the form of a job, with each
    // component's defaults filled in.
    Formats::JobRecord Pipeline::job_record() const
    {
        Formats::JobRecord record;
        record.version = Formats::program_version();
        record.components = m_components;
        for (const auto& [tn, component] : m_components) {
            if (dynamic_cast<const Formats::IOutputFiles*>(component.get())) {
                record.outputs.push_back(tn);
            }
        }
        record.sets = source_length();
        // A reference, so the lines below fill the record's own configuration.
        Configuration& job = record.configuration;
        job = Configuration(Json::objectValue);
        job["plugins"] = Configuration(Json::arrayValue);
        for (const auto& plugin : m_job.plugins) {
            job["plugins"].append(plugin);
        }
        job["components"] = Configuration(Json::arrayValue);
        for (const auto& listed : m_job.components) {
            Configuration entry(Json::objectValue);
            entry["type"] = listed.type;
            if (!listed.name.empty()) {
                entry["name"] = listed.name;
            }
            // A component that takes no configuration has no effective entry, so the data listed
            // in the job is recorded for it.
            const auto effective = m_effective.find(listed.tn());
            entry["data"] = effective != m_effective.end() ? effective->second : listed.data;
            job["components"].append(entry);
        }
        job["pipeline"] = pipeline_value(m_job.pipeline);
        return record;
    }

    void Pipeline::record_job() const
    {
        // Built once and handed to each output, so all files of a run carry the same description.
        // The cast picks out the components that write files; the others are passed over.
        const Formats::JobRecord record = job_record();
        for (const auto& [tn, component] : m_components) {
            if (auto* outputs = dynamic_cast<Formats::IOutputFiles*>(component.get())) {
                outputs->record_job(record);
            }
        }
    }

    std::string Pipeline::input_noun() const { return m_stream_type == frame_type ? "frames" : "depo sets"; }

    std::string Pipeline::output_summary() const
    {
        std::string out;
        for (const auto& [tn, component] : m_components) {
            if (const auto* outputs = dynamic_cast<const Formats::IOutputFiles*>(component.get())) {
                const std::string summary = outputs->output_summary();
                if (!summary.empty()) {
                    out += (out.empty() ? "" : "; ") + summary;
                }
            }
        }
        return out;
    }

    // The marker is a null pointer of the stream's own type and not an empty any, so a node that
    // casts its input to a depo set or frame pointer finds the type it expects.
    boost::any Pipeline::end_of_stream() const
    {
        if (m_stream_type == depo_set_type) {
            return IDepoSet::pointer();
        }
        return IFrame::pointer();
    }

    void Pipeline::begin_input(int ident) const
    {
        for (auto& random : m_randoms) {
            // The call comes first in the condition, so every source is asked to restart for each
            // input even after it has been warned about; the flag holds back nothing but the
            // repeated message.
            if (!random.source->begin_input(ident) && !random.warned) {
                random.warned = true;
                Log::logger("corvane")->warn(
                    "random source \"{}\" cannot restart its stream for each input: the "
                    "numbers an input draws depend on the inputs before it, so a job "
                    "split with --first/--count or over processes draws others",
                    random.tn);
            }
        }
    }

    void Pipeline::begin_branch(int ident, int branch) const
    {
        for (auto& random : m_randoms) {
            // Works like begin_input() but has a flag of its own, since a source may manage one
            // kind of restart and not the other. It follows begin_input() for the same input, once
            // per branch, when there is more than one branch.
            if (!random.source->begin_branch(ident, branch) && !random.warned_branch) {
                random.warned_branch = true;
                Log::logger("corvane")->warn(
                    "random source \"{}\" cannot restart its stream for each branch: the "
                    "numbers a branch draws depend on the branches before it, so a job "
                    "whose branches are shared among ranks draws others",
                    random.tn);
            }
        }
    }

    // For a caller that draws the inputs itself. The source's return value is passed on, and the
    // end of the stream arrives as a null depo set or frame in out, not as false.
    bool Pipeline::next_input(boost::any& out)
    {
        if (m_stages.empty()) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"the pipeline is not set up: call setup() first"});
        }
        try {
            return dynamic_cast<ISourceNodeBase&>(*m_stages.front().node)(out);
        }
        catch (...) {
            rethrow_with("\"" + m_stages.front().tn + "\": ");
        }
    }

    boost::any Pipeline::through_nodes(boost::any data) const
    {
        // The random sources restart here because run(), which does it for a normal input, is not
        // involved. A null set or frame is the end of the stream and has no identifier to restart
        // from.
        if (const auto* set = boost::any_cast<IDepoSet::pointer>(&data); set && *set) {
            begin_input((*set)->ident());
        }
        else if (const auto* frame = boost::any_cast<IFrame::pointer>(&data); frame && *frame) {
            begin_input((*frame)->ident());
        }
        PushState state;
        // With sinks off, push_through() passes over them wherever they stand, inside branches
        // too, and no stop request is looked at. data is changed in place and ends as the output
        // of the last function node.
        state.sinks = false;
        state.started = std::chrono::steady_clock::now();
        push_through(m_stages, 1, data, state);
        return data;
    }

    // Sends one input, or the end of the stream, past the source and through the remaining stages.
    // Random sources are not restarted here, so the caller has to call begin_input() before. Null
    // progress and options turn off counting, stop requests and branch reports.
    void Pipeline::push(boost::any data, Progress* progress, const RunOptions* options)
    {
        PushState state;
        state.progress = progress;
        // Processes that share branches stop between inputs only, together.
        state.stop_requested = options && !m_share ? &options->stop_requested : nullptr;
        state.on_branch = options ? &options->on_branch : nullptr;
        state.started = std::chrono::steady_clock::now();
        push_through(m_stages, 1, data, state);
    }

    bool Pipeline::push_through(const std::vector<Stage>& stages, std::size_t from, boost::any& data,
                                PushState& state) const
    {
        // A process that hands its branches over runs only them.
        const bool outside_only_here = !m_share || m_share->joins();
        for (std::size_t i = from; i < stages.size(); ++i) {
            const auto& stage = stages[i];
            // A stop is looked for before each stage until the first sink has begun on the input.
            // From then on the input goes through to the end, so one sink does not hold it while
            // the next one misses it.
            if (!state.taken && state.stop_requested && *state.stop_requested) {
                if (const int stop = (*state.stop_requested)()) {
                    throw StopBeforeSinks{stop};
                }
            }
            if (!stage.node) {
                bool streamed = false;
                if (!push_branches(stage, data, state, piece_sink_after(stages, i, state), streamed)) {
                    // False means that this process has handed its branches over and has no joined
                    // frame to carry further.
                    return false;
                }
                if (streamed) {
                    return true;  // the sink after the branches took their frames
                }
                continue;
            }
            const bool sink = stage.node->category() == NodeCategory::sinkNode;
            // Depth 0 is the main line of the pipeline. A process that hands its branches over
            // skips the sinks there but runs those inside its branches. Function nodes ahead of
            // the branches run in it too, since its branches need their output.
            if (sink && (!state.sinks || (state.depth == 0 && !outside_only_here))) {
                continue;
            }
            // Set before the sink is called: once it has begun, the input counts as taken even if
            // the call then fails.
            state.taken = state.taken || sink;
            try {
                if (!sink) {
                    call_function_node(*stage.node, data);
                    continue;
                }
                if (state.progress) {
                    if (const auto* frame = boost::any_cast<IFrame::pointer>(&data)) {
                        // Counted here and not where frames are made, so traces_out tells what
                        // reached the sinks.
                        count_traces(*frame, state);
                    }
                }
                if (!dynamic_cast<ISinkNodeBase&>(*stage.node)(data)) {
                    BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"the sink reported a failure"});
                }
            }
            catch (...) {
                rethrow_with("\"" + stage.tn + "\": ");
            }
        }
        return true;
    }

    IFrame::pointer Pipeline::run_branch(const Branch& branch, int b, const boost::any& data, PushState& state) const
    {
        boost::any branch_data = data;  // every branch takes the same input
        // A single branch comes in as -1 and skips the restart, so it goes on with the stream that
        // begin_input() started, the same as a pipeline without branches. The end of the stream
        // has no identifier and restarts nothing.
        if (b >= 0 && !is_end_of_stream(data)) {
            begin_branch(input_ident(data), b);
        }
        // The depth marks stages that belong to a branch. It is not set back if a node throws,
        // which does no harm: the exception leaves push() or through_nodes(), and the state goes
        // with it.
        ++state.depth;
        push_through(branch.nodes, 0, branch_data, state);
        --state.depth;
        return boost::any_cast<IFrame::pointer>(branch_data);
    }

    const Pipeline::Stage* Pipeline::piece_sink_after(const std::vector<Stage>& stages, std::size_t i,
                                                      const PushState& state) const
    {
        // A sink the frame reaches whole elsewhere (a later stage, or a
        // process that does not join) keeps its frames whole.
        if (state.depth != 0 || !state.sinks || i + 2 != stages.size() || (m_share && !m_share->joins())) {
            // Pieces are possible when the branches are the last stage but one and a sink follows.
            // With source, branches and sink, i is 1 and 1 + 2 equals the size 3; a second sink
            // makes the size 4, and both then get the joined frame.
            return nullptr;
        }
        const Stage& next = stages[i + 1];
        if (!next.node || next.node->category() != NodeCategory::sinkNode ||
            !dynamic_cast<IFramePieceSink*>(next.node.get())) {
            return nullptr;
        }
        return &next;
    }

    // Runs the branches in order and deals with their frames in one of three ways: joins them into
    // data, gives each to the piece sink (streamed becomes true), or hands them to the joining
    // process and returns false. With a share, each process runs the branches that runs() assigns
    // to it.
    bool Pipeline::push_branches(const Stage& stage, boost::any& data, PushState& state, const Stage* sink,
                                 bool& streamed) const
    {
        const auto stage_start = std::chrono::steady_clock::now();
        const int nbranches = int(stage.branches.size());
        const bool ending = is_end_of_stream(data);
        // Without a share this process runs and joins everything itself. With one, processes that
        // do not join hand their frames over and keep none.
        const bool joiner = !m_share || m_share->joins();
        std::vector<BranchFrame> parts;
        parts.reserve(stage.branches.size());
        // Each branch's frame goes to a piece sink as it comes, checked as
        // the join checks it, and is let go: the event's frame is never
        // held whole. The first frame decides (an end of the stream is
        // joined as before).
        IFramePieceSink* const pieces = sink && !ending ? dynamic_cast<IFramePieceSink*>(sink->node.get()) : nullptr;
        BranchFrameChecks checks(stage.tn);
        bool streaming = false;
        const auto give_piece = [&](const BranchFrame& part) {
            if (!streaming) {
                // While nothing has been streamed, a null frame, or one that follows a null, goes
                // to the parts for the join. Once streaming has begun, every further frame has to
                // pass the checks and go to the sink.
                if (!part.frame || !parts.empty()) {
                    return false;  // joined after an end of the stream, which the join then refuses
                }
                // Not yet taken: a stop before the last piece drops the
                // pieces, and the input reaches no sink, as before a join.
                streaming = true;
            }
            checks.check(part);
            // A sink inside the branch may already have had this very frame counted, so it is
            // looked up first to avoid adding its traces twice.
            if (state.progress &&
                std::find(state.counted.begin(), state.counted.end(), part.frame) == state.counted.end()) {
                const auto traces = part.frame->traces();
                state.progress->traces_out += traces ? traces->size() : 0;
            }
            try {
                pieces->take_piece(part.frame);
            }
            catch (...) {
                rethrow_with("\"" + sink->tn + "\": ");
            }
            return true;
        };
        try {
            for (int b = 0; b < nbranches; ++b) {
                const Branch& branch = stage.branches[std::size_t(b)];
                const auto branch_start = std::chrono::steady_clock::now();
                IFrame::pointer frame;
                if (!m_share || m_share->runs(b, nbranches)) {
                    try {
                        // One branch draws as it would alone, wherever it runs.
                        frame =
                            nbranches > 1 ? run_branch(branch, b, data, state) : run_branch(branch, -1, data, state);
                    }
                    catch (const std::exception& e) {
                        if (!joiner && !ending) {
                            // The joining process waits for this branch in take(), so it is told
                            // of the failure in place of the frame. The exception then goes on up
                            // in this process as well.
                            m_share->hand_over_failure(b, e.what());
                        }
                        throw;
                    }
                    if (!joiner && !ending) {
                        m_share->hand_over(b, frame);
                    }
                }
                else if (joiner && !ending) {
                    // Frames are taken in the order of the branches, whoever ran them, so the join
                    // sees the same sequence as in a single process. At the end of the stream
                    // nothing is exchanged and the frame stays null.
                    frame = m_share->take(b, nbranches, branch.label);
                }
                if (!joiner) {
                    continue;
                }
                if (!pieces || !give_piece({branch.label, frame})) {
                    parts.push_back({branch.label, frame});
                }
                if (state.on_branch && *state.on_branch && frame) {
                    BranchProgress p;
                    p.ident = state.progress ? state.progress->ident : frame->ident();
                    p.branch = b + 1;
                    p.branches = nbranches;
                    p.label = branch.maker;
                    p.seconds = seconds_since(branch_start);
                    p.input_seconds = seconds_since(state.started);
                    // Mean time per finished branch multiplied by the number still to run: with 2
                    // of 3 done after 10 s, 10 / 2 * 1 gives 5 s left.
                    p.seconds_left = seconds_since(stage_start) / (b + 1) * (nbranches - b - 1);
                    (*state.on_branch)(p);
                }
            }
            if (streaming) {
                checks.finish();
                // Last chance to stop: the pieces can still be dropped here. After this the input
                // counts as taken and end_pieces() follows.
                if (!state.taken && state.stop_requested && *state.stop_requested) {
                    if (const int stop = (*state.stop_requested)()) {
                        throw StopBeforeSinks{stop};
                    }
                }
                state.taken = true;
            }
        }
        catch (...) {
            // Reached by a failed branch, a failed check or a stop request alike. Pieces already
            // given are withdrawn before the exception goes on, so the sink is not left with part
            // of an event.
            if (streaming) {
                pieces->drop_pieces();
            }
            throw;
        }
        if (streaming) {
            try {
                // Outside the block above on purpose of order: the pieces are complete by now, so
                // a failure here is reported with the sink's name and drop_pieces() is not called.
                pieces->end_pieces();
            }
            catch (...) {
                rethrow_with("\"" + sink->tn + "\": ");
            }
            streamed = true;
            return true;
        }
        if (!joiner) {
            return false;
        }
        IFrame::pointer joined = join_branch_frames(parts, stage.tn);
        if (state.progress && joined && parts.size() > 1) {
            std::vector<IFrame::pointer> frames;
            for (const auto& part : parts) {
                frames.push_back(part.frame);
            }
            // Remembers which frames a joined one was made from, so count_traces() can leave out
            // those that a sink inside a branch has already taken. It matters for the progress
            // figures alone and is skipped without them.
            state.joined.emplace_back(joined, std::move(frames));
        }
        data = joined;
        return true;
    }

    // Adds a frame's traces once per input, however many sinks take it; frames are told apart by
    // pointer. The state must hold a progress record. If two branches give 100 and 50 traces and
    // the first frame was already taken by a sink in its branch, the joined frame adds 50 and the
    // total is 150.
    void Pipeline::count_traces(const IFrame::pointer& frame, PushState& state) const
    {
        const auto traces_of = [](const IFrame::pointer& f) {
            const auto traces = f->traces();
            return traces ? traces->size() : 0;
        };
        const auto counted = [&](const IFrame::pointer& f) {
            return std::find(state.counted.begin(), state.counted.end(), f) != state.counted.end();
        };
        if (!frame || counted(frame)) {
            return;
        }
        state.counted.push_back(frame);
        for (const auto& [join, parts] : state.joined) {
            if (join != frame) {
                continue;
            }
            for (const auto& part : parts) {
                if (!counted(part)) {
                    state.counted.push_back(part);
                    state.progress->traces_out += traces_of(part);
                }
            }
            // The joined frame's own traces are not added, because its parts have just been
            // counted in its place.
            return;
        }
        state.progress->traces_out += traces_of(frame);
    }

    // Returns the number of inputs that went all the way through. Both errors raised before the
    // try block leave the components open, and the destructor finalizes them. From the try block
    // on, every way out goes through finalize() once, so a pipeline can be run a single time.
    int Pipeline::run(const RunOptions& options)
    {
        if (m_stages.empty()) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"the pipeline is not set up: call setup() first"});
        }
        auto& source = dynamic_cast<ISourceNodeBase&>(*m_stages.front().node);
        const std::string& source_tn = m_stages.front().tn;
        int done = 0;
        m_stopped_by = 0;
        m_planned = -1;
        std::string current = "before the first input";
        const auto& stop_requested = options.stop_requested;
        const int length = source.expected_count();
        // Possible only when the source knows its length. For 10 inputs the valid range is 0 to 9,
        // so a first of 10 is refused before anything is skipped.
        if (options.first > 0 && length >= 0 && options.first >= length) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"--first " + std::to_string(options.first) + " skips every input: \"" +
                                            source_tn + "\" has " + std::to_string(length) + " " + input_noun() +
                                            (length > 0 ? " (--first 0 to " + std::to_string(length - 1) + ")" : "")});
        }
        try {
            if (options.first > 0) {
                current = "skipping " + std::to_string(options.first) + " inputs";
                source.skip(options.first);
            }
            int total = -1;
            const int expected = source.expected_count();
            if (expected >= 0) {
                // The count is read again after the skip and still has to cover the whole source,
                // as the skipped inputs are subtracted here. With 10 inputs, 3 skipped and a count
                // of 5, the total is min(7, 5) = 5. A source of unknown length leaves it at -1.
                total = std::max(0, expected - std::max(0, options.first));
                if (options.count >= 0) {
                    total = std::min(total, options.count);
                }
            }
            m_planned = total;
            double elapsed = 0.0;
            bool ended = false;
            // Processes that share branches take every input in step: one
            // that fails an input goes on to the next decision with the
            // others, which then stop, and reports its failure at the end.
            std::exception_ptr failure;
            std::string failed_at;
            int taken = 0;  // inputs begun
            // With a share the inputs begun are counted, failed ones included, so that every
            // process leaves the loop after the same round. Alone, a failure ends the run anyway
            // and the finished inputs count.
            while (options.count < 0 || (m_share ? taken : done) < options.count) {
                if (m_share) {
                    const int stop = stop_requested ? stop_requested() : 0;
                    // Every process calls proceed() in each round, also when it wants to stop,
                    // because the decision is a joint one. If the answer is no, m_stopped_by is 0
                    // when this process has failed, its own stop value when it asked to stop, and
                    // -1 when the reason lies with another process.
                    if (!m_share->proceed(!stop && !failure)) {
                        m_stopped_by = failure ? 0 : stop ? stop : -1;
                        break;
                    }
                }
                else if (stop_requested && (m_stopped_by = stop_requested()) != 0) {
                    break;
                }
                ++taken;
                try {
                    const auto start = std::chrono::steady_clock::now();
                    Progress progress;
                    progress.ordinal = done + 1;
                    progress.total = total;
                    // current is the prefix of any error, kept up to date as the input moves on.
                    // It counts from the source's start: with 3 skipped, the first input is number
                    // 4, while its ordinal in the progress line is 1.
                    current = "input " + std::to_string(options.first + done + 1) + " of \"" + source_tn + "\"";
                    boost::any data;
                    try {
                        if (!source(data)) {
                            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"the source reported a failure"});
                        }
                    }
                    catch (...) {
                        rethrow_with("\"" + source_tn + "\": ");
                    }
                    if (is_end_of_stream(data)) {
                        current = "the end of the stream";
                        // The marker goes through the stages like an input, without progress, stop
                        // requests or a restart of the random sources.
                        push(data, nullptr, nullptr);
                        ended = true;
                        break;
                    }
                    if (const auto* set = boost::any_cast<IDepoSet::pointer>(&data)) {
                        progress.ident = (*set)->ident();
                        const auto depos = (*set)->depos();
                        progress.depos_in = depos ? depos->size() : 0;
                        current = "depo set " + std::to_string(progress.ident) + " (input " +
                                  std::to_string(options.first + done + 1) + ")";
                    }
                    else if (const auto* frame = boost::any_cast<IFrame::pointer>(&data)) {
                        progress.ident = (*frame)->ident();
                    }
                    // Has to come before the push, so that the numbers drawn for this input depend
                    // on its identifier and not on the inputs before it.
                    begin_input(progress.ident);
                    try {
                        push(data, &progress, &options);
                    }
                    catch (const StopBeforeSinks& stop) {
                        // The dropped input is not counted as done, and the nonzero value also
                        // keeps the end of the stream from being sent after the loop.
                        m_stopped_by = stop.value;
                        break;
                    }
                    ++done;
                    progress.seconds = seconds_since(start);
                    elapsed += progress.seconds;
                    if (total >= 0) {
                        // Mean time per finished input multiplied by the inputs left: 3 done in 30
                        // s out of 10 gives 70 s. It stays unset when the total is unknown.
                        progress.seconds_left = elapsed / done * std::max(0, total - done);
                    }
                    if (options.on_progress) {
                        options.on_progress(progress);
                    }
                    if (m_share) {
                        // An empty text reports success; the handler below makes the same call
                        // with the error's message, so each round that gets past the push is
                        // closed exactly once in either case.
                        m_share->end_input(branch_count(), "");
                    }
                }
                catch (const std::exception& e) {
                    if (!m_share || ended) {
                        throw;
                    }
                    m_share->end_input(branch_count(), e.what());
                    // The first failure is the one reported, together with the place where it
                    // happened, as current may move on before the loop ends.
                    if (!failure) {
                        failure = std::current_exception();
                        failed_at = current;
                    }
                }
            }
            if (failure) {
                current = failed_at;
                // Enters the handler below like any other failure, so it gets the same finalizing
                // and prefix.
                std::rethrow_exception(failure);
            }
            // A stopped run sends no end of stream: nodes would only do more
            // work; finalize closes every output.
            if (!ended && !m_stopped_by) {
                current = "the end of the stream";
                push(end_of_stream(), nullptr, nullptr);
            }
        }
        catch (...) {
            try {
                // Outputs are closed before the error goes on. A failure in doing so is logged,
                // and rethrow_with() still sees the original exception, because the inner handler
                // has ended by then.
                finalize();
            }
            catch (const std::exception& e) {
                Log::logger("corvane")->error("finalizing after a failure: {}", e.what());
            }
            rethrow_with(current + ": ");
        }
        finalize();
        return done;
    }

    void Pipeline::finalize()
    {
        if (m_finalized) {
            return;
        }
        // Set before any component is called, so a failure below does not lead to a second round
        // from the destructor.
        m_finalized = true;
        std::string failures;
        // Runs backwards through the job's order, so a component is finalized before those listed
        // ahead of it.
        for (auto it = m_components.rbegin(); it != m_components.rend(); ++it) {
            auto terminal = std::dynamic_pointer_cast<ITerminal>(it->second);
            // Turns the reverse iterator into an index: with 3 components the first step gives 3 -
            // 1 = 2, the last entry. The job's listing is needed for the type, which m_components
            // does not hold separately.
            const std::size_t index = std::size_t(m_components.rend() - it) - 1;  // components follow the job's order
            if (!terminal || (!m_unfinalized_type.empty() && m_job.components[index].type == m_unfinalized_type)) {
                continue;
            }
            // Every terminal gets its call even when an earlier one fails.
            try {
                terminal->finalize();
            }
            catch (const std::exception& e) {
                failures += (failures.empty() ? "" : "; ") + ("\"" + it->first + "\": " + e.what());
            }
        }
        // Thrown after the loop, with the messages of all components that failed joined into one.
        if (!failures.empty()) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"finalize failed: " + failures});
        }
    }

}  // namespace Corvane::App
