#include "Corvane/Std/AnodePlane.h"

#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

CORVANE_FACTORY(AnodePlane, Corvane::Std::AnodePlane, Corvane::IAnodePlane, Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        constexpr double pi = 3.14159265358979323846;
        // Real wire planes have a few thousand wires at most; 100,000 leaves a
        // wide margin for any conceivable detector while refusing a typo (an
        // extra zero or two, or a channel count for a wire count) before it
        // builds millions of wire objects and runs out of memory.
        constexpr int max_wires_per_plane = 100000;

        std::string num(double x)
        {
            std::ostringstream os;
            os << x;
            return os.str();
        }

        // Messages read "AnodePlane geometry <source>: <key path> ... : what to do".
        struct Context {
            std::string source;
            [[noreturn]] void fail(const std::string& key, const std::string& what) const
            {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"AnodePlane geometry " + source + ": " + key + " " + what});
            }
            template <typename T>
            T read(const Configuration& obj, const std::string& key, const std::string& where) const
            {
                if (!obj.isMember(key) || obj[key].isNull()) {
                    fail(where + "." + key, "is missing (every plane needs it)");
                }
                try {
                    return convert<T>(obj[key]);
                }
                catch (const ValueError& err) {
                    fail(where + "." + key, message_of(err));
                }
            }
            Point point(const Configuration& val, const std::string& where) const
            {
                if (!val.isArray() || val.size() != 3) {
                    fail(where, "must be three numbers [x, y, z] in mm");
                }
                try {
                    return Point(convert<double>(val[0]), convert<double>(val[1]), convert<double>(val[2]));
                }
                catch (const ValueError& err) {
                    fail(where, message_of(err));
                }
            }
        };

        WirePlaneLayer layer_of(const std::string& name, int index, const Context& ctx, const std::string& where)
        {
            if (name.empty()) {
                static const WirePlaneLayer by_index[] = {WirePlaneLayer::u, WirePlaneLayer::v, WirePlaneLayer::w};
                return index < 3 ? by_index[index] : WirePlaneLayer::unknown;
            }
            if (name == "u") return WirePlaneLayer::u;
            if (name == "v") return WirePlaneLayer::v;
            if (name == "w") return WirePlaneLayer::w;
            ctx.fail(where, "is \"" + name + "\" (use \"u\", \"v\" or \"w\")");
        }

        // The part of the line c + s d (in the y-z plane) inside the rectangle;
        // the centre twice when the line misses it.
        Ray clip(const Point& c, const Vector& d, const Point& lo, const Point& hi)
        {
            double smin = -1e300, smax = 1e300;
            for (int axis : {1, 2}) {
                if (std::fabs(d[axis]) < 1e-12) {
                    if (c[axis] < lo[axis] || c[axis] > hi[axis]) {
                        return {c, c};
                    }
                    continue;
                }
                double s1 = (lo[axis] - c[axis]) / d[axis], s2 = (hi[axis] - c[axis]) / d[axis];
                if (s1 > s2) std::swap(s1, s2);
                smin = std::max(smin, s1);
                smax = std::min(smax, s2);
            }
            if (smin > smax) {
                return {c, c};
            }
            return {c + d * smin, c + d * smax};
        }
    }  // namespace

    AnodePlane::AnodePlane() = default;
    AnodePlane::~AnodePlane() = default;

    const ConfigKeys& AnodePlane::keys()
    {
        static const ConfigKeys table("AnodePlane", {
            {"geometry", "", "", "JSON file of the anode's faces and wire planes (or give \"anode\")", "path"},
            {"anode", Configuration(), "", "the anode's faces and wire planes inline, as in a geometry file", "object"},
        });
        return table;
    }

    Configuration AnodePlane::default_configuration() const { return keys().defaults(); }

    void AnodePlane::configure(const Configuration& cfg)
    {
        const std::string path = get<std::string>(cfg, "geometry", "");
        if (!path.empty()) {
            build(load_json_file(path), path);
        }
        else if (cfg.isMember("anode") && cfg["anode"].isObject()) {
            build(cfg["anode"], "(inline \"anode\")");
        }
        else {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"AnodePlane: neither \"geometry\" (a file) nor \"anode\" (an "
                                                         "object) is given: set one of them"});
        }
    }

    void AnodePlane::build(const Configuration& geo, const std::string& source)
    {
        const Context ctx{source};
        if (!geo.isObject()) {
            ctx.fail("the top level", "must be an object");
        }
        const int anode_ident = geo.isMember("ident") ? ctx.read<int>(geo, "ident", "anode") : 0;
        const Configuration& jfaces = geo["faces"];
        if (!jfaces.isArray() || jfaces.empty()) {
            ctx.fail("faces", "is missing or empty (an anode needs at least one face)");
        }
        // channel -> where it was first used, to refuse overlaps.
        std::map<int, std::string> used;
        IAnodeFace::vector faces;
        int wire_ident = 0;
        for (Json::ArrayIndex iface = 0; iface < jfaces.size(); ++iface) {
            const Configuration& jf = jfaces[iface];
            const std::string fwhere = "faces[" + std::to_string(iface) + "]";
            if (!jf.isObject()) {
                ctx.fail(fwhere, "must be an object");
            }
            const int face_ident = jf.isMember("ident") ? ctx.read<int>(jf, "ident", fwhere) : int(iface);
            BoundingBox box;
            const Configuration& jbox = jf["sensitive"];
            if (!jbox.isNull()) {
                if (!jbox.isArray() || jbox.size() != 2) {
                    ctx.fail(fwhere + ".sensitive", "must be two corners [[x, y, z], [x, y, z]] (or absent for an "
                                                    "insensitive face)");
                }
                box = BoundingBox(Ray(ctx.point(jbox[0], fwhere + ".sensitive[0]"), ctx.point(jbox[1], fwhere + ".sensitive[1]")));
            }
            const Point lo = box.bounds().first, hi = box.bounds().second;
            const Configuration& jplanes = jf["planes"];
            if (!jplanes.isArray() || jplanes.empty()) {
                ctx.fail(fwhere + ".planes", "is missing or empty (a face needs at least one wire plane)");
            }
            IWirePlane::vector planes;
            for (Json::ArrayIndex ip = 0; ip < jplanes.size(); ++ip) {
                const Configuration& jp = jplanes[ip];
                const std::string where = fwhere + ".planes[" + std::to_string(ip) + "]";
                if (!jp.isObject()) {
                    ctx.fail(where, "must be an object");
                }
                const int plane_ident = jp.isMember("ident") ? ctx.read<int>(jp, "ident", where) : int(ip);
                const std::string lname = jp.isMember("layer") ? ctx.read<std::string>(jp, "layer", where) : "";
                const WirePlaneLayer layer = layer_of(lname, int(ip), ctx, where + ".layer");
                const double x = ctx.read<double>(jp, "x", where);
                const double angle = ctx.read<double>(jp, "angle", where);
                const double pitch = ctx.read<double>(jp, "pitch", where);
                const int nwires = ctx.read<int>(jp, "nwires", where);
                const int first_channel = ctx.read<int>(jp, "first_channel", where);
                if (!(pitch > 0.0)) {
                    ctx.fail(where + ".pitch", "is " + num(pitch) + " (a pitch must be positive)");
                }
                if (nwires < 2) {
                    ctx.fail(where + ".nwires", "is " + std::to_string(nwires) + " (a plane needs at least 2 wires)");
                }
                if (nwires > max_wires_per_plane) {
                    ctx.fail(where + ".nwires", "is " + std::to_string(nwires) + " (a plane has at most " +
                                                    std::to_string(max_wires_per_plane) + " wires)");
                }
                // The last channel, first_channel + nwires - 1, must be an int too.
                if (first_channel > std::numeric_limits<int>::max() - (nwires - 1)) {
                    ctx.fail(where + ".first_channel", "is " + std::to_string(first_channel) + " (with " +
                                                           std::to_string(nwires) + " wires the last channel would pass " +
                                                           std::to_string(std::numeric_limits<int>::max()) + ")");
                }
                const double first_pitch = jp.isMember("first_pitch") ? ctx.read<double>(jp, "first_pitch", where)
                                                                      : -0.5 * (nwires - 1) * pitch;
                double yc = box.empty() ? 0.0 : 0.5 * (lo.y() + hi.y());
                double zc = box.empty() ? 0.0 : 0.5 * (lo.z() + hi.z());
                if (jp.isMember("center")) {
                    const auto c = ctx.read<std::vector<double>>(jp, "center", where);
                    if (c.size() != 2) {
                        ctx.fail(where + ".center", "must be two numbers [y, z] in mm");
                    }
                    yc = c[0];
                    zc = c[1];
                }
                const double a = angle * pi / 180.0;
                const Vector wdir(0.0, -std::cos(a), -std::sin(a));
                const Vector pdir(0.0, -std::sin(a), std::cos(a));
                const Point origin(x, yc, zc);
                const WirePlaneId wpid(layer, face_ident, anode_ident);
                IWire::vector wires;
                for (int w = 0; w < nwires; ++w) {
                    const int channel = first_channel + w;
                    const std::string here = where + " wire " + std::to_string(w);
                    auto [it, fresh] = used.emplace(channel, here);
                    if (!fresh) {
                        ctx.fail(where + ".first_channel", "gives channel " + std::to_string(channel) + " to " + here +
                                                               ", which " + it->second +
                                                               " already has (channel numbers must not overlap)");
                    }
                    const Point centre = origin + pdir * (first_pitch + w * pitch);
                    const Ray ray = box.empty() ? Ray(centre, centre) : clip(centre, wdir, lo, hi);
                    wires.push_back(std::make_shared<SimpleWire>(wpid, wire_ident++, w, channel, ray));
                }
                const Pimpos pimpos(nwires, first_pitch, first_pitch + (nwires - 1) * pitch, wdir, pdir, origin, 10);
                planes.push_back(std::make_shared<SimpleWirePlane>(plane_ident, wpid, wires, pimpos));
            }
            faces.push_back(std::make_shared<SimpleAnodeFace>(face_ident, box, planes));
        }
        m_ident = anode_ident;
        m_faces = std::move(faces);
        Log::logger("geometry")->debug("AnodePlane {}: {} faces, {} channels from {}", m_ident, m_faces.size(),
                                       used.size(), source);
    }

}  // namespace Corvane::Std
