/*
 * Draws each frame as a picture with one panel for each wire plane, or for several planes that
 * share channels, with channels upwards and ticks across. configure() checks the options and turns
 * the anode into a list of planes that later calls reuse. For a frame, render_frame_picture()
 * settles the window in ticks, reduces the samples to a grid no finer than the pixels, then paints
 * grid, axes and colour bar. It reports what fell outside through a layout, from which the sink
 * logs warnings before writing the picture. The identifiers of written pictures are kept for the
 * closing summary.
 */
#include "Corvane/Std/FramePictureSink.h"

#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Formats/BitmapFont.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/String.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>

CORVANE_FACTORY(FramePictureSink, Corvane::Std::FramePictureSink, Corvane::IFrameSink, Corvane::IConfigurable)

namespace Corvane::Std {

    using namespace Corvane::Formats;

    namespace {
        const Rgb white{255, 255, 255}, black{0, 0, 0}, grey{120, 120, 120};
        const Rgb blue{33, 102, 172}, red{178, 24, 43};

        // Margins around each panel's plot area, in pixels: the title and
        // the tick axis above, the time axis below, the channel axis left
        // and the colour bar right.
        constexpr int margin_left = 64, margin_right = 108, margin_top = 32, margin_bottom = 34, font_scale = 1;
        // The title and tick label rows count down from the top of the panel, the two time rows
        // from the bottom of the plot area. They have to leave room for the text within margin_top
        // and margin_bottom, or the labels of neighbouring panels run into each other.
        constexpr int title_row = 3, tick_label_row = 17, time_label_row = 7, time_name_row = 19;
        // Gap, bar and the 4 pixels before its labels use 28 of the 108 pixels of margin_right,
        // which leaves 80 for a limit and its unit. Widening the bar takes space from that text.
        constexpr int colour_bar_gap = 12, colour_bar_width = 12;
        // Axis labels are spaced at least this far apart, in pixels.
        constexpr int label_spacing = 64;

        // Null stands for any other layer; picture_planes() then names the plane by its ident.
        const char* layer_name(const WirePlaneId& id)
        {
            switch (id.layer()) {
                case WirePlaneLayer::u:
                    return "u";
                case WirePlaneLayer::v:
                    return "v";
                case WirePlaneLayer::w:
                    return "w";
                default:
                    return nullptr;
            }
        }

        // The median sample of a trace (the upper middle one of an even count).
        float median_of(std::vector<float> samples)
        {
            // Without samples, middle would be the end iterator, which must not be dereferenced.
            if (samples.empty()) {
                return 0.0f;
            }
            const auto middle = samples.begin() + long(samples.size() / 2);
            // nth_element puts at this index the value a full sort would put there and reorders
            // the others, so the function works on its own copy of the samples. For 4, 1, 3, 2 the
            // index is 2 and the result is 3.
            std::nth_element(samples.begin(), middle, samples.end());
            return *middle;
        }

        // Significant digits of the numbers in labels and messages.
        constexpr int label_digits = 3;

        // An axis value without the rounding noise of a multiple of a step.
        std::string axis_text(double v)
        {
            char buf[32];
            // Values closer to zero than 1e-9 are printed as plain 0, where a rounding remainder
            // could otherwise appear as -0 or as a tiny power of ten.
            std::snprintf(buf, sizeof buf, "%.6g", std::abs(v) < 1e-9 ? 0.0 : v);
            return buf;
        }

        // The unit of the frame's samples, for the colour bar: millivolts of
        // induced signal, or counts of a digitized frame.
        std::string sample_unit_text(const IFrame& frame)
        {
            return frame.sample_unit() == SampleUnit::adc_count ? "ADC" : "mV";
        }

        // The smallest step of 1, 2 or 5 times a power of ten that puts at
        // most max_labels + 1 labels on a span.
        double nice_step(double span, int max_labels)
        {
            // The span must be above zero for the logarithm, which draw_axis() ensures. A span of
            // 9600 with 12 labels gives raw 800 and decade 100; 100, 200 and 500 are too small, so
            // the fallback returns 1000. The fallback is large enough because raw lies below the
            // next power of ten.
            const double raw = span / std::max(1, max_labels);
            const double decade = std::pow(10.0, std::floor(std::log10(raw)));
            for (double m : {1.0, 2.0, 5.0}) {
                if (m * decade >= raw) {
                    return m * decade;
                }
            }
            return 10.0 * decade;
        }

        // Labelled marks at multiples of a nice step along [lo, hi] drawn
        // across pw pixels from x0: mark pixels from mark_y, labels at label_y.
        void draw_axis(RgbImage& image, int x0, int pw, double lo, double hi, int mark_y, int label_y)
        {
            if (!(hi > lo)) {
                return;  // a window of no length (a frame without a tick): nothing to mark
            }
            // The plot width sets how many labels fit: 800 pixels at a spacing of 64 allow 12. A
            // plot narrower than the spacing still asks for one.
            const double step = nice_step(hi - lo, std::max(1, pw / label_spacing));
            // Each position is computed as k times the step, not by adding steps up, so rounding
            // errors do not accumulate. The 1e-9 tolerances keep a mark that falls on either end
            // of the range despite rounding. From 250 to 5050 in steps of 500, k runs from 1 to
            // 10.
            for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + 1e-9 * step; k += 1.0) {
                const double v = k * step;
                // A mark exactly at hi would land on pixel pw, one past the plot, so it is pulled
                // back to the last column.
                const int px = x0 + std::min(pw - 1, int(std::lround((v - lo) / (hi - lo) * pw)));
                image.fill_rect(px, mark_y, 1, 4, black);
                const std::string text = axis_text(v);
                const int len = BitmapFont::text_length(text, font_scale);
                // The label is centred on its mark but shifted inwards where it would cross the
                // image's edge.
                BitmapFont::draw(image, std::clamp(px - len / 2, 0, image.width() - len), label_y, text, black,
                                 font_scale);
            }
        }

        // A frame that does not say its window is drawn over the
        // simulation's default readout time.
        constexpr double unsaid_readout_time = 5 * units::ms;

        // The ticks across the panels: an override, or the frame's window,
        // or the readout window counted as the simulation counts it (whole
        // ticks, truncated).
        int window_ticks(const IFrame& frame, const PictureOptions& options)
        {
            // The order sets the precedence: an explicit tick count wins, then an explicit readout
            // time, then the frame's own count, and last the default time. The result is at least
            // 1 on each path, which the divisions by nticks in render_frame_picture() depend on.
            if (options.nticks > 0) {
                return options.nticks;
            }
            if (!(options.readout_time > 0) && frame.nticks() > 0) {
                return frame.nticks();
            }
            const double readout_time = options.readout_time > 0 ? options.readout_time : unsaid_readout_time;
            const double tick = frame.tick();
            // The division comes before the check on tick, which is harmless in floating point: a
            // zero tick gives infinity or NaN, and the negated comparisons below reject both. The
            // upper bound keeps the conversion to int defined. A window of 5000000 ns with a tick
            // of 300 ns gives 16666 ticks, the fraction being dropped.
            const double n = readout_time / tick;
            if (!(tick > 0) || !(n >= 1.0 && n <= double(std::numeric_limits<int>::max()))) {
                BOOST_THROW_EXCEPTION(
                    ValueError() << errmsg{
                        "frame picture: frame " + std::to_string(frame.ident()) + " has tick " +
                        String::number_text(tick, label_digits) + " ns, which does not count a readout window of " +
                        String::number_text(readout_time, label_digits) +
                        " ns in whole ticks (1 to 2147483647): give \"readout_time\" in ns, or \"nticks\""});
            }
            return int(n);
        }
    }  // namespace

    Rgb diverging_color(double v, double limit)
    {
        // The limit must be above zero, or the division has no meaningful result. Values beyond it
        // take the full end colour, and zero is white. At minus half the limit, f is -0.5 and each
        // component goes halfway from white to blue, giving 144, 179, 214.
        const double f = std::clamp(v / limit, -1.0, 1.0);
        const Rgb& end = f < 0 ? blue : red;
        const double a = std::abs(f);
        auto mix = [a](std::uint8_t from, std::uint8_t to) {
            return std::uint8_t(std::lround(double(from) + a * (double(to) - double(from))));
        };
        return {mix(white.r, end.r), mix(white.g, end.g), mix(white.b, end.b)};
    }

    std::vector<PicturePlane> picture_planes(const IAnodePlane& anode)
    {
        std::vector<PicturePlane> planes;
        std::vector<std::vector<int>> faces_of;  // the faces each panel draws
        std::map<int, std::size_t> panel_of;     // channel -> its panel
        for (const auto& face : anode.faces()) {
            for (const auto& plane : face->planes()) {
                // A plane that shares a channel with an earlier one (wires
                // wrapped around the frame) joins that plane's panel, so each
                // channel has one row.
                std::size_t panel = planes.size();
                // The first wire whose channel already has a panel decides for the whole plane. If
                // none has, panel keeps the value planes.size(), which marks the plane as needing
                // a panel of its own.
                for (const auto& wire : plane->wires()) {
                    const auto it = panel_of.find(wire->channel());
                    if (it != panel_of.end()) {
                        panel = it->second;
                        break;
                    }
                }
                if (panel == planes.size()) {
                    const char* layer = layer_name(plane->planeid());
                    planes.push_back({layer ? std::string(layer) : std::to_string(plane->ident()), {}});
                    faces_of.emplace_back();
                }
                // Several planes of one face can join the same panel. They come one after another,
                // so comparing with the last entry is enough to list a face once.
                if (faces_of[panel].empty() || faces_of[panel].back() != face->ident()) {
                    faces_of[panel].push_back(face->ident());
                }
                for (const auto& wire : plane->wires()) {
                    // emplace() fails for a channel that is already known, so a channel read by
                    // several wires gets one row, placed where its first wire came. The position
                    // in channels is the row that render_frame_picture() uses.
                    if (panel_of.emplace(wire->channel(), panel).second) {
                        planes[panel].channels.push_back(wire->channel());
                    }
                }
            }
        }
        // Labels: "anode 0 face 1 plane v", or "anode 0 faces 0+1 plane u".
        for (std::size_t p = 0; p < planes.size(); ++p) {
            // The full label has to wait until all faces are visited, as a later face may still
            // join a panel. Until then the label holds just the plane's name.
            std::string faces;
            for (const int f : faces_of[p]) {
                faces += (faces.empty() ? "" : "+") + std::to_string(f);
            }
            planes[p].label = "anode " + std::to_string(anode.ident()) +
                              (faces_of[p].size() > 1 ? " faces " : " face ") + faces + " plane " + planes[p].label;
        }
        return planes;
    }

    PictureLayout::Rect picture_plot_area(const PictureOptions& options, int panel)
    {
        // Panels are stacked in blocks of equal height. With a panel height of 200 a block is 32 +
        // 200 + 34 = 266 pixels, so the plot of panel 1 starts at y = 298. The image height in
        // render_frame_picture() uses the same sum and has to change with it.
        const int block = margin_top + options.panel_height + margin_bottom;
        return {margin_left, panel * block + margin_top, options.width, options.panel_height};
    }

    RgbImage render_frame_picture(const IFrame& frame, const std::vector<PicturePlane>& planes,
                                  const PictureOptions& options, PictureLayout* layout)
    {
        if (planes.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"frame picture: the anode has no wire planes to draw"});
        }
        const int nticks = window_ticks(frame, options);
        const int pw = options.width, ph = options.panel_height;
        RgbImage image(margin_left + pw + margin_right, (margin_top + ph + margin_bottom) * int(planes.size()));

        // Channel -> (panel, row).
        std::map<int, std::pair<std::size_t, int>> where;
        for (std::size_t p = 0; p < planes.size(); ++p) {
            for (std::size_t r = 0; r < planes[p].channels.size(); ++r) {
                where.emplace(planes[p].channels[r], std::make_pair(p, int(r)));
            }
        }
        // A frame without a trace list is treated as one with no traces, so it still yields a
        // picture with axes.
        const auto traces = frame.traces() ? frame.traces() : std::make_shared<const ITrace::vector>();

        // Per panel, a grid of at most one cell a pixel holding the sample of
        // largest magnitude that falls in it.
        struct Grid {
            int rows = 1, cols = 1;
            std::vector<float> cell;
            double largest = 0.0;
        };
        std::vector<Grid> grids(planes.size());
        for (std::size_t p = 0; p < planes.size(); ++p) {
            Grid& g = grids[p];
            // At least one row is kept for a plane without channels, so the painting loop below
            // has a cell to read. With fewer channels than pixels a row covers several pixels;
            // with more, several channels share a row.
            g.rows = std::max(1, std::min(int(planes[p].channels.size()), ph));
            g.cols = std::min(nticks, pw);
            g.cell.assign(std::size_t(g.rows) * std::size_t(g.cols), 0.0f);
        }
        int outside = 0, samples_outside = 0;
        for (const auto& trace : *traces) {
            auto it = where.find(trace->channel());
            if (it == where.end()) {
                ++outside;
                continue;
            }
            const auto [p, row] = it->second;
            Grid& g = grids[p];
            const int nrows = int(planes[p].channels.size());
            // nrows cannot be zero here, since the channel was found in this panel. With 480
            // channels on 240 rows, channels in rows 100 and 101 both go to grid row 50. The
            // product is formed in 64 bits so that it cannot overflow before the division.
            const int gr = int(std::int64_t(row) * g.rows / nrows);
            const auto& q = trace->charge();
            // The median is taken over the whole trace, including samples outside the window.
            const float zero = options.baseline == PictureOptions::Baseline::median ? median_of(q) : 0.0f;
            for (std::size_t k = 0; k < q.size(); ++k) {
                const float v = q[k] - zero;
                const std::int64_t tick = std::int64_t(trace->tbin()) + std::int64_t(k);
                if (tick < 0 || tick >= nticks) {
                    // Samples that equal the baseline would be invisible anyway, so they are not
                    // counted and cause no warning.
                    samples_outside += v != 0.0f ? 1 : 0;
                    continue;
                }
                // With 9600 ticks on 800 columns, ticks 24 to 35 all fall into column 2. As tick
                // is below nticks, the result stays below g.cols.
                const int gc = int(tick * g.cols / nticks);
                float& c = g.cell[std::size_t(gr) * std::size_t(g.cols) + std::size_t(gc)];
                // Keeping the extreme sample with its sign, instead of an average, lets a pulse of
                // a single tick stay visible when many ticks share a column. Of two equal
                // magnitudes the earlier one stays.
                if (std::abs(v) > std::abs(c)) {
                    c = v;
                }
                g.largest = std::max(g.largest, double(std::abs(v)));
            }
        }

        // The layout is optional. Its panels are cleared first, so a caller may pass the same
        // object for several frames.
        if (layout) {
            layout->panels.clear();
            layout->nticks = nticks;
            layout->traces_outside = outside;
            layout->samples_outside = samples_outside;
        }
        const int text_h = BitmapFont::text_height(font_scale);
        // The end time is derived from the same tick count as the grid, so the time axis below the
        // plot lines up with the tick axis above it.
        const double t0 = frame.time() / units::us, t1 = (frame.time() + nticks * frame.tick()) / units::us;
        const std::string unit = sample_unit_text(frame);
        for (std::size_t p = 0; p < planes.size(); ++p) {
            const Grid& g = grids[p];
            const PictureLayout::Rect plot = picture_plot_area(options, int(p));
            const int x0 = plot.x, y0 = plot.y, top = y0 - margin_top;
            // Without a fixed scale each panel is scaled by its own largest sample inside the
            // window, so equal colours in two panels can mean different values. The final 1.0
            // avoids a division by zero when a panel holds nothing but zeros.
            const double limit = options.scale > 0 ? options.scale : (g.largest > 0 ? g.largest : 1.0);
            for (int py = 0; py < ph; ++py) {
                // The first wire at the bottom of the panel.
                const int gr = int(std::int64_t(ph - 1 - py) * g.rows / ph);
                for (int px = 0; px < pw; ++px) {
                    // This inverts the column mapping used when filling: with 100 columns on 800
                    // pixels, each column is painted 8 pixels wide.
                    const int gc = int(std::int64_t(px) * g.cols / pw);
                    const float v = g.cell[std::size_t(gr) * std::size_t(g.cols) + std::size_t(gc)];
                    if (v != 0.0f) {
                        image.set(x0 + px, y0 + py, diverging_color(v, limit));
                    }
                }
            }
            image.frame_rect(x0 - 1, y0 - 1, pw + 2, ph + 2, black);

            // Title: the frame, the plane's name and its channel range.
            const auto& chans = planes[p].channels;
            std::string title = "frame " + std::to_string(frame.ident()) + ": " + planes[p].label;
            if (!chans.empty()) {
                // Channels are listed in the order of the wires, which need not be ascending, so
                // the ends of the range are searched for.
                const auto [lowest, highest] = std::minmax_element(chans.begin(), chans.end());
                title += ", channels " + std::to_string(*lowest) + "-" + std::to_string(*highest);
            }
            BitmapFont::draw(image, x0, top + title_row, title, black, font_scale);

            // Tick numbers above the plot, named at the left; times in us
            // below it, named underneath.
            draw_axis(image, x0, pw, 0.0, double(nticks), y0 - 5, top + tick_label_row);
            const std::string tick_name = "tick";
            BitmapFont::draw(image, x0 - 7 - BitmapFont::text_length(tick_name, font_scale) - 8, top + tick_label_row,
                             tick_name, black, font_scale);
            draw_axis(image, x0, pw, t0, t1, y0 + ph + 1, y0 + ph + time_label_row);
            const std::string time_name = "time (us)";
            BitmapFont::draw(image, x0 + pw / 2 - BitmapFont::text_length(time_name, font_scale) / 2,
                             y0 + ph + time_name_row, time_name, black, font_scale);

            // Channel axis: the first, middle and last wire's channel, then its name.
            const int nrows = int(chans.size());
            const int marks[] = {0, nrows / 2, nrows - 1};
            for (int r : marks) {
                // For a panel without channels all three marks are skipped here, before the
                // division by nrows below.
                if (r < 0 || r >= nrows) {
                    continue;
                }
                // The mark sits at the middle of the row's band, counted up from the bottom as in
                // the plot. With 4 channels on 200 pixels, row 0 is marked 25 pixels above the
                // lowest one and row 3 at 175.
                const int py = y0 + ph - 1 - int((std::int64_t(r) * ph + ph / 2) / nrows);
                image.fill_rect(x0 - 5, py, 4, 1, black);
                const std::string text = std::to_string(chans[std::size_t(r)]);
                BitmapFont::draw(image, x0 - 7 - BitmapFont::text_length(text, font_scale), py - text_h / 2, text,
                                 black, font_scale);
            }
            const std::string chan_name = "channel";
            // Upward text starts at its lower end, so half its length is added to the plot's
            // middle to centre it.
            BitmapFont::draw(image, 4, y0 + ph / 2 + BitmapFont::text_length(chan_name, font_scale) / 2, chan_name,
                             black, font_scale, TextDirection::upward);

            // Colour bar with its limits in the samples' unit.
            const int bx = x0 + pw + colour_bar_gap, bw = colour_bar_width;
            for (int py = 0; py < ph; ++py) {
                // Each line is coloured for the value at its centre, from just below +limit at the
                // top to just above -limit at the bottom. For 200 lines the first is 0.995 times
                // the limit.
                const double v = limit * (1.0 - 2.0 * (py + 0.5) / ph);
                image.fill_rect(bx, y0 + py, bw, 1, diverging_color(v, limit));
            }
            image.frame_rect(bx - 1, y0 - 1, bw + 2, ph + 2, grey);
            BitmapFont::draw(image, bx + bw + 4, y0, "+" + String::number_text(limit, label_digits) + " " + unit, black,
                             font_scale);
            BitmapFont::draw(image, bx + bw + 4, y0 + ph / 2 - text_h / 2, "0", black, font_scale);
            BitmapFont::draw(image, bx + bw + 4, y0 + ph - text_h,
                             "-" + String::number_text(limit, label_digits) + " " + unit, black, font_scale);

            if (layout) {
                // The strips for title and time axis span the whole image. The tick strip ends
                // where the colour bar begins, and the bar's own strip runs from its frame to the
                // right edge so that it includes the labels.
                const int right = image.width() - bx;
                layout->panels.push_back({plot,
                                          {0, top, image.width(), tick_label_row},
                                          {0, top + tick_label_row, bx, margin_top - tick_label_row},
                                          {0, y0 + ph + 1, image.width(), margin_bottom - 1},
                                          {bx - 1, y0 - 1, right + 1, ph + 2}});
            }
        }
        return image;
    }

    FramePictureSink::FramePictureSink() = default;
    FramePictureSink::~FramePictureSink() = default;

    const ConfigKeys& FramePictureSink::keys()
    {
        // Defaults come from a default-constructed PictureOptions, so the table and the rendering
        // code cannot drift apart.
        const PictureOptions options;
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("FramePictureSink", {
            {"filename", "", "", "picture file; frame N goes to NAME_N.png, or where \"{ident}\" stands", "path"},
            {"anode", "", "", "the anode whose planes are drawn, one panel a plane", "type:name"},
            {"width", options.width, "pixels", "width of each panel's plot area (16 to 10000)"},
            {"panel_height", options.panel_height, "pixels", "height of each panel's plot area (16 to 4000)"},
            {"scale", options.scale, "mV", "colour limit (ADC counts for digitized frames); 0: each panel's largest |sample|"},
            {"readout_time", Configuration(), "ns",
             "readout window drawn from the frame's start, overriding the frame's; not given: the frame's window",
             "number"},
            {"nticks", options.nticks, "",
             "ticks across, overriding the frame's window and \"readout_time\"; 0: the readout window"},
            {"baseline", "zero", "", "drawn as zero: \"zero\", or \"median\", each trace's median (digitized frames)"},
        });
        // clang-format on
        return table;
    }

    Configuration FramePictureSink::default_configuration() const
    {
        Configuration cfg = keys().defaults();
        cfg["filename"] = m_filename;
        cfg["width"] = m_options.width;
        cfg["panel_height"] = m_options.panel_height;
        cfg["scale"] = m_options.scale;
        // Zero means not given and is written as null, because configure() rejects an explicit 0.
        cfg["readout_time"] = m_options.readout_time > 0 ? Configuration(m_options.readout_time) : Configuration();
        cfg["nticks"] = m_options.nticks;
        cfg["baseline"] = m_options.baseline == PictureOptions::Baseline::median ? "median" : "zero";
        return cfg;
    }

    void FramePictureSink::configure(const Configuration& cfg)
    {
        m_filename = get<std::string>(cfg, "filename", m_filename);
        check_outputs_of(cfg);
        // The summary therefore covers the pictures drawn since the last configure().
        m_drawn.clear();
        m_options.width = get<int>(cfg, "width", m_options.width);
        m_options.panel_height = get<int>(cfg, "panel_height", m_options.panel_height);
        m_options.scale = get<double>(cfg, "scale", m_options.scale);
        m_options.nticks = get<int>(cfg, "nticks", m_options.nticks);
        // Not given (null): the window is the frame's.
        const double readout_time =
            cfg.isMember("readout_time") ? get<double>(cfg, "readout_time", 0.0) : m_options.readout_time;
        // Null or a missing key skips the check, while a given 0 is refused. The comparison is
        // negated so that NaN fails it too.
        if (!cfg["readout_time"].isNull() && !(readout_time > 0 && std::isfinite(readout_time))) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: \"readout_time\" is " +
                                                         String::number_text(readout_time, label_digits) +
                                                         " ns (the readout window drawn must be above 0): times are "
                                                         "in ns, 5 ms is 5000000"});
        }
        m_options.readout_time = readout_time;
        // The bounds keep the pixel counts above zero, as the divisions by width and height in the
        // rendering need, and limit the size of the image.
        if (m_options.width < 16 || m_options.width > 10000 || m_options.panel_height < 16 ||
            m_options.panel_height > 4000) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: \"width\" and \"panel_height\" must lie "
                                                         "between 16 and 10000 (width) or 4000 (panel_height) pixels"});
        }
        if (m_options.nticks < 0) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: \"nticks\" must be 0 (the window is "
                                                         "\"readout_time\") or the readout window in ticks"});
        }
        if (m_options.scale < 0) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: \"scale\" must be 0 (automatic) or "
                                                         "positive"});
        }
        const std::string baseline = get<std::string>(cfg, "baseline", "zero");
        if (baseline != "zero" && baseline != "median") {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: \"baseline\" is \"" + baseline +
                                                         "\" (give \"zero\" or \"median\", each trace's median "
                                                         "drawn as zero)"});
        }
        m_options.baseline = baseline == "median" ? PictureOptions::Baseline::median : PictureOptions::Baseline::zero;
        const auto anode = Factory::find_tn<IAnodePlane>(get<std::string>(cfg, "anode", ""));
        // The planes are read from the anode once, so a different anode takes effect only through
        // another configure().
        m_planes = picture_planes(*anode);
        if (m_planes.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: anode \"" + get<std::string>(cfg, "anode") +
                                                         "\" has no wire planes"});
        }
    }

    void FramePictureSink::check_outputs_of(const Configuration& cfg) const
    {
        require_output_folder(get<std::string>(cfg, "filename", m_filename), "FramePictureSink \"filename\"");
    }

    std::string FramePictureSink::picture_path(int ident) const
    {
        const std::string n = std::to_string(ident);
        std::string name = m_filename;
        // The first "{ident}" in the whole path is replaced, the 7 being its length. With
        // "run_{ident}.png", frame 12 goes to "run_12.png".
        const auto at = name.find("{ident}");
        if (at != std::string::npos) {
            return name.replace(at, 7, n);
        }
        // Without the placeholder the number goes between stem and extension, and the folder is
        // kept: "out/event.png" becomes "out/event_12.png" for frame 12.
        std::filesystem::path p(name);
        const std::string ext = p.extension().string();
        p.replace_filename(p.stem().string() + "_" + n + ext);
        return p.string();
    }

    bool FramePictureSink::operator()(const input_pointer& in)
    {
        // Each picture is complete once its frame is handled, so the end marker leaves nothing to
        // close.
        if (!in) {
            return true;
        }
        PictureLayout layout;
        const RgbImage image = render_frame_picture(*in, m_planes, m_options, &layout);
        if (layout.samples_outside > 0) {
            Log::logger("io")->warn(
                "frame {}: {} non-zero samples outside the readout window, ticks [0, {}), are not "
                "drawn: give FramePictureSink the frames' window (\"readout_time\" in ns, or "
                "\"nticks\")",
                in->ident(), layout.samples_outside, layout.nticks);
        }
        if (layout.traces_outside > 0) {
            Log::logger("io")->warn("frame {}: {} traces on channels of no plane of the anode are not drawn",
                                    in->ident(), layout.traces_outside);
        }
        write_png(image, picture_path(in->ident()));
        // Recorded after the write, so a picture whose writing throws does not appear in the
        // summary.
        m_drawn.insert(in->ident());
        return true;
    }

    std::string FramePictureSink::output_summary() const
    {
        if (m_drawn.empty()) {
            return "";
        }
        // One picture is named as written; several by their pattern.
        const bool pattern = m_filename.find("{ident}") != std::string::npos;
        // For several frames without a placeholder, the letter N stands in for the number, so
        // "out/event.png" is reported as "out/event_N.png".
        std::filesystem::path p(m_filename);
        const std::string names = m_drawn.size() == 1 ? picture_path(*m_drawn.begin())
                                  : pattern
                                      ? m_filename
                                      : p.replace_filename(p.stem().string() + "_N" + p.extension().string()).string();
        return named_idents("picture of frame", "pictures of frames", m_drawn) + " written as " + names;
    }

}  // namespace Corvane::Std
