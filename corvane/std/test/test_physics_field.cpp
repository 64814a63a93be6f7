// Physical checks of the built-in field model and of the shaper response.
#include "Corvane/Std/ElectronicsResponse.h"
#include "Corvane/Std/FieldModel.h"
#include "Corvane/Std/LArProperties.h"
#include "Corvane/TestSupport/ScratchDir.h"
#include "Corvane/Util/Units.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <numeric>

using namespace Corvane;
using namespace Corvane::Std;
using Corvane::TestSupport::ScratchDir;

namespace {
    double integral(const std::vector<double>& current, double period)
    {
        return std::accumulate(current.begin(), current.end(), 0.0) * period;
    }

    // Largest induced charge the path puts on the wire at any time: the
    // running integral of its current.
    double peak_charge(const std::vector<double>& current, double period)
    {
        double run = 0, peak = 0;
        for (double c : current) {
            run += c * period;
            peak = std::max(peak, std::fabs(run));
        }
        return peak;
    }

    FieldModelParams plane_params(int plane)
    {
        FieldModelParams p;
        p.plane = plane;
        p.pitch = plane == 2 ? 4.79 : 4.67;
        return p;
    }
}  // namespace

// The drift parametrisation against numbers quoted independently of it:
// 1.6 mm/us at 500 V/cm and 87 K (McDonald 2009), about 3.3 mm/us at
// 2.7 kV/cm (the same), the zero-field mobility 551.6 cm^2/(V s) at 89 K
// the paper gives; at low field D_L tends to the Einstein value kT mu / e,
// kT = 7.497 meV at 87 K; near 500 V/cm measurements lie above it.
TEST(LArDrift, ParametrisationMatchesQuotedValues)
{
    const double mm_per_us = units::mm / units::us, cm2_per_s = units::cm2 / units::s;
    EXPECT_NEAR(LAr::drift_speed(500.0) / mm_per_us, 1.6, 0.02);
    EXPECT_NEAR(LAr::drift_speed(2700.0) / mm_per_us, 3.3, 0.25);
    EXPECT_NEAR(LAr::electron_mobility_cm2_Vs(0.01, 89.0), 551.6, 0.01);
    // Mobility goes as T^-3/2: a warmer liquid drifts slower.
    EXPECT_NEAR(LAr::drift_speed(500.0, 89.0) / LAr::drift_speed(500.0, 87.0), std::pow(89.0 / 87.0, -1.5), 1e-12);
    const double kt_over_e = 1.380649e-23 * 87.0 / 1.602176634e-19;  // V
    EXPECT_NEAR(LAr::longitudinal_diffusion(0.01) / cm2_per_s, kt_over_e * LAr::electron_mobility_cm2_Vs(0.01), 0.01);
    EXPECT_GT(LAr::longitudinal_diffusion(500.0), LAr::diffusion_long);
    EXPECT_GT(LAr::longitudinal_diffusion(273.9), LAr::diffusion_long);
    // The speed rises with the field and its mobility falls.
    double last_speed = 0.0, last_mobility = 1e9;
    for (double e = 50.0; e <= 4000.0; e *= 1.5) {
        EXPECT_GT(LAr::drift_speed(e), last_speed) << e;
        EXPECT_LT(LAr::electron_mobility_cm2_Vs(e), last_mobility) << e;
        last_speed = LAr::drift_speed(e);
        last_mobility = LAr::electron_mobility_cm2_Vs(e);
    }
}

// Against a fit made independently of the parametrisation, to other data:
// W. Walkowiak, NIM A 449 (2000) 288, fitted from 0.5 kV/cm upwards,
// v = (P1 (T - T0) + 1) (P3 E ln(1 + P4 / E) + P5 E^P6) + P2 (T - T0) with E
// in kV/cm, v in mm/us, P1 = -0.01481 /K, P2 = -0.0075 mm/us/K, P3 = 0.141,
// P4 = 12.4, P5 = 1.627, P6 = 0.317, T0 = 90.371 K. The two agree within 3 %
// from 0.5 to 2 kV/cm at 87 and 89 K (a mobility coefficient a1 of 7953.7
// instead of 7158.3 would be 7 % off at 1 kV/cm). Below 0.5 kV/cm: the
// 1.098 mm/us that MicroBooNE quotes at 273.9 V/cm (within 4 % at 87 to
// 89 K, the argon's temperature not being stated with it).
TEST(LArDrift, DriftSpeedAgreesWithAnIndependentFitAndMeasurement)
{
    const double mm_per_us = units::mm / units::us;
    auto walkowiak = [](double e_v_per_cm, double kelvin) {
        const double e = e_v_per_cm / 1000.0, dt = kelvin - 90.371;
        return (-0.01481 * dt + 1) * (0.141 * e * std::log(1 + 12.4 / e) + 1.627 * std::pow(e, 0.317)) - 0.0075 * dt;
    };
    for (double kelvin : {87.0, 89.0}) {
        for (double field : {500.0, 750.0, 1000.0, 1500.0, 2000.0}) {
            const double v = LAr::drift_speed(field, kelvin) / mm_per_us;
            EXPECT_NEAR(v / walkowiak(field, kelvin), 1.0, 0.03) << field << " V/cm, " << kelvin << " K: " << v;
        }
        EXPECT_NEAR(LAr::drift_speed(273.9, kelvin) / mm_per_us / 1.098, 1.0, 0.04) << kelvin << " K";
    }
    // D_L = mu eps_L with eps_L the characteristic energy e D_L / mu the
    // parametrisation fits: 6 to 7 cm^2/s near 500 V/cm, above the Einstein
    // value it starts from (4.28 cm^2/s at 87 K, kT mu(0) / e). Forming it
    // with the differential mobility dv/dE instead would give 3.3 cm^2/s,
    // below that value.
    EXPECT_NEAR(LAr::longitudinal_diffusion(500.0) / (units::cm2 / units::s), 6.5, 0.5);
}

// The field model drifts its electrons at the speed of its temperature: the
// mobility goes as T^-3/2 at every field, so a path keeps its shape and
// lasts (89 / 87)^1.5 as long at 89 K as at 87 K.
TEST(FieldModel, PathsLastLongerInWarmerArgon)
{
    FieldModelParams cold = plane_params(2), warm = cold;
    warm.temperature = 89.0;
    for (double start : {0.3, 1.7}) {
        const DriftPath a = FieldModel(cold).drift(start), b = FieldModel(warm).drift(start);
        EXPECT_EQ(a.end_plane, b.end_plane);
        EXPECT_NEAR(b.duration / a.duration, std::pow(89.0 / 87.0, 1.5), 1e-9) << start;
    }
    EXPECT_EQ(FieldModel(warm).compute().drift_speed / FieldModel(cold).compute().drift_speed,
              LAr::drift_speed(500.0, 89.0) / LAr::drift_speed(500.0, 87.0));
    // Only a temperature other than 87 K enters the cache key, so files
    // cached before it was a parameter are still found.
    EXPECT_FALSE(cold.to_json().isMember("temperature"));
    EXPECT_EQ(warm.to_json()["temperature"], 89.0);
}

// The running integral, whose differences make the per-tick means of the
// responses, against a midpoint sum of the pulse, early (where it is tiny),
// at the peak and far out (where it nears the whole integral).
TEST(ElectronicsResponse, RunningIntegralMatchesASumOfThePulse)
{
    struct Case {
        double peaking;
        int order;
        double t;
    };
    const Case cases[] = {{2000.0, 4, 30.0},   {2000.0, 4, 700.0}, {2000.0, 4, 2000.0},
                          {2000.0, 4, 9000.0}, {1000.0, 2, 450.0}, {3000.0, 1, 20000.0}};
    for (const auto& c : cases) {
        const ElectronicsResponse h(14.0, c.peaking, c.order);
        const int steps = 200000;
        double sum = 0.0;
        for (int i = 0; i < steps; ++i)
            sum += h((i + 0.5) * c.t / steps) * c.t / steps;
        EXPECT_NEAR(h.integral_to(c.t), sum, 1e-7 * sum + 1e-12 * h.integral()) << c.order << " " << c.t;
    }
    const ElectronicsResponse h(14.0, 2000.0, 4);
    EXPECT_EQ(h.integral_to(0.0), 0.0);
    EXPECT_EQ(h.integral_to(-5.0), 0.0);
    EXPECT_NEAR(h.integral_to(1e6), h.integral(), 1e-12 * h.integral());
}

TEST(ElectronicsResponse, RefusesNonPositivePeakingTime)
{
    EXPECT_THROW(ElectronicsResponse(14.0, 0.0, 4), ValueError);
    EXPECT_THROW(ElectronicsResponse(14.0, 2000.0, 0), ValueError);
}

TEST(FieldModel, BoundaryConditionsHold)
{
    FieldModel model(plane_params(2));
    const auto& p = model.params();
    // Every wire surface sits at its bias, and wire 0 at weighting potential 1.
    for (std::size_t i = 0; i < p.distances.size(); ++i) {
        const double y = int(i) == p.plane ? 0.0 : 0.5 * p.pitch;
        EXPECT_NEAR(model.potential(p.distances[i] + p.wire_radius, y), p.biases[i], 1e-6 * 1000) << i;
        EXPECT_NEAR(model.potential(p.distances[i] + p.wire_radius, y + 3 * p.pitch), p.biases[i], 1e-6 * 1000) << i;
    }
    EXPECT_NEAR(model.weighting_potential(0, p.distances[2] + p.wire_radius, 0.0), 1.0, 1e-3);
    EXPECT_NEAR(model.weighting_potential(0, p.distances[2] + p.wire_radius, p.pitch), 0.0, 1e-3);
    EXPECT_NEAR(model.weighting_potential(0, p.distances[0] + p.wire_radius, 0.5 * p.pitch), 0.0, 1e-3);
    // Far from the planes the field is the drift field.
    double eu, ey;
    model.field(p.distances[0] + 40.0, 1.0, eu, ey);
    EXPECT_NEAR(eu, p.drift_field / 10.0, 1e-6 * p.drift_field);
    EXPECT_NEAR(ey, 0.0, 1e-6 * p.drift_field);
}

TEST(FieldModel, CollectionPathsEndOnTheirWireWithTheElectronCharge)
{
    FieldModel model(plane_params(2));
    const double p = model.params().pitch;
    const int centre = model.params().nwires / 2;
    // 0.5 pitch is the cell boundary, where the charge splits between wires.
    for (double y0 : {0.0, 0.2 * p, -0.4 * p, 0.49 * p}) {
        const DriftPath path = model.drift(y0);
        EXPECT_EQ(path.end_plane, 2) << y0;
        EXPECT_EQ(path.end_wire, 0) << y0;
        // Collected on wire 0: its induced charge is one electron charge (less
        // the small weighting potential at the response plane, induced before).
        EXPECT_NEAR(integral(path.current[centre], model.params().period), 1.0, 0.01) << y0;
        // The neighbours see the electron pass and leave: about zero net charge.
        for (int d : {-2, -1, 1, 2}) {
            EXPECT_NEAR(integral(path.current[centre + d], model.params().period), 0.0, 0.01) << y0 << " " << d;
        }
    }
}

TEST(FieldModel, InductionCurrentIsBipolarAndIntegratesToZero)
{
    for (int plane : {0, 1}) {
        FieldModel model(plane_params(plane));
        const double p = model.params().pitch;
        const int centre = model.params().nwires / 2;
        for (double y0 : {0.0, 0.1 * p, -0.3 * p}) {
            const DriftPath path = model.drift(y0);
            EXPECT_EQ(path.end_plane, 2) << plane << " " << y0;  // passes, ends on the collection plane
            const auto& par = model.params();
            const auto& cur = path.current[centre];
            const double q = integral(cur, par.period);
            double qpos = 0;
            for (double c : cur)
                qpos += c > 0 ? c * par.period : 0.0;
            EXPECT_GT(qpos, 0.1) << plane << " " << y0;  // a real signal...
            // ...whose lobes cancel but for the weighting potential at the
            // response plane (about 1 % for the first plane at 100 mm), which
            // was induced while the electron drifted up to it.
            const double phi_start = model.weighting_potential(0, par.distances.back() + par.response_plane, y0);
            // (The thin-wire model leaves the wire's weighting potential on a
            // neighbouring wire's surface at a few 1e-3.)
            EXPECT_NEAR(q, -phi_start, 3e-3) << plane << " " << y0;
            EXPECT_LT(std::fabs(q), 0.02) << plane << " " << y0;
        }
    }
}

TEST(FieldModel, ResponseFallsOffWithWireOffsetAndPeaksAtTheWireCentre)
{
    for (int plane : {0, 2}) {
        FieldModel model(plane_params(plane));
        const auto set = model.compute();
        const auto& paths = set.planes.at(0).paths;
        const int nimp = model.params().impacts_per_pitch;
        auto peak = [&](const std::vector<double>& c) { return peak_charge(c, set.period); };
        // Peak induced charge of paths at whole-pitch offsets 0, 1, 2, ... falls.
        double last = peak(paths[0].current);
        for (std::size_t j = nimp; j < paths.size(); j += nimp) {
            const double now = peak(paths[j].current);
            EXPECT_LT(now, last) << plane << " offset " << j / nimp;
            last = now;
        }
        EXPECT_LT(last, 0.1 * peak(paths[0].current)) << plane;
        // Within the wire's own cell, the centre path gives the largest signal
        // (on the collection plane every path of the cell delivers the full charge).
        for (int j = 1; j <= nimp / 2; ++j) {
            EXPECT_LE(peak(paths[j].current), peak(paths[0].current) + 1e-3) << plane << " " << j;
        }
    }
}

TEST(FieldModel, MirrorPathsGiveMirrorResponses)
{
    FieldModel model(plane_params(1));
    const double p = model.params().pitch;
    const int nw = model.params().nwires, centre = nw / 2;
    for (double y0 : {0.1 * p, 0.3 * p, 0.5 * p}) {
        const DriftPath a = model.drift(y0), b = model.drift(-y0);
        double scale = 0;
        for (const auto& c : a.current)
            for (double x : c)
                scale = std::max(scale, std::fabs(x));
        for (int d = -centre; d <= centre; ++d) {
            const auto& ca = a.current[centre + d];
            const auto& cb = b.current[centre - d];
            ASSERT_EQ(ca.size(), cb.size());
            double diff = 0;
            for (std::size_t i = 0; i < ca.size(); ++i)
                diff = std::max(diff, std::fabs(ca[i] - cb[i]));
            EXPECT_LT(diff, 1e-6 * scale) << y0 << " " << d;
        }
    }
}

TEST(FieldModel, RefusesBadParametersNamingTheKey)
{
    struct Case {
        void (*change)(FieldModelParams&);
        const char* key;
    };
    const Case cases[] = {
        {[](FieldModelParams& p) { p.pitch = 0; }, "\"pitch\""},
        {[](FieldModelParams& p) { p.biases.pop_back(); }, "\"biases\""},
        {[](FieldModelParams& p) { p.nwires = 20; }, "\"nwires\""},
        {[](FieldModelParams& p) { p.impacts_per_pitch = 5; }, "\"impacts_per_pitch\""},
        {[](FieldModelParams& p) {
             p.distances = {4.0, 9.0, 14.0};
         },
         "\"plane_distances\""},
        {[](FieldModelParams& p) { p.plane = 3; }, "\"plane\""},
    };
    for (const auto& c : cases) {
        FieldModelParams p;
        c.change(p);
        try {
            FieldModel model(p);
            ADD_FAILURE() << c.key << " accepted";
        }
        catch (const ValueError& err) {
            EXPECT_NE(std::string(err.what()).find(c.key), std::string::npos) << err.what();
        }
    }
}

// The cache keeps every number at full precision: a set read back is the
// computed set bit for bit, and parameters that are no short decimals still
// find their file.
TEST(FieldModel, CachedSetReadsBackBitForBit)
{
    const ScratchDir scratch;
    const auto dir = scratch.path() / "cache";  // made by the first call
    FieldModelParams p = plane_params(0);
    p.response_plane = 40.0 / 3.0;
    const FieldResponseSet computed = cached_field_response(p, dir.string());
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("field-", 0) == 0)
            files.push_back(e.path());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), ".npz");
    struct stat before {};
    ASSERT_EQ(::stat(files[0].c_str(), &before), 0);

    const FieldResponseSet cached = cached_field_response(p, dir.string());
    struct stat after {};
    ASSERT_EQ(::stat(files[0].c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // read, not computed and written again
    EXPECT_EQ(cached.origin, computed.origin);
    EXPECT_EQ(cached.period, computed.period);
    EXPECT_EQ(cached.tstart, computed.tstart);
    EXPECT_EQ(cached.response_plane, computed.response_plane);
    EXPECT_EQ(cached.drift_speed, computed.drift_speed);
    ASSERT_EQ(cached.planes.size(), computed.planes.size());
    for (std::size_t ip = 0; ip < cached.planes.size(); ++ip) {
        const auto &a = cached.planes[ip], &b = computed.planes[ip];
        EXPECT_EQ(a.plane, b.plane);
        EXPECT_EQ(a.pitch, b.pitch);
        ASSERT_EQ(a.paths.size(), b.paths.size());
        for (std::size_t i = 0; i < a.paths.size(); ++i) {
            EXPECT_EQ(a.paths[i].pitchpos, b.paths[i].pitchpos) << "path " << i;
            EXPECT_EQ(a.paths[i].current, b.paths[i].current) << "path " << i;
        }
    }
}
