#include "CorvanePardrift/DepoTransform.h"

#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/Units.h"

CORVANE_FACTORY(PardriftDepoTransform, Corvane::Pardrift::DepoTransform, Corvane::IDepoFramer,
                Corvane::IConfigurable)

namespace Corvane::Pardrift {

    DepoTransform::DepoTransform()
      : m_start_time(0.0 * units::ns)
      , m_readout_time(5 * units::ms)
      , m_tick(0.5 * units::us)
      , m_drift_speed(1.0 * units::mm / units::us)
      , m_nsigma(3.0)
      , m_frame_count(0)
      , m_transform("transform_vector")
      , l(Log::logger("sim"))
    {
    }

    DepoTransform::~DepoTransform() = default;

    Configuration DepoTransform::default_configuration() const
    {
        Configuration cfg;
        cfg["nsigma"] = m_nsigma;
        cfg["fluctuate"] = false;
        cfg["start_time"] = m_start_time;
        cfg["readout_time"] = m_readout_time;
        cfg["tick"] = m_tick;
        cfg["drift_speed"] = m_drift_speed;
        cfg["first_frame_number"] = m_frame_count;
        cfg["anode"] = "";
        cfg["rng"] = "";
        cfg["pirs"] = Json::arrayValue;
        cfg["transform"] = m_transform;
        return cfg;
    }

    void DepoTransform::configure(const Configuration& cfg)
    {
        m_anode = Factory::find_tn<IAnodePlane>(get<std::string>(cfg, "anode", ""));

        m_nsigma = get<double>(cfg, "nsigma", m_nsigma);

        const bool fluctuate = get<bool>(cfg, "fluctuate", false);
        m_rng = nullptr;
        if (fluctuate) {
            m_rng = Factory::find_tn<IRandom>(get<std::string>(cfg, "rng", ""));
        }

        m_readout_time = get<double>(cfg, "readout_time", m_readout_time);
        m_tick = get<double>(cfg, "tick", m_tick);
        m_start_time = get<double>(cfg, "start_time", m_start_time);
        m_drift_speed = get<double>(cfg, "drift_speed", m_drift_speed);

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

        m_transform = get<std::string>(cfg, "transform", m_transform);
    }

    bool DepoTransform::operator()(const input_pointer& in, output_pointer& out)
    {
        out = nullptr;
        if (!in) {
            return true;
        }
        BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"PardriftDepoTransform: frame simulation is not built yet"});
    }

    IDepo::pointer DepoTransform::modify_depo(WirePlaneId /*plane*/, IDepo::pointer depo) { return depo; }

}  // namespace Corvane::Pardrift
