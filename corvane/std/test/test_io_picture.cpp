#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Formats/BitmapFont.h"
#include "Corvane/Std/FramePictureSink.h"
#include "Corvane/Formats/Png.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/PluginManager.h"

#include "test_io_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Corvane;
using namespace Corvane::Std;
using namespace Corvane::Formats;
using Corvane::Formats::test::ScratchDir;
using ::testing::HasSubstr;

namespace {
    const Rgb white{255, 255, 255};

    // An anode of one face with three planes of nwires wires; plane p reads
    // channels 100 p + w.
    IAnodePlane::pointer make_test_anode(int nwires)
    {
        const WirePlaneLayer layers[] = {WirePlaneLayer::u, WirePlaneLayer::v, WirePlaneLayer::w};
        IWirePlane::vector planes;
        for (int p = 0; p < 3; ++p) {
            const WirePlaneId id(layers[p], 0, 0);
            IWire::vector wires;
            for (int w = 0; w < nwires; ++w) {
                wires.push_back(
                    std::make_shared<SimpleWire>(id, w, w, 100 * p + w, Ray(Point(0, 0, w), Point(0, 1, w))));
            }
            planes.push_back(std::make_shared<SimpleWirePlane>(p, id, wires, Pimpos(nwires, 0.0, nwires - 1.0)));
        }
        return std::make_shared<SimpleAnodePlane>(
            0, IAnodeFace::vector{std::make_shared<SimpleAnodeFace>(0, BoundingBox(), planes)});
    }

    // Pixels of the rectangle that are neither white nor grey.
    int coloured_pixels(const RgbImage& image, const PictureLayout::Rect& r, bool* reddish = nullptr,
                        bool* bluish = nullptr)
    {
        int n = 0;
        for (int y = r.y; y < r.y + r.height; ++y) {
            for (int x = r.x; x < r.x + r.width; ++x) {
                const Rgb c = image.at(x, y);
                if (c.r == c.g && c.g == c.b) {
                    continue;
                }
                ++n;
                if (reddish && c.r > c.b) {
                    *reddish = true;
                }
                if (bluish && c.b > c.r) {
                    *bluish = true;
                }
            }
        }
        return n;
    }
    // Whether text, drawn in black as the picture draws its labels, appears
    // anywhere inside r: every pixel of its box must match.
    bool shows_text(const RgbImage& image, const PictureLayout::Rect& r, const std::string& text)
    {
        const int len = BitmapFont::text_length(text), h = BitmapFont::text_height();
        RgbImage stamp(len, h);
        BitmapFont::draw(stamp, 0, 0, text, {0, 0, 0});
        const int x_end = std::min(r.x + r.width, image.width()) - len;
        const int y_end = std::min(r.y + r.height, image.height()) - h;
        for (int y = std::max(0, r.y); y <= y_end; ++y) {
            for (int x = std::max(0, r.x); x <= x_end; ++x) {
                bool match = true;
                for (int sy = 0; sy < h && match; ++sy) {
                    for (int sx = 0; sx < len && match; ++sx) {
                        match = image.at(x + sx, y + sy) == stamp.at(sx, sy);
                    }
                }
                if (match) {
                    return true;
                }
            }
        }
        return false;
    }

    // The picture as a reader of its PNG file sees it.
    RgbImage read_back(const RgbImage& image)
    {
        ScratchDir dir;
        write_png(image, dir / "picture.png");
        return read_png(dir / "picture.png");
    }

    // The columns of the plot area holding any coloured pixel.
    std::vector<int> coloured_columns(const RgbImage& image, const PictureLayout::Rect& r)
    {
        std::vector<int> columns;
        for (int x = r.x; x < r.x + r.width; ++x) {
            if (coloured_pixels(image, {x, r.y, 1, r.height}) > 0) {
                columns.push_back(x - r.x);
            }
        }
        return columns;
    }
}  // namespace

TEST(FramePicture, OnePanelPerPlaneWithSignedColours)
{
    const auto anode = make_test_anode(20);
    const auto planes = picture_planes(*anode);
    ASSERT_EQ(planes.size(), 3u);
    EXPECT_EQ(planes[2].channels.front(), 200);
    EXPECT_EQ(planes[1].label, "anode 0 face 0 plane v");

    // Bipolar signal on the u plane, unipolar on w, nothing on v, and one
    // trace on a channel of no plane.
    const ITrace::vector traces = {
        std::make_shared<SimpleTrace>(5, 10, ITrace::ChargeSequence{3.0f, 0.0f, -3.0f}),
        std::make_shared<SimpleTrace>(210, 40, ITrace::ChargeSequence{7.0f}),
        std::make_shared<SimpleTrace>(9999, 0, ITrace::ChargeSequence{1.0f}),
    };
    const SimpleFrame frame(4, 0.0, traces, 500.0);
    PictureOptions options;
    options.width = 200;
    options.panel_height = 60;
    options.readout_time = 30000.0;  // 60 ticks: the bipolar pulse spans three columns
    PictureLayout layout;
    const RgbImage image = render_frame_picture(frame, planes, options, &layout);
    ASSERT_EQ(layout.panels.size(), 3u);
    EXPECT_EQ(layout.traces_outside, 1);
    for (const auto& panel : layout.panels) {
        const auto& r = panel.plot;
        EXPECT_EQ(r.width, 200);
        EXPECT_EQ(r.height, 60);
        EXPECT_LE(r.x + r.width, image.width());
        EXPECT_LE(r.y + r.height, image.height());
    }
    bool red = false, blue = false;
    EXPECT_GT(coloured_pixels(image, layout.panels[0].plot, &red, &blue), 0);
    EXPECT_TRUE(red && blue);
    EXPECT_EQ(coloured_pixels(image, layout.panels[1].plot), 0);
    red = blue = false;
    EXPECT_GT(coloured_pixels(image, layout.panels[2].plot, &red, &blue), 0);
    EXPECT_TRUE(red && !blue);
}

// Wrapped wires: face 1's u wires read face 0's u channels 0-9 in reverse and
// channels 10-14 of their own (a longer plane); the two u planes are one panel,
// each channel one row, face 0's order first. Unwrapped planes keep their own.
TEST(FramePicture, WrappedChannelsHaveOneRowInOnePanel)
{
    const auto front = make_test_anode(10)->faces()[0];
    IWirePlane::vector back_planes;
    for (int p = 0; p < 3; ++p) {
        const WirePlaneId id(p == 0 ? WirePlaneLayer::u : p == 1 ? WirePlaneLayer::v : WirePlaneLayer::w, 1, 0);
        IWire::vector wires;
        const int nwires = p == 0 ? 15 : 10;
        for (int w = 0; w < nwires; ++w) {
            const int channel = p == 0 ? (w < 10 ? 9 - w : w) : 1000 + 100 * p + w;
            wires.push_back(std::make_shared<SimpleWire>(id, w, w, channel, Ray(Point(0, 0, w), Point(0, 1, w))));
        }
        back_planes.push_back(std::make_shared<SimpleWirePlane>(p, id, wires, Pimpos(nwires, 0.0, nwires - 1.0)));
    }
    const SimpleAnodePlane anode(3, {front, std::make_shared<SimpleAnodeFace>(1, BoundingBox(), back_planes)});
    const auto planes = picture_planes(anode);
    ASSERT_EQ(planes.size(), 5u);
    EXPECT_EQ(planes[0].label, "anode 3 faces 0+1 plane u");
    EXPECT_EQ(planes[0].channels, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(planes[1].label, "anode 3 face 0 plane v");
    EXPECT_EQ(planes[3].label, "anode 3 face 1 plane v");
    EXPECT_EQ(planes[4].channels.front(), 1200);

    // A trace on a wrapped channel is drawn once, in the u panel's row of
    // channel 2 (of 15 rows); nothing falls outside.
    const SimpleFrame frame(1, 0.0, {std::make_shared<SimpleTrace>(2, 5, ITrace::ChargeSequence{4.0f})}, 500.0);
    PictureOptions options;
    options.width = 30;
    options.panel_height = 15;
    options.readout_time = 15000.0;  // 30 ticks, one column each
    PictureLayout layout;
    const RgbImage image = render_frame_picture(frame, planes, options, &layout);
    ASSERT_EQ(layout.panels.size(), 5u);
    EXPECT_EQ(layout.traces_outside, 0);
    const auto& plot = layout.panels[0].plot;
    EXPECT_EQ(coloured_pixels(image, plot), 1);
    EXPECT_NE(image.at(plot.x + 5, plot.y + plot.height - 1 - 2), white);
    for (std::size_t p = 1; p < layout.panels.size(); ++p) {
        EXPECT_EQ(coloured_pixels(image, layout.panels[p].plot), 0) << p;
    }
}

// A digitized channel sits on its baseline: drawn against zero it fills the
// panel, against its median only the pulse shows; either way the colour bar
// counts in ADC, not mV.
TEST(FramePicture, MedianBaselineShowsOnlyThePulse)
{
    const auto planes = picture_planes(*make_test_anode(20));
    ITrace::ChargeSequence counts(100, 400.0f);
    counts[50] = 480.0f;
    const SimpleFrame frame(0, 0.0, {std::make_shared<SimpleTrace>(205, 0, counts)}, 500.0, SampleUnit::adc_count);
    PictureOptions options;
    options.width = 100;
    options.panel_height = 20;
    options.nticks = 100;
    PictureLayout layout;
    const struct {
        PictureOptions::Baseline baseline;
        int pixels;         // of one wire's row (one pixel high) across 100 ticks
        const char* limit;  // the colour bar's top: the largest sample drawn
    } cases[] = {{PictureOptions::Baseline::zero, 100, "+480 ADC"}, {PictureOptions::Baseline::median, 1, "+80 ADC"}};
    for (const auto& c : cases) {
        options.baseline = c.baseline;
        const RgbImage image = read_back(render_frame_picture(frame, planes, options, &layout));
        EXPECT_EQ(coloured_pixels(image, layout.panels[2].plot), c.pixels);
        EXPECT_TRUE(shows_text(image, layout.panels[2].colour_bar, c.limit)) << c.limit;
        EXPECT_FALSE(shows_text(image, layout.panels[2].colour_bar, "mV"));
    }
}

// Many more ticks than pixels: a one-tick pulse must still show, since a
// pixel shows its largest sample rather than an average.
TEST(FramePicture, NarrowPulseSurvivesDownsampling)
{
    const auto planes = picture_planes(*make_test_anode(1000));
    ITrace::ChargeSequence samples(6000, 0.0f);
    samples[4321] = -1.0f;
    const SimpleFrame frame(0, 0.0, {std::make_shared<SimpleTrace>(777, 0, samples)}, 500.0);
    PictureOptions options;
    options.width = 100;
    options.panel_height = 50;
    PictureLayout layout;
    const RgbImage image = render_frame_picture(frame, planes, options, &layout);
    bool red = false, blue = false;
    EXPECT_GT(coloured_pixels(image, layout.panels[0].plot, &red, &blue), 0);
    EXPECT_TRUE(blue && !red);
}

// The panels span the readout window, not the frame's data: a charge at the
// window's last tick lands in the rightmost column, one at the next tick is
// left out and counted, and an early charge sits near the left edge however
// short the frame's traces are. Without an override the window is the one
// the frame carries.
TEST(FramePicture, PanelSpansTheReadoutWindow)
{
    const auto planes = picture_planes(*make_test_anode(20));
    struct Case {
        double readout_time;  // ns, override; 0: none
        int nticks;           // override, 0: none
        int frame_nticks;     // the frame's window; 0: it carries none
        int window;           // ticks the panel must span
    };
    const Case cases[] = {
        {1e6, 0, 0, 2000},     // the window from readout_time over the 500 ns tick
        {1.2e6, 0, 0, 2400},   // and another, so the window is not a constant
        {1e6, 800, 0, 800},    // nticks overrides readout_time
        {1000.0, 0, 0, 2},     // two ticks: fewer ticks than pixels
        {0, 0, 1300, 1300},    // no override: the frame's window
        {1e6, 0, 1300, 2000},  // readout_time overrides the frame's window
        {0, 800, 1300, 800},   // and so does nticks
        {0, 0, 0, 10000},      // neither says: 5 ms, the transform's default
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("readout_time " + std::to_string(c.readout_time) + " nticks " + std::to_string(c.nticks) +
                     " frame's nticks " + std::to_string(c.frame_nticks));
        PictureOptions options;
        options.width = 200;
        options.panel_height = 20;
        options.readout_time = c.readout_time;
        options.nticks = c.nticks;
        // Plane u: the window's first and last tick; plane v: the tick past
        // the window.
        const SimpleFrame edges(0, 0.0,
                                {std::make_shared<SimpleTrace>(3, 0, ITrace::ChargeSequence{1.0f}),
                                 std::make_shared<SimpleTrace>(4, c.window - 1, ITrace::ChargeSequence{2.0f}),
                                 std::make_shared<SimpleTrace>(105, c.window, ITrace::ChargeSequence{5.0f})},
                                500.0, SampleUnit::millivolt, c.frame_nticks);
        PictureLayout layout;
        const RgbImage image = read_back(render_frame_picture(edges, planes, options, &layout));
        EXPECT_EQ(layout.nticks, c.window);
        const std::vector<int> u = coloured_columns(image, layout.panels[0].plot);
        ASSERT_FALSE(u.empty());
        EXPECT_EQ(u.front(), 0);
        EXPECT_EQ(u.back(), options.width - 1);
        EXPECT_EQ(coloured_pixels(image, layout.panels[1].plot), 0);
        EXPECT_EQ(layout.samples_outside, 1);

        // A frame whose only trace ends at tick 2: its charge at tick 1 is
        // drawn where tick 1 of the window lies.
        const SimpleFrame early(1, 0.0, {std::make_shared<SimpleTrace>(207, 0, ITrace::ChargeSequence{0.0f, 3.0f})},
                                500.0, SampleUnit::millivolt, c.frame_nticks);
        const RgbImage early_image = read_back(render_frame_picture(early, planes, options, &layout));
        const std::vector<int> w = coloured_columns(early_image, layout.panels[2].plot);
        ASSERT_FALSE(w.empty());
        const double per_tick = double(options.width) / c.window;
        EXPECT_NEAR(w.front(), per_tick, 1.0);
        EXPECT_LT(w.back(), 2 * per_tick + 1.0);
    }
}

// The labels say what the axes measure: times in us from the frame's start
// below the plot, tick numbers above it, the samples' unit on the colour
// bar, and each panel's plane and channel range in its title.
TEST(FramePicture, LabelsGiveTimesTicksUnitAndPlanes)
{
    const auto planes = picture_planes(*make_test_anode(20));
    PictureOptions options;
    options.width = 400;
    options.panel_height = 40;
    options.readout_time = 1e6;
    // Starting at 1 ms with a 500 ns tick: times 1000 to 2000 us over ticks
    // 0 to 2000, so labels such as 1200 are times only and 1500 ticks only.
    const SimpleFrame frame(7, 1e6, {std::make_shared<SimpleTrace>(210, 5, ITrace::ChargeSequence{4.0f})}, 500.0);
    PictureLayout layout;
    const RgbImage image = read_back(render_frame_picture(frame, planes, options, &layout));
    ASSERT_EQ(layout.panels.size(), 3u);
    const char* names[] = {"frame 7: anode 0 face 0 plane u, channels 0-19",
                           "frame 7: anode 0 face 0 plane v, channels 100-119",
                           "frame 7: anode 0 face 0 plane w, channels 200-219"};
    for (std::size_t p = 0; p < 3; ++p) {
        SCOPED_TRACE("panel " + std::to_string(p));
        const auto& panel = layout.panels[p];
        EXPECT_TRUE(shows_text(image, panel.title, names[p]));
        EXPECT_TRUE(shows_text(image, panel.time_axis, "time (us)"));
        EXPECT_TRUE(shows_text(image, panel.time_axis, "1200"));
        EXPECT_TRUE(shows_text(image, panel.time_axis, "2000"));
        EXPECT_FALSE(shows_text(image, panel.time_axis, "1500"));
        EXPECT_TRUE(shows_text(image, panel.tick_axis, "tick"));
        EXPECT_TRUE(shows_text(image, panel.tick_axis, "1500"));
        EXPECT_FALSE(shows_text(image, panel.tick_axis, "1200"));
        EXPECT_TRUE(shows_text(image, panel.colour_bar, "mV"));
        // Every region lies inside the picture, outside the plot area.
        for (const auto& r : {panel.title, panel.tick_axis, panel.time_axis, panel.colour_bar}) {
            EXPECT_GE(r.x, 0);
            EXPECT_LE(r.x + r.width, image.width());
            EXPECT_LE(r.y + r.height, image.height());
            const bool apart = r.x + r.width <= panel.plot.x || r.x >= panel.plot.x + panel.plot.width ||
                               r.y + r.height <= panel.plot.y || r.y >= panel.plot.y + panel.plot.height;
            EXPECT_TRUE(apart);
        }
    }
    // The colour limit of the w panel, its largest sample.
    EXPECT_TRUE(shows_text(image, layout.panels[2].colour_bar, "+4 mV"));
    EXPECT_TRUE(shows_text(image, layout.panels[2].colour_bar, "-4 mV"));
    // The plot areas of a layout are where picture_plot_area says.
    for (int p = 0; p < 3; ++p) {
        const auto r = picture_plot_area(options, p);
        EXPECT_EQ(r.x, layout.panels[std::size_t(p)].plot.x);
        EXPECT_EQ(r.y, layout.panels[std::size_t(p)].plot.y);
    }
}

// A window that the frame's tick cannot count is refused, naming the keys,
// as are settings that can never draw one.
TEST(FramePicture, WindowThatCannotBeCountedIsRefused)
{
    const auto planes = picture_planes(*make_test_anode(4));
    struct Case {
        double tick, readout_time;
    };
    const Case cases[] = {
        {0.0, 1e6},     // no tick
        {-500.0, 1e6},  // negative tick
        {500.0, 100},   // shorter than a tick
        {1e-6, 1e6},    // more ticks than can be numbered
    };
    for (const auto& c : cases) {
        PictureOptions options;
        options.readout_time = c.readout_time;
        const SimpleFrame frame(2, 0.0, {}, c.tick);
        try {
            render_frame_picture(frame, planes, options);
            ADD_FAILURE() << "tick " << c.tick << " readout_time " << c.readout_time;
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("\"readout_time\""));
            EXPECT_THAT(e.what(), HasSubstr("frame 2"));
        }
    }
    // nticks needs no tick.
    PictureOptions options;
    options.nticks = 10;
    options.width = options.panel_height = 16;
    EXPECT_NO_THROW(render_frame_picture(SimpleFrame(2, 0.0, {}, 0.0), planes, options));

    ScratchDir dir;
    for (const char* key : {"readout_time", "nticks"}) {
        FramePictureSink sink;
        Configuration cfg;
        cfg["filename"] = dir / "p.png";
        cfg[key] = -1;
        try {
            sink.configure(cfg);
            ADD_FAILURE() << key;
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::string("\"") + key + "\""));
        }
    }
}

TEST(FramePicture, ColourScaleIsSymmetricAboutZero)
{
    EXPECT_EQ(diverging_color(0.0, 5.0), white);
    const Rgb plus = diverging_color(2.0, 4.0), minus = diverging_color(-2.0, 4.0);
    // Equal magnitudes are equally far from white, towards red and blue.
    auto distance = [](Rgb c) { return 765 - c.r - c.g - c.b; };
    EXPECT_NEAR(distance(plus), distance(minus), 60);
    EXPECT_GT(plus.r, plus.b);
    EXPECT_GT(minus.b, minus.r);
    EXPECT_EQ(diverging_color(9.0, 4.0), diverging_color(4.0, 4.0));  // clipped at the limit
}

TEST(FramePictureSink, PictureNamesCarryTheFrameIdentifier)
{
    ScratchDir dir;
    struct Case {
        std::string pattern, expected;
    };
    const Case cases[] = {
        {"frame.png", "frame_3.png"},
        {"pic-{ident}-x.png", "pic-3-x.png"},
    };
    for (const auto& c : cases) {
        // The sink needs an anode only when configured; the naming rule is
        // checked on a configured sink with a registered anode elsewhere.
        FramePictureSink sink;
        Configuration cfg;
        cfg["filename"] = dir / c.pattern;
        cfg["anode"] = "";
        EXPECT_THROW(sink.configure(cfg), FactoryException);  // an anode is required
        EXPECT_EQ(sink.picture_path(3), dir / c.expected);
    }
}

TEST(Png, WritesAndReadsBackPixels)
{
    ScratchDir dir;
    RgbImage image(7, 5);
    image.set(0, 0, {1, 2, 3});
    image.fill_rect(2, 1, 3, 3, {200, 10, 20});
    image.set(99, 99, {0, 0, 0});  // outside: ignored
    write_png(image, dir / "a.png");
    const RgbImage back = read_png(dir / "a.png");
    EXPECT_EQ(back.width(), 7);
    EXPECT_EQ(back.height(), 5);
    EXPECT_EQ(back.bytes(), image.bytes());

    EXPECT_THROW(write_png(image, dir / "missing/a.png"), IOError);
    Corvane::Formats::test::write_text(dir / "fake.png", "not a picture");
    EXPECT_THROW(read_png(dir / "fake.png"), ValueError);
    EXPECT_THROW(RgbImage(0, 3), ValueError);
}

TEST(BitmapFont, DrawsKnownGlyphsAndFallsBack)
{
    EXPECT_EQ(BitmapFont::text_length("AB"), 11);
    EXPECT_EQ(BitmapFont::text_length("", 2), 0);
    EXPECT_NE(BitmapFont::glyph('m'), BitmapFont::glyph('M'));  // units read as written: mV is not MV
    EXPECT_NE(BitmapFont::glyph('u'), BitmapFont::glyph('?'));
    EXPECT_EQ(BitmapFont::glyph('~'), BitmapFont::glyph('?'));
    EXPECT_NE(BitmapFont::glyph('0'), BitmapFont::glyph('O'));

    // The same text drawn across and upward covers the same number of pixels,
    // inside the extent the font reports.
    RgbImage across(40, 40), upward(40, 40);
    BitmapFont::draw(across, 2, 2, "T1", {0, 0, 0}, 2);
    BitmapFont::draw(upward, 2, 37, "T1", {0, 0, 0}, 2, TextDirection::upward);
    auto dark = [](const RgbImage& im, int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = 0; y < im.height(); ++y) {
            for (int x = 0; x < im.width(); ++x) {
                const bool in = x >= x0 && x < x1 && y >= y0 && y < y1;
                n += (im.at(x, y) != Rgb{255, 255, 255}) ? (in ? 1 : 1000) : 0;
            }
        }
        return n;
    };
    const int len = BitmapFont::text_length("T1", 2), h = BitmapFont::text_height(2);
    const int n = dark(across, 2, 2, 2 + len, 2 + h);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 1000);  // nothing outside the reported extent
    EXPECT_EQ(dark(upward, 2, 38 - len, 2 + h, 38), n);
}

// A sink given no window draws the one each frame carries (100 ticks here,
// not the 10000 of 5 ms); "readout_time" given to it still wins.
TEST(FramePictureSink, FollowsTheFramesWindowUnlessOverridden)
{
    PluginManager::instance().add("CorvaneStd");
    Configuration face;
    Configuration c0(Json::arrayValue), c1(Json::arrayValue);
    for (double v : {0.0, -100.0, -100.0})
        c0.append(v);
    for (double v : {100.0, 100.0, 100.0})
        c1.append(v);
    face["sensitive"].append(c0);
    face["sensitive"].append(c1);
    Configuration plane;
    plane["x"] = 5.0;
    plane["angle"] = 0.0;
    plane["pitch"] = 5.0;
    plane["nwires"] = 4;
    plane["first_channel"] = 0;
    face["planes"].append(plane);
    Configuration anode;
    anode["anode"]["faces"].append(face);
    Factory::lookup<IConfigurable>("AnodePlane", "picture_window")->configure(anode);

    ScratchDir dir;
    const struct {
        const char* what;
        Configuration readout_time;  // null: not given
        int last_column;             // of the charge at tick 99 on a 200-pixel plot
    } cases[] = {
        {"the frame's 100 ticks", Configuration(), 199},
        {"readout_time of 200 ticks", 100000.0, 99},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FramePictureSink sink;
        Configuration cfg = sink.default_configuration();  // as the runner gives it
        cfg["filename"] = dir / "window.png";
        cfg["anode"] = "AnodePlane:picture_window";
        cfg["width"] = 200;
        cfg["panel_height"] = 16;
        if (!c.readout_time.isNull()) {
            cfg["readout_time"] = c.readout_time;
        }
        sink.configure(cfg);
        const auto frame = std::make_shared<SimpleFrame>(
            0, 0.0, ITrace::vector{std::make_shared<SimpleTrace>(1, 99, ITrace::ChargeSequence{3.0f})}, 500.0,
            SampleUnit::millivolt, 100);
        ASSERT_TRUE(sink(frame));
        PictureOptions options;
        options.width = 200;
        options.panel_height = 16;
        const std::vector<int> columns =
            coloured_columns(read_png(dir / "window_0.png"), picture_plot_area(options, 0));
        ASSERT_FALSE(columns.empty());
        EXPECT_EQ(columns.back(), c.last_column);
    }
}
