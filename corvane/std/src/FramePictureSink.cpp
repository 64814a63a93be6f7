#include "Corvane/Std/FramePictureSink.h"

#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Formats/BitmapFont.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

CORVANE_FACTORY(FramePictureSink, Corvane::Std::FramePictureSink, Corvane::IFrameSink, Corvane::IConfigurable)

namespace Corvane::Std {

    using namespace Corvane::Formats;

    namespace {
        const Rgb white{255, 255, 255}, black{0, 0, 0}, grey{120, 120, 120};
        const Rgb blue{33, 102, 172}, red{178, 24, 43};

        // Margins around each panel's plot area, in pixels.
        constexpr int margin_left = 64, margin_right = 84, margin_top = 22, margin_bottom = 34, font_scale = 1;

        const char* layer_name(const WirePlaneId& id)
        {
            switch (id.layer()) {
            case WirePlaneLayer::u: return "U";
            case WirePlaneLayer::v: return "V";
            case WirePlaneLayer::w: return "W";
            default: return "?";
            }
        }

        std::string number_text(double v)
        {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.3g", v);
            return buf;
        }
    }  // namespace

    Rgb diverging_color(double v, double limit)
    {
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
        for (const auto& face : anode.faces()) {
            for (const auto& plane : face->planes()) {
                PicturePlane pp;
                pp.label = std::string("PLANE ") + layer_name(plane->planeid()) + " (ANODE " +
                           std::to_string(anode.ident()) + " FACE " + std::to_string(face->ident()) + ")";
                for (const auto& wire : plane->wires()) {
                    pp.channels.push_back(wire->channel());
                }
                planes.push_back(std::move(pp));
            }
        }
        return planes;
    }

    RgbImage render_frame_picture(const IFrame& frame, const std::vector<PicturePlane>& planes,
                                  const PictureOptions& options, PictureLayout* layout)
    {
        if (planes.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"frame picture: the anode has no wire planes to draw"});
        }
        const int pw = options.width, ph = options.panel_height;
        const int block = margin_top + ph + margin_bottom;
        RgbImage image(margin_left + pw + margin_right, block * int(planes.size()));

        // Channel -> (panel, row).
        std::map<int, std::pair<std::size_t, int>> where;
        for (std::size_t p = 0; p < planes.size(); ++p) {
            for (std::size_t r = 0; r < planes[p].channels.size(); ++r) {
                where.emplace(planes[p].channels[r], std::make_pair(p, int(r)));
            }
        }
        const auto traces = frame.traces() ? frame.traces() : std::make_shared<const ITrace::vector>();
        int nticks = options.nticks;
        if (nticks <= 0) {
            nticks = 1;
            for (const auto& trace : *traces) {
                nticks = std::max(nticks, trace->tbin() + int(trace->charge().size()));
            }
        }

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
            const int gr = int(std::int64_t(row) * g.rows / nrows);
            const auto& q = trace->charge();
            for (std::size_t k = 0; k < q.size(); ++k) {
                const int tick = trace->tbin() + int(k);
                if (tick < 0 || tick >= nticks) {
                    samples_outside += q[k] != 0.0f ? 1 : 0;
                    continue;
                }
                const int gc = int(std::int64_t(tick) * g.cols / nticks);
                float& c = g.cell[std::size_t(gr) * std::size_t(g.cols) + std::size_t(gc)];
                if (std::abs(q[k]) > std::abs(c)) {
                    c = q[k];
                }
                g.largest = std::max(g.largest, double(std::abs(q[k])));
            }
        }

        if (layout) {
            layout->panels.clear();
            layout->traces_outside = outside;
            layout->samples_outside = samples_outside;
        }
        for (std::size_t p = 0; p < planes.size(); ++p) {
            const Grid& g = grids[p];
            const int x0 = margin_left, y0 = int(p) * block + margin_top;
            if (layout) {
                layout->panels.push_back({x0, y0, pw, ph});
            }
            const double limit = options.scale > 0 ? options.scale : (g.largest > 0 ? g.largest : 1.0);
            for (int py = 0; py < ph; ++py) {
                // The first wire at the bottom of the panel.
                const int gr = int(std::int64_t(ph - 1 - py) * g.rows / ph);
                for (int px = 0; px < pw; ++px) {
                    const int gc = int(std::int64_t(px) * g.cols / pw);
                    const float v = g.cell[std::size_t(gr) * std::size_t(g.cols) + std::size_t(gc)];
                    if (v != 0.0f) {
                        image.set(x0 + px, y0 + py, diverging_color(v, limit));
                    }
                }
            }
            image.frame_rect(x0 - 1, y0 - 1, pw + 2, ph + 2, black);

            // Title.
            const std::string title = "FRAME " + std::to_string(frame.ident()) + " " + planes[p].label;
            BitmapFont::draw(image, x0, y0 - 4 - BitmapFont::text_height(font_scale), title, black, font_scale);

            // Tick axis: labels at the ends and quarters, then its name.
            for (int i = 0; i <= 4; ++i) {
                const int tick = int(std::lround(double(nticks) * i / 4.0));
                const int px = x0 + int(std::int64_t(pw - 1) * i / 4);
                image.fill_rect(px, y0 + ph + 1, 1, 4, black);
                const std::string text = std::to_string(tick);
                const int len = BitmapFont::text_length(text, font_scale);
                BitmapFont::draw(image, std::clamp(px - len / 2, 0, image.width() - len), y0 + ph + 7, text, black,
                                 font_scale);
            }
            const std::string tick_name = "TICK";
            BitmapFont::draw(image, x0 + pw / 2 - BitmapFont::text_length(tick_name, font_scale) / 2, y0 + ph + 18,
                             tick_name, black, font_scale);

            // Channel axis: the first, middle and last wire's channel, then its name.
            const auto& chans = planes[p].channels;
            const int nrows = int(chans.size());
            const int marks[] = {0, nrows / 2, nrows - 1};
            for (int r : marks) {
                if (r < 0 || r >= nrows) {
                    continue;
                }
                const int py = y0 + ph - 1 - int((std::int64_t(r) * ph + ph / 2) / nrows);
                image.fill_rect(x0 - 5, py, 4, 1, black);
                const std::string text = std::to_string(chans[std::size_t(r)]);
                BitmapFont::draw(image, x0 - 7 - BitmapFont::text_length(text, font_scale),
                                 py - BitmapFont::text_height(font_scale) / 2, text, black, font_scale);
            }
            const std::string chan_name = "CHANNEL";
            BitmapFont::draw(image, 4, y0 + ph / 2 + BitmapFont::text_length(chan_name, font_scale) / 2, chan_name,
                             black, font_scale, TextDirection::upward);

            // Colour bar with its limits.
            const int bx = x0 + pw + 12, bw = 12;
            for (int py = 0; py < ph; ++py) {
                const double v = limit * (1.0 - 2.0 * (py + 0.5) / ph);
                image.fill_rect(bx, y0 + py, bw, 1, diverging_color(v, limit));
            }
            image.frame_rect(bx - 1, y0 - 1, bw + 2, ph + 2, grey);
            BitmapFont::draw(image, bx + bw + 4, y0, "+" + number_text(limit), black, font_scale);
            BitmapFont::draw(image, bx + bw + 4, y0 + ph / 2 - 3, "0", black, font_scale);
            BitmapFont::draw(image, bx + bw + 4, y0 + ph - BitmapFont::text_height(font_scale),
                             "-" + number_text(limit), black, font_scale);
        }
        return image;
    }

    FramePictureSink::FramePictureSink() = default;
    FramePictureSink::~FramePictureSink() = default;

    Configuration FramePictureSink::default_configuration() const
    {
        Configuration cfg(Json::objectValue);
        cfg["filename"] = m_filename;
        cfg["anode"] = "";
        cfg["width"] = m_options.width;
        cfg["panel_height"] = m_options.panel_height;
        cfg["scale"] = m_options.scale;
        cfg["nticks"] = m_options.nticks;
        return cfg;
    }

    void FramePictureSink::configure(const Configuration& cfg)
    {
        m_filename = get<std::string>(cfg, "filename", m_filename);
        require_output_folder(m_filename, "FramePictureSink \"filename\"");
        m_drawn.clear();
        m_options.width = get<int>(cfg, "width", m_options.width);
        m_options.panel_height = get<int>(cfg, "panel_height", m_options.panel_height);
        m_options.scale = get<double>(cfg, "scale", m_options.scale);
        m_options.nticks = get<int>(cfg, "nticks", m_options.nticks);
        if (m_options.width < 16 || m_options.width > 10000 || m_options.panel_height < 16 ||
            m_options.panel_height > 4000) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: \"width\" and \"panel_height\" must lie "
                                                         "between 16 and 10000 (width) or 4000 (panel_height) pixels"});
        }
        if (m_options.nticks < 0) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: \"nticks\" must be 0 (to the end of the "
                                                         "last trace) or the readout window in ticks"});
        }
        if (m_options.scale < 0) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: \"scale\" must be 0 (automatic) or "
                                                         "positive"});
        }
        const auto anode = Factory::find_tn<IAnodePlane>(get<std::string>(cfg, "anode", ""));
        m_planes = picture_planes(*anode);
        if (m_planes.empty()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FramePictureSink: anode \"" + get<std::string>(cfg, "anode") +
                                                         "\" has no wire planes"});
        }
    }

    std::string FramePictureSink::picture_path(int ident) const
    {
        const std::string n = std::to_string(ident);
        std::string name = m_filename;
        const auto at = name.find("{ident}");
        if (at != std::string::npos) {
            return name.replace(at, 7, n);
        }
        std::filesystem::path p(name);
        const std::string ext = p.extension().string();
        p.replace_filename(p.stem().string() + "_" + n + ext);
        return p.string();
    }

    bool FramePictureSink::operator()(const input_pointer& in)
    {
        if (!in) {
            return true;
        }
        PictureLayout layout;
        const RgbImage image = render_frame_picture(*in, m_planes, m_options, &layout);
        if (layout.samples_outside > 0) {
            Log::logger("io")->warn("frame {}: {} non-zero samples outside ticks [0, {}) are not drawn", in->ident(),
                                    layout.samples_outside, m_options.nticks);
        }
        if (layout.traces_outside > 0) {
            Log::logger("io")->warn("frame {}: {} traces on channels of no plane of the anode are not drawn",
                                    in->ident(), layout.traces_outside);
        }
        write_png(image, picture_path(in->ident()));
        m_drawn.insert(in->ident());
        return true;
    }

    std::string FramePictureSink::output_summary() const
    {
        if (m_drawn.empty()) {
            return "";
        }
        const bool pattern = m_filename.find("{ident}") != std::string::npos;
        std::filesystem::path p(m_filename);
        const std::string names =
            pattern ? m_filename : p.replace_filename(p.stem().string() + "_N" + p.extension().string()).string();
        return named_idents("picture of frame", "pictures of frames", m_drawn) + " written as " + names;
    }

}  // namespace Corvane::Std
