// Electronics noise and digitization: the noise's size, spectrum, independence
// and reproducibility, the ADC's conversion, and the settings they refuse.
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Std/Digitizer.h"
#include "Corvane/Std/NoiseFrameFilter.h"
#include "Corvane/Std/NoiseGenerator.h"
#include "Corvane/Std/NoiseAmplitudes.h"
#include "Corvane/Std/Random.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"
#include "Corvane/Util/Units.h"
#include "Corvane/Util/Waveform.h"
#include "test_io_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

using namespace Corvane;
using namespace Corvane::Std;

TEST(Philox4x32, MatchesThePublishedKnownAnswers)
{
    // Known-answer vectors of the generator's authors for 10 rounds.
    EXPECT_EQ(philox4x32({0, 0, 0, 0}, {0, 0}),
              (std::array<std::uint32_t, 4>{0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}));
    EXPECT_EQ(philox4x32({0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344}, {0xa4093822, 0x299f31d0}),
              (std::array<std::uint32_t, 4>{0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}));
}

// The series the normal draws use agree with the standard library over the
// whole range of their arguments, across every quarter turn and power of two:
// about 1e-7, float rounding, where a wrong quadrant or exponent gives O(1).
TEST(NoiseMath, SeriesLogCosSinMatchTheLibrary)
{
    double worst_log = 0, worst_turn = 0;
    for (std::uint32_t i = 0; i < (1u << 24); i += 37) {
        const float u = (float(i) + 0.5f) / 16777216.0f;  // as the draws make them: (0, 1)
        const double exact = std::log(double(u));
        worst_log = std::max(worst_log, std::abs(double(log_by_series(u)) - exact) / std::abs(exact));
        float c, s;
        cos_sin_of_turn(u, c, s);
        const double angle = 2 * std::acos(-1.0) * double(u);
        worst_turn = std::max({worst_turn, std::abs(c - std::cos(angle)), std::abs(s - std::sin(angle))});
    }
    EXPECT_LT(worst_log, 3e-7);
    EXPECT_LT(worst_turn, 3e-7);
    EXPECT_EQ(log_by_series(1.0f), 0.0f);
    for (float v : {0.0f, 0.125f, 0.25f, 0.375f, 0.5f, 0.625f, 0.75f, 0.875f, 1.0f}) {
        float c, s;
        cos_sin_of_turn(v, c, s);
        const double angle = 2 * std::acos(-1.0) * double(v);
        EXPECT_NEAR(c, std::cos(angle), 3e-7) << v;
        EXPECT_NEAR(s, std::sin(angle), 3e-7) << v;
    }
}

namespace {
    constexpr double k_tick = 500.0;  // ns

    // One face of three planes (u, v, w) of nwires wires each, channels from
    // 0; with u_period above 0 the u wires read their channels by the rule
    // of that period, so each u channel reads several segments.
    void make_noise_anode(const std::string& name, int nwires, int u_period = 0)
    {
        PluginManager::instance().add("CorvaneStd");
        Configuration face;
        Configuration c0(Json::arrayValue), c1(Json::arrayValue);
        for (double v : {0.0, -1000.0, -1000.0})
            c0.append(v);
        for (double v : {1000.0, 1000.0, 1000.0})
            c1.append(v);
        face["sensitive"].append(c0);
        face["sensitive"].append(c1);
        const double angles[] = {35.7, -35.7, 0.0};
        for (int p = 0; p < 3; ++p) {
            Configuration plane;
            plane["x"] = 4.76 * (3 - p);
            plane["angle"] = angles[p];
            plane["pitch"] = 5.0;
            plane["nwires"] = nwires;
            plane["first_channel"] = p * nwires;
            if (p == 0 && u_period > 0) {
                plane["channels"]["period"] = u_period;
            }
            face["planes"].append(plane);
        }
        Configuration geo;
        geo["faces"].append(face);
        Configuration cfg;
        cfg["anode"] = geo;
        Factory::lookup<IConfigurable>("AnodePlane", name)->configure(cfg);
    }

    void make_random(const std::string& name, std::vector<int> seeds)
    {
        Configuration cfg;
        for (int s : seeds)
            cfg["seeds"].append(s);
        Factory::lookup<IConfigurable>("Random", name)->configure(cfg);
    }

    Configuration list(std::initializer_list<double> values)
    {
        Configuration out(Json::arrayValue);
        for (double v : values)
            out.append(v);
        return out;
    }

    // A shaped-noise filter on anode "noise" (3 planes) drawing from Random:rng_name.
    Configuration shaped_config(const std::string& rng_name, int nticks)
    {
        Configuration cfg;
        cfg["anode"] = "AnodePlane:noise";
        cfg["rng"] = "Random:" + rng_name;
        cfg["nticks"] = nticks;
        cfg["rms"] = list({0.5, 1.0, 2.0});
        return cfg;
    }

    IFrame::pointer empty_frame(int ident = 0)
    {
        return std::make_shared<SimpleFrame>(ident, 0.0, ITrace::vector{}, k_tick);
    }

    IFrame::pointer filtered(IFrameFilter& filter, const IFrame::pointer& in)
    {
        IFrame::pointer out;
        EXPECT_TRUE(filter(in, out));
        return out;
    }

    // channel -> samples of the frame's traces (one trace a channel expected).
    std::map<int, std::vector<float>> by_channel(const IFrame& frame)
    {
        std::map<int, std::vector<float>> out;
        for (const auto& trace : *frame.traces()) {
            EXPECT_EQ(out.count(trace->channel()), 0u) << "channel " << trace->channel() << " twice";
            out[trace->channel()] = trace->charge();
        }
        return out;
    }

    double mean_square(const std::vector<float>& a, const std::vector<float>& b)
    {
        double s = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
            s += double(a[i]) * double(b[i]);
        return s / double(a.size());
    }

    // Power |X_k|^2 of the forward DFT of each waveform, averaged.
    std::vector<double> mean_power(const std::vector<std::vector<float>>& waves)
    {
        std::vector<double> power(waves.front().size(), 0.0);
        for (const auto& w : waves) {
            const auto spectrum = Waveform::dft(w);
            for (std::size_t k = 0; k < power.size(); ++k)
                power[k] += std::norm(spectrum[k]) / double(waves.size());
        }
        return power;
    }

    std::string component_name(const NoiseFrameFilter*) { return "NoiseFrameFilter"; }
    std::string component_name(const Digitizer*) { return "Digitizer"; }

    // Configuring a fresh Component with cfg fails with a ValueError that
    // names the component first and holds message.
    template <class Component>
    void expect_refused(const Configuration& cfg, const std::string& message, const std::string& what)
    {
        Component component;
        try {
            component.configure(cfg);
            ADD_FAILURE() << what << " accepted";
        }
        catch (const ValueError& err) {
            EXPECT_NE(std::string(err.what()).find(message), std::string::npos) << what << ": " << err.what();
            EXPECT_EQ(std::string(err.what()).rfind(component_name(&component) + ": ", 0), 0u) << err.what();
        }
    }

    struct NoiseFixture : ::testing::Test {
        static constexpr int nwires = 256, nticks = 2000;
        static void SetUpTestSuite() { make_noise_anode("noise", nwires); }
    };
}  // namespace

// Every channel of every plane gets a trace over the whole window, and its
// RMS is the plane's setting (to the spread of 256 x 2000 correlated samples:
// a shaped waveform has about nticks / 3 independent values, so the RMS of a
// plane scatters by about 0.3 %; 3 % leaves room without hiding a wrong scale).
TEST_F(NoiseFixture, RmsPerPlaneIsTheSetting)
{
    make_random("rms", {1, 2, 3});
    NoiseFrameFilter filter;
    filter.configure(shaped_config("rms", nticks));
    const auto frame = filtered(filter, empty_frame());
    const auto traces = by_channel(*frame);
    ASSERT_EQ(traces.size(), 3u * nwires);
    const double expected[] = {0.5, 1.0, 2.0};
    for (int p = 0; p < 3; ++p) {
        double sum = 0;
        for (int w = 0; w < nwires; ++w) {
            const auto& wave = traces.at(p * nwires + w);
            ASSERT_EQ(wave.size(), std::size_t(nticks));
            sum += mean_square(wave, wave);
        }
        EXPECT_NEAR(std::sqrt(sum / nwires), expected[p], 0.03 * expected[p]) << "plane " << p;
    }
    for (const auto& trace : *frame->traces()) {
        EXPECT_EQ(trace->tbin(), 0);
    }
}

// The noise has the shaper's spectrum: its power peaks at 1 / (2 pi tau sqrt(n))
// and falls to half at the roots of x^2 / (1 + x^2)^(n+1) = peak / 2.
TEST_F(NoiseFixture, SpectrumPeaksWhereTheShaperDoes)
{
    make_random("spectrum", {4});
    NoiseFrameFilter filter;
    Configuration cfg = shaped_config("spectrum", nticks);
    cfg["rms"] = list({1.0, 1.0, 1.0});
    cfg["shaping"] = 2000.0;
    cfg["shaper_order"] = 4;
    filter.configure(cfg);
    std::vector<std::vector<float>> waves;
    for (const auto& [channel, wave] : by_channel(*filtered(filter, empty_frame()))) {
        waves.push_back(wave);
    }
    const auto power = mean_power(waves);
    const double df = 1.0 / (nticks * k_tick);  // per ns
    const double tau = 2000.0 / 4;
    const double pi = std::acos(-1.0);
    // Averaged over 768 waveforms and 21 bins (21 kHz, a tenth of the peak's
    // width), the power scatters by about 1 %.
    const int half_window = 10;
    auto smoothed = [&](int k) {
        double s = 0;
        for (int d = -half_window; d <= half_window; ++d)
            s += power[std::size_t(k + d)];
        return s / (2 * half_window + 1);
    };
    int top = half_window;
    for (int k = half_window; k < nticks / 2 - half_window; ++k) {
        if (smoothed(k) > smoothed(top))
            top = k;
    }
    const double peak_power = smoothed(top);
    // The vertex of a parabola fitted to the smoothed power above 80 % of its
    // top: the top of a broad peak alone moves with the scatter.
    double s[5] = {}, t[3] = {};
    for (int k = half_window; k < nticks / 2 - half_window; ++k) {
        const double y = smoothed(k);
        if (y < 0.8 * peak_power)
            continue;
        const double x = (k - top) * df;
        for (int m = 0; m < 5; ++m)
            s[m] += std::pow(x, m);
        for (int m = 0; m < 3; ++m)
            t[m] += y * std::pow(x, m);
    }
    // Normal equations of y = c0 + c1 x + c2 x^2, solved by Cramer's rule.
    auto det3 = [](double a, double b, double c, double d, double e, double f, double g, double h, double i) {
        return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    };
    const double d = det3(s[0], s[1], s[2], s[1], s[2], s[3], s[2], s[3], s[4]);
    const double c1 = det3(s[0], t[0], s[2], s[1], t[1], s[3], s[2], t[2], s[4]) / d;
    const double c2 = det3(s[0], s[1], t[0], s[1], s[2], t[1], s[2], s[3], t[2]) / d;
    const double f_peak = 1.0 / (2 * pi * tau * std::sqrt(4.0));
    EXPECT_NEAR(top * df - c1 / (2 * c2), f_peak, 0.05 * f_peak);

    auto shape = [](double x) { return x * x / std::pow(1 + x * x, 5); };
    auto half_power_x = [&](double lo, double hi) {
        const double half = shape(0.5) / 2;  // the peak is at x = 1 / sqrt(n) = 0.5
        const bool rising = shape(lo) < half;
        for (int i = 0; i < 60; ++i) {
            const double mid = 0.5 * (lo + hi);
            ((shape(mid) < half) == rising ? lo : hi) = mid;
        }
        return 0.5 * (lo + hi);
    };
    const double model_peak = peak_power / shape(0.5) * shape(2 * pi * top * df * tau);
    const double f_low = half_power_x(0.01, 0.5) / (2 * pi * tau);
    const double f_high = half_power_x(0.5, 5.0) / (2 * pi * tau);
    int k_low = top, k_high = top;
    while (k_low > half_window && smoothed(k_low) > model_peak / 2)
        --k_low;
    while (k_high < nticks / 2 - half_window && smoothed(k_high) > model_peak / 2)
        ++k_high;
    EXPECT_NEAR(k_low * df, f_low, 0.05 * f_low);
    EXPECT_NEAR(k_high * df, f_high, 0.05 * f_high);
    EXPECT_LT(power[0], 1e-6 * peak_power);  // no DC
}

// Channels are independent: the two channels of one transform (real and
// imaginary parts), neighbours from different transforms, and planes. With
// 256 channels of 2000 ticks, a correlation coefficient scatters by about
// 0.004; 0.03 is far below what a shared stream or a shared transform gives.
TEST_F(NoiseFixture, ChannelsAreUncorrelated)
{
    make_random("correlation", {5});
    NoiseFrameFilter filter;
    filter.configure(shaped_config("correlation", nticks));
    const auto traces = by_channel(*filtered(filter, empty_frame()));
    auto correlation = [&](int offset, int first, int last) {
        double ab = 0, aa = 0, bb = 0;
        for (int c = first; c + offset < last; ++c) {
            const auto& a = traces.at(c);
            const auto& b = traces.at(c + offset);
            ab += mean_square(a, b);
            aa += mean_square(a, a);
            bb += mean_square(b, b);
        }
        return ab / std::sqrt(aa * bb);
    };
    const struct {
        const char* what;
        int offset;
    } cases[] = {{"neighbour", 1}, {"next but one", 2}, {"three apart", 3}, {"next plane", nwires}};
    for (const auto& c : cases) {
        EXPECT_LT(std::abs(correlation(c.offset, 0, c.offset == nwires ? 3 * nwires : nwires)), 0.03) << c.what;
    }
}

// The noise depends only on the random stream: equal seeds give equal frames
// whatever the thread count, another seed or the next frame other noise.
TEST_F(NoiseFixture, SameSeedSameNoise)
{
    make_random("same_a", {7, 8});
    make_random("same_b", {7, 8});
    NoiseFrameFilter a, b;
    a.configure(shaped_config("same_a", 500));
    b.configure(shaped_config("same_b", 500));
    const auto first = by_channel(*filtered(a, empty_frame(0)));
    const int threads = HostThreads::count();
    const std::string runtime = HostThreads::runtime();
    HostThreads::adopt(threads == 1 ? 3 : 1, "test");
    const auto again = by_channel(*filtered(b, empty_frame(0)));
    HostThreads::adopt(threads, runtime);
    EXPECT_EQ(first, again);
    EXPECT_NE(by_channel(*filtered(a, empty_frame(1))), first);
    make_random("same_b", {7, 9});
    EXPECT_NE(by_channel(*filtered(b, empty_frame(0))), first);
}

// The signal is kept under the noise, traces of other channels pass through,
// and a trace beyond the window is refused rather than cut.
TEST_F(NoiseFixture, AddsToTheSignalAndKeepsOtherChannels)
{
    make_random("signal_a", {9});
    make_random("signal_b", {9});
    NoiseFrameFilter with_signal, alone;
    with_signal.configure(shaped_config("signal_a", 100));
    alone.configure(shaped_config("signal_b", 100));
    const ITrace::vector traces = {std::make_shared<SimpleTrace>(3, 10, ITrace::ChargeSequence{5.0f, 6.0f}),
                                   std::make_shared<SimpleTrace>(3, 11, ITrace::ChargeSequence{1.0f}),
                                   std::make_shared<SimpleTrace>(9999, 2, ITrace::ChargeSequence{7.0f})};
    const auto noisy = by_channel(*filtered(with_signal, std::make_shared<SimpleFrame>(4, 0.0, traces, k_tick)));
    const auto noise = by_channel(*filtered(alone, empty_frame(4)));
    ASSERT_EQ(noisy.size(), 3u * nwires + 1);
    EXPECT_EQ(noisy.at(9999), std::vector<float>{7.0f});
    for (int t = 0; t < 100; ++t) {
        const float signal = t == 10 ? 5.0f : t == 11 ? 7.0f : 0.0f;
        EXPECT_FLOAT_EQ(noisy.at(3)[std::size_t(t)], noise.at(3)[std::size_t(t)] + signal) << "tick " << t;
    }
    EXPECT_EQ(noisy.at(4), noise.at(4));

    const ITrace::vector late = {std::make_shared<SimpleTrace>(3, 99, ITrace::ChargeSequence{1.0f, 1.0f})};
    IFrame::pointer out;
    try {
        with_signal(std::make_shared<SimpleFrame>(5, 0.0, late, k_tick), out);
        ADD_FAILURE() << "a trace beyond the window was accepted";
    }
    catch (const ValueError& err) {
        EXPECT_NE(std::string(err.what()).find("ticks [99, 101) outside the readout window [0, 100)"),
                  std::string::npos)
            << err.what();
    }
    EXPECT_TRUE(with_signal(nullptr, out));
    EXPECT_EQ(out, nullptr);
}

// A channel that reads two wire segments (wrapped wires) gets one trace: its
// signal is added once, not once a segment.
TEST_F(NoiseFixture, WrappedChannelGetsOneTraceWithItsSignalOnce)
{
    make_noise_anode("wrapped", 8, 4);  // u wires w and w + 4 read channel w
    make_random("wrapped_a", {9});
    make_random("wrapped_b", {9});
    NoiseFrameFilter with_signal, alone;
    for (auto [filter, rng] :
         {std::pair<NoiseFrameFilter*, const char*>{&with_signal, "wrapped_a"}, {&alone, "wrapped_b"}}) {
        Configuration cfg = shaped_config(rng, 100);
        cfg["anode"] = "AnodePlane:wrapped";
        filter->configure(cfg);
    }
    const ITrace::vector traces = {std::make_shared<SimpleTrace>(2, 10, ITrace::ChargeSequence{5.0f, 6.0f})};
    const auto noisy = by_channel(*filtered(with_signal, std::make_shared<SimpleFrame>(4, 0.0, traces, k_tick)));
    const auto noise = by_channel(*filtered(alone, empty_frame(4)));
    EXPECT_EQ(noisy.size(), 4u + 8u + 8u);
    for (int t = 0; t < 100; ++t) {
        const float signal = t == 10 ? 5.0f : t == 11 ? 6.0f : 0.0f;
        EXPECT_FLOAT_EQ(noisy.at(2)[std::size_t(t)], noise.at(2)[std::size_t(t)] + signal) << "tick " << t;
    }
}

// A signal that is not finite, or that overflows a float once noise and
// overlapping traces are added, was passed on as NaN and infinity to every
// later stage; the filter refuses such a frame, naming it and the sample.
TEST_F(NoiseFixture, RefusesFramesWhoseSamplesAreNotFinite)
{
    make_random("overflow", {9});
    NoiseFrameFilter filter;
    filter.configure(shaped_config("overflow", 100));
    const float huge = std::numeric_limits<float>::max();
    const struct {
        const char* what;
        ITrace::vector traces;
        const char* message;
    } cases[] = {
        {"NaN signal",
         {std::make_shared<SimpleTrace>(3, 10, ITrace::ChargeSequence{1.0f, std::nanf("")})},
         "channel 3 tick 11 is nan"},
        {"overlapping largest floats",
         {std::make_shared<SimpleTrace>(5, 20, ITrace::ChargeSequence{huge}),
          std::make_shared<SimpleTrace>(5, 20, ITrace::ChargeSequence{huge})},
         "channel 5 tick 20 is inf"},
        {"two planes, the later one given first",  // the first in the frame's wire order is named
         {std::make_shared<SimpleTrace>(600, 30, ITrace::ChargeSequence{std::nanf("")}),
          std::make_shared<SimpleTrace>(4, 12, ITrace::ChargeSequence{-huge}),
          std::make_shared<SimpleTrace>(4, 12, ITrace::ChargeSequence{-huge})},
         "channel 4 tick 12 is -inf"},
    };
    for (const auto& c : cases) {
        IFrame::pointer out;
        try {
            filter(std::make_shared<SimpleFrame>(6, 0.0, c.traces, k_tick), out);
            ADD_FAILURE() << c.what << ": accepted";
        }
        catch (const ValueError& err) {
            const std::string msg = err.what();
            EXPECT_NE(msg.find("NoiseFrameFilter: frame 6 with noise has a sample that is not finite"),
                      std::string::npos)
                << c.what << ": " << msg;
            EXPECT_NE(msg.find(c.message), std::string::npos) << c.what << ": " << msg;
        }
        EXPECT_EQ(out, nullptr) << c.what;
    }
}

// Without "nticks" the window is "readout_time" counted in whole ticks of
// the frame, as the transform counts it; a tick longer than the window is
// refused at the frame.
TEST_F(NoiseFixture, WindowIsTheReadoutTimeInWholeTicks)
{
    make_random("window", {13});
    NoiseFrameFilter filter;
    Configuration cfg = shaped_config("window", 0);
    cfg["readout_time"] = 60400.0;  // ns: 120.8 ticks of 500 ns, 151 of 400 ns
    filter.configure(cfg);
    const struct {
        double tick;
        std::size_t ticks;
    } cases[] = {{500.0, 120}, {400.0, 151}};
    for (const auto& c : cases) {
        const auto out = filtered(filter, std::make_shared<SimpleFrame>(0, 0.0, ITrace::vector{}, c.tick));
        ASSERT_EQ(out->traces()->size(), 3u * nwires);
        for (const auto& trace : *out->traces()) {
            ASSERT_EQ(trace->charge().size(), c.ticks) << "tick " << c.tick;
        }
    }
    IFrame::pointer out;
    try {
        filter(std::make_shared<SimpleFrame>(0, 0.0, ITrace::vector{}, 100000.0), out);
        ADD_FAILURE() << "a window of less than a tick was accepted";
    }
    catch (const ValueError& err) {
        EXPECT_NE(std::string(err.what()).find("does not count the readout window of 60400 ns"), std::string::npos)
            << err.what();
    }
}

// A filter without a window key follows the window the frame carries (here
// 137 ticks, not the 10000 of the 5 ms default); "readout_time" and, over
// it, "nticks" still override it; a frame that carries none falls back to
// 5 ms. The frame given on carries the window its traces now cover.
TEST_F(NoiseFixture, WindowFollowsTheFrameUnlessOverridden)
{
    make_random("follow", {17});
    const struct {
        const char* what;
        Configuration readout_time;  // null: not given
        int nticks;                  // 0: not given
        int frame_nticks;            // 0: the frame does not say
        std::size_t window;
    } cases[] = {
        {"the frame's window", Configuration(), 0, 137, 137},
        {"readout_time overrides it", 60400.0, 0, 137, 120},
        {"nticks overrides both", 60400.0, 91, 137, 91},
        {"a frame without a window", Configuration(), 0, 0, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NoiseFrameFilter filter;
        Configuration cfg = shaped_config("follow", c.nticks);
        if (!c.readout_time.isNull()) {
            cfg["readout_time"] = c.readout_time;
        }
        filter.configure(cfg);
        const auto in =
            std::make_shared<SimpleFrame>(2, 0.0, ITrace::vector{}, k_tick, SampleUnit::millivolt, c.frame_nticks);
        const auto out = filtered(filter, in);
        ASSERT_EQ(out->traces()->size(), 3u * nwires);
        for (const auto& trace : *out->traces()) {
            ASSERT_EQ(trace->charge().size(), c.window);
        }
        EXPECT_EQ(out->nticks(), int(c.window));
    }
    // Frames of two windows through one filter: each gets its own.
    NoiseFrameFilter filter;
    filter.configure(shaped_config("follow", 0));
    for (int window : {64, 48}) {
        const auto out = filtered(
            filter, std::make_shared<SimpleFrame>(3, 0.0, ITrace::vector{}, k_tick, SampleUnit::millivolt, window));
        EXPECT_EQ(out->traces()->front()->charge().size(), std::size_t(window));
    }
}

// A measured spectrum is followed bin by bin, resampled to the window: a
// white band between two frequencies keeps its RMS per tick and leaves no
// power outside the band.
TEST_F(NoiseFixture, MeasuredSpectrumIsFollowed)
{
    Formats::test::ScratchDir dir;
    // Waveforms of 1000 ticks of 500 ns: bins of 2 kHz, the band 200-400 kHz.
    Configuration file;
    file["tick"] = k_tick;
    file["nsamples"] = 1000;
    for (int p = 0; p < 3; ++p) {
        Configuration amplitude(Json::arrayValue);
        for (int k = 0; k <= 500; ++k)
            amplitude.append(k >= 100 && k <= 200 ? 10.0 * (p + 1) : 0.0);
        file["planes"].append(amplitude);
    }
    Formats::test::write_text(dir / "spectra.json", file.toStyledString());
    make_random("measured", {11});
    NoiseFrameFilter filter;
    Configuration cfg;
    cfg["anode"] = "AnodePlane:noise";
    cfg["rng"] = "Random:measured";
    cfg["nticks"] = nticks;
    cfg["model"] = "spectrum";
    cfg["spectrum_file"] = dir / "spectra.json";
    filter.configure(cfg);
    // sum_k S_k^2 / n^2 over the 101 bins and their mirrors, for waveforms of 1000 ticks.
    const double rms_measured = std::sqrt(2 * 101 * 100.0) / 1000;
    const auto traces = by_channel(*filtered(filter, empty_frame()));
    for (int p = 0; p < 3; ++p) {
        std::vector<std::vector<float>> waves;
        double sum = 0;
        for (int w = 0; w < nwires; ++w) {
            waves.push_back(traces.at(p * nwires + w));
            sum += mean_square(waves.back(), waves.back());
        }
        EXPECT_NEAR(std::sqrt(sum / nwires), rms_measured * (p + 1), 0.03 * rms_measured * (p + 1)) << "plane " << p;
        const auto power = mean_power(waves);
        double inside = 0, outside = 0;
        for (int k = 0; k <= nticks / 2; ++k) {
            // Bins of 1 kHz here; the band's edges are interpolated over one measured bin.
            (k >= 198 && k <= 402 ? inside : outside) += power[std::size_t(k)];
        }
        EXPECT_LT(outside, 1e-6 * inside) << "plane " << p;
    }
    // A frame at another sampling than the spectra's is refused.
    IFrame::pointer out;
    EXPECT_THROW(filter(std::make_shared<SimpleFrame>(1, 0.0, ITrace::vector{}, 400.0), out), ValueError);
}

// Settings that can never work are refused when the filter is configured,
// naming the key.
TEST_F(NoiseFixture, NoiseRefusesSettingsThatCannotWork)
{
    make_random("refuse", {1});
    Formats::test::ScratchDir dir;
    Formats::test::write_text(dir / "two-planes.json",
                              R"({"tick": 500, "nsamples": 4, "planes": [[0, 1, 0], [0, 1, 0]]})");
    Formats::test::write_text(dir / "short.json",
                              R"({"tick": 500, "nsamples": 4, "planes": [[0, 1], [0, 1], [0, 1]]})");
    const struct {
        const char* key;
        Configuration value;
        const char* message;
    } cases[] = {
        {"anode", "", "\"anode\" is empty"},
        {"rng", "", "\"rng\" is empty"},
        {"readout_time", 0.0, "\"readout_time\" is 0"},
        {"nticks", -1, "\"nticks\" is -1"},
        {"model", "pink", "\"model\" is \"pink\""},
        {"rms", list({1.0, 1.0}), "\"rms\" has 2 values but the faces of AnodePlane:noise have 3 planes"},
        {"rms", list({1.0, -1.0, 1.0}), "\"rms\"[1] is -1"},
        {"enc", list({400, 400}), "\"enc\" has 2 values but the faces of AnodePlane:noise have 3 planes"},
        {"shaping", 0.0, "\"shaping\" is 0"},
        {"shaper_order", 0, "\"shaper_order\" is 0"},
        {"spectrum_file", "x.json", "\"spectrum_file\" is given but \"model\" is \"shaped\""},
    };
    for (const auto& c : cases) {
        Configuration cfg = shaped_config("refuse", 100);
        if (std::string(c.key) == "enc") {
            cfg.removeMember("rms");
        }
        cfg[c.key] = c.value;
        expect_refused<NoiseFrameFilter>(cfg, c.message, c.key);
    }
    const struct {
        const char* file;
        const char* message;
    } spectrum_cases[] = {
        {"", "\"spectrum_file\" is empty"},
        {"two-planes.json", "holds 2 planes but the faces of AnodePlane:noise have 3"},
        {"short.json", "planes[0] must list 3 amplitudes"},
    };
    for (const auto& c : spectrum_cases) {
        Configuration cfg = shaped_config("refuse", 100);
        cfg.removeMember("rms");
        cfg["model"] = "spectrum";
        cfg["spectrum_file"] = std::string(c.file).empty() ? std::string() : dir / c.file;
        expect_refused<NoiseFrameFilter>(cfg, c.message, c.file);
    }
    {
        Configuration cfg = shaped_config("refuse", 100);
        cfg["rms"] = Configuration(Json::arrayValue);
        cfg["enc"] = Configuration(Json::arrayValue);
        expect_refused<NoiseFrameFilter>(cfg, "give \"rms\" (mV) or \"enc\" (electrons)", "no noise given");
        cfg["rms"] = list({1.0, 1.0, 1.0});
        cfg["enc"] = list({400, 400, 400});
        expect_refused<NoiseFrameFilter>(cfg, "both \"rms\" and \"enc\" are given", "rms and enc");
    }
    // A digitized frame cannot take noise in mV.
    NoiseFrameFilter filter;
    filter.configure(shaped_config("refuse", 100));
    IFrame::pointer out;
    EXPECT_THROW(filter(std::make_shared<SimpleFrame>(0, 0.0, ITrace::vector{}, k_tick, SampleUnit::adc_count), out),
                 ValueError);
}

// The equivalent noise charge is the impulse charge whose peak output is the
// RMS: 6241.5 electrons (1 fC) at 14 mV/fC give 14 mV.
TEST_F(NoiseFixture, EquivalentNoiseChargeConvertsThroughTheGain)
{
    make_random("enc", {12});
    NoiseFrameFilter filter;
    Configuration cfg = shaped_config("enc", 200);
    cfg.removeMember("rms");
    cfg["enc"] = list({units::fC, 0.0, units::fC / 2});
    cfg["gain"] = 14.0;
    cfg["postgain"] = 2.0;
    filter.configure(cfg);
    EXPECT_NEAR(filter.spectrum(0, k_tick).rms(), 28.0, 1e-4);
    EXPECT_NEAR(filter.spectrum(2, k_tick).rms(), 14.0, 1e-4);
    // A plane without noise keeps its traces as they are.
    const ITrace::vector traces = {std::make_shared<SimpleTrace>(nwires + 1, 5, ITrace::ChargeSequence{2.0f})};
    const auto out = by_channel(*filtered(filter, std::make_shared<SimpleFrame>(0, 0.0, traces, k_tick)));
    EXPECT_EQ(out.size(), 2u * nwires + 1);
    EXPECT_EQ(out.at(nwires + 1), std::vector<float>{2.0f});
}

namespace {
    Digitizer make_digitizer(const std::string& rounding)
    {
        Digitizer digitizer;
        Configuration cfg;
        cfg["anode"] = "AnodePlane:noise";
        cfg["bits"] = 12;
        cfg["full_scale"] = 2048.0;  // 0.5 mV a count
        cfg["baselines"] = list({1024.0, 1024.0, 200.0});
        cfg["rounding"] = rounding;
        digitizer.configure(cfg);
        return digitizer;
    }
}  // namespace

// Counts from a table of samples: the plane's baseline, rounding at the
// half-count, saturation at 0 and at 4095, on induction (channel 0) and
// collection (channel 2 x 256) planes.
TEST_F(NoiseFixture, DigitizerCountsFromATableOfSamples)
{
    const struct {
        const char* rounding;
        int channel;
        float mV;
        float count;
    } cases[] = {
        {"nearest", 0, 0.0f, 2048},                                   // induction baseline 1024 mV, mid-range
        {"nearest", 512, 0.0f, 400},                                  // collection baseline 200 mV
        {"nearest", 512, 10.0f, 420},  {"nearest", 512, 0.24f, 400},  // below the half-count
        {"nearest", 512, 0.26f, 401},                                 // above it
        {"nearest", 512, -0.26f, 399}, {"down", 512, 0.49f, 400},
        {"down", 512, -0.01f, 399},    {"nearest", 512, -200.0f, 0},  // exactly the bottom
        {"nearest", 512, -500.0f, 0},                                 // saturates low
        {"nearest", 0, 1023.5f, 4095},                                // the top count
        {"nearest", 0, 5000.0f, 4095},                                // saturates high
        {"down", 0, -1024.0f, 0},
    };
    for (const auto& c : cases) {
        Digitizer digitizer = make_digitizer(c.rounding);
        const ITrace::vector traces = {std::make_shared<SimpleTrace>(c.channel, 7, ITrace::ChargeSequence{c.mV})};
        IFrame::pointer out;
        ASSERT_TRUE(digitizer(std::make_shared<SimpleFrame>(3, 10.0, traces, k_tick, SampleUnit::millivolt, 37), out));
        ASSERT_EQ(out->traces()->size(), 1u);
        const auto& trace = out->traces()->front();
        EXPECT_EQ(trace->charge(), std::vector<float>{c.count}) << c.rounding << " " << c.mV << " mV on " << c.channel;
        EXPECT_EQ(trace->tbin(), 7);
        EXPECT_EQ(out->sample_unit(), SampleUnit::adc_count);
        EXPECT_EQ(out->ident(), 3);
        EXPECT_EQ(out->nticks(), 37);  // the window is passed on
    }
}

// The digitizer's rounding to the nearest level skips the library call where
// it can: it must give std::nearbyint's result bit for bit (ties to even,
// the sign of a zero, values too large to have a fraction) in every rounding
// mode, on a table of edges and a sweep across the 12-bit range.
TEST(AdcScale, NearestLevelIsNearbyintBitForBit)
{
    const double two52 = 4503599627370496.0;
    std::vector<double> values = {0.0,
                                  -0.0,
                                  0.5,
                                  1.5,
                                  2.5,
                                  4094.5,
                                  4095.5,
                                  -0.5,
                                  -1.5,
                                  -0.25,
                                  1e-300,
                                  -1e-300,
                                  0.49999999999999994,
                                  two52 - 0.5,
                                  two52,
                                  two52 + 1.0,
                                  2 * two52 + 2.0,
                                  1e300,
                                  -1e300,
                                  std::nextafter(1.0, 0.0),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
    for (int i = -4000; i < 9000; ++i) {
        values.push_back(i * 0.4999 + 1e-7 * i);
    }
    const int modes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
    for (int mode : modes) {
        ASSERT_EQ(std::fesetround(mode), 0);
        for (double v : values) {
            // Through a volatile, so that no value is rounded at compile time in the default mode.
            volatile double x = v;
            const double fast = AdcScale::nearest_level(x), library = std::nearbyint(x);
            if (std::memcmp(&fast, &library, sizeof fast) != 0) {
                std::fesetround(FE_TONEAREST);
                FAIL() << "mode " << mode << ": " << v << " gives " << fast << ", nearbyint " << library;
            }
        }
    }
    std::fesetround(FE_TONEAREST);
}

// Settings that can never work, and frames the digitizer cannot convert.
TEST_F(NoiseFixture, DigitizerRefusesWhatCannotWork)
{
    const struct {
        const char* key;
        Configuration value;
        const char* message;
    } cases[] = {
        {"anode", "", "\"anode\" is empty"},
        {"bits", 0, "\"bits\" is 0"},
        {"bits", 16, "\"bits\" is 16 (give 1 to 15"},
        {"full_scale", 0.0, "\"full_scale\" is 0"},
        {"baselines", list({1.0, 1.0}), "\"baselines\" has 2 values but the faces of AnodePlane:noise have 3"},
        {"baselines", list({1.0, 1.0, 2000.0}), "\"baselines\"[2] is 2000 mV"},
        // Below 0 a quiet channel and every signal under the baseline's size
        // would read the bottom count, lost to the clamp at 0.
        {"baselines", list({1.0, -5.0, 2.0}), "\"baselines\"[1] is -5 mV"},
        {"rounding", "up", "\"rounding\" is \"up\""},
    };
    for (const auto& c : cases) {
        Configuration cfg;
        cfg["anode"] = "AnodePlane:noise";
        cfg[c.key] = c.value;
        expect_refused<Digitizer>(cfg, c.message, c.key);
    }
    Digitizer digitizer = make_digitizer("nearest");
    auto one_sample = [](int channel, float v, SampleUnit unit = SampleUnit::millivolt) {
        const ITrace::vector traces = {std::make_shared<SimpleTrace>(channel, 0, ITrace::ChargeSequence{v})};
        return std::make_shared<SimpleFrame>(0, 0.0, traces, k_tick, unit);
    };
    const struct {
        const char* what;
        IFrame::pointer frame;
    } frames[] = {
        {"a channel of no plane", one_sample(5000, 1.0f)},
        {"a sample that is not a number", one_sample(1, std::nanf(""))},
        {"a frame already digitized", one_sample(1, 1.0f, SampleUnit::adc_count)},
    };
    for (const auto& f : frames) {
        IFrame::pointer out;
        EXPECT_THROW(digitizer(f.frame, out), ValueError) << f.what;
    }
}
