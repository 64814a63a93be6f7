// Electronics noise and digitization: the noise's size, spectrum, independence
// and reproducibility, the ADC's conversion, and the settings they refuse.
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Std/Digitizer.h"
#include "Corvane/Std/NoiseFrameFilter.h"
#include "Corvane/Std/NoiseGenerator.h"
#include "Corvane/Std/NoiseSpectrum.h"
#include "Corvane/Std/Random.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"
#include "Corvane/Util/Units.h"
#include "Corvane/Util/Waveform.h"
#include "test_io_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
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

namespace {
    constexpr double k_tick = 500.0;  // ns

    // One face of three planes (u, v, w) of nwires wires each, channels from 0.
    void make_noise_anode(const std::string& name, int nwires)
    {
        PluginManager::instance().add("CorvaneStd");
        Configuration face;
        Configuration c0(Json::arrayValue), c1(Json::arrayValue);
        for (double v : {0.0, -1000.0, -1000.0}) c0.append(v);
        for (double v : {1000.0, 1000.0, 1000.0}) c1.append(v);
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
        for (int s : seeds) cfg["seeds"].append(s);
        Factory::lookup<IConfigurable>("Random", name)->configure(cfg);
    }

    Configuration list(std::initializer_list<double> values)
    {
        Configuration out(Json::arrayValue);
        for (double v : values) out.append(v);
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
        for (std::size_t i = 0; i < a.size(); ++i) s += double(a[i]) * double(b[i]);
        return s / double(a.size());
    }

    // Power |X_k|^2 of the forward DFT of each waveform, averaged.
    std::vector<double> mean_power(const std::vector<std::vector<float>>& waves)
    {
        std::vector<double> power(waves.front().size(), 0.0);
        for (const auto& w : waves) {
            const auto spectrum = Waveform::dft(w);
            for (std::size_t k = 0; k < power.size(); ++k) power[k] += std::norm(spectrum[k]) / double(waves.size());
        }
        return power;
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
        for (int d = -half_window; d <= half_window; ++d) s += power[std::size_t(k + d)];
        return s / (2 * half_window + 1);
    };
    int top = half_window;
    for (int k = half_window; k < nticks / 2 - half_window; ++k) {
        if (smoothed(k) > smoothed(top)) top = k;
    }
    const double peak_power = smoothed(top);
    // The vertex of a parabola fitted to the smoothed power above 80 % of its
    // top: the top of a broad peak alone moves with the scatter.
    double s[5] = {}, t[3] = {};
    for (int k = half_window; k < nticks / 2 - half_window; ++k) {
        const double y = smoothed(k);
        if (y < 0.8 * peak_power) continue;
        const double x = (k - top) * df;
        for (int m = 0; m < 5; ++m) s[m] += std::pow(x, m);
        for (int m = 0; m < 3; ++m) t[m] += y * std::pow(x, m);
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
    while (k_low > half_window && smoothed(k_low) > model_peak / 2) --k_low;
    while (k_high < nticks / 2 - half_window && smoothed(k_high) > model_peak / 2) ++k_high;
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
