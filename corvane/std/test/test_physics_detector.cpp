// Anode geometry, plane impact responses and the random source.
#include "Corvane/Std/AnodePlane.h"
#include "Corvane/Std/FieldModel.h"
#include "Corvane/Std/PlaneImpactResponse.h"
#include "Corvane/Std/Random.h"
#include "Corvane/TestSupport/ScratchDir.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"
#include "Corvane/Util/Units.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <iterator>
#include <set>

using namespace Corvane;
using namespace Corvane::Std;
using Corvane::TestSupport::ScratchDir;
using ::testing::HasSubstr;

namespace {
    // Two faces back to back, three planes each, nwires wires per plane.
    Configuration make_geometry(int nwires = 40)
    {
        const char* layers[] = {"u", "v", "w"};
        const double angles[] = {35.7, -35.7, 0.0};
        const double pitches[] = {4.67, 4.67, 4.79};
        const double xs[] = {14.28, 9.52, 4.76};
        Configuration geo;
        geo["ident"] = 7;
        int channel = 0;
        for (int f = 0; f < 2; ++f) {
            const double sign = f == 0 ? 1.0 : -1.0;
            Configuration face;
            face["ident"] = f;
            Configuration c0(Json::arrayValue), c1(Json::arrayValue);
            for (double v : {0.0, -100.0, -100.0})
                c0.append(v);
            for (double v : {sign * 1000.0, 100.0, 100.0})
                c1.append(v);
            face["sensitive"].append(c0);
            face["sensitive"].append(c1);
            for (int p = 0; p < 3; ++p) {
                Configuration plane;
                plane["layer"] = layers[p];
                plane["x"] = sign * xs[p];
                plane["angle"] = angles[p];
                plane["pitch"] = pitches[p];
                plane["nwires"] = nwires;
                plane["first_channel"] = channel;
                channel += nwires;
                face["planes"].append(plane);
            }
            geo["faces"].append(face);
        }
        return geo;
    }

    std::string error_of(const Configuration& geo)
    {
        try {
            AnodePlane anode;
            anode.build(geo, "test.json");
        }
        catch (const ValueError& err) {
            return err.what();
        }
        return "";
    }

    // Bitwise equal time responses and spectra at every stored position.
    void expect_same_responses(const PlaneImpactResponse& a, const PlaneImpactResponse& b, const std::string& what)
    {
        ASSERT_EQ(a.positions(), b.positions()) << what;
        ASSERT_EQ(a.nbins(), b.nbins()) << what;
        for (std::size_t i = 0; i < a.positions().size(); ++i) {
            EXPECT_EQ(a.time_response(int(i)), b.time_response(int(i))) << what << ": position " << i;
            const auto ra = a.closest(a.positions()[i]), rb = b.closest(b.positions()[i]);
            EXPECT_EQ(ra->spectrum(), rb->spectrum()) << what << ": position " << i;
        }
    }

    std::string read_file(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

}  // namespace

TEST(AnodePlane, PimposFollowsThePlaneGeometry)
{
    AnodePlane anode;
    anode.build(make_geometry(), "test.json");
    EXPECT_EQ(anode.ident(), 7);
    ASSERT_EQ(anode.nfaces(), 2);
    for (const auto& face : anode.faces()) {
        ASSERT_EQ(face->nplanes(), 3);
        for (const auto& plane : face->planes()) {
            const Pimpos& pim = *plane->pimpos();
            const auto& wires = plane->wires();
            ASSERT_EQ(int(wires.size()), 40);
            EXPECT_EQ(pim.region_binning().nbins(), 40);
            EXPECT_EQ(pim.impact_binning().nbins(), 400);
            // Each wire's centre lies at the middle of its own region bin.
            for (int w : {0, 17, 39}) {
                const double pd = pim.distance(wires[w]->center(), 2);
                EXPECT_EQ(pim.region_binning().bin(pd), w);
                EXPECT_NEAR(pd, pim.region_binning().center(w), 1e-9);
                EXPECT_EQ(wires[w]->index(), w);
                // Wires lie in the plane and along the wire direction.
                const Ray r = wires[w]->ray();
                EXPECT_NEAR(r.first.x(), pim.origin().x(), 1e-9);
                EXPECT_NEAR(std::fabs((r.second - r.first).norm().dot(pim.axis(1))), 1.0, 1e-9);
            }
            // The drift axis of every plane is x.
            EXPECT_NEAR(pim.axis(0).x(), 1.0, 1e-12);
            EXPECT_EQ(plane->planeid().face(), face->ident());
            EXPECT_EQ(plane->planeid().apa(), 7);
        }
        EXPECT_EQ(face->planes()[2]->planeid().layer(), WirePlaneLayer::w);
        EXPECT_FALSE(face->sensitive().empty());
    }
    // The collection wires are vertical and end on the box's y faces.
    const auto& w0 = anode.faces()[0]->planes()[2]->wires()[0];
    EXPECT_NEAR(std::min(w0->ray().first.y(), w0->ray().second.y()), -100.0, 1e-9);
    EXPECT_NEAR(std::max(w0->ray().first.y(), w0->ray().second.y()), 100.0, 1e-9);
    // Channels are unique across the whole anode.
    const auto channels = anode.channels();
    EXPECT_EQ(channels.size(), 240u);
    EXPECT_EQ(std::set<int>(channels.begin(), channels.end()).size(), channels.size());
}

TEST(AnodePlane, RefusesBadGeometryNamingTheKey)
{
    struct Case {
        const char* what;
        void (*change)(Configuration&);
        const char* key;
    };
    const Case cases[] = {
        {"zero pitch", [](Configuration& g) { g["faces"][0]["planes"][1]["pitch"] = 0.0; }, "faces[0].planes[1].pitch"},
        {"negative pitch", [](Configuration& g) { g["faces"][1]["planes"][0]["pitch"] = -4.67; },
         "faces[1].planes[0].pitch"},
        {"one wire", [](Configuration& g) { g["faces"][0]["planes"][2]["nwires"] = 1; }, "faces[0].planes[2].nwires"},
        {"overlapping channels", [](Configuration& g) { g["faces"][1]["planes"][0]["first_channel"] = 100; },
         "faces[1].planes[0].first_channel"},
        {"empty plane list", [](Configuration& g) { g["faces"][0]["planes"] = Json::arrayValue; }, "faces[0].planes"},
        {"no faces", [](Configuration& g) { g["faces"] = Json::arrayValue; }, "faces"},
        {"missing pitch", [](Configuration& g) { g["faces"][0]["planes"][0].removeMember("pitch"); },
         "faces[0].planes[0].pitch"},
        {"unknown layer", [](Configuration& g) { g["faces"][0]["planes"][0]["layer"] = "x"; },
         "faces[0].planes[0].layer"},
        {"wires past the bound", [](Configuration& g) { g["faces"][0]["planes"][1]["nwires"] = 100001; },
         "faces[0].planes[1].nwires"},
        {"two billion wires", [](Configuration& g) { g["faces"][1]["planes"][2]["nwires"] = 2000000000; },
         "faces[1].planes[2].nwires"},
        {"last channel past the int range",
         [](Configuration& g) { g["faces"][1]["planes"][2]["first_channel"] = std::numeric_limits<int>::max() - 38; },
         "faces[1].planes[2].first_channel"},
        {"first channel past the int range",
         [](Configuration& g) { g["faces"][1]["planes"][2]["first_channel"] = 3e9; },
         "faces[1].planes[2].first_channel"},
    };
    for (const auto& c : cases) {
        Configuration geo = make_geometry();
        c.change(geo);
        const std::string msg = error_of(geo);
        EXPECT_NE(msg.find(c.key), std::string::npos) << c.what << ": " << msg;
        EXPECT_NE(msg.find("test.json"), std::string::npos) << c.what << ": " << msg;
    }
    // The last channel may be the largest int.
    Configuration edge = make_geometry();
    edge["faces"][1]["planes"][2]["first_channel"] = std::numeric_limits<int>::max() - 39;
    EXPECT_EQ(error_of(edge), "");
}

namespace {
    Configuration list_of(const std::vector<int>& values)
    {
        Configuration out(Json::arrayValue);
        for (int v : values)
            out.append(v);
        return out;
    }

    Configuration rule(int period, int start, int step)
    {
        Configuration r;
        r["period"] = period;
        r["start"] = start;
        r["step"] = step;
        return r;
    }

    // make_geometry(40) with its u layer wrapped: face 0's u wires read
    // channels 0-39 by a rule, face 1's the same channels in reverse, listed.
    Configuration wrapped_geometry()
    {
        Configuration geo = make_geometry(40);
        geo["faces"][0]["planes"][0]["channels"] = rule(40, 0, 1);
        std::vector<int> reversed;
        for (int w = 0; w < 40; ++w)
            reversed.push_back(39 - w);
        auto& back_u = geo["faces"][1]["planes"][0];
        back_u.removeMember("first_channel");
        back_u["channels"] = list_of(reversed);
        return geo;
    }

    std::vector<int> plane_channels(const AnodePlane& anode, int face, int plane)
    {
        std::vector<int> out;
        for (const auto& w : anode.faces()[face]->planes()[plane]->wires())
            out.push_back(w->channel());
        return out;
    }
}  // namespace

// Wrapped wires: a channel may read several segments of one layer, on both
// faces or on one, when every plane involved gives its "channels".
TEST(AnodePlane, WrappedChannelsReadSegmentsOfOneLayer)
{
    AnodePlane anode;
    anode.build(wrapped_geometry(), "test.json");
    const auto front = plane_channels(anode, 0, 0), back = plane_channels(anode, 1, 0);
    EXPECT_EQ(front.front(), 0);
    EXPECT_EQ(front.back(), 39);
    EXPECT_EQ(back.front(), 39);
    EXPECT_EQ(back.back(), 0);
    EXPECT_EQ(back[10], 29);
    // Each channel once, in face, plane, wire order of its first segment.
    const auto channels = anode.channels();
    EXPECT_EQ(channels.size(), 200u);
    EXPECT_EQ(std::set<int>(channels.begin(), channels.end()).size(), channels.size());

    // A rule that comes round within a plane: several segments on one face;
    // a negative step counts down from start.
    struct Rule {
        int first_channel, period, start, step;
        std::vector<int> head;  // channels of wires 0, 1, 2, 3
    };
    const Rule rules[] = {
        {500, 20, 0, 1, {500, 501, 502, 503}},
        {500, 20, 18, 1, {518, 519, 500, 501}},
        {500, 20, 1, -1, {501, 500, 519, 518}},
        {7, 3, 0, 2, {7, 9, 8, 7}},
    };
    for (const auto& r : rules) {
        Configuration geo = make_geometry(40);
        auto& p = geo["faces"][1]["planes"][2];
        p["first_channel"] = r.first_channel;
        p["channels"] = rule(r.period, r.start, r.step);
        if (r.first_channel == 7) {
            geo["faces"][0]["planes"][0]["first_channel"] = 1000;
        }
        AnodePlane a;
        a.build(geo, "test.json");
        const auto got = plane_channels(a, 1, 2);
        EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 4), r.head)
            << r.period << " " << r.start << " " << r.step;
    }
}

TEST(AnodePlane, RefusesChannelsThatCannotBeReadNamingTheKey)
{
    struct Case {
        const char* what;
        void (*change)(Configuration&);
        const char* key;
        const char* says;
    };
    const Case cases[] = {
        {"shared with another layer",
         [](Configuration& g) {
             g["faces"][1]["planes"][0]["channels"][5] = 200;
             g["faces"][0]["planes"][2]["channels"] = rule(40, 0, 1);
             g["faces"][0]["planes"][2]["first_channel"] = 200;
         },
         "faces[1].planes[0].channels", "on another layer"},
        {"shared with a plane that asks for no wrapping",
         [](Configuration& g) { g["faces"][0]["planes"][0].removeMember("channels"); }, "faces[1].planes[0].channels",
         "must not overlap"},
        {"overlap of two unwrapped planes", [](Configuration& g) { g["faces"][1]["planes"][1]["first_channel"] = 45; },
         "faces[1].planes[1].first_channel", "must not overlap"},
        {"list of the wrong length",
         [](Configuration& g) {
             g["faces"][1]["planes"][0]["channels"] = list_of({0, 1, 2});
         },
         "faces[1].planes[0].channels", "3 entries for 40 wires"},
        {"entry that is not a number", [](Configuration& g) { g["faces"][1]["planes"][0]["channels"][3] = "four"; },
         "faces[1].planes[0].channels[3]", ""},
        {"negative channel", [](Configuration& g) { g["faces"][1]["planes"][0]["channels"][3] = -4; },
         "faces[1].planes[0].channels[3]", "at least 0"},
        {"rule without a base", [](Configuration& g) { g["faces"][0]["planes"][0].removeMember("first_channel"); },
         "faces[0].planes[0].first_channel", "missing"},
        {"rule of step 0", [](Configuration& g) { g["faces"][0]["planes"][0]["channels"]["step"] = 0; },
         "faces[0].planes[0].channels.step", "is 0"},
        {"rule of period 0", [](Configuration& g) { g["faces"][0]["planes"][0]["channels"]["period"] = 0; },
         "faces[0].planes[0].channels.period", "is 0"},
        {"rule with a misspelt key", [](Configuration& g) { g["faces"][0]["planes"][0]["channels"]["perod"] = 40; },
         "faces[0].planes[0].channels.perod", "not a key"},
        {"channels neither list nor rule", [](Configuration& g) { g["faces"][0]["planes"][0]["channels"] = 40; },
         "faces[0].planes[0].channels", "a list of channels"},
    };
    ASSERT_EQ(error_of(wrapped_geometry()), "");
    for (const auto& c : cases) {
        Configuration geo = wrapped_geometry();
        c.change(geo);
        const std::string msg = error_of(geo);
        EXPECT_THAT(msg, HasSubstr(std::string("test.json: ") + c.key)) << c.what;
        EXPECT_THAT(msg, HasSubstr(c.says)) << c.what;
    }
}

TEST(AnodePlane, ReadsTheGeometryFileThroughTheFactory)
{
    const ScratchDir dir;
    const auto path = dir / "anode.json";
    std::ofstream(path) << dump_json(make_geometry(10));
    PluginManager::instance().add("CorvaneStd");
    auto cfg = Factory::lookup<IConfigurable>("AnodePlane", "fromfile");
    Configuration c;
    c["geometry"] = path;
    cfg->configure(c);
    auto anode = Factory::find_tn<IAnodePlane>("AnodePlane:fromfile");
    EXPECT_EQ(anode->channels().size(), 60u);
}

namespace {
    // A synthetic field response: one plane of pitch 5 with spacing 0.5 over
    // 2.5 pitches (nwires 5), unit charge arriving in sample j at position j.
    Configuration synthetic_field(int npaths = 26)
    {
        Configuration fr;
        fr["period"] = 100.0;
        Configuration plane;
        plane["plane"] = 1;
        plane["pitch"] = 5.0;
        for (int j = 0; j < npaths; ++j) {
            Configuration path;
            path["pitchpos"] = 0.5 * j;
            Configuration cur(Json::arrayValue);
            for (int b = 0; b < 40; ++b)
                cur.append(b == j ? 1.0 / 100.0 : 0.0);
            path["current"] = cur;
            plane["paths"].append(path);
        }
        fr["planes"].append(plane);
        return fr;
    }
}  // namespace

TEST(PlaneImpactResponse, ClosestPicksTheNearestStoredPosition)
{
    const ScratchDir dir;
    const auto path = dir / "fr.json";
    std::ofstream(path) << dump_json(synthetic_field());
    PlaneImpactResponse pir;
    Configuration cfg;
    cfg["field_file"] = path;
    cfg["plane"] = 1;
    pir.configure(cfg);
    EXPECT_DOUBLE_EQ(pir.pitch(), 5.0);
    EXPECT_DOUBLE_EQ(pir.impact(), 0.5);
    EXPECT_EQ(pir.nwires(), 5);
    ASSERT_EQ(pir.positions().size(), 51u);
    EXPECT_DOUBLE_EQ(pir.positions().front(), -12.5);
    EXPECT_DOUBLE_EQ(pir.positions().back(), 12.5);
    struct Case {
        double rel, expect;
    };
    const Case cases[] = {
        {0.0, 0.0},    {0.2, 0.0},   {0.26, 0.5},  {-2.5 + 1e-9, -2.5}, {0.25, 0.0},  // a tie goes to the first (lower)
        {-0.25, -0.5}, {12.5, 12.5}, {30.0, 12.5}, {-30.0, -12.5},                    // outermost beyond the range
    };
    for (const auto& c : cases) {
        const auto r = pir.closest(c.rel);
        EXPECT_DOUBLE_EQ(pir.positions()[r->impact()], c.expect) << c.rel;
    }
    // Every lookup the simulation makes (groups across one pitch, wire
    // offsets -2..2) lands on a stored position exactly.
    for (int i = 0; i <= 10; ++i) {
        const double rel = -2.5 + i * 0.5 + (i < 10 ? 1e-9 : -1e-9);
        for (int d = -2; d <= 2; ++d) {
            const auto r = pir.closest(rel - d * 5.0);
            EXPECT_NEAR(pir.positions()[r->impact()], -2.5 + i * 0.5 - d * 5.0, 1e-9) << i << " " << d;
        }
    }
}

TEST(PlaneImpactResponse, ShapesTheFieldResponseWithTheElectronics)
{
    const ScratchDir dir;
    const auto path = dir / "fr.json";
    std::ofstream(path) << dump_json(synthetic_field());
    PlaneImpactResponse pir;
    Configuration cfg;
    cfg["field_file"] = path;
    cfg["plane"] = 1;
    cfg["gain"] = 14.0;
    cfg["shaping"] = 2000.0;
    pir.configure(cfg);
    // Position 0 holds one electron arriving in the first 100 ns, at 50 ns:
    // its shaped pulse peaks at 14 mV/fC 2 us later. Sample k is the pulse's
    // mean over ticks [k - 1, k], largest for [2, 2.5] us: tick 5, whose mean
    // is integrated here from the pulse 14 mV/fC (t/tau)^4 exp(4 - t/tau) / 4^4.
    const auto& wave = pir.time_response(25);
    const auto peak = std::max_element(wave.begin(), wave.end());
    EXPECT_EQ(peak - wave.begin(), 5);
    double mean = 0.0;
    const int steps = 10000;
    for (int i = 0; i < steps; ++i) {
        const double x = (2000.0 - 50.0 + (i + 0.5) * 500.0 / steps) / 500.0;  // t / tau
        mean += 14.0 * std::pow(x / 4.0, 4) * std::exp(4.0 - x) / steps;
    }
    EXPECT_NEAR(*peak * units::fC, mean, 1e-5 * mean);
    EXPECT_LT(mean, 14.0);
    // Every sample is such a mean, so the samples sum to the pulse's
    // integral over ticks: tau 4! times its amplitude, 14 mV/fC e^4 / 4^4.
    const double integral_mV_ns = 14.0 / units::fC * std::exp(4.0) / 256.0 * 500.0 * 24.0;
    EXPECT_NEAR(std::accumulate(wave.begin(), wave.end(), 0.0) * 500.0, integral_mV_ns, 1e-5 * integral_mV_ns);
    // Mirror positions share the time response.
    EXPECT_EQ(pir.time_response(20), pir.time_response(30));
    // The spectrum has the configured length; by default the response's own.
    EXPECT_EQ(int(pir.closest(0.0)->spectrum().size()), pir.nbins());
    EXPECT_EQ(pir.nbins(), pir.closest(0.0)->waveform_length());
    // The inverse transform of the spectrum gives back the time response.
    const auto back = Waveform::idft(pir.closest(0.0)->spectrum());
    for (std::size_t k = 0; k < wave.size(); ++k)
        EXPECT_NEAR(back[k], wave[k], 1e-6 * std::fabs(*peak));

    cfg["nticks"] = pir.nbins() + 100;
    pir.configure(cfg);
    EXPECT_EQ(int(pir.closest(0.0)->spectrum().size()), pir.nbins());
    EXPECT_LT(pir.closest(0.0)->waveform_length(), pir.nbins());

    // Fewer ticks than the response lasts would cut it: refused.
    cfg["nticks"] = 5;
    EXPECT_THROW(pir.configure(cfg), ValueError);
    // A plane the file does not hold is refused naming the file.
    cfg["nticks"] = 0;
    cfg["plane"] = 0;
    try {
        pir.configure(cfg);
        ADD_FAILURE() << "missing plane accepted";
    }
    catch (const ValueError& err) {
        EXPECT_NE(std::string(err.what()).find(path), std::string::npos) << err.what();
    }
}

TEST(PlaneImpactResponse, RefusesMalformedFieldFiles)
{
    struct Case {
        const char* what;
        void (*change)(Configuration&);
        const char* key;
    };
    const Case cases[] = {
        {"zero period", [](Configuration& f) { f["period"] = 0.0; }, "\"period\""},
        {"zero pitch", [](Configuration& f) { f["planes"][0]["pitch"] = 0.0; }, "planes[0].pitch"},
        {"uneven spacing", [](Configuration& f) { f["planes"][0]["paths"][3]["pitchpos"] = 1.7; }, "paths[3].pitchpos"},
        {"ragged currents", [](Configuration& f) { f["planes"][0]["paths"][2]["current"].resize(3); },
         "paths[2].current"},
        {"no planes", [](Configuration& f) { f["planes"] = Json::arrayValue; }, "\"planes\""},
    };
    for (const auto& c : cases) {
        Configuration fr = synthetic_field();
        c.change(fr);
        try {
            field_response_from_json(fr, "fr.json");
            ADD_FAILURE() << c.what << " accepted";
        }
        catch (const ValueError& err) {
            EXPECT_NE(std::string(err.what()).find(c.key), std::string::npos) << c.what << ": " << err.what();
        }
    }
}

namespace {
    // The field-response files of a cache folder (not its lock file).
    std::vector<std::filesystem::path> field_files(const std::filesystem::path& dir)
    {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().filename().string().rfind("field-", 0) == 0)
                files.push_back(e.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }
}  // namespace

TEST(PlaneImpactResponse, BuiltInModelIsComputedOnceAndCached)
{
    const ScratchDir dir;
    Configuration cfg;
    cfg["plane"] = 2;
    cfg["cache_dir"] = dir.str();
    cfg["response_plane"] = 40.0;
    PlaneImpactResponse first;
    first.configure(cfg);
    const auto files = field_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".npz");
    const std::string bytes = read_file(files[0]);

    PlaneImpactResponse second;
    second.configure(cfg);
    EXPECT_EQ(read_file(files[0]), bytes);  // read, not rewritten
    EXPECT_EQ(first.nwires(), 21);
    EXPECT_NEAR(first.impact(), 4.79 / 10, 1e-12);
    expect_same_responses(first, second, "read back from the cache");
    // Collection: a positive unipolar response per drifting electron.
    const auto& centre = first.time_response(int(first.positions().size() / 2));
    const double top = *std::max_element(centre.begin(), centre.end());
    EXPECT_GT(top, 0.0);
    EXPECT_GT(*std::min_element(centre.begin(), centre.end()), -1e-3 * top);

    // Other parameters use another cache file.
    cfg["drift_field"] = 400.0;
    PlaneImpactResponse third;
    third.configure(cfg);
    EXPECT_EQ(field_files(dir.path()).size(), 2u);
}

// A cache file that cannot be trusted to give the computed responses bit
// for bit (a .json of an older version with 8 digits, one of other
// parameters, a damaged or truncated compressed file) is computed again and
// replaced by one that does; a full-precision .json of an older version is
// read and stored compressed.
TEST(PlaneImpactResponse, UntrustedCacheFilesAreComputedAgain)
{
    const ScratchDir dir;
    Configuration cfg;
    cfg["plane"] = 2;
    cfg["cache_dir"] = dir.str();
    cfg["response_plane"] = 40.0;
    PlaneImpactResponse computed;
    computed.configure(cfg);
    const auto files = field_files(dir.path());
    ASSERT_EQ(files.size(), 1u);
    const std::filesystem::path npz = files[0];
    const std::string json = std::filesystem::path(npz).replace_extension(".json").string();
    const std::string good = read_file(npz);
    FieldModelParams params;
    params.response_plane = 40.0;
    const FieldResponseSet set = FieldModel(params).compute();
    ASSERT_EQ(set.origin["response_plane"], 40.0);

    struct Case {
        const char* what;
        void (*spoil)(const std::filesystem::path& npz, const std::string& json, const std::string& good,
                      const FieldResponseSet& set);
    };
    const Case cases[] = {
        {"8-digit .json of an older version",
         [](const std::filesystem::path& npz, const std::string& json, const std::string&,
            const FieldResponseSet& set) {
             std::filesystem::remove(npz);
             save_field_response(set, json);
         }},
        {"full-precision .json of other parameters",
         [](const std::filesystem::path& npz, const std::string& json, const std::string&,
            const FieldResponseSet& set) {
             std::filesystem::remove(npz);
             Configuration other = to_json(set);
             other["origin"]["drift_field"] = 400.0;
             other["cache_format"] = "field-cache-17-digits";
             std::ofstream(json) << dump_json(other, false);
         }},
        {"not JSON",
         [](const std::filesystem::path& npz, const std::string& json, const std::string&, const FieldResponseSet&) {
             std::filesystem::remove(npz);
             std::ofstream(json) << "{\"period\": 5";
         }},
        {"truncated", [](const std::filesystem::path& npz, const std::string&, const std::string& good,
                         const FieldResponseSet&) { std::ofstream(npz) << good.substr(0, good.size() / 2); }},
        {"bytes changed",
         [](const std::filesystem::path& npz, const std::string&, const std::string& good, const FieldResponseSet&) {
             std::string bad = good;
             for (std::size_t i = 200; i < bad.size(); i += 1000)
                 bad[i] = char(bad[i] ^ 0x33);
             std::ofstream(npz) << bad;
         }},
        {"garbage", [](const std::filesystem::path& npz, const std::string&, const std::string&,
                       const FieldResponseSet&) { std::ofstream(npz) << "PK not really"; }},
    };
    for (const auto& c : cases) {
        c.spoil(npz, json, good, set);
        PlaneImpactResponse again;
        again.configure(cfg);
        expect_same_responses(computed, again, c.what);
        EXPECT_EQ(read_file(npz), good) << c.what << ": the file is replaced by the full-precision one";
        EXPECT_FALSE(std::filesystem::exists(json)) << c.what;
    }
    // A full-precision .json of an older version: read as it is.
    std::filesystem::remove(npz);
    Configuration legacy = to_json(set);
    legacy["cache_format"] = "field-cache-17-digits";
    Json::StreamWriterBuilder builder;
    builder["precision"] = 17;
    builder["precisionType"] = "significant";
    std::ofstream(json) << Json::writeString(builder, legacy);
    PlaneImpactResponse from_json;
    from_json.configure(cfg);
    expect_same_responses(computed, from_json, "an older version's full-precision .json");
    EXPECT_EQ(read_file(npz), good);
    EXPECT_FALSE(std::filesystem::exists(json));
}

// A uniform sheet of electrons drifting from the response plane to the
// collection plane induces no net charge on an induction wire once the grid
// plane shields it: the first induction plane's responses summed over every
// stored position nearly cancel with the grid and clearly do not without it.
TEST(PlaneImpactResponse, GridPlaneShieldsTheInductionPlane)
{
    const ScratchDir dir;
    auto net_share = [&](double grid_distance) {
        Configuration cfg;
        cfg["plane"] = 0;
        cfg["pitch"] = 4.67;
        cfg["cache_dir"] = dir.str();
        cfg["grid_distance"] = grid_distance;
        PlaneImpactResponse pir;
        pir.configure(cfg);
        double sum = 0, abs_sum = 0;
        for (std::size_t i = 0; i < pir.positions().size(); ++i) {
            for (float v : pir.time_response(int(i))) {
                sum += v;
                abs_sum += std::fabs(v);
            }
        }
        return sum / abs_sum;
    };
    const double shielded = net_share(4.76);
    const double bare = net_share(0.0);
    EXPECT_LT(std::fabs(shielded), 0.1);
    EXPECT_GT(std::fabs(bare), 2 * std::fabs(shielded));
    Configuration bad;
    bad["grid_distance"] = -1.0;
    bad["cache_dir"] = dir.str();
    PlaneImpactResponse refused;
    EXPECT_THROW(refused.configure(bad), ValueError);
}

// The count of biases is checked against the wire planes the user gave, not
// against those and the grid plane the model adds in front of them.
TEST(PlaneImpactResponse, BiasCountNamesTheWirePlanesGiven)
{
    const ScratchDir dir;
    struct Case {
        double grid_distance;
        std::vector<double> distances;
        std::string message;
    };
    const Case cases[] = {
        {4.76, {10.0}, "\"biases\" has 3 entries for 1 wire plane (of \"plane_distances\")"},
        {0.0, {10.0}, "\"biases\" has 3 entries for 1 wire plane (of \"plane_distances\")"},
        {4.76, {20.0, 15.0, 10.0, 5.0}, "\"biases\" has 3 entries for 4 wire planes"},
    };
    for (const auto& c : cases) {
        Configuration cfg;
        cfg["plane"] = 0;
        cfg["cache_dir"] = dir.str();
        cfg["grid_distance"] = c.grid_distance;
        for (double d : c.distances)
            cfg["plane_distances"].append(d);
        PlaneImpactResponse pir;
        try {
            pir.configure(cfg);
            ADD_FAILURE() << "accepted " << c.distances.size() << " planes";
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.grid_distance;
            EXPECT_THAT(e.what(), HasSubstr("grid_bias"));
        }
    }
}

// Values that crashed the field model (an int overflow in its sampling),
// stepped through the field for ever, hid the key behind a derived one or
// failed deep in an allocation are refused when configured, naming the key,
// the value and the rule, before any field response is computed.
TEST(PlaneImpactResponse, RefusesValuesThatCanNeverWorkBeforeComputing)
{
    const ScratchDir dir;
    const auto geometry = dir / "anode.json";
    std::ofstream(geometry) << dump_json(make_geometry(10));
    PluginManager::instance().add("CorvaneStd");
    Configuration anode_cfg;
    anode_cfg["geometry"] = geometry;
    Factory::lookup<IConfigurable>("AnodePlane", "refuse")->configure(anode_cfg);
    const auto cache = dir.path() / "cache";
    std::filesystem::create_directories(cache);

    struct Case {
        const char* key;
        double value;
        const char* message;  // key, value and rule
    };
    const Case cases[] = {
        {"field_period", 1e-300, "\"field_period\" is 1e-300 ns (it must lie between 10 and 1000 ns"},
        {"field_period", 1e300, "\"field_period\" is 1e+300 ns (it must lie between 10 and 1000 ns"},
        {"drift_field", 1e-300, "\"drift_field\" is 1e-300 V/cm (it must lie between 10 and 10000 V/cm"},
        {"drift_field", 1.5, "\"drift_field\" is 1.5 V/cm (it must lie between 10 and 10000 V/cm"},
        {"response_plane", 1e300, "\"response_plane\" is 1e+300 mm (at most 1000 mm"},
        {"ground_distance", -1.0, "\"ground_distance\" is -1 mm (it must be above 0.075 mm and at most 1000 mm"},
        // A radius no wire has is named itself, not as the distance it bounds.
        {"wire_radius", 1e300, "\"wire_radius\" is 1e+300 mm (it must be above 0 mm and at most 10 mm"},
        {"ground_distance", 1e300, "\"ground_distance\" is 1e+300 mm"},
        {"grid_distance", -1.0, "\"grid_distance\" is -1 mm (it must be above 0.15 mm"},
        {"tick", 1e-300, "\"tick\" is 1e-300 ns (it must be at least 10 ns and at most 100000 ns"},
        {"tick", 0.0, "\"tick\" is 0 ns"},
        {"gain", 1e300, "\"gain\" is 1e+300 mV/fC (it must be above 0 mV/fC and at most 1000 mV/fC"},
        {"postgain", 1e308, "\"postgain\" is 1e+308 (it must be above 0 and at most 1000"},
        {"shaping", 0.0, "\"shaping\" is 0 ns (it must be at least 10 ns"},
        {"shaper_order", 500.0, "\"shaper_order\" is 500 (it must be at least 1 and at most 20"},
        {"nticks", 2e9, "\"nticks\" is 2000000000 (it must be at least 0 and at most 1048576"},
        {"nwires", 100001.0, "\"nwires\" is 100001 (a response spans an odd number of wires, at most 201)"},
        {"impacts_per_pitch", 1000.0, "\"impacts_per_pitch\" is 1000 (it must be even"},
        {"temperature", 300.0, "\"temperature\" is 300 K (it must be at least 83.8 K and at most 150 K"},
        {"temperature", 0.0, "\"temperature\" is 0 K"},
        {"cache_limit", -1.0, "\"cache_limit\" is -1 MB (it must be at least 0 MB"},
    };
    for (const auto& c : cases) {
        Configuration cfg;
        cfg["anode"] = "AnodePlane:refuse";
        cfg["plane"] = 2;
        cfg["cache_dir"] = cache.string();
        cfg[c.key] = c.value;
        if (std::string(c.key) == "nticks" || std::string(c.key) == "nwires" ||
            std::string(c.key) == "impacts_per_pitch" || std::string(c.key) == "shaper_order") {
            cfg[c.key] = Json::Int64(c.value);
        }
        PlaneImpactResponse pir;
        try {
            pir.configure(cfg);
            ADD_FAILURE() << c.key << " = " << c.value << " accepted";
        }
        catch (const ValueError& err) {
            EXPECT_NE(std::string(err.what()).find(c.message), std::string::npos) << c.key << ": " << err.what();
        }
        EXPECT_TRUE(std::filesystem::is_empty(cache)) << c.key << " = " << c.value << ": computed before refusing";
    }
}

TEST(Random, SameSeedsGiveTheSameDraws)
{
    Random a, b, c;
    Configuration s1, s2;
    for (int s : {1, 2, 3})
        s1["seeds"].append(s);
    for (int s : {1, 2, 4})
        s2["seeds"].append(s);
    a.configure(s1);
    b.configure(s1);
    c.configure(s2);
    int differ = 0;
    for (int i = 0; i < 100; ++i) {
        const int x = a.binomial(1000, 0.3);
        EXPECT_EQ(x, b.binomial(1000, 0.3));
        differ += x != c.binomial(1000, 0.3);
    }
    EXPECT_GT(differ, 50);
    // Reconfiguring restarts the sequence.
    a.configure(s1);
    Random d;
    d.configure(s1);
    EXPECT_EQ(a.binomial(1000, 0.3), d.binomial(1000, 0.3));
}

// An input's draws depend on the seeds and its identifier only: not on
// draws made before it, and not shared with another input or other seeds.
TEST(Random, EachInputRestartsFromSeedsAndIdentifier)
{
    Configuration s1, s2;
    for (int s : {1, 2, 3})
        s1["seeds"].append(s);
    for (int s : {1, 2, 4})
        s2["seeds"].append(s);
    const auto draws = [](Random& r, int ident) {
        EXPECT_TRUE(r.begin_input(ident));
        std::vector<int> out;
        for (int i = 0; i < 20; ++i)
            out.push_back(r.binomial(1000, 0.3));
        return out;
    };
    Random fresh, used, other_seeds;
    fresh.configure(s1);
    used.configure(s1);
    other_seeds.configure(s2);
    for (int i = 0; i < 7; ++i)
        used.uniform(0, 1);
    const auto seven = draws(fresh, 7);
    EXPECT_EQ(draws(used, 7), seven);         // earlier draws play no part
    EXPECT_EQ(draws(used, 7), seven);         // nor an earlier input
    EXPECT_NE(draws(fresh, 8), seven);        // another input, other numbers
    EXPECT_NE(draws(other_seeds, 7), seven);  // other seeds, other numbers
    EXPECT_NE(draws(fresh, -7), seven);
}

// A branch of an input draws from the seeds, the input and the branch only:
// the same after other draws, others for another branch, input or the
// input's own stream.
TEST(Random, EachBranchRestartsFromSeedsInputAndBranch)
{
    Configuration seeds;
    for (int s : {1, 2, 3})
        seeds["seeds"].append(s);
    const auto draws = [](Random& r) {
        std::vector<int> out;
        for (int i = 0; i < 20; ++i)
            out.push_back(r.binomial(1000, 0.3));
        return out;
    };
    Random fresh, used;
    fresh.configure(seeds);
    used.configure(seeds);
    EXPECT_TRUE(fresh.begin_branch(7, 2));
    const auto branch = draws(fresh);
    used.begin_input(7);
    const auto input = draws(used);
    used.begin_branch(7, 1);
    const auto other_branch = draws(used);
    EXPECT_TRUE(used.begin_branch(7, 2));
    EXPECT_EQ(draws(used), branch);  // the draws before play no part
    EXPECT_NE(other_branch, branch);
    EXPECT_NE(input, branch);
    used.begin_branch(8, 2);
    EXPECT_NE(draws(used), branch);
}

TEST(Random, BinomialHasTheRightMeanAndLimits)
{
    Random r;
    const int n = 20000, trials = 100;
    const double p = 0.25;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const int x = r.binomial(trials, p);
        ASSERT_GE(x, 0);
        ASSERT_LE(x, trials);
        sum += x;
    }
    // Mean 25, standard error sqrt(100 * 0.25 * 0.75 / 20000) = 0.031: 5 sigma.
    EXPECT_NEAR(sum / n, trials * p, 0.16);
    EXPECT_EQ(r.binomial(50, 0.0), 0);
    EXPECT_EQ(r.binomial(50, 1.0), 50);
    EXPECT_EQ(r.binomial(0, 0.5), 0);
}
