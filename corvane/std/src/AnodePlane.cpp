/*
 * Turns a JSON description of faces and wire planes into the objects the rest of the program asks
 * for wires and channels. configure() picks the description, from a file or inline, and hands it
 * to build(), which walks faces, planes and wires in order and leaves the channel numbers to
 * wire_channels() and the wire ends to clip(). One map of used channels spans the whole anode, so
 * a clash between two faces is found as surely as one inside a plane. A Context goes along to the
 * helpers so that their errors name the source and the key. The members are set after the last
 * check, so a description that fails leaves the earlier faces in place.
 */
#include "Corvane/Std/AnodePlane.h"

#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/String.h"

#include <cmath>
#include <limits>
#include <map>

CORVANE_FACTORY(AnodePlane, Corvane::Std::AnodePlane, Corvane::IAnodePlane, Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        constexpr double pi = 3.14159265358979323846;
        // Real wire planes have a few thousand wires at most; 100,000 leaves a
        // wide margin for any conceivable detector while refusing a typo (an
        // extra zero or two, or a channel count for a wire count) before it
        // builds millions of wire objects and runs out of memory.
        constexpr int max_wires_per_plane = 100000;

        // Messages read "AnodePlane geometry <source>: <key path> ... : what to do".
        struct Context {
            // The file path, or the text (inline "anode") when the geometry came with the
            // configuration.
            std::string source;
            [[noreturn]] void fail(const std::string& key, const std::string& what) const
            {
                BOOST_THROW_EXCEPTION(ValueError()
                                      << errmsg{"AnodePlane geometry " + source + ": " + key + " " + what});
            }
            // Reads a required key: a missing key and an explicit null both fail. Callers with an
            // optional key test isMember() first, which is true for a null value, so an optional
            // key written as null is an error and does not take its default. A conversion error is
            // thrown again with the full key path, since convert() is given only the value and not
            // its place.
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

        // An empty name means the layer follows from the plane's position in its face: 0, 1, 2
        // give u, v, w, and a fourth plane gets unknown. An unknown layer is accepted here, but
        // build() then refuses to let its wires share a channel. Names are matched in lower case
        // only.
        WirePlaneLayer layer_of(const std::string& name, int index, const Context& ctx, const std::string& where)
        {
            if (name.empty()) {
                static const WirePlaneLayer by_index[] = {WirePlaneLayer::u, WirePlaneLayer::v, WirePlaneLayer::w};
                return index < 3 ? by_index[index] : WirePlaneLayer::unknown;
            }
            if (name == "u")
                return WirePlaneLayer::u;
            if (name == "v")
                return WirePlaneLayer::v;
            if (name == "w")
                return WirePlaneLayer::w;
            ctx.fail(where, "is \"" + name + "\" (use \"u\", \"v\" or \"w\")");
        }

        // The first wire segment that reads a channel: where it is, its
        // layer, and whether its plane lists its channels (wrapping).
        struct ChannelUse {
            // Position as text, such as "faces[0].planes[1] wire 5", kept so that a later clash
            // can name both wires.
            std::string where;
            WirePlaneLayer layer;
            bool wrapped;
        };

        // The channel of each wire of a plane: first_channel + w, or the
        // plane's "channels": one number a wire, or the rule
        // {"period": P, "start": s, "step": d}, wire w reading
        // first_channel + ((s + d w) mod P), as wires wound around a frame do.
        std::vector<int> wire_channels(const Configuration& jp, int nwires, int first_channel, const Context& ctx,
                                       const std::string& where)
        {
            // Looking up a missing key in a const value yields null and adds nothing, so an absent
            // "channels" takes the plain first_channel + w branch below.
            const Configuration& jc = jp["channels"];
            const std::string key = where + ".channels";
            std::vector<int> out(static_cast<std::size_t>(nwires));
            if (jc.isNull()) {
                for (int w = 0; w < nwires; ++w) {
                    out[std::size_t(w)] = first_channel + w;
                }
                return out;
            }
            if (jc.isArray()) {
                // The list is matched to the wires by position alone, so its length must equal
                // nwires exactly. A channel may occur twice in it: [0, 1, 0] passes here, and
                // build() decides whether the sharing is allowed.
                if (jc.size() != Json::ArrayIndex(nwires)) {
                    ctx.fail(key, "has " + std::to_string(jc.size()) + " entries for " + std::to_string(nwires) +
                                      " wires (one channel a wire, in wire order)");
                }
                for (Json::ArrayIndex w = 0; w < jc.size(); ++w) {
                    try {
                        out[w] = convert<int>(jc[w]);
                    }
                    catch (const ValueError& err) {
                        ctx.fail(key + "[" + std::to_string(w) + "]", message_of(err));
                    }
                    if (out[w] < 0) {
                        ctx.fail(key + "[" + std::to_string(w) + "]",
                                 "is " + std::to_string(out[w]) + " (a channel is at least 0)");
                    }
                }
                return out;
            }
            if (!jc.isObject()) {
                ctx.fail(key,
                         "must be a list of channels, one a wire, or a rule {\"period\": P, \"start\": s, "
                         "\"step\": d}");
            }
            // Unknown names are refused because "start" and "step" have defaults: a misspelt
            // "start" would otherwise count from 0 without a word.
            for (const auto& name : jc.getMemberNames()) {
                if (name != "period" && name != "start" && name != "step") {
                    ctx.fail(key + "." + name, "is not a key of the rule (\"period\", \"start\", \"step\")");
                }
            }
            // Only the period is required. With the defaults, start 0 and step 1, wire w reads
            // first_channel + (w mod period).
            const int period = ctx.read<int>(jc, "period", key);
            const int start = jc.isMember("start") ? ctx.read<int>(jc, "start", key) : 0;
            const int step = jc.isMember("step") ? ctx.read<int>(jc, "step", key) : 1;
            // Must come before the overflow check and the modulo below: a period of 0 would divide
            // by zero, and period - 1 is known to be small only after this.
            if (period < 1 || period > max_wires_per_plane) {
                ctx.fail(key + ".period", "is " + std::to_string(period) + " (the channels a rule counts over: 1 to " +
                                              std::to_string(max_wires_per_plane) + ")");
            }
            if (step == 0) {
                ctx.fail(key + ".step", "is 0 (every wire would read one channel): use 1 or -1");
            }
            // The highest channel a rule can give is first_channel + period - 1. The limit is
            // moved to the other side so that the test itself cannot overflow: with a period of
            // 800, first_channel may be at most 2147483647 - 799 = 2147482848.
            if (first_channel > std::numeric_limits<int>::max() - (period - 1)) {
                ctx.fail(where + ".first_channel", "is " + std::to_string(first_channel) + " (with a period of " +
                                                       std::to_string(period) + " the last channel would pass " +
                                                       std::to_string(std::numeric_limits<int>::max()) + ")");
            }
            for (int w = 0; w < nwires; ++w) {
                // The product is formed in 64 bits, since step * w can pass the int range. The
                // remainder in C++ takes the sign of the dividend, so a negative one is lifted by
                // a period. With period 5, start 2 and step -1, wires 0 to 3 give 2, 1, 0 and -1,
                // and the last becomes 4.
                const long long k = ((long long)start + (long long)step * w) % period;
                out[std::size_t(w)] = first_channel + int(k < 0 ? k + period : k);
            }
            return out;
        }

        // The part of the line c + s d (in the y-z plane) inside the rectangle;
        // the centre twice when the line misses it.
        Ray clip(const Point& c, const Vector& d, const Point& lo, const Point& hi)
        {
            // Each axis narrows the range of s for which the line is inside the rectangle. The
            // start values stand for an endless line. build() passes a unit vector in the y-z
            // plane, so at least one of its two components is 0.7 or more and the range does
            // become finite.
            double smin = -1e300, smax = 1e300;
            for (int axis : {1, 2}) {
                // A line parallel to this pair of edges never crosses them: it is outside for
                // every s, or this axis sets no limit. Dividing by such a small component would
                // give huge or undefined values.
                if (std::fabs(d[axis]) < 1e-12) {
                    if (c[axis] < lo[axis] || c[axis] > hi[axis]) {
                        return {c, c};
                    }
                    continue;
                }
                // The edges are met in the order the direction sets, so the two values may need a
                // swap. With c = 0, edges at -100 and 100 and d = -1 they come out as 100 and
                // -100, and after the swap the range is -100 to 100.
                double s1 = (lo[axis] - c[axis]) / d[axis], s2 = (hi[axis] - c[axis]) / d[axis];
                if (s1 > s2)
                    std::swap(s1, s2);
                smin = std::max(smin, s1);
                smax = std::min(smax, s2);
            }
            // The line leaves one axis' range before it enters the other's, so it passes a corner
            // outside the rectangle.
            if (smin > smax) {
                return {c, c};
            }
            // The ends are ordered along d: in the example above the ray starts at +100 and ends
            // at -100. As d has no x component, both ends keep the plane's x.
            return {c + d * smin, c + d * smax};
        }
    }  // namespace

    AnodePlane::AnodePlane() = default;
    AnodePlane::~AnodePlane() = default;

    // The table is built on the first call and shared by every instance, so the reference stays
    // valid for callers that keep it.
    const ConfigKeys& AnodePlane::keys()
    {
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("AnodePlane", {
            {"geometry", "", "", "JSON file of the anode's faces and wire planes (or give \"anode\")", "path"},
            {"anode", Configuration(), "", "the anode's faces and wire planes inline, as in a geometry file", "object"},
        });
        // clang-format on
        return table;
    }

    Configuration AnodePlane::default_configuration() const { return keys().defaults(); }

    void AnodePlane::configure(const Configuration& cfg)
    {
        // A non-empty "geometry" wins: "anode" is then not looked at, even when both are given.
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

    // Checks and builds in one pass, with everything held in locals until the end. The order
    // within a plane matters: pitch and wire count are checked before the channels are made,
    // because wire_channels() sizes its result by nwires.
    void AnodePlane::build(const Configuration& geo, const std::string& source)
    {
        const Context ctx{source};
        // Comes before any lookup by name, which jsoncpp allows only on an object or null. The
        // faces and planes are tested in the same way before their keys are read.
        if (!geo.isObject()) {
            ctx.fail("the top level", "must be an object");
        }
        const int anode_ident = geo.isMember("ident") ? ctx.read<int>(geo, "ident", "anode") : 0;
        const Configuration& jfaces = geo["faces"];
        if (!jfaces.isArray() || jfaces.empty()) {
            ctx.fail("faces", "is missing or empty (an anode needs at least one face)");
        }
        // channel -> where it was first used, to refuse overlaps.
        std::map<int, ChannelUse> used;
        IAnodeFace::vector faces;
        // Runs on through all planes and faces, so each wire of the anode has its own ident, while
        // the index w starts again at 0 in every plane.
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
                    ctx.fail(fwhere + ".sensitive",
                             "must be two corners [[x, y, z], [x, y, z]] (or absent for an "
                             "insensitive face)");
                }
                box = BoundingBox(
                    Ray(ctx.point(jbox[0], fwhere + ".sensitive[0]"), ctx.point(jbox[1], fwhere + ".sensitive[1]")));
            }
            // These corners are used only where box.empty() is false; a face without "sensitive"
            // has no meaningful ones.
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
                // The position in the list decides the default layer, not the plane's "ident", so
                // reordering planes that have no "layer" changes their layers.
                const WirePlaneLayer layer = layer_of(lname, int(ip), ctx, where + ".layer");
                const double x = ctx.read<double>(jp, "x", where);
                const double angle = ctx.read<double>(jp, "angle", where);
                const double pitch = ctx.read<double>(jp, "pitch", where);
                const int nwires = ctx.read<int>(jp, "nwires", where);
                const Configuration& jchannels = jp["channels"];
                // A plane that gives "channels" asks for wrapping: its
                // channels may read segments of the same layer elsewhere.
                const bool wrapped = !jchannels.isNull();
                // Listed channels need no base; a rule counts from first_channel.
                const int first_channel = jchannels.isArray() ? 0 : ctx.read<int>(jp, "first_channel", where);
                // Written as a negated comparison so that NaN, which compares false with
                // everything, is refused too.
                if (!(pitch > 0.0)) {
                    ctx.fail(where + ".pitch", "is " + String::number_text(pitch) + " (a pitch must be positive)");
                }
                if (nwires < 2) {
                    ctx.fail(where + ".nwires", "is " + std::to_string(nwires) + " (a plane needs at least 2 wires)");
                }
                if (nwires > max_wires_per_plane) {
                    ctx.fail(where + ".nwires", "is " + std::to_string(nwires) + " (a plane has at most " +
                                                    std::to_string(max_wires_per_plane) + " wires)");
                }
                // The last channel, first_channel + nwires - 1, must be an int too.
                if (!wrapped && first_channel > std::numeric_limits<int>::max() - (nwires - 1)) {
                    ctx.fail(where + ".first_channel", "is " + std::to_string(first_channel) + " (with " +
                                                           std::to_string(nwires) +
                                                           " wires the last channel would pass " +
                                                           std::to_string(std::numeric_limits<int>::max()) + ")");
                }
                const std::vector<int> channels = wire_channels(jp, nwires, first_channel, ctx, where);
                // By default the wires lie evenly about the plane's centre: 5 wires at a pitch of
                // 3 mm start at -0.5 * 4 * 3 = -6 and end at +6.
                const double first_pitch = jp.isMember("first_pitch") ? ctx.read<double>(jp, "first_pitch", where)
                                                                      : -0.5 * (nwires - 1) * pitch;
                // The wires are laid out around the middle of the sensitive box, or around y = z =
                // 0 without one, unless "center" overrides it.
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
                // The angle is in degrees from the y axis. At 0 the wires run along -y and the
                // pitch along +z; at 90 the wires run along -z and the pitch along -y. The two
                // directions are perpendicular unit vectors at any angle, and wire cross pitch
                // always points along -x.
                const double a = angle * pi / 180.0;
                const Vector wdir(0.0, -std::cos(a), -std::sin(a));
                const Vector pdir(0.0, -std::sin(a), std::cos(a));
                const Point origin(x, yc, zc);
                const WirePlaneId wpid(layer, face_ident, anode_ident);
                IWire::vector wires;
                for (int w = 0; w < nwires; ++w) {
                    const int channel = channels[std::size_t(w)];
                    const std::string here = where + " wire " + std::to_string(w);
                    // emplace() leaves an existing entry alone, so the map keeps the first wire of
                    // each channel. Comparing later wires with that one is enough: all that pass
                    // have its layer, hence agree with each other.
                    auto [it, fresh] = used.emplace(channel, ChannelUse{here, layer, wrapped});
                    if (!fresh) {
                        const ChannelUse& first = it->second;
                        const std::string key = wrapped ? where + ".channels" : where + ".first_channel";
                        const std::string clash = "gives channel " + std::to_string(channel) + " to " + here +
                                                  ", which " + first.where + " already has";
                        // Sharing needs "channels" on both planes. A plain plane that overlaps a
                        // listed one is refused whichever of them comes first.
                        if (!wrapped || !first.wrapped) {
                            ctx.fail(key, clash +
                                              " (channel numbers must not overlap; a channel that reads several "
                                              "wire segments is given by \"channels\" on every plane it is on)");
                        }
                        if (first.layer != layer || layer == WirePlaneLayer::unknown) {
                            ctx.fail(key, clash +
                                              " on another layer (a channel reads segments of one layer, "
                                              "\"u\", \"v\" or \"w\", of the anode)");
                        }
                    }
                    const Point centre = origin + pdir * (first_pitch + w * pitch);
                    // Without a sensitive box there is nothing to cut the wire to, so it shrinks
                    // to a point at its centre. clip() returns the same kind of ray for a wire
                    // that misses the box, and such a wire is still kept, so indices and channels
                    // stay in step.
                    const Ray ray = box.empty() ? Ray(centre, centre) : clip(centre, wdir, lo, hi);
                    wires.push_back(std::make_shared<SimpleWire>(wpid, wire_ident++, w, channel, ray));
                }
                // The range goes from the first wire's position to the last one's, for the example
                // above -6 to +6, not half a pitch beyond.
                const Pimpos pimpos(nwires, first_pitch, first_pitch + (nwires - 1) * pitch, wdir, pdir, origin, 10);
                planes.push_back(std::make_shared<SimpleWirePlane>(plane_ident, wpid, wires, pimpos));
            }
            faces.push_back(std::make_shared<SimpleAnodeFace>(face_ident, box, planes));
        }
        // From here on nothing is checked any more, so the ident and the faces change together.
        // The channel count logged below is of distinct channels: one shared by several segments
        // counts once.
        m_ident = anode_ident;
        m_faces = std::move(faces);
        Log::logger("geometry")
            ->debug("AnodePlane {}: {} faces, {} channels from {}", m_ident, m_faces.size(), used.size(), source);
    }

}  // namespace Corvane::Std
