/*
 * Turns a set of charge depos into one frame of traces, working through an anode's faces and their
 * planes. configure() checks the settings and finds the anode, the responses and the optional
 * random source; it must come before any call with a non-null set. A call checks the depos, copies
 * the settings into a PlaneSettings, selects each sensitive face's depos once and hands them to
 * simulate_plane for each plane. The planes share the trace list, the sums for channels with
 * several wire segments and the set's fluctuation draws. Once the planes are done, the sums are
 * finished and the frame is numbered from a counter.
 */
#include "CorvanePardrift/DepoTransform.h"
#include "CorvanePardrift/BinnedDiffusion_transform.h"
#include "CorvanePardrift/ImpactTransform.h"
#include "CorvanePardrift/PlaneSimulation.h"
#include "CorvanePardrift/detail/ChannelSums.h"
#include "CorvanePardrift/detail/DepoFields.h"

#include "Corvane/Iface/FiniteSamples.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Util/Binning.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/Pimpos.h"
#include "Corvane/Util/Units.h"

#include <Kokkos_Core.hpp>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

CORVANE_FACTORY(PardriftDepoTransform, Corvane::Pardrift::DepoTransform, Corvane::IDepoFramer, Corvane::IConfigurable)

namespace Corvane::Pardrift {

    namespace {

        // The widest patch half-width the sampler takes, in sigmas: its
        // kernels take the whole part as an int, and beyond this the tails
        // carry no charge that a float frame can hold (the mass beyond 30
        // sigma is below 1e-190) while the patches grow without bound.
        constexpr double k_max_nsigma = 30;
        // A readout window longer than this many ticks cannot be indexed by
        // the int tick numbers of the binnings and traces.
        constexpr double k_max_ticks = 2147483647.0;

        // A number of the configuration: finite, and within the rule given.
        double checked_number(const Configuration& cfg, const std::string& key, double current)
        {
            // The member's present value is the fallback, so a second configure() that leaves a
            // key out keeps the earlier setting instead of going back to the table's default.
            const double value = get<double>(cfg, key, current);
            // Infinity would pass a test such as "above 0", and start_time has no range test at
            // all, so non-finite values are stopped here. Ranges are left to configure().
            if (!std::isfinite(value)) {
                value_error(
                    fmt::format("PardriftDepoTransform: \"{}\" is {} (it must be a finite number)", key, value));
            }
            return value;
        }

        // Refuses a set the sampler cannot take, naming the depo by its index
        // in the set, before anything is simulated.
        void check_depos(const IDepo::vector& depos, int set_ident)
        {
            // Stops at the first depo that fails. The steps after this check, such as
            // warn_if_outside_readout and time_span, read depos through their pointers without
            // testing them for null.
            for (std::size_t i = 0; i < depos.size(); ++i) {
                if (!depos[i]) {
                    value_error(fmt::format("PardriftDepoTransform: depo {} of depo set {} is null", i, set_ident));
                }
                // The text names what is wrong with the depo and is empty for a good one. The null
                // test has to come first, because the depo is dereferenced here.
                const std::string bad = detail::bad_field(*depos[i]);
                if (!bad.empty()) {
                    value_error(
                        fmt::format("PardriftDepoTransform: depo {} of depo set {} cannot be simulated: {} (every "
                                    "position, time, charge and extent must be finite, every extent at least 0)",
                                    i, set_ident, bad));
                }
            }
        }

        using ConvolutionPath = ImpactTransform::ConvolutionPath;

        // The convolution path a "transform" name selects, or none for a
        // name no path has (refused only when a plane is to be convolved).
        std::optional<ConvolutionPath> path_named(const std::string& name)
        {
            // Names must match exactly, including case.
            if (name == "transform_vector") {
                return ConvolutionPath::vector;
            }
            if (name == "transform_matrix") {
                return ConvolutionPath::matrix;
            }
            if (name == "transform_device") {
                return ConvolutionPath::device;
            }
            // The empty result is not an error at this point: check_window_sizes sizes it as the
            // vector path, and operator() passes it on in PlaneSettings together with the name as
            // it was written.
            return std::nullopt;
        }

        // A point as the host's stream output writes it: "(x y z)".
        std::string point_text(const Point& p)
        {
            // Gives the log calls a plain string, so they need only the stream operator of Point.
            std::ostringstream os;
            os << p;
            return os.str();
        }

        // Earliest and latest depo time: depo sets come in any order.
        std::pair<double, double> time_span(const IDepo::vector& depos)
        {
            // The list must not be empty, since both iterators are dereferenced below; callers
            // test for that first. Depos at 30, 10 and 20 give {10, 30}.
            const auto [first, last] = std::minmax_element(
                depos.begin(), depos.end(), [](const auto& a, const auto& b) { return a->time() < b->time(); });
            return {(*first)->time(), (*last)->time()};
        }
    }  // namespace

    // The keys, their defaults (in the toolkit's units: ns, mm) and meaning.
    const ConfigKeys& DepoTransform::keys()
    {
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("PardriftDepoTransform", {
            {"anode", "", "", "the anode whose planes are simulated", "type:name"},
            {"pirs", Json::arrayValue, "", "one plane impact response a wire plane, in plane order", "list of type:name"},
            // Plausible ranges: the sampling and readouts of wire detectors,
            // and liquid argon's drift speed, a factor of a few either way.
            {"tick", 0.5 * units::us, "ns", "sampling period of the frames; must equal the responses' tick", "", {},
             {10 * units::ns, 10 * units::us}, {"us", units::us}},
            {"start_time", 0.0 * units::ns, "ns", "time of the frames' first tick"},
            {"readout_time", 5 * units::ms, "ns", "length of the readout window (whole ticks)", "", {},
             {10 * units::us, 100 * units::ms}, {"ms", units::ms}},
            {"drift_speed", 1.0 * units::mm / units::us, "mm/ns",
             "turns a depo's longitudinal extent into its time width (1 mm/us = 0.001)", "", {},
             {0.1 * units::mm / units::us, 10 * units::mm / units::us}, {"mm/us", units::mm / units::us}},
            {"nsigma", 3.0, "", "a depo's patch reaches this many widths either side (above 0, at most 30)"},
            {"fluctuate", false, "", "deal each depo's electrons over its patch at random (needs \"rng\")"},
            {"rng", "", "", "the random source used when \"fluctuate\" is true", "type:name"},
            {"fluctuation", "keyed", "",
             "where the fluctuation's random numbers come from: keyed (a key drawn from \"rng\" once a depo set, "
             "so draws differ from set to set and seed to seed and do not depend on threads, ranks or how a job is "
             "split) or pool (a fixed pool of normal numbers, the same in every set whatever the seeds)"},
            {"transform", "transform_vector", "",
             "convolution path: transform_vector (full response, host arrays and FFTs), transform_device (the same "
             "frames in Kokkos views and kernels) or transform_matrix (reduced: one impact row a wire, central "
             "response only)"},
            {"first_frame_number", 0, "", "identifier of the first frame; each depo set adds one"},
            {"max_window_gb", ImpactTransform::k_default_window_bytes / 1e9, "GB",
             "a plane whose convolution window needs more memory is refused before allocating"},
        });
        // clang-format on
        return table;
    }

    // Defaults are read from the key table, so a default is changed in that one place. The anode,
    // responses and random source have none and stay unset until configure().
    DepoTransform::DepoTransform()
        : m_start_time(keys().get<double>("start_time")),
          m_readout_time(keys().get<double>("readout_time")),
          m_tick(keys().get<double>("tick")),
          m_drift_speed(keys().get<double>("drift_speed")),
          m_nsigma(keys().get<double>("nsigma")),
          m_max_window_bytes(keys().get<double>("max_window_gb") * 1e9),
          m_frame_count(keys().get<int>("first_frame_number")),
          m_transform(keys().get<std::string>("transform")),
          m_fluctuation(keys().get<std::string>("fluctuation")),
          l(Log::logger("sim"))
    {
    }

    DepoTransform::~DepoTransform() = default;

    Configuration DepoTransform::default_configuration() const
    {
        // The table's keys; the numbers a configure() set are reported, the
        // lookups never are.
        Configuration cfg = keys().defaults();
        cfg["nsigma"] = m_nsigma;
        cfg["start_time"] = m_start_time;
        cfg["readout_time"] = m_readout_time;
        cfg["tick"] = m_tick;
        cfg["drift_speed"] = m_drift_speed;
        // This is the number the next frame will get, not the one first configured: starting from
        // 0, it reads 3 after three sets.
        cfg["first_frame_number"] = m_frame_count;
        cfg["transform"] = m_transform;
        cfg["fluctuation"] = m_fluctuation;
        // The limit is held in bytes but configured in units of 1e9 bytes, so it is divided here
        // and multiplied again in configure().
        cfg["max_window_gb"] = m_max_window_bytes / 1e9;
        return cfg;
    }

    // Reads the settings in an order the last checks rely on: check_responses_fit needs the new
    // anode, tick and responses, and check_window_sizes also needs the readout time, the memory
    // limit and the transform name. A new setting that either of them uses must be stored before
    // they run.
    void DepoTransform::configure(const Configuration& cfg)
    {
        keys().check(cfg);
        m_anode = Factory::find_tn<IAnodePlane>(get<std::string>(cfg, "anode", ""));
        // Derived from the anode, so it has to be renewed whenever the anode is. Each call builds
        // its ChannelSums from it.
        m_shared_channels = detail::shared_channels(*m_anode);

        // The numbers are checked before any is kept: each one of them that
        // is wrong makes every later call loop, allocate without bound or
        // fill frames with NaN.
        const double nsigma = checked_number(cfg, "nsigma", m_nsigma);
        const double readout_time = checked_number(cfg, "readout_time", m_readout_time);
        const double tick = checked_number(cfg, "tick", m_tick);
        const double start_time = checked_number(cfg, "start_time", m_start_time);
        const double drift_speed = checked_number(cfg, "drift_speed", m_drift_speed);
        const double max_window_gb = checked_number(cfg, "max_window_gb", m_max_window_bytes / 1e9);
        // The tests are written as the negation of what is wanted: a comparison with NaN is false,
        // so this form refuses NaN where a plain "<= 0" would let it through.
        if (!(max_window_gb > 0)) {
            value_error(
                fmt::format("PardriftDepoTransform: \"max_window_gb\" is {} (the memory a plane's window may "
                            "take must be above 0 GB)",
                            max_window_gb));
        }
        if (!(nsigma > 0 && nsigma <= k_max_nsigma)) {
            value_error(
                fmt::format("PardriftDepoTransform: \"nsigma\" is {} (a patch reaches nsigma Gaussian widths "
                            "either side of a depo: it must be above 0 and at most {}): 3 is usual",
                            nsigma, k_max_nsigma));
        }
        if (!(tick > 0)) {
            value_error(
                fmt::format("PardriftDepoTransform: \"tick\" is {} ns (the sampling period must be above 0 ns)", tick));
        }
        // Keeps the tick count, which is cut to a whole number, at 1 or more: 400 ns with a tick
        // of 500 ns would give 0 ticks, and 1250 ns gives 2.
        if (!(readout_time >= tick)) {
            value_error(
                fmt::format("PardriftDepoTransform: \"readout_time\" is {} ns with \"tick\" {} ns (the readout "
                            "must hold at least one whole tick): times are in ns, 5 ms is 5000000",
                            readout_time, tick));
        }
        // The ratio is later converted to int, which is undefined in C++ for a value out of range.
        // The defaults give 5000000 / 500 = 10000 ticks. The test on tick above has already ruled
        // out a division by zero.
        if (!(readout_time / tick <= k_max_ticks)) {
            value_error(
                fmt::format("PardriftDepoTransform: \"readout_time\" {} ns over \"tick\" {} ns is {} ticks (at "
                            "most {} can be numbered): times are in ns, a tick of 0.5 us is 500",
                            readout_time, tick, readout_time / tick, k_max_ticks));
        }
        if (!(drift_speed > 0)) {
            value_error(
                fmt::format("PardriftDepoTransform: \"drift_speed\" is {} mm/ns (it turns a depo's longitudinal "
                            "extent into a time width and must be above 0): 1.6 mm/us is 0.0016",
                            drift_speed));
        }

        m_nsigma = nsigma;

        // Checked even when "fluctuate" is false, so a misspelt name is refused now and not on the
        // day fluctuation is switched on.
        const std::string fluctuation = get<std::string>(cfg, "fluctuation", m_fluctuation);
        if (fluctuation != "keyed" && fluctuation != "pool") {
            value_error(
                fmt::format("PardriftDepoTransform: \"fluctuation\" is \"{}\" (it must be \"keyed\", draws "
                            "keyed by the random source and the depo set, or \"pool\", the fixed pool)",
                            fluctuation));
        }
        m_fluctuation = fluctuation;

        const bool fluctuate = get<bool>(cfg, "fluctuate", false);
        // A null m_rng is what switches fluctuation off in operator(). It is cleared first, and
        // "fluctuate" falls back to false and not to its former state, so a second configure()
        // without that key turns fluctuation off.
        m_rng = nullptr;
        if (fluctuate) {
            m_rng = Factory::find_tn<IRandom>(get<std::string>(cfg, "rng", ""));
        }

        m_readout_time = readout_time;
        m_tick = tick;
        m_start_time = start_time;
        m_drift_speed = drift_speed;
        m_max_window_bytes = max_window_gb * 1e9;

        // Restarts the numbering when the key is given; without it, the count goes on from where
        // it stood.
        m_frame_count = get<int>(cfg, "first_frame_number", m_frame_count);

        const Configuration jpirs = branch(cfg, "pirs");
        if (jpirs.isNull() || jpirs.empty()) {
            const std::string msg = "must configure with some plane impact response components";
            l->error(msg);
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"Zarrow::Ductor: " + msg});
        }
        // Read as a list of "type:name" strings first, so a value of the wrong
        // type is a ValueError naming the key and m_pirs stays as it was.
        const auto pir_names = get<std::vector<std::string>>(cfg, "pirs");
        m_pirs.clear();
        for (const auto& tn : pir_names) {
            m_pirs.push_back(Factory::find_tn<IPlaneImpactResponse>(tn));
        }
        // The names are passed along only to be quoted in messages; the comparison itself uses
        // m_pirs, m_anode and m_tick, which are all set by now.
        check_responses_fit(pir_names);

        m_transform = get<std::string>(cfg, "transform", m_transform);
        // Has to follow the transform name, because the memory a window takes depends on the
        // convolution path.
        check_window_sizes();
    }

    // Finds memory trouble at configuration time, before any depo arrives. For each plane that has
    // a response it estimates two windows: the smallest possible one, which is an error if too
    // large, and one for the whole plane and readout, which only earns a warning.
    void DepoTransform::check_window_sizes() const
    {
        // A name no path has is sized as the vector path; the call refuses it.
        const ConvolutionPath path = path_named(m_transform).value_or(ConvolutionPath::vector);
        const int readout_ticks = int(m_readout_time / m_tick);
        for (const auto& face : m_anode->faces()) {
            // Counted afresh for each face, so the same list of responses serves all faces.
            int iplane = 0;
            for (const auto& plane : face->planes()) {
                if (iplane >= int(m_pirs.size())) {
                    break;  // the call refuses a plane without a response
                }
                const auto& pir = m_pirs[iplane++];
                const auto groups = ImpactTransform::impact_groups(*pir);
                // The response nearest to zero impact supplies the length in ticks that the window
                // is padded by. If there is none, the estimate goes without time padding.
                const auto centre = pir->closest(0.0);
                const int npad_time = centre ? centre->waveform_length() : 0;
                // The impact range counts one impact fewer a wire than there are groups: with 11
                // groups a wire has 10 impacts, and 3 wires cover the range {0, 30}.
                const int nimp = groups.num_group - 1;
                // Adds the padding in wires and ticks through output_window first, then asks for
                // the bytes of the padded window on the chosen path. The result is kept as a
                // double, as is the limit it is compared with.
                const auto bytes = [&](int nwires, int nticks) {
                    const auto window = ImpactTransform::output_window(
                        {0, nwires * nimp}, {0, nticks}, groups.num_group, groups.num_pad_wire, npad_time);
                    return ImpactTransform::window_bytes(path, window.nwires(), window.nticks(), groups.num_group);
                };
                // One wire and one tick still carry the full padding, so this is the least a depo
                // can cost. If it exceeds the limit, no set with a depo in this plane could be
                // simulated, hence the error.
                const double smallest = bytes(1, 1);
                if (smallest > m_max_window_bytes) {
                    value_error(fmt::format(
                        "PardriftDepoTransform: plane {} of face {} needs {:.1f} GB for the window of even one depo "
                        "(its response spans {} ticks of \"tick\" {} ns), above \"max_window_gb\" {:g}: the tick is "
                        "in ns (0.5 us is 500), or raise \"max_window_gb\"",
                        plane->ident(), face->ident(), smallest / 1e9, npad_time, m_tick, m_max_window_bytes / 1e9));
                }
                const int nwires = plane->pimpos()->region_binning().nbins();
                // Only a warning follows from this size, because a set that covers fewer wires or
                // a shorter time may still fit within the limit.
                const double whole = bytes(nwires, readout_ticks);
                if (whole > m_max_window_bytes) {
                    l->warn(
                        "PardriftDepoTransform: a depo set spanning the {} wires of plane {} of face {} and the "
                        "whole readout of {} ticks would need {:.1f} GB, above \"max_window_gb\" {:g}: such sets "
                        "will be refused (\"readout_time\" and \"tick\" are in ns)",
                        nwires, plane->ident(), face->ident(), readout_ticks, whole / 1e9, m_max_window_bytes / 1e9);
                }
            }
        }
    }

    void DepoTransform::warn_if_outside_readout(const IDepo::vector& depos, int set_ident) const
    {
        // A readout in the wrong unit (1000 meant as us is 1 us) leaves every
        // depo outside and the frames empty, with no other sign.
        if (depos.empty()) {
            // An empty set has nothing outside the window, and front() below needs at least one
            // depo.
            return;
        }
        const double start = m_start_time, end = m_start_time + m_readout_time;
        double first = depos.front()->time(), last = first;
        for (const auto& depo : depos) {
            const double t = depo->time();
            // The window includes its start but not its end. One depo inside is enough to return,
            // so first and last cover the whole set only when none is inside. With a window of [0,
            // 1000) ns, depos at 2000 and 3000 ns are reported as spanning [2, 3] us.
            if (t >= start && t < end) {
                return;
            }
            first = std::min(first, t);
            last = std::max(last, t);
        }
        l->warn(
            "PardriftDepoTransform: none of the {} depos of depo set {} lies in the readout window [{}, {}] us "
            "(their times span [{}, {}] us): check \"start_time\" and \"readout_time\", which are in ns",
            depos.size(), set_ident, start / units::us, end / units::us, first / units::us, last / units::us);
    }

    void DepoTransform::check_responses_fit(const std::vector<std::string>& pir_names) const
    {
        // Plane i of every face is convolved with response i; a response
        // made for another pitch (one built without its anode takes a
        // default pitch) gives wrong signals without any other error.
        for (const auto& face : m_anode->faces()) {
            int iplane = 0;
            for (const auto& plane : face->planes()) {
                if (iplane >= int(m_pirs.size())) {
                    break;  // the call refuses a plane without a response
                }
                const auto& pir = m_pirs[iplane];
                // The tolerance is relative, one part in a million: for a tick of 500 ns the
                // response may differ by 0.0005 ns, which absorbs rounding but not a different
                // sampling.
                if (std::abs(pir->tick() - m_tick) > 1e-6 * m_tick) {
                    value_error(
                        fmt::format("PardriftDepoTransform: \"tick\" is {:.4g} ns, but \"pirs\"[{}] \"{}\" is "
                                    "sampled every {:.4g} ns: give the transform and the response the same "
                                    "\"tick\" (in ns)",
                                    m_tick / units::ns, iplane, pir_names[iplane], pir->tick() / units::ns));
                }
                const Pimpos* pimpos = plane->pimpos();
                const double pitch = pimpos->pitch();
                // The distance between neighbouring impact positions: a pitch of 3 mm with 10 bins
                // a wire gives 0.3 mm.
                const double spacing = pitch / pimpos->nimpbins_per_wire();
                // The sign of the plane's pitch is dropped, but the response's is not, so a
                // response has to report a positive pitch and spacing to match. Both must fit: the
                // same pitch with a different number of impacts a wire is refused too.
                const bool pitch_fits = std::abs(pir->pitch() - std::abs(pitch)) <= 1e-6 * std::abs(pitch);
                const bool spacing_fits = std::abs(pir->impact() - std::abs(spacing)) <= 1e-6 * std::abs(spacing);
                if (!pitch_fits || !spacing_fits) {
                    value_error(fmt::format(
                        "PardriftDepoTransform: \"pirs\"[{}] \"{}\" has pitch {:.4g} mm and impact spacing {:.4g} mm, "
                        "but plane {} of face {} of anode {} has pitch {:.4g} mm and impact spacing {:.4g} mm: make the "
                        "response for this anode (its \"anode\" key) and list the responses in plane order",
                        iplane, pir_names[iplane], pir->pitch(), pir->impact(), plane->ident(), face->ident(),
                        m_anode->ident(), std::abs(pitch), std::abs(spacing)));
                }
                ++iplane;
            }
        }
    }

    // Simulates one depo set into one frame. The checks and the draw of the fluctuation key come
    // before the loop over faces, the channel sums after it, since a channel's segments may be
    // spread over several planes.
    bool DepoTransform::operator()(const input_pointer& in, output_pointer& out)
    {
        // std::clock counts the processor time of the process while the Kokkos timer counts wall
        // time, so the two totals logged at the end can differ, for instance when several threads
        // are at work.
        const std::clock_t start = std::clock();
        Kokkos::Timer timer_total;
        // Four named single-precision accumulators of wall seconds, in key order.
        std::map<std::string, float> timers = {{"1", 0.0f}, {"2", 0.0f}, {"3", 0.0f}, {"4", 0.0f}};
        // Key "1" gathers the selection of each face's depos, "2" the planes' setup, "3" their
        // convolution and "4" their read-out, each summed over faces and planes.
        auto accumulate = [&timers](const std::string& key, double seconds) {
            timers[key] = float(double(timers[key]) + seconds);
        };

        // A null input passes through as a null output. This comes before the test for an anode,
        // so it works unconfigured too, and it uses up no frame number.
        if (!in) {
            out = nullptr;
            return true;
        }

        if (!m_anode) {
            BOOST_THROW_EXCEPTION(
                RuntimeError() << errmsg{
                    "PardriftDepoTransform is not configured (it has no anode): configure it before sending depo sets"});
        }
        auto depos = in->depos();
        // Only a missing list is refused; an empty one passes the checks and goes on to the
        // planes.
        if (!depos) {
            value_error(fmt::format("PardriftDepoTransform: depo set {} has no depo list (null)", in->ident()));
        }
        check_depos(*depos, in->ident());
        PlaneSettings settings;
        settings.anode_ident = m_anode->ident();
        settings.set_ident = in->ident();
        settings.start_time = m_start_time;
        settings.readout_time = m_readout_time;
        settings.tick = m_tick;
        settings.nsigma = m_nsigma;
        settings.drift_speed = m_drift_speed;
        settings.max_window_bytes = m_max_window_bytes;
        settings.rng = m_rng;
        settings.path = path_named(m_transform);
        settings.transform_name = m_transform;
        // The component's own hook keeps every depo; a derived class, whose
        // hook may change depos or keep state, has it called for every depo
        // of every plane.
        if (typeid(*this) != typeid(DepoTransform)) {
            settings.modify_depo = [this](WirePlaneId plane, IDepo::pointer depo) { return modify_depo(plane, depo); };
        }
        warn_if_outside_readout(*depos, in->ident());
        ITrace::vector traces;
        // Channels that read several wire segments get one trace, their sum.
        detail::ChannelSums sums(m_shared_channels);

        // The fluctuation's draws of this set: keyed by one draw of the
        // random source (restarted for the set by the runner), the set's
        // identifier and each plane's place in the anode.
        FluctuationDraws draws;
        if (m_rng) {
            draws.source = m_fluctuation == "pool" ? FluctuationDraws::pool : FluctuationDraws::keyed;
            if (draws.source == FluctuationDraws::keyed) {
                // Drawn once here, ahead of the loops, so the number of values taken from the
                // random source does not depend on how many faces or planes there are.
                draws.key = FluctuationDraws::draw_key(*m_rng);
                draws.has_key = true;
                // The conversion wraps, so a negative identifier is also a valid key part: -1
                // becomes 4294967295.
                draws.set = std::uint32_t(in->ident());
            }
        }

        int iface = -1;
        for (const auto& face : m_anode->faces()) {
            // Raised before the test for an insensitive face, so a skipped face still takes its
            // index: if face 0 is skipped, the next one is still 1. A plane's place in the anode,
            // and with it its keyed draws, depends on this.
            ++iface;
            Kokkos::Timer timer1;
            const BoundingBox bb = face->sensitive();
            if (bb.empty()) {
                l->debug("anode {} face {} is marked insensitive, skipping", m_anode->ident(), face->ident());
                continue;
            }
            // The dropped depos serve only the debug line.
            const bool debug = l->should_log(spdlog::level::debug);
            IDepo::vector dropped_depos;
            // One table serves all planes of the face, so the depos are selected and their records
            // filled once a face. The null pointer tells the selection not to collect the dropped
            // depos.
            const DepoTable face_table = select_face_depos(bb, *depos, debug ? &dropped_depos : nullptr);
            // A reference into face_table, which has to stay alive for as long as this is used.
            const IDepo::vector& face_depos = face_table.depos();
            const Ray ray = bb.bounds();
            // time_span cannot take an empty list, so the emptiness test is needed here as well as
            // for the dropped depos below.
            if (!face_depos.empty() && l->should_log(spdlog::level::debug)) {
                const auto [first, last] = time_span(face_depos);
                l->debug("anode: {}, face: {}, processing {} depos spanning t:[{},{}]ms, bb:[{}-->{}]cm",
                         m_anode->ident(), face->ident(), face_depos.size(), first / units::ms, last / units::ms,
                         point_text(ray.first / units::cm), point_text(ray.second / units::cm));
            }
            if (!dropped_depos.empty() && l->should_log(spdlog::level::debug)) {
                const auto [first, last] = time_span(dropped_depos);
                l->debug("anode: {}, face: {}, dropped {} depos spanning t:[{},{}]ms, outside bb:[{}-->{}]cm",
                         m_anode->ident(), face->ident(), dropped_depos.size(), first / units::ms, last / units::ms,
                         point_text(ray.first / units::cm), point_text(ray.second / units::cm));
            }
            accumulate("1", timer1.seconds());

            int iplane = 0;
            for (const auto& plane : face->planes()) {
                PlaneTiming timing;
                // Also called when the face has no depos. iplane is both the plane's place in the
                // face and the index of its response in m_pirs. Results come back through sums and
                // traces, which grow from plane to plane, and through timing, which is fresh for
                // each plane.
                simulate_plane(settings, *face, iface, *plane, iplane, m_pirs, face_table, draws, sums, traces, timing);
                accumulate("2", timing.setup);
                accumulate("3", timing.transform);
                accumulate("4", timing.read_out);
                ++iplane;
            }
        }

        // Must wait until the last plane of the last face has been added. The sums need a check of
        // their own because segments that are each finite can overflow together: 3e38 + 3e38 is
        // infinite in a float.
        sums.finish(traces, [&](const ITrace& trace) {
            const std::string bad = non_finite_sample(trace);
            if (!bad.empty()) {
                value_error(
                    fmt::format("PardriftDepoTransform: depo set {} gives a sample that is not finite on "
                                "channel {}, the sum of its wire segments ({}): the depos' charges times the "
                                "responses overflow a float; check the charges and the responses' \"gain\" "
                                "and \"postgain\"",
                                in->ident(), trace.channel(), bad));
            }
        });

        // The tick count is cut to a whole number just as in check_window_sizes, so the frame has
        // the length that was sized there.
        auto frame = std::make_shared<SimpleFrame>(m_frame_count, m_start_time, traces, m_tick, SampleUnit::millivolt,
                                                   int(m_readout_time / m_tick));
        // Reached only when the set went through, so a refused set leaves no gap in the frame
        // numbers.
        ++m_frame_count;
        out = frame;
        // Waits for outstanding Kokkos work, so that the totals logged below include it.
        Kokkos::fence();

        l->info("Pardrift::DepoTransform: total kokkos time: {}", timer_total.seconds());
        l->info("Pardrift::DepoTransform: total clock time: {}", double(std::clock() - start) / 1000000.0);
        for (const auto& kv : timers) {
            l->info("Pardrift::DepoTransform: timer {} : {}", kv.first, kv.second);
        }
        return true;
    }

    // operator() routes depos here only for derived classes, so a change to this body alone would
    // have no effect on a plain DepoTransform.
    IDepo::pointer DepoTransform::modify_depo(WirePlaneId /*plane*/, IDepo::pointer depo) { return depo; }

}  // namespace Corvane::Pardrift
