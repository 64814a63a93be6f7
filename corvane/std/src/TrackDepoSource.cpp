#include "Corvane/Std/TrackDepoSource.h"

#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Std/LArProperties.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/Units.h"

#include <cmath>
#include <sstream>

CORVANE_FACTORY(TrackDepoSource, Corvane::Std::TrackDepoSource, Corvane::IDepoSetSource, Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        constexpr double light_speed = 299.792458 * units::mm / units::ns;

        [[noreturn]] void fail(const std::string& key, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"TrackDepoSource: " + key + " " + what});
        }

        std::string num(double x)
        {
            std::ostringstream os;
            os << x;
            return os.str();
        }

        Point read_point(const Configuration& jt, const std::string& key, const std::string& where)
        {
            std::vector<double> v;
            try {
                v = get<std::vector<double>>(jt, key);
            }
            catch (const ValueError& err) {
                fail(where + "." + key, message_of(err));
            }
            if (v.size() != 3) {
                fail(where + "." + key, "must be three numbers [x, y, z]");
            }
            return Point(v[0], v[1], v[2]);
        }
    }  // namespace

    TrackDepoSource::TrackDepoSource() = default;
    TrackDepoSource::~TrackDepoSource() = default;

    const ConfigKeys& TrackDepoSource::keys()
    {
        Configuration recombination;
        recombination["model"] = "box";
        recombination["alpha"] = 0.93;
        recombination["beta"] = 0.212;
        recombination["A"] = 0.800;
        recombination["k"] = 0.0486;
        recombination["fraction"] = 1.0;
        static const ConfigKeys table("TrackDepoSource", {
            {"step", 1.0 * units::mm, "mm", "length of track a depo stands for"},
            {"events", Json::arrayValue, "", "one depo set an event: {\"tracks\": [...]} (see examples/README.md)",
             "list of objects"},
            {"recombination", recombination, "",
             "model box (alpha, beta), birks (A, k), constant (fraction) or none"},
            {"efield", 500.0, "V/cm", "drift field the recombination is evaluated at"},
            {"density", LAr::density_g_cm3, "g/cm^3", "liquid argon density (at the boiling point)"},
            {"wvalue", LAr::wvalue, "MeV", "energy to make one electron-ion pair (23.6 eV)"},
        });
        return table;
    }

    Configuration TrackDepoSource::default_configuration() const { return keys().defaults(); }

    double TrackDepoSource::recombination(double dedx) const
    {
        // dE/dx in MeV/cm, field in kV/cm: the units of the fitted constants.
        const double dedx_cm = dedx / (units::MeV / units::cm);
        const double efield_kv = m_efield / 1000.0;
        if (m_model == "box") {
            const double xi = m_beta * dedx_cm / (m_density * efield_kv);
            return xi > 0.0 ? std::log(m_alpha + xi) / xi : 1.0;
        }
        if (m_model == "birks") {
            return m_birks_a / (1.0 + m_birks_k * dedx_cm / (m_density * efield_kv));
        }
        if (m_model == "constant") {
            return m_fraction;
        }
        return 1.0;
    }

    void TrackDepoSource::configure(const Configuration& user_cfg)
    {
        const Configuration cfg = update(default_configuration(), user_cfg);
        m_step = get<double>(cfg, "step");
        if (!(m_step > 0.0)) {
            fail("\"step\"", "is " + num(m_step) + " (the depo spacing must be positive)");
        }
        m_model = get<std::string>(cfg, "recombination.model");
        if (m_model != "box" && m_model != "birks" && m_model != "constant" && m_model != "none") {
            fail("\"recombination.model\"", "is \"" + m_model + "\" (use \"box\", \"birks\", \"constant\" or \"none\")");
        }
        m_alpha = get<double>(cfg, "recombination.alpha");
        m_beta = get<double>(cfg, "recombination.beta");
        m_birks_a = get<double>(cfg, "recombination.A");
        m_birks_k = get<double>(cfg, "recombination.k");
        m_fraction = get<double>(cfg, "recombination.fraction");
        m_efield = get<double>(cfg, "efield");
        m_density = get<double>(cfg, "density");
        m_wvalue = get<double>(cfg, "wvalue");
        if (!(m_efield > 0.0) || !(m_density > 0.0) || !(m_wvalue > 0.0)) {
            fail("\"efield\", \"density\" and \"wvalue\"", "must be positive");
        }

        std::vector<std::vector<Track>> events;
        const Configuration& jevents = cfg["events"];
        if (!jevents.isArray()) {
            fail("\"events\"", "must be a list of events");
        }
        for (Json::ArrayIndex ie = 0; ie < jevents.size(); ++ie) {
            const std::string ewhere = "events[" + std::to_string(ie) + "]";
            const Configuration& jtracks = jevents[ie]["tracks"];
            if (!jtracks.isArray()) {
                fail(ewhere + ".tracks", "is missing or not a list of tracks");
            }
            std::vector<Track> tracks;
            for (Json::ArrayIndex it = 0; it < jtracks.size(); ++it) {
                const Configuration& jt = jtracks[it];
                const std::string where = ewhere + ".tracks[" + std::to_string(it) + "]";
                Track tr;
                tr.start = read_point(jt, "start", where);
                if (jt.isMember("end")) {
                    const Point end = read_point(jt, "end", where);
                    tr.length = (end - tr.start).magnitude();
                    tr.dir = (end - tr.start).norm();
                }
                else {
                    tr.dir = read_point(jt, "direction", where).norm();
                    tr.length = get<double>(jt, "length", 0.0);
                }
                if (!(tr.length > 0.0) || tr.dir.magnitude() == 0.0) {
                    fail(where, "has no extent (give \"end\" apart from \"start\", or a non-zero \"direction\" and a "
                                "positive \"length\")");
                }
                tr.time = get<double>(jt, "time", 0.0);
                if (jt.isMember("dqdx") == jt.isMember("dedx")) {
                    fail(where, "needs exactly one of \"dqdx\" (electrons per mm) and \"dedx\" (MeV per mm)");
                }
                if (jt.isMember("dqdx")) {
                    tr.dqdx = get<double>(jt, "dqdx");
                }
                else {
                    const double dedx = get<double>(jt, "dedx");
                    tr.dqdx = dedx / m_wvalue * recombination(dedx);
                }
                if (!(tr.dqdx >= 0.0)) {
                    fail(where, "has a negative charge per length (give it as a positive number of electrons)");
                }
                tracks.push_back(tr);
            }
            events.push_back(std::move(tracks));
        }
        m_events = std::move(events);
        m_next = 0;
        m_eos_sent = false;
    }

    bool TrackDepoSource::operator()(output_pointer& out)
    {
        if (m_next >= m_events.size()) {
            if (m_eos_sent) {
                return false;
            }
            m_eos_sent = true;
            out = nullptr;
            return true;
        }
        const std::size_t ievent = m_next++;
        IDepo::vector depos;
        for (const auto& tr : m_events[ievent]) {
            const int nsteps = int(std::ceil(tr.length / m_step - 1e-9));
            for (int i = 0; i < nsteps; ++i) {
                const double s0 = i * m_step, s1 = std::min(tr.length, (i + 1) * m_step);
                const double smid = 0.5 * (s0 + s1);
                const Point pos = tr.start + tr.dir * smid;
                const double q = -tr.dqdx * (s1 - s0);
                depos.push_back(std::make_shared<SimpleDepo>(tr.time + smid / light_speed, pos, q));
            }
        }
        out = std::make_shared<SimpleDepoSet>(int(ievent), depos);
        return true;
    }

}  // namespace Corvane::Std
