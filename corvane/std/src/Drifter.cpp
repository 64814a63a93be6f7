#include "Corvane/Std/Drifter.h"

#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Std/LArProperties.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/String.h"
#include "Corvane/Util/Units.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

CORVANE_FACTORY(Drifter, Corvane::Std::Drifter, Corvane::IDepoSetFilter, Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        [[noreturn]] void fail(const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"Drifter: " + what});
        }
        constexpr double light_speed = 299.792458 * units::mm / units::ns;
        // 10^4 cm^2/s, a thousand times liquid argon's: beyond it a depo's
        // spread outgrows any detector within a millisecond of drift.
        constexpr double max_diffusion = 1e4 * units::cm2 / units::s;
        // Below this many depos a set is drifted on one thread: starting the
        // others would cost more than they save.
        constexpr long k_min_parallel = 2048;
    }  // namespace

    Drifter::Drifter() : m_log(Log::logger("drift")) {}
    Drifter::~Drifter() = default;

    const ConfigKeys& Drifter::keys()
    {
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("Drifter", {
            {"anodes", Json::arrayValue, "", "the anodes whose faces' drift volumes the depos drift in",
             "list of type:name"},
            // Valid ranges: what can be simulated at all (no drift faster than
            // light, no patch wider than a detector); plausible ranges: liquid
            // argon at the fields detectors run at, a factor of a few either way.
            // "field" in place of a number is checked where it is read.
            {"response_plane", 100.0 * units::mm, "mm", "where depos stop, in front of the last wire plane", "",
             {0, 1e6}, {1, 1000}, {"cm", units::cm}},
            {"drift_speed", LAr::drift_speed_500, "mm/ns",
             "electron drift speed (1.6 mm/us, measured at 500 V/cm); \"field\": at drift_field and temperature", "",
             {0, light_speed, true}, {1e-4, 1e-2}, {"mm/us", units::mm / units::us}},
            {"DL", LAr::diffusion_long, "mm^2/ns",
             "longitudinal diffusion (4 cm^2/s = 4e-7, the Einstein value); \"field\": at drift_field and temperature",
             "", {0, max_diffusion}, {1e-8, 1e-5}, {"cm^2/s", units::cm2 / units::s}},
            {"DT", LAr::diffusion_tran, "mm^2/ns",
             "transverse diffusion coefficient (13 cm^2/s = 1.3e-6, measured at 2.7 kV/cm)", "",
             {0, max_diffusion}, {1e-8, 1e-5}, {"cm^2/s", units::cm2 / units::s}},
            {"drift_field", 500.0, "V/cm", "field of the drift volume, for the keys given as \"field\""},
            {"temperature", LAr::temperature, "K", "temperature of the argon, for the keys given as \"field\""},
            {"lifetime", LAr::electron_lifetime, "ns", "electron lifetime against attachment (10 ms)", "",
             {0, std::numeric_limits<double>::infinity(), true}, {1e5, 1e10}, {"ms", units::ms}},
            {"fluctuate", false, "", "draw the electrons that survive attachment at random (needs \"rng\")"},
            {"rng", "Random", "", "the random source used when \"fluctuate\" is true", "type:name"},
        });
        // clang-format on
        return table;
    }

    Configuration Drifter::default_configuration() const { return keys().defaults(); }

    void Drifter::configure(const Configuration& user_cfg)
    {
        const Configuration cfg = update(default_configuration(), user_cfg);
        keys().check(cfg);
        std::vector<std::string> anodes;
        if (cfg["anodes"].isString()) {
            anodes.push_back(cfg["anodes"].asString());
        }
        else {
            anodes = get<std::vector<std::string>>(cfg, "anodes");
        }
        if (anodes.empty()) {
            fail("\"anodes\" is empty (name at least one anode, e.g. \"AnodePlane:apa0\")");
        }
        m_response_plane = get<double>(cfg, "response_plane");
        // "field" takes a key's value from the parametrised drift of the
        // argon at drift_field and temperature.
        const double field = get<double>(cfg, "drift_field");
        const double kelvin = get<double>(cfg, "temperature");
        auto from_field = [&](const std::string& key, double (*at)(double, double)) {
            if (!(field >= 10.0 && field <= 10000.0)) {
                fail("\"drift_field\" is " + String::number_text(field) + " V/cm (with \"" + key +
                     "\": \"field\" it must lie between 10 and 10000 V/cm)");
            }
            if (!(kelvin >= 83.8 && kelvin <= 150.0)) {
                fail("\"temperature\" is " + String::number_text(kelvin) + " K (with \"" + key +
                     "\": \"field\" it must lie between 83.8 K, the triple point, and 150 K, the critical point)");
            }
            return at(field, kelvin);
        };
        auto speed_or_field = [&](const std::string& key, double (*at)(double, double)) {
            if (cfg[key].isString() && cfg[key].asString() == "field") {
                return from_field(key, at);
            }
            return get<double>(cfg, key);
        };
        m_speed = speed_or_field("drift_speed", &LAr::drift_speed);
        m_dl = speed_or_field("DL", &LAr::longitudinal_diffusion);
        m_dt = get<double>(cfg, "DT");
        m_lifetime = get<double>(cfg, "lifetime");
        m_fluctuate = get<bool>(cfg, "fluctuate");
        if (!(m_speed > 0.0))
            fail("\"drift_speed\" is " + String::number_text(m_speed) + " (it must be positive)");
        if (!(m_lifetime > 0.0))
            fail("\"lifetime\" is " + String::number_text(m_lifetime) + " (it must be positive)");
        if (m_dl < 0.0 || m_dt < 0.0)
            fail("\"DL\" and \"DT\" must not be negative");
        m_rng = nullptr;
        if (m_fluctuate) {
            m_rng = Factory::find_tn<IRandom>(get<std::string>(cfg, "rng"));
        }
        std::vector<Volume> volumes;
        for (const auto& tn : anodes) {
            const auto anode = Factory::find_tn<IAnodePlane>(tn);
            for (const auto& face : anode->faces()) {
                const BoundingBox box = face->sensitive();
                if (box.empty() || face->planes().empty()) {
                    continue;
                }
                const double xlast = face->planes().back()->pimpos()->origin().x();
                const double xmid = 0.5 * (box.bounds().first.x() + box.bounds().second.x());
                // Electrons drift from the box towards the planes.
                const double dir = xmid > xlast ? -1.0 : 1.0;
                volumes.push_back({box, xlast - dir * m_response_plane, dir});
            }
        }
        if (volumes.empty()) {
            fail("the anodes have no sensitive face (nothing to drift into)");
        }
        m_volumes = std::move(volumes);
        // The responses carry the charge the last stretch, from the response
        // plane to the wires; the attachment over it is applied here, over
        // that stretch's time at the drift speed.
        m_response_time = m_response_plane / m_speed;
        m_log->debug("Drifter: drift speed {} mm/us, D_L {} cm^2/s, D_T {} cm^2/s, lifetime {} ms",
                     m_speed / (units::mm / units::us), m_dl / (units::cm2 / units::s), m_dt / (units::cm2 / units::s),
                     m_lifetime / units::ms);
    }

    double Drifter::surviving(double electrons, double survive)
    {
        if (electrons <= double(std::numeric_limits<int>::max())) {
            return m_rng->binomial(int(electrons), survive);
        }
        // The random source draws int counts. Beyond them the binomial is
        // its normal limit (its skew, below 1e-4 at 2^31 trials, is far
        // under the spread) unless few electrons survive or are lost:
        // then the few are a Poisson draw.
        const double mean = electrons * survive, variance = mean * (1 - survive);
        if (variance >= 1000) {
            return std::clamp(std::round(m_rng->normal(mean, std::sqrt(variance))), 0.0, electrons);
        }
        if (survive <= 0.5) {
            return m_rng->poisson(mean);
        }
        return electrons - m_rng->poisson(electrons - mean);
    }

    Drifter::Attachment Drifter::attachment(const IDepo& depo, const Volume& vol) const
    {
        // Signed distance to travel along the drift direction.
        const double distance = (vol.xresp - depo.pos().x()) * vol.dir;
        const double dt = distance / m_speed;
        // Attachment over the whole way to the wires: to the response plane
        // and over the stretch the responses cover (less for a depo that
        // starts inside it).
        const double to_wires = std::max(0.0, dt + m_response_time);
        return {dt, to_wires > 0.0 ? std::exp(-to_wires / m_lifetime) : 1.0, to_wires > 0.0};
    }

    IDepo::pointer Drifter::drift(const IDepo::pointer& depo, const Volume& vol, double dt, double charge) const
    {
        const Point& pos = depo->pos();
        double sl = depo->extent_long(), st = depo->extent_tran();
        if (dt > 0.0) {
            sl = std::sqrt(sl * sl + 2.0 * m_dl * dt);
            st = std::sqrt(st * st + 2.0 * m_dt * dt);
        }
        const Point moved(vol.xresp, pos.y(), pos.z());
        return std::make_shared<SimpleDepo>(depo->time() + dt, moved, charge, depo, sl, st, depo->id(), depo->pdg(),
                                            depo->energy());
    }

    bool Drifter::operator()(const input_pointer& in, output_pointer& out)
    {
        if (!in) {
            out = nullptr;
            return true;
        }
        const auto depos = in->depos();
        const IDepo::vector& given = *depos;
        const long ngiven = long(given.size());
        const int nthreads = HostThreads::count();
        const bool parallel = nthreads > 1 && ngiven > k_min_parallel;

        // The volume each depo drifts in (an index into m_volumes), or -1.
        std::vector<int> volume_of(given.size());
#pragma omp parallel for schedule(static) num_threads(nthreads) if (parallel)
        for (long n = 0; n < ngiven; ++n) {
            int hit = -1;
            for (std::size_t v = 0; v < m_volumes.size(); ++v) {
                if (m_volumes[v].box.inside(given[std::size_t(n)]->pos())) {
                    hit = int(v);
                    break;
                }
            }
            volume_of[std::size_t(n)] = hit;
        }
        // The depos kept, in their order in the set.
        std::vector<std::size_t> kept;
        kept.reserve(given.size());
        for (std::size_t n = 0; n < given.size(); ++n) {
            if (volume_of[n] >= 0) {
                kept.push_back(n);
            }
        }
        const std::size_t dropped = given.size() - kept.size();
        const long nkept = long(kept.size());

        // Drift times and the charge that reaches the wires. The draws of a
        // fluctuating drift are made in the set's order on this thread, so
        // the random stream, and with it every later stage, is the same
        // whatever the thread count.
        std::vector<double> drift_time(kept.size()), charge(kept.size()), survive(kept.size());
        std::vector<char> attached(kept.size());
#pragma omp parallel for schedule(static) num_threads(nthreads) if (parallel)
        for (long k = 0; k < nkept; ++k) {
            const std::size_t n = kept[std::size_t(k)];
            const Attachment a = attachment(*given[n], m_volumes[std::size_t(volume_of[n])]);
            drift_time[std::size_t(k)] = a.dt;
            survive[std::size_t(k)] = a.survive;
            attached[std::size_t(k)] = a.attached;
            const double q = given[n]->charge();
            charge[std::size_t(k)] = a.attached && !m_fluctuate ? q * a.survive : q;
        }
        if (m_fluctuate) {
            for (std::size_t k = 0; k < kept.size(); ++k) {
                if (attached[k]) {
                    const double q = charge[k];
                    charge[k] = (q < 0 ? -1.0 : 1.0) * surviving(std::round(std::fabs(q)), survive[k]);
                }
            }
        }

        IDepo::vector drifted(kept.size());
        // An exception may not leave a parallel region: memory that runs out
        // there is reported on this thread.
        bool exhausted = false;
#pragma omp parallel for schedule(static) num_threads(nthreads) if (parallel)
        for (long k = 0; k < nkept; ++k) {
            const std::size_t n = kept[std::size_t(k)];
            try {
                drifted[std::size_t(k)] = drift(given[n], m_volumes[std::size_t(volume_of[n])],
                                                drift_time[std::size_t(k)], charge[std::size_t(k)]);
            }
            catch (const std::bad_alloc&) {
#pragma omp atomic write
                exhausted = true;
            }
        }
        if (exhausted) {
            throw std::bad_alloc();
        }
        m_log->info("Drifter: set {}: drifted {} depos, dropped {} outside every drift volume", in->ident(),
                    drifted.size(), dropped);
        out = std::make_shared<SimpleDepoSet>(in->ident(), drifted);
        return true;
    }

}  // namespace Corvane::Std
