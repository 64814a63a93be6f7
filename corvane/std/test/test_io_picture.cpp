#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Formats/BitmapFont.h"
#include "Corvane/Std/FramePictureSink.h"
#include "Corvane/Formats/Png.h"
#include "Corvane/Util/Exceptions.h"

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
                wires.push_back(std::make_shared<SimpleWire>(id, w, w, 100 * p + w, Ray(Point(0, 0, w), Point(0, 1, w))));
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
}  // namespace

TEST(FramePicture, OnePanelPerPlaneWithSignedColours)
{
    const auto anode = make_test_anode(20);
    const auto planes = picture_planes(*anode);
    ASSERT_EQ(planes.size(), 3u);
    EXPECT_EQ(planes[2].channels.front(), 200);
    EXPECT_THAT(planes[1].label, HasSubstr("PLANE V"));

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
    PictureLayout layout;
    const RgbImage image = render_frame_picture(frame, planes, options, &layout);
    ASSERT_EQ(layout.panels.size(), 3u);
    EXPECT_EQ(layout.traces_outside, 1);
    for (const auto& r : layout.panels) {
        EXPECT_EQ(r.width, 200);
        EXPECT_EQ(r.height, 60);
        EXPECT_LE(r.x + r.width, image.width());
        EXPECT_LE(r.y + r.height, image.height());
    }
    bool red = false, blue = false;
    EXPECT_GT(coloured_pixels(image, layout.panels[0], &red, &blue), 0);
    EXPECT_TRUE(red && blue);
    EXPECT_EQ(coloured_pixels(image, layout.panels[1]), 0);
    red = blue = false;
    EXPECT_GT(coloured_pixels(image, layout.panels[2], &red, &blue), 0);
    EXPECT_TRUE(red && !blue);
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
    EXPECT_GT(coloured_pixels(image, layout.panels[0], &red, &blue), 0);
    EXPECT_TRUE(blue && !red);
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
    EXPECT_EQ(BitmapFont::glyph('a'), BitmapFont::glyph('A'));  // small letters drawn as capitals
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
