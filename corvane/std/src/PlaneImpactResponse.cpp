#include "Corvane/Std/PlaneImpactResponse.h"

#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Std/ElectronicsResponse.h"
#include "Corvane/Std/FieldModel.h"
#include "Corvane/Util/FieldCacheFolder.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/StopRequest.h"
#include "Corvane/Util/String.h"
#include "Corvane/Util/Units.h"

#include <algorithm>
#include <cmath>
#include <exception>

CORVANE_FACTORY(PlaneImpactResponse, Corvane::Std::PlaneImpactResponse, Corvane::IPlaneImpactResponse,
                Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        const char* const component = "PlaneImpactResponse";

        [[noreturn]] void config_error(const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{std::string(component) + ": " + what});
        }

        // Significant digits of the numbers these messages quote.
        constexpr int message_digits = 10;

        // Refuse a value outside (lo, hi] or [lo, hi], naming key, value and rule.
        enum class Low { open, closed };
        void check_range(const std::string& key, double value, Low low, double lo, double hi, const std::string& unit,
                         const std::string& why)
        {
            const bool above = low == Low::open ? value > lo : value >= lo;
            if (!(above && value <= hi)) {
                const std::string u = unit.empty() ? "" : " " + unit;
                config_error("\"" + key + "\" is " + String::number_text(value, message_digits) + u + " (it must be " +
                             (low == Low::open ? "above " : "at least ") + String::number_text(lo, message_digits) + u +
                             " and at most " + String::number_text(hi, message_digits) + u + ": " + why + ")");
            }
        }

        // Largest spectra: every impact position's spectrum is held in memory.
        constexpr int k_max_nticks = 1 << 20;
    }  // namespace

    ImpactResponse::ImpactResponse(int impact, std::vector<float> waveform, int nbins)
        : m_impact(impact), m_waveform(std::move(waveform))
    {
        Waveform::realseq_t padded(nbins, 0.0f);
        std::copy(m_waveform.begin(), m_waveform.begin() + std::min<std::size_t>(m_waveform.size(), nbins),
                  padded.begin());
        m_spectrum = Waveform::dft(padded);
    }

    ImpactResponse::~ImpactResponse() = default;

    PlaneImpactResponse::PlaneImpactResponse() : m_log(Log::logger("response")) {}

    PlaneImpactResponse::~PlaneImpactResponse() = default;

    const ConfigKeys& PlaneImpactResponse::keys()
    {
        const FieldModelParams model;
        Configuration distances(Json::arrayValue), biases(Json::arrayValue);
        for (double d : model.distances) {
            distances.append(d);
        }
        for (double b : model.biases) {
            biases.append(b);
        }
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("PlaneImpactResponse", {
            {"plane", model.plane, "", "index of the wire plane in its face (0 = first induction plane)"},
            {"field_file", "", "", "field responses read from this file instead of computed", "path"},
            {"anode", "", "", "take pitch and plane distances from this anode (recommended)", "type:name"},
            {"face", 0, "", "the anode's face the plane is taken from"},
            {"pitch", model.pitch, "mm", "wire pitch when no anode is given"},
            {"plane_distances", distances, "mm", "planes' distances in front of the grounded plane (no anode)",
             "list of numbers"},
            {"ground_distance", model.distances.back(), "mm", "grounded plane behind the last wire plane"},
            {"biases", biases, "V", "the wire planes' bias voltages", "list of numbers"},
            // The grid (shield) plane in front of the first wire plane: not
            // read out, it shields the induction planes from the drift volume.
            // One plane spacing in front, -655 V (CDR-era table).
            {"grid_distance", 4.76, "mm", "grid plane in front of the first wire plane; 0 leaves it out"},
            {"grid_bias", -655.0, "V", "the grid's bias voltage"},
            {"wire_radius", model.wire_radius, "mm", "radius of the wires"},
            {"drift_field", model.drift_field, "V/cm", "field of the drift volume"},
            {"response_plane", model.response_plane, "mm", "where charge starts, in front of the last plane"},
            {"nwires", model.nwires, "", "wires a response spans (odd: the wire and its neighbours)"},
            {"impacts_per_pitch", model.impacts_per_pitch, "", "impact positions a pitch"},
            {"field_period", model.period, "ns", "sampling of the induced current"},
            {"temperature", model.temperature, "K", "temperature of the argon, for the electrons' drift speed"},
            {"cache_dir", default_field_cache_dir(), "", "folder of computed field responses; empty: no cache",
             "path"},
            {"cache_limit", 0.0, "MB",
             "size limit of the cache's field responses, the least recently used removed first; 0: $" +
                 std::string(FieldCacheFolder::k_limit_variable) + " when set, else 1000"},
            // Gains up to 10^6 keep any charge a float frame can hold finite;
            // plausible: the cold front ends of wire detectors.
            {"gain", 14.0, "mV/fC", "front-end gain", "", {0, 1e6, true}, {1, 100}},
            {"shaping", 2.0 * units::us, "ns", "shaper peaking time", "", {}, {100 * units::ns, 10 * units::us},
             {"us", units::us}},
            {"shaper_order", 4, "", "order n of the CR-(RC)^n shaper"},
            {"postgain", 1.0, "", "gain after the shaper", "", {0, 1e6, true}, {0.01, 100}},
            {"tick", 0.5 * units::us, "ns", "sampling period of the responses; the transform's tick must match"},
            {"nticks", 0, "", "length of the spectra in ticks; 0: the responses' own length"},
        });
        // clang-format on
        return table;
    }

    Configuration PlaneImpactResponse::default_configuration() const { return keys().defaults(); }

    void PlaneImpactResponse::configure(const Configuration& user_cfg)
    {
        const Configuration cfg = update(default_configuration(), user_cfg);
        const int plane = get<int>(cfg, "plane");
        const std::string field_file = get<std::string>(cfg, "field_file");
        // The cheap keys first: a setting that can never work is refused
        // before the field responses are computed.
        const double tick = get<double>(cfg, "tick");
        check_range("tick", tick, Low::closed, 10.0 * units::ns, 100.0 * units::us, "ns",
                    "wire readouts sample every 100 ns to 1 us, 500 ns at 2 MHz");
        const double gain = get<double>(cfg, "gain");
        check_range("gain", gain, Low::open, 0.0, 1000.0, "mV/fC", "cold front ends offer 4.7 to 25 mV/fC");
        const double shaping = get<double>(cfg, "shaping");
        check_range("shaping", shaping, Low::closed, 10.0 * units::ns, 100.0 * units::us, "ns",
                    "shapers peak after 0.5 to 3 us");
        const int shaper_order = get<int>(cfg, "shaper_order");
        check_range("shaper_order", shaper_order, Low::closed, 1, 20, "", "a CR-(RC)^n shaper has n of 1 to a few");
        const double postgain = get<double>(cfg, "postgain");
        check_range("postgain", postgain, Low::open, 0.0, 1000.0, "", "a factor applied after the shaper");
        const int nticks = get<int>(cfg, "nticks");
        check_range("nticks", nticks, Low::closed, 0, k_max_nticks, "",
                    "every impact position's spectrum of that many ticks is held in memory");
        FieldResponseSet set;
        FieldResponsePlane field;
        if (!field_file.empty()) {
            set = load_field_response(field_file);
            field = set.plane(plane, field_file);
        }
        else {
            FieldModelParams par;
            par.plane = plane;
            par.pitch = get<double>(cfg, "pitch");
            par.distances = get<std::vector<double>>(cfg, "plane_distances");
            par.biases = get<std::vector<double>>(cfg, "biases");
            par.wire_radius = get<double>(cfg, "wire_radius");
            // Checked before the distances it bounds, so that a wrong radius
            // is named as itself.
            check_range("wire_radius", par.wire_radius, Low::open, 0.0, 10.0 * units::mm, "mm",
                        "sense wires are 0.075 mm in radius (150 um across)");
            par.drift_field = get<double>(cfg, "drift_field");
            par.response_plane = get<double>(cfg, "response_plane");
            par.nwires = get<int>(cfg, "nwires");
            par.impacts_per_pitch = get<int>(cfg, "impacts_per_pitch");
            par.period = get<double>(cfg, "field_period");
            par.temperature = get<double>(cfg, "temperature");
            check_range("temperature", par.temperature, Low::closed, 83.8, 150.0, "K",
                        "liquid argon lies between its triple point, 83.8 K, and its critical point, 150 K");
            const double cache_limit_mb = get<double>(cfg, "cache_limit");
            check_range("cache_limit", cache_limit_mb, Low::closed, 0.0, 1e12, "MB",
                        "0 takes the limit from the environment, else the field responses' size limit");
            double limit_mb = cache_limit_mb;
            if (limit_mb == 0.0) {
                try {
                    limit_mb = FieldCacheFolder::limit_mb_from_environment();
                }
                catch (const ValueError& err) {
                    config_error(message_of(err));
                }
            }
            const std::string anode_tn = get<std::string>(cfg, "anode");
            // The log names the plane as the configuration does (the model
            // below may count a grid in front as plane 0).
            std::string what = "plane " + std::to_string(plane);
            if (!anode_tn.empty()) {
                what += " of face " + std::to_string(get<int>(cfg, "face")) + " of " + anode_tn;
                auto anode = Factory::find_tn<IAnodePlane>(anode_tn);
                const int iface = get<int>(cfg, "face");
                const auto faces = anode->faces();
                if (iface < 0 || iface >= int(faces.size())) {
                    config_error("\"face\" is " + std::to_string(iface) + " but anode " + anode_tn + " has " +
                                 std::to_string(faces.size()) + " faces");
                }
                const auto planes = faces[iface]->planes();
                if (plane < 0 || plane >= int(planes.size())) {
                    config_error("\"plane\" is " + std::to_string(plane) + " but face " + std::to_string(iface) +
                                 " of " + anode_tn + " has " + std::to_string(planes.size()) + " planes");
                }
                const double ground = get<double>(cfg, "ground_distance");
                check_range("ground_distance", ground, Low::open, par.wire_radius, 1000.0 * units::mm, "mm",
                            "the grounded plane lies a wire radius or more behind the last wire plane");
                const double xlast = planes.back()->pimpos()->origin().x();
                par.distances.clear();
                for (const auto& wp : planes) {
                    par.distances.push_back(std::fabs(wp->pimpos()->origin().x() - xlast) + ground);
                }
                par.pitch = planes[plane]->pimpos()->pitch();
            }
            // Counted before a grid plane joins them, so that the message
            // speaks of the planes the user gave.
            if (par.biases.size() != par.distances.size()) {
                const std::string planes =
                    std::to_string(par.distances.size()) + " wire plane" + (par.distances.size() == 1 ? "" : "s");
                config_error("\"biases\" has " + std::to_string(par.biases.size()) + " entries for " + planes +
                             (anode_tn.empty()
                                  ? " (of \"plane_distances\")"
                                  : " (of face " + std::to_string(get<int>(cfg, "face")) + " of " + anode_tn + ")") +
                             ": give one bias per wire plane, in plane order (the grid in front of them, when "
                             "\"grid_distance\" is above 0, takes \"grid_bias\")");
            }
            const double grid_distance = get<double>(cfg, "grid_distance");
            if (grid_distance != 0.0) {
                check_range("grid_distance", grid_distance, Low::open, 2.0 * par.wire_radius, 1000.0 * units::mm, "mm",
                            "the grid's distance in front of the first wire plane, or 0 for no grid");
            }
            if (grid_distance > 0.0 && !par.distances.empty()) {
                par.distances.insert(par.distances.begin(), par.distances.front() + grid_distance);
                par.biases.insert(par.biases.begin(), get<double>(cfg, "grid_bias"));
                par.plane += 1;  // the model counts the grid as its first plane
            }
            par.validate(component);
            set = cached_field_response(par, get<std::string>(cfg, "cache_dir"), what, std::uintmax_t(limit_mb * 1e6));
            field = set.planes.at(0);
        }

        const ElectronicsResponse elec(gain, shaping, shaper_order);

        const int npaths = int(field.paths.size());
        const int jmax = npaths - 1;
        const double spacing = field.paths[1].pitchpos;
        const int nwires = 2 * int(std::floor(jmax * spacing / field.pitch - 0.5 + 1e-6)) + 1;
        const int nfield = int(field.paths[0].current.size());
        const double tend = set.tstart + nfield * set.period + elec.support();
        // Sample k averages the continuous response over ticks [k - 1, k], so
        // it must reach one tick past the response's end.
        const double ticks_needed = std::ceil(tend / tick) + 2;
        if (!(ticks_needed <= k_max_nticks)) {
            config_error("the responses last " + String::number_text(ticks_needed, message_digits) + " ticks of " +
                         String::number_text(tick, message_digits) + " ns (at most " + std::to_string(k_max_nticks) +
                         "): check \"tick\", \"field_period\" and \"shaping\"");
        }
        const int length = int(ticks_needed);
        int nbins = nticks;
        if (nbins == 0) {
            nbins = length;
        }
        else if (nbins < length) {
            config_error("\"nticks\" is " + std::to_string(nbins) + " but the responses last " +
                         std::to_string(length) + " ticks (give at least that many, or 0 for exactly that)");
        }

        // The simulation bins charge by tick: charge in tick bin i may have
        // arrived anywhere in [i, i + 1), and reaches output sample n (the
        // value at tick n) through the response at n - i - 1 to n - i ticks
        // after it. Sample k is therefore the mean of the continuous response
        // over [k - 1, k] ticks; taking its value at k would put every
        // signal half a tick early. The continuous response is the charge of
        // each field sample, placed at the sample's centre time, times the
        // shaper output after it.
        // With C(t) the shaped output integrated up to t, sample k is
        // (C(k tick) - C((k - 1) tick)) / tick. A field sample more than the
        // shaper's support before t has given all its output by t, so it
        // adds its charge times the shaper's integral: a running sum of the
        // charge, which keeps the work per tick to the samples of one support.
        const double settled = elec.support(1e-12);
        const double whole = elec.integral();
        std::vector<Waveform::realseq_t> shaped(npaths, Waveform::realseq_t(length, 0.0f));
        const auto shape_path = [&](const auto& cur, std::vector<double>& charge_before, int j) {
            charge_before[0] = 0.0;
            for (int b = 0; b < nfield; ++b) {
                charge_before[b + 1] = charge_before[b] + cur[b] * set.period;
            }
            // Field sample b lies at its centre time tstart + (b + 1/2) period.
            auto first_at_or_after = [&](double t) {
                const double b = std::ceil((t - set.tstart) / set.period - 0.5);
                return int(std::clamp(b, 0.0, double(nfield)));
            };
            double before = 0.0;  // C((k - 1) tick)
            for (int k = 0; k < length; ++k) {
                const double tk = k * tick;
                const int end = first_at_or_after(tk);
                const int begin = std::min(end, first_at_or_after(tk - settled));
                double upto = charge_before[begin] * whole;
                for (int b = begin; b < end; ++b) {
                    const double tb = set.tstart + (b + 0.5) * set.period;
                    upto += cur[b] * set.period * elec.integral_to(tk - tb);
                }
                shaped[j][k] = float((upto - before) / tick * postgain);
                before = upto;
            }
        };
        // Paths are shaped independently, on the host threads. An exception
        // may not leave a parallel region: the first is kept, and a stop
        // asked for skips the paths not begun.
        std::exception_ptr failed;
        const int nthreads = HostThreads::count();
#pragma omp parallel num_threads(nthreads) if (nthreads > 1 && npaths > 1)
        {
            std::vector<double> charge_before(nfield + 1);  // charge of field samples [0, b)
#pragma omp for schedule(dynamic, 1)
            for (int j = 0; j < npaths; ++j) {
                bool skip = false;
#pragma omp critical(pir_shaping_failed)
                skip = bool(failed);
                if (skip) {
                    continue;
                }
                try {
                    throw_if_stop_requested(std::string(component) + ": shaping the responses");
                    shape_path(field.paths[j].current, charge_before, j);
                }
                catch (...) {
#pragma omp critical(pir_shaping_failed)
                    if (!failed) {
                        failed = std::current_exception();
                    }
                }
            }
        }
        if (failed) {
            std::rethrow_exception(failed);
        }

        m_positions.clear();
        m_responses.clear();
        for (int i = 0; i <= 2 * jmax; ++i) {
            const int j = std::abs(i - jmax);
            m_positions.push_back((i - jmax) * spacing);
            m_responses.push_back(std::make_shared<ImpactResponse>(i, shaped[j], nbins));
        }
        m_field = std::move(field);
        m_field_period = set.period;
        m_pitch = m_field.pitch;
        m_impact = spacing;
        m_nwires = nwires;
        m_nbins = nbins;
        m_tick = tick;
        m_cfg = cfg;
        m_log->debug("{}: plane {} pitch {} mm, {} impact positions {} mm apart, {} wires, {} ticks", component, plane,
                     m_pitch, m_positions.size(), m_impact, m_nwires, m_nbins);
    }

    IImpactResponse::pointer PlaneImpactResponse::closest(double relpitch) const
    {
        if (m_responses.empty()) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{std::string(component) + ": used before it was configured"});
        }
        const int jmax = int(m_responses.size() / 2);
        // Nearest stored position; ceil(x - 1/2) picks the lower one on a tie.
        long idx = long(std::ceil(relpitch / m_impact - 0.5));
        idx = std::clamp<long>(idx, -jmax, jmax);
        return m_responses[idx + jmax];
    }

    const Waveform::realseq_t& PlaneImpactResponse::time_response(int i) const
    {
        return std::static_pointer_cast<ImpactResponse>(m_responses.at(i))->waveform();
    }

}  // namespace Corvane::Std
