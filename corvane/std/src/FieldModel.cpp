#include "Corvane/Std/FieldModel.h"
#include "Corvane/Std/FieldResponseCache.h"

#include "Corvane/Std/LArProperties.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/JsonFile.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/StopRequest.h"
#include "Corvane/Util/String.h"
#include "Corvane/Util/Units.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace Corvane::Std {

    namespace {
        constexpr double pi = 3.14159265358979323846;
        // Wires on each side of the centre in the finite weighting-field array,
        // beyond the offsets a response spans: the induced charges fall off
        // quickly along the planes, so 30 more per side keep the array's ends
        // far from every wire a response spans.
        constexpr int weighting_margin = 30;
        // Weighting charges smaller than this (relative to the largest) are left
        // out of the potential sums.
        constexpr double weighting_prune = 1e-9;

        // Limits that keep the set-up finite. Within them a path takes a few
        // hundred steps and a response some thousand samples; beyond them
        // the model would step or allocate without end.
        constexpr double k_min_drift_field = 10.0, k_max_drift_field = 10000.0;  // V/cm
        constexpr double k_max_distance = 1000.0 * units::mm;                    // planes and response plane
        constexpr double k_min_period = 10.0 * units::ns, k_max_period = 1000.0 * units::ns;
        constexpr int k_max_nwires = 201, k_max_impacts_per_pitch = 100;
        constexpr double k_min_temperature = 83.8, k_max_temperature = 150.0;  // K
        constexpr long k_max_steps = 200000;                                   // steps of one electron path
        constexpr double k_max_path_samples = 1 << 20;                         // current samples of one path
        constexpr int k_stop_check_steps = 256;  // steps between looks at the stop request

        // -1/2 ln(2 (cosh(k x) - cos(k y))): potential (per unit c = lambda / (2 pi eps))
        // of an infinite row of line charges of period 2 pi / k through the origin,
        // written with exp(-k|x|) so that it stays finite far from the row.
        double row_potential(double k, double x, double y)
        {
            const double e = std::exp(-k * std::fabs(x));
            const double d = 1.0 + e * e - 2.0 * std::cos(k * y) * e;
            return -0.5 * (k * std::fabs(x) + std::log(d));
        }
        // Its gradient.
        void row_gradient(double k, double x, double y, double& gx, double& gy)
        {
            const double e = std::exp(-k * std::fabs(x));
            const double d = 1.0 + e * e - 2.0 * std::cos(k * y) * e;
            const double sgn = x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
            gx = -0.5 * k * sgn * (1.0 - e * e) / d;
            gy = -k * std::sin(k * y) * e / d;
        }
    }  // namespace

    void FieldModelParams::validate(const std::string& context) const
    {
        auto fail = [&](const std::string& what) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{context + ": " + what});
        };
        const int nplanes = int(distances.size());
        if (nplanes < 1) {
            fail("\"plane_distances\" is empty (the model needs at least one wire plane)");
        }
        if (int(biases.size()) != nplanes) {
            fail("\"biases\" has " + std::to_string(biases.size()) + " entries for " + std::to_string(nplanes) +
                 " planes (give one bias per plane)");
        }
        if (!(pitch > 0.0)) {
            fail("\"pitch\" is " + String::number_text(pitch) + " (a pitch must be positive)");
        }
        if (!(wire_radius > 0.0) || wire_radius >= 0.25 * pitch) {
            fail("\"wire_radius\" is " + String::number_text(wire_radius) +
                 " (it must be positive and well below the pitch " + String::number_text(pitch) + ")");
        }
        for (int i = 0; i < nplanes; ++i) {
            if (!(distances[i] > wire_radius)) {
                fail("\"plane_distances\"[" + std::to_string(i) + "] is " + String::number_text(distances[i]) +
                     " (planes must lie in front of the grounded plane)");
            }
            if (i > 0 && !(distances[i] < distances[i - 1] - 2 * wire_radius)) {
                fail("\"plane_distances\" must decrease from the first plane to the last (entry " + std::to_string(i) +
                     " is " + String::number_text(distances[i]) + ")");
            }
        }
        for (int i = 0; i < nplanes; ++i) {
            if (distances[i] > k_max_distance) {
                fail("\"plane_distances\"[" + std::to_string(i) + "] is " + String::number_text(distances[i]) +
                     " mm (at most " + String::number_text(k_max_distance) + " mm: wire planes lie millimetres apart)");
            }
        }
        if (!(drift_field >= k_min_drift_field && drift_field <= k_max_drift_field)) {
            fail("\"drift_field\" is " + String::number_text(drift_field) + " V/cm (it must lie between " +
                 String::number_text(k_min_drift_field) + " and " + String::number_text(k_max_drift_field) +
                 " V/cm; liquid-argon TPCs drift at 100 to 1000 V/cm)");
        }
        if (!(response_plane > 0.0) || distances.back() + response_plane <= distances.front()) {
            fail("\"response_plane\" is " + String::number_text(response_plane) +
                 " (the response plane must lie in front of the first wire plane)");
        }
        if (!(response_plane <= k_max_distance)) {
            fail("\"response_plane\" is " + String::number_text(response_plane) + " mm (at most " +
                 String::number_text(k_max_distance) +
                 " mm: the responses cover the last stretch of the drift, where the field is not yet uniform)");
        }
        if (plane < 0 || plane >= nplanes) {
            fail("\"plane\" is " + std::to_string(plane) + " (the model has planes 0 to " +
                 std::to_string(nplanes - 1) + ")");
        }
        if (nwires < 1 || nwires % 2 == 0 || nwires > k_max_nwires) {
            fail("\"nwires\" is " + std::to_string(nwires) + " (a response spans an odd number of wires, at most " +
                 std::to_string(k_max_nwires) + ")");
        }
        if (impacts_per_pitch < 2 || impacts_per_pitch % 2 != 0 || impacts_per_pitch > k_max_impacts_per_pitch) {
            fail("\"impacts_per_pitch\" is " + std::to_string(impacts_per_pitch) +
                 " (it must be even, at least 2 so that the wire centre and both edges are impact positions, and at "
                 "most " +
                 std::to_string(k_max_impacts_per_pitch) + ")");
        }
        if (!(temperature >= k_min_temperature && temperature <= k_max_temperature)) {
            fail("\"temperature\" is " + String::number_text(temperature) + " K (liquid argon lies between " +
                 String::number_text(k_min_temperature) + " K, its triple point, and " +
                 String::number_text(k_max_temperature) + " K, its critical point)");
        }
        if (!(period >= k_min_period && period <= k_max_period)) {
            fail("\"field_period\" is " + String::number_text(period) + " ns (it must lie between " +
                 String::number_text(k_min_period) + " and " + String::number_text(k_max_period) + " ns)");
        }
    }

    Configuration FieldModelParams::to_json() const
    {
        Configuration j;
        // The model's version is part of every cache file's key: v2 drifts
        // electrons at the Li et al. drift speed of LArProperties (v1 used a
        // saturating fit), so responses cached by v1 are never read back.
        j["model"] = "line-charge-2d-v2";
        for (double d : distances)
            j["plane_distances"].append(d);
        for (double b : biases)
            j["biases"].append(b);
        j["pitch"] = pitch;
        j["wire_radius"] = wire_radius;
        j["drift_field"] = drift_field;
        j["response_plane"] = response_plane;
        j["plane"] = plane;
        j["nwires"] = nwires;
        j["impacts_per_pitch"] = impacts_per_pitch;
        j["field_period"] = period;
        // Only a temperature other than the one every earlier version used
        // enters the key, so the sets cached before it was a parameter are
        // still found.
        if (temperature != LAr::temperature / units::kelvin) {
            j["temperature"] = temperature;
        }
        return j;
    }

    struct FieldModel::Solution {
        double k = 0;                            // 2 pi / pitch
        double e0 = 0;                           // drift field, V/mm
        std::vector<double> u, y, bias, charge;  // per plane: position, offset, bias, row charge
        // Weighting field of wire 0 of the response plane: finite array.
        std::vector<double> wu, wy, wc;
        double umax = 0;     // response plane
        double uplanes = 0;  // first (outermost) wire plane
    };

    FieldModel::FieldModel(const FieldModelParams& params) : m_params(params), m_sol(new Solution)
    {
        m_params.validate("field model");
        Solution& s = *m_sol;
        const int np = int(m_params.distances.size());
        const double p = m_params.pitch, a = m_params.wire_radius;
        s.k = 2 * pi / p;
        s.e0 = m_params.drift_field * units::V / units::cm / (units::V / units::mm);
        s.u = m_params.distances;
        s.bias = m_params.biases;
        // The response plane's wires sit at y = 0 mod p; the other planes are
        // staggered by half a pitch, as their wires cross at an angle and no
        // alignment is preferred.
        s.y.assign(np, 0.5 * p);
        s.y[m_params.plane] = 0.0;
        s.umax = s.u.back() + m_params.response_plane;
        s.uplanes = s.u.front();

        // Drift configuration: one periodic row per plane plus its image in the
        // grounded plane, in the uniform drift field; the potential on each
        // row's wire surface (drift side) equals the plane's bias.
        Eigen::MatrixXd m(np, np);
        Eigen::VectorXd rhs(np);
        for (int i = 0; i < np; ++i) {
            const double ui = s.u[i] + a;
            for (int j = 0; j < np; ++j) {
                m(i, j) =
                    row_potential(s.k, ui - s.u[j], s.y[i] - s.y[j]) - row_potential(s.k, ui + s.u[j], s.y[i] - s.y[j]);
            }
            rhs(i) = s.bias[i] + s.e0 * ui;
        }
        const Eigen::VectorXd c = m.fullPivLu().solve(rhs);
        s.charge.assign(c.data(), c.data() + np);

        // Weighting configuration: every wire of a finite array at 0 but wire 0
        // of the response plane at 1, with the grounded plane by images.
        const int half = m_params.nwires / 2 + weighting_margin;
        const int per = 2 * half + 1;
        const int n = np * per;
        std::vector<double> wu(n), wy(n);
        for (int ip = 0; ip < np; ++ip) {
            for (int w = -half; w <= half; ++w) {
                const int idx = ip * per + w + half;
                wu[idx] = s.u[ip];
                wy[idx] = s.y[ip] + w * p;
            }
        }
        Eigen::MatrixXd b(n, n);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const double dy = wy[i] - wy[j];
                const double du = wu[i] - wu[j];
                const double r2 = i == j ? a * a : du * du + dy * dy;
                const double su = wu[i] + wu[j];
                b(i, j) = 0.5 * std::log((su * su + dy * dy) / r2);
            }
        }
        Eigen::VectorXd unit = Eigen::VectorXd::Zero(n);
        unit(m_params.plane * per + half) = 1.0;
        const Eigen::VectorXd wc = b.partialPivLu().solve(unit);
        const double cmax = wc.cwiseAbs().maxCoeff();
        for (int i = 0; i < n; ++i) {
            if (std::fabs(wc(i)) > weighting_prune * cmax) {
                s.wu.push_back(wu[i]);
                s.wy.push_back(wy[i]);
                s.wc.push_back(wc(i));
            }
        }
    }

    FieldModel::~FieldModel() = default;

    double FieldModel::potential(double u, double y) const
    {
        const Solution& s = *m_sol;
        double phi = -s.e0 * u;
        for (std::size_t i = 0; i < s.u.size(); ++i) {
            phi +=
                s.charge[i] * (row_potential(s.k, u - s.u[i], y - s.y[i]) - row_potential(s.k, u + s.u[i], y - s.y[i]));
        }
        return phi;
    }

    void FieldModel::field(double u, double y, double& eu, double& ey) const
    {
        const Solution& s = *m_sol;
        double gu = -s.e0, gy = 0.0;
        for (std::size_t i = 0; i < s.u.size(); ++i) {
            double ax, ay, bx, by;
            row_gradient(s.k, u - s.u[i], y - s.y[i], ax, ay);
            row_gradient(s.k, u + s.u[i], y - s.y[i], bx, by);
            gu += s.charge[i] * (ax - bx);
            gy += s.charge[i] * (ay - by);
        }
        eu = -gu;
        ey = -gy;
    }

    double FieldModel::weighting_potential(int woffset, double u, double y) const
    {
        const Solution& s = *m_sol;
        const double yy = y - woffset * m_params.pitch;
        double phi = 0.0;
        for (std::size_t j = 0; j < s.wc.size(); ++j) {
            const double dy = yy - s.wy[j];
            const double dm = u - s.wu[j], dp = u + s.wu[j];
            phi += s.wc[j] * 0.5 * std::log((dp * dp + dy * dy) / (dm * dm + dy * dy));
        }
        return phi;
    }

    double FieldModel::nearest_wire(double u, double y, int& plane, int& woffset) const
    {
        const Solution& s = *m_sol;
        const double p = m_params.pitch;
        double best = 1e300;
        for (std::size_t i = 0; i < s.u.size(); ++i) {
            const double w = std::round((y - s.y[i]) / p);
            const double dy = y - s.y[i] - w * p;
            const double d = std::hypot(u - s.u[i], dy);
            if (d < best) {
                best = d;
                plane = int(i);
                woffset = int(w);
            }
        }
        return best - m_params.wire_radius;
    }

    namespace {
        // Add charge q, spread evenly over [t0, t1], to the bins of period T;
        // 0 <= t0 <= t1 and t1 / period below the samples a path may hold.
        void deposit(std::vector<double>& bins, double period, double t0, double t1, double q)
        {
            const int b0 = int(std::floor(t0 / period));
            const int b1 = int(std::floor(t1 / period));
            if (int(bins.size()) <= b1) {
                bins.resize(b1 + 1, 0.0);
            }
            if (b0 == b1 || !(t1 > t0)) {
                bins[b1] += q;
                return;
            }
            const double rate = q / (t1 - t0);
            for (int b = b0; b <= b1; ++b) {
                const double lo = std::max(t0, b * period), hi = std::min(t1, (b + 1) * period);
                bins[b] += rate * (hi - lo);
            }
        }
    }  // namespace

    DriftPath FieldModel::drift_one(double y0) const
    {
        const Solution& s = *m_sol;
        const FieldModelParams& par = m_params;
        const int nw = par.nwires, half = nw / 2;
        const double p = par.pitch;
        // Electron velocity: against the field, at the liquid-argon drift speed
        // of the local field strength at the model's temperature (near the wires the field
        // exceeds the parametrisation's fitted range and it is extrapolated).
        auto velocity = [&](double u, double y, double& vu, double& vy) {
            double eu, ey;
            field(u, y, eu, ey);
            const double emag = std::hypot(eu, ey);
            if (emag <= 0) {
                vu = vy = 0;
                return;
            }
            const double v = LAr::drift_speed(emag * (units::V / units::mm) / (units::V / units::cm), par.temperature);
            vu = -v * eu / emag;
            vy = -v * ey / emag;
        };

        DriftPath path;
        path.start = y0;
        std::vector<std::vector<double>> charge(nw);
        std::vector<double> phi_prev(nw), phi_now(nw);
        double u = s.umax, y = y0, t = 0.0;
        for (int k = 0; k < nw; ++k) {
            phi_prev[k] = weighting_potential(k - half, u, y);
        }
        const double v_nominal = LAr::drift_speed(par.drift_field, par.temperature);
        // A path may last 20 times its straight drift, within the samples a
        // path may hold; deposit() relies on this bound.
        const double tmax =
            std::min(20.0 * par.response_plane / v_nominal + 100 * units::us, (k_max_path_samples - 1) * par.period);
        auto stalled = [&](const std::string& why) {
            BOOST_THROW_EXCEPTION(
                RuntimeError() << errmsg{"field model: the electron path from pitch position " +
                                         String::number_text(y0) + " mm " + why + " at (" + String::number_text(u) +
                                         ", " + String::number_text(y) + ") mm without reaching a wire (drift_field " +
                                         String::number_text(par.drift_field) + " V/cm, response_plane " +
                                         String::number_text(par.response_plane) + " mm)"});
        };
        long steps = 0;
        const double near_zone = s.uplanes + 2.0 * p;
        int plane = -1, woff = 0;
        double gap = nearest_wire(u, y, plane, woff);
        bool ended = false;
        while (!ended) {
            if (++steps % k_stop_check_steps == 0) {
                throw_if_stop_requested("field model: computing the responses");
            }
            if (steps > k_max_steps) {
                stalled("took " + std::to_string(k_max_steps) + " steps");
            }
            // Step length: long in the uniform far field, short near the planes,
            // and a tenth of the gap to the nearest wire surface close to it.
            const double hmax = u > near_zone ? 1.0 : 0.05;
            const double h = std::clamp(0.1 * gap, 1e-4, hmax);
            double v1u, v1y;
            velocity(u, y, v1u, v1y);
            const double v1 = std::hypot(v1u, v1y);
            if (!(v1 > 0)) {
                break;
            }
            const double dt = h / v1;
            double v2u, v2y, v3u, v3y, v4u, v4y;
            velocity(u + 0.5 * dt * v1u, y + 0.5 * dt * v1y, v2u, v2y);
            velocity(u + 0.5 * dt * v2u, y + 0.5 * dt * v2y, v3u, v3y);
            velocity(u + dt * v3u, y + dt * v3y, v4u, v4y);
            double du = dt * (v1u + 2 * v2u + 2 * v3u + v4u) / 6.0;
            double dy = dt * (v1y + 2 * v2y + 2 * v3y + v4y) / 6.0;
            double step_t = dt;
            int nplane = -1, nwoff = 0;
            double ngap = nearest_wire(u + du, y + dy, nplane, nwoff);
            if (ngap <= 0.0 || u + du <= 0.0) {
                // Stop on the wire surface (or the grounded plane): cut the step
                // where the linearly interpolated gap reaches zero.
                const double f = ngap <= 0.0 ? std::clamp(gap / (gap - ngap), 0.0, 1.0) : std::clamp(u / -du, 0.0, 1.0);
                du *= f;
                dy *= f;
                step_t *= f;
                ended = true;
                path.end_plane = ngap <= 0.0 ? nplane : -1;
                path.end_wire = nwoff;
            }
            if (!(t + step_t <= tmax)) {
                stalled("lasted more than " + String::number_text(tmax / units::us) + " us");
            }
            u += du;
            y += dy;
            for (int k = 0; k < nw; ++k) {
                phi_now[k] = weighting_potential(k - half, u, y);
                // Shockley-Ramo: the charge induced on wire k by the electron
                // (q = -1) moving from r to r' is -q (phi_w(r') - phi_w(r)), the
                // integral of q v . E_w over the step.
                deposit(charge[k], par.period, t, t + step_t, phi_now[k] - phi_prev[k]);
                phi_prev[k] = phi_now[k];
            }
            t += step_t;
            gap = ngap;
        }
        path.duration = t;
        std::size_t nbins = 0;
        for (const auto& c : charge)
            nbins = std::max(nbins, c.size());
        path.current.resize(nw);
        for (int k = 0; k < nw; ++k) {
            path.current[k].assign(nbins, 0.0);
            for (std::size_t b = 0; b < charge[k].size(); ++b) {
                path.current[k][b] = charge[k][b] / par.period;
            }
        }
        return path;
    }

    DriftPath FieldModel::drift(double y0) const
    {
        const Solution& s = *m_sol;
        const double p = m_params.pitch;
        const int last = int(s.u.size()) - 1;
        bool on_axis = false;
        for (int i = 0; i < last; ++i) {
            const double r = (y0 - s.y[i]) / p;
            if (std::fabs(r - std::round(r)) < 1e-9) {
                on_axis = true;
            }
        }
        if (!on_axis) {
            return drift_one(y0);
        }
        const double delta = 0.02 * p / m_params.impacts_per_pitch;
        DriftPath lo = drift_one(y0 - delta), hi = drift_one(y0 + delta);
        DriftPath out;
        out.start = y0;
        out.end_plane = lo.end_plane;
        out.end_wire = lo.end_wire;
        out.duration = 0.5 * (lo.duration + hi.duration);
        out.current.resize(lo.current.size());
        const std::size_t nbins = std::max(lo.current[0].size(), hi.current[0].size());
        for (std::size_t k = 0; k < lo.current.size(); ++k) {
            out.current[k].assign(nbins, 0.0);
            for (std::size_t b = 0; b < lo.current[k].size(); ++b)
                out.current[k][b] += 0.5 * lo.current[k][b];
            for (std::size_t b = 0; b < hi.current[k].size(); ++b)
                out.current[k][b] += 0.5 * hi.current[k][b];
        }
        return out;
    }

    FieldResponseSet FieldModel::compute() const
    {
        const FieldModelParams& par = m_params;
        const int nimp = par.impacts_per_pitch, half = par.nwires / 2;
        const double p = par.pitch, spacing = p / nimp;
        std::vector<DriftPath> cell(nimp + 1);
        for (int i = 0; i <= nimp; ++i) {
            cell[i] = drift(-0.5 * p + i * spacing);
        }
        std::size_t nbins = 0;
        for (const auto& dp : cell)
            nbins = std::max(nbins, dp.current[0].size());

        FieldResponsePlane plane;
        plane.plane = par.plane;
        plane.pitch = p;
        const int npos = half * nimp + nimp / 2;
        for (int j = 0; j <= npos; ++j) {
            // Position j spacings from wire 0 = cell path i seen from wire -q.
            int q = (j + nimp / 2) / nimp, i = (j + nimp / 2) % nimp;
            if (i == 0 && q > 0) {
                i = nimp;
                q -= 1;
            }
            FieldResponsePath frp;
            frp.pitchpos = j * spacing;
            frp.current = cell[i].current[half - q];
            frp.current.resize(nbins, 0.0);
            plane.paths.push_back(std::move(frp));
        }
        FieldResponseSet set;
        set.period = par.period;
        set.tstart = 0.0;
        set.response_plane = par.response_plane;
        set.drift_speed = LAr::drift_speed(par.drift_field, par.temperature);
        set.planes.push_back(std::move(plane));
        set.origin = par.to_json();
        return set;
    }

    std::string default_field_cache_dir()
    {
        if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg) {
            return std::string(xdg) + "/pardrift";
        }
        if (const char* home = std::getenv("HOME"); home && *home) {
            return std::string(home) + "/.cache/pardrift";
        }
        return "";
    }

    FieldResponseSet cached_field_response(const FieldModelParams& params, const std::string& cache_dir,
                                           const std::string& what, std::uintmax_t limit_bytes)
    {
        auto log = Log::logger("field");
        params.validate("field model");
        if (cache_dir.empty()) {
            return FieldModel(params).compute();
        }
        const Configuration key = params.to_json();
        const FieldResponseCache cache(cache_dir, limit_bytes);
        if (std::optional<FieldResponseSet> stored = cache.load(key)) {
            return std::move(*stored);
        }
        log->info("computing field responses of {} (pitch {:.4g} mm); cached in {}",
                  what.empty() ? "plane " + std::to_string(params.plane) + " of the field model" : what,
                  params.pitch / units::mm, cache.file_for(key).string());
        FieldResponseSet set = FieldModel(params).compute();
        try {
            cache.store(key, set);
        }
        catch (const std::exception& err) {
            log->warn("could not write the field-response cache in {}: {}", cache_dir, err.what());
        }
        return set;
    }

}  // namespace Corvane::Std
