/*
 * Samples a plane's impact response at regular steps across the wires and turns the samples into a
 * table of positions, time responses and spectra. The table is the shared state:
 * tabulate_plane_response fills it with rows in ascending position, all time responses equally
 * long and all spectra equally long. The two writers then consume finished tables, one saving them
 * as named arrays in a single archive, the other stacking one plotted panel per table into a PNG.
 * Both rely on that row order or equal length without checking it again. Unusable input ends in a
 * ValueError that names the response or output concerned.
 */
#include "Corvane/App/PlaneResponseTable.h"

#include "Corvane/Formats/BitmapFont.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Formats/Png.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/String.h"
#include "Corvane/Util/Waveform.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

namespace Corvane::App {

    namespace {
        // Because it never returns, callers can go on to use a pointer or value right after the
        // check that leads here.
        [[noreturn]] void cannot_tabulate(const std::string& tn, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"plane response \"" + tn + "\": " + what});
        }

        // A rows x ncols float32 array from rows of equal length.
        template <class Row, class Get>
        Formats::NpyArray float_table(const std::vector<Row>& rows, std::size_t ncols, Get value)
        {
            // Values are laid out row by row, so with 4 columns the element at row 1, column 2
            // lands at index 6. Each row must hold at least ncols elements, since row[c] is not
            // range checked.
            std::vector<float> flat;
            flat.reserve(rows.size() * ncols);
            for (const auto& row : rows) {
                for (std::size_t c = 0; c < ncols; ++c) {
                    flat.push_back(value(row[c]));
                }
            }
            // The array is built from the flat vector first and then given its two dimensions;
            // their product equals the number of values pushed above.
            Formats::NpyArray arr = Formats::NpyArray::from(flat);
            arr.shape = {rows.size(), ncols};
            return arr;
        }

        // Panel geometry of the picture, in pixels.
        constexpr int plot_width = 640, plot_height = 200;
        // The left margin holds the value labels, the right one the legend, the top one the title
        // and the bottom one the tick labels and axis name.
        constexpr int margin_left = 76, margin_right = 116, margin_top = 22, margin_bottom = 34;

        const Formats::Rgb black{0, 0, 0}, grey{160, 160, 160};
        // One colour a drawn impact position.
        const Formats::Rgb curve_colors[] = {{33, 102, 172}, {178, 24, 43}, {27, 120, 55}};
        // Entries pair by index with curve_colors, and draw_panel uses one index for both, so a
        // position added here needs a colour as well. The fraction is multiplied by the table's
        // pitch to get the position in mm.
        const struct {
            double fraction;
            const char* label;
        } drawn_positions[] = {{0.0, "0 pitch"}, {0.25, "1/4 pitch"}, {0.5, "1/2 pitch"}};

        // Significant digits of the numbers in the picture's labels.
        constexpr int label_digits = 3;

        // A two-pixel-thick line from (x0, y0) to (x1, y1); pixels outside the
        // picture are ignored by RgbImage::set.
        void draw_line(Formats::RgbImage& image, int x0, int y0, int x1, int y1, Formats::Rgb color)
        {
            // Integer error stepping, with dy kept negative so that one error term serves both
            // axes. From (0,0) to (4,2), dx is 4, dy is -2 and err starts at 2; the points visited
            // are (0,0), (1,1), (2,1), (3,2) and (4,2).
            const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
            const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
            int err = dx + dy;
            while (true) {
                image.set(x0, y0, color);
                image.set(x0, y0 + 1, color);
                // Tested after drawing, so the end point is included and a line of zero length
                // still leaves a mark.
                if (x0 == x1 && y0 == y1) {
                    break;
                }
                // Taken once before either update: both tests must see the same error, or diagonal
                // steps would go wrong.
                const int e2 = 2 * err;
                if (e2 >= dy) {
                    err += dy;
                    x0 += sx;
                }
                if (e2 <= dx) {
                    err += dx;
                    y0 += sy;
                }
            }
        }

        // Draws one table into the block of the image that starts at row y_top. The table needs at
        // least one row, because nearest_row returns 0 even for an empty one and that index is
        // used directly.
        void draw_panel(Formats::RgbImage& image, const PlaneResponseTable& table, int y_top)
        {
            const int x0 = margin_left, y0 = y_top + margin_top;
            std::vector<std::size_t> rows;
            for (const auto& p : drawn_positions) {
                rows.push_back(table.nearest_row(p.fraction * table.pitch));
            }
            std::size_t nticks = 1;
            // Starting both ends at zero keeps zero inside the value range, so the zero line
            // always falls within the plot.
            double lo = 0.0, hi = 0.0;
            for (std::size_t r : rows) {
                const auto& wave = table.time_responses[r];
                nticks = std::max(nticks, wave.size());
                for (float v : wave) {
                    lo = std::min(lo, double(v));
                    hi = std::max(hi, double(v));
                }
            }
            // All-zero curves would give an empty range and a division by zero in py_of. They get
            // 0 to 1 instead, which the padding widens to -0.05 to 1.05.
            if (!(hi > lo)) {
                hi = lo + 1.0;
            }
            const double pad = 0.05 * (hi - lo);
            lo -= pad;
            hi += pad;
            // Maps the first tick to the left edge and the last to the right edge: with 101 ticks,
            // tick 50 lands 50 * 639 / 100 = 319 pixels in. The inner maximum avoids dividing by
            // zero when there is a single tick.
            auto px_of = [&](std::size_t tick) {
                return x0 +
                       int(std::int64_t(tick) * (plot_width - 1) / std::int64_t(std::max<std::size_t>(1, nticks - 1)));
            };
            // Pixel rows grow downwards, so hi maps to y0 and lo to y0 + 199.
            auto py_of = [&](double v) { return y0 + int(std::lround((hi - v) / (hi - lo) * (plot_height - 1))); };

            // Zero line, curves, then the frame over them.
            const int zero_y = py_of(0.0);
            image.fill_rect(x0, zero_y, plot_width, 1, grey);
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const auto& wave = table.time_responses[rows[i]];
                for (std::size_t k = 1; k < wave.size(); ++k) {
                    draw_line(image, px_of(k - 1), py_of(wave[k - 1]), px_of(k), py_of(wave[k]), curve_colors[i]);
                }
            }
            image.frame_rect(x0 - 1, y0 - 1, plot_width + 2, plot_height + 2, black);

            const std::string title =
                table.tn + "  central wire, pitch " + String::number_text(table.pitch, label_digits) + " mm";
            Formats::BitmapFont::draw(image, x0, y0 - 4 - Formats::BitmapFont::text_height(), title, black);

            // Tick axis: labels at the ends and quarters, then its name.
            for (int i = 0; i <= 4; ++i) {
                // For 101 ticks the labels are 0, 25, 50, 75 and 100. Very short responses repeat
                // labels, as the quarters round to the same tick.
                const std::size_t tick = std::size_t(std::lround(double(nticks - 1) * i / 4.0));
                const int px = px_of(tick);
                image.fill_rect(px, y0 + plot_height + 1, 1, 4, black);
                const std::string text = std::to_string(tick);
                const int len = Formats::BitmapFont::text_length(text);
                // Centres the label under its mark but shifts it inwards where it would leave the
                // image.
                Formats::BitmapFont::draw(image, std::clamp(px - len / 2, 0, image.width() - len), y0 + plot_height + 7,
                                          text, black);
            }
            const std::string tick_name = "tick";
            Formats::BitmapFont::draw(image, x0 + plot_width / 2 - Formats::BitmapFont::text_length(tick_name) / 2,
                                      y0 + plot_height + 18, tick_name, black);

            // Value axis: the top, zero and bottom of the range, then its name.
            const int half_glyph = Formats::BitmapFont::text_height() / 2;
            const std::pair<double, int> marks[] = {{hi, y0}, {0.0, zero_y}, {lo, y0 + plot_height - 1}};
            for (const auto& [value, py] : marks) {
                // After padding, lo is below zero and hi above it, so only the middle mark can
                // equal 0.0. A curve spanning 0 to 1 has a range of -0.05 to 1.05, which puts zero
                // at row 190 of 0 to 199; that is 9 from the bottom, so its label is dropped.
                if (value == 0.0 && (py - y0 < 10 || y0 + plot_height - 1 - py < 10)) {
                    continue;  // the zero label would overlap an end label
                }
                image.fill_rect(x0 - 5, py, 4, 1, black);
                const std::string text = String::number_text(value, label_digits);
                Formats::BitmapFont::draw(image, x0 - 7 - Formats::BitmapFont::text_length(text), py - half_glyph, text,
                                          black);
            }
            const std::string value_name = "mV per electron";
            // Upward text runs from its starting point towards the top, hence half its length is
            // added to centre it.
            Formats::BitmapFont::draw(image, 4, y0 + plot_height / 2 + Formats::BitmapFont::text_length(value_name) / 2,
                                      value_name, black, 1, Formats::TextDirection::upward);

            // Legend: a colour swatch, the fraction of the pitch and the position.
            const int lx = x0 + plot_width + 10;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const int ly = y0 + 4 + int(i) * 24;
                image.fill_rect(lx, ly + 2, 12, 3, curve_colors[i]);
                Formats::BitmapFont::draw(image, lx + 16, ly, drawn_positions[i].label, black);
                // Shows the position of the row actually drawn, which can differ from the exact
                // fraction when the impact spacing does not divide it.
                Formats::BitmapFont::draw(image, lx + 16, ly + 10,
                                          "(" + String::number_text(table.positions[rows[i]], label_digits) + " mm)",
                                          black);
            }
        }
    }  // namespace

    // Linear scan that keeps the earlier row on a tie: for positions 1.0 and 1.5, a request for
    // 1.25 gives 1.0. Without positions it returns 0, so callers must know the table has rows.
    std::size_t PlaneResponseTable::nearest_row(double relpitch) const
    {
        std::size_t best = 0;
        for (std::size_t i = 1; i < positions.size(); ++i) {
            if (std::abs(positions[i] - relpitch) < std::abs(positions[best] - relpitch)) {
                best = i;
            }
        }
        return best;
    }

    // Looks up the response at the wire, walks outwards on both sides, then inverts each spectrum
    // to a time response. The tick is only recorded in the table and takes no part in the
    // calculation.
    PlaneResponseTable tabulate_plane_response(const std::string& tn, const IPlaneImpactResponse& pir, double tick)
    {
        PlaneResponseTable table;
        table.tn = tn;
        table.pitch = pir.pitch();
        table.impact = pir.impact();
        table.tick = tick;
        table.nwires = pir.nwires();
        // Written as negated comparisons so that NaN is refused too. The ratio must be finite
        // because the walk limit is computed from it.
        if (!(table.pitch > 0) || !(table.impact > 0) || !std::isfinite(table.pitch / table.impact)) {
            cannot_tabulate(tn, "pitch " + String::number_text(table.pitch) + " and impact spacing " +
                                    String::number_text(table.impact) + " must be positive (is it configured?)");
        }
        const auto centre = pir.closest(0.0);
        if (!centre) {
            cannot_tabulate(tn, "has no response at the wire");
        }

        // Walk each way until the lookup stops giving a new response. The
        // limit lies beyond any range that spans nwires wires, so the walk
        // ends even for a response that makes a new object on every lookup.
        const long limit = std::lround((std::max(table.nwires, 1) / 2 + 2) * table.pitch / table.impact) + 1;
        // Collects responses on one side, nearest first, excluding the centre. With 21 wires,
        // pitch 3 and spacing 0.3, the limit is (10 + 2) * 3 / 0.3 + 1 = 121 steps.
        auto walk = [&](double sign) {
            std::vector<std::pair<double, IImpactResponse::pointer>> found;
            IImpactResponse::pointer previous = centre;
            for (long k = 1; k <= limit; ++k) {
                // Multiplying by the step number, rather than adding the spacing repeatedly, keeps
                // rounding errors from building up.
                const double relpitch = sign * double(k) * table.impact;
                auto response = pir.closest(relpitch);
                // The null test has to come first, as the last test dereferences the response.
                // Comparing impact values as well as pointers also stops the walk when a lookup
                // returns a different object for the same impact.
                if (!response || response == previous || response->impact() == previous->impact()) {
                    break;
                }
                found.emplace_back(relpitch, response);
                previous = response;
            }
            return found;
        };
        // The downward walk yields -0.3, -0.6 and so on; reversing it before adding the centre and
        // the upward walk leaves the rows in ascending position.
        auto below = walk(-1.0);
        std::reverse(below.begin(), below.end());
        std::vector<std::pair<double, IImpactResponse::pointer>> stored = std::move(below);
        stored.emplace_back(0.0, centre);
        for (auto& entry : walk(+1.0)) {
            stored.push_back(std::move(entry));
        }

        const std::size_t nbins = centre->spectrum().size();
        if (nbins == 0) {
            cannot_tabulate(tn, "its spectra are empty (is it configured?)");
        }
        std::size_t longest = 0;
        for (const auto& [relpitch, response] : stored) {
            const auto& spectrum = response->spectrum();
            if (spectrum.size() != nbins) {
                cannot_tabulate(tn, "the spectrum at " + String::number_text(relpitch) + " mm has " +
                                        std::to_string(spectrum.size()) + " bins, the one at the wire " +
                                        std::to_string(nbins) + " (a table needs one length)");
            }
            // The inverse of the spectrum is the time response padded to the
            // plane's length: cut it back to the response's own length.
            Waveform::realseq_t wave = Waveform::idft(spectrum);
            // A 1000-tick inverse with a response length of 200 is cut to 200, while a length of
            // 1200 leaves it at 1000. Negative lengths become 0 before the cast, which would
            // otherwise turn them into huge sizes.
            wave.resize(std::min<std::size_t>(wave.size(), std::size_t(std::max(0, response->waveform_length()))));
            longest = std::max(longest, wave.size());
            // The three vectors grow together, so one row index addresses the position, time
            // response and spectrum of the same impact.
            table.positions.push_back(relpitch);
            table.time_responses.push_back(std::move(wave));
            table.spectra.push_back(spectrum);
        }
        // Padding to the longest response makes the rows rectangular, which float_table needs.
        for (auto& wave : table.time_responses) {
            wave.resize(longest, 0.0f);
        }
        return table;
    }

    // Replaces each colon, so "A:b" becomes "A_b". Different names can therefore give the same
    // prefix, which write_response_archive checks for.
    std::string response_key_prefix(const std::string& tn)
    {
        std::string prefix = tn;
        std::replace(prefix.begin(), prefix.end(), ':', '_');
        return prefix;
    }

    void write_response_archive(const std::vector<PlaneResponseTable>& tables, const std::string& path)
    {
        std::map<std::string, std::string> owners;
        for (const auto& table : tables) {
            // Emplace leaves an existing entry alone, so on a clash the iterator still gives the
            // first owner for the message. All names are checked before the writer is created, so
            // a clash throws without starting an archive.
            const auto [it, fresh] = owners.emplace(response_key_prefix(table.tn), table.tn);
            if (!fresh) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"plane responses \"" + it->second + "\" and \"" +
                                                             table.tn + "\" would both be saved under \"" + it->first +
                                                             "_...\": rename one in the job"});
            }
        }
        Formats::NpzWriter npz(path);
        for (const auto& t : tables) {
            const std::string p = response_key_prefix(t.tn) + "_";
            // The first row sets the column count for all rows; a table without rows gives a 0 by
            // 0 array.
            const std::size_t nticks = t.time_responses.empty() ? 0 : t.time_responses.front().size();
            const std::size_t nbins = t.spectra.empty() ? 0 : t.spectra.front().size();
            npz.add(p + "positions", Formats::NpyArray::from(t.positions));
            npz.add(p + "time_responses", float_table(t.time_responses, nticks, [](float v) { return v; }));
            // Complex values are split into two float arrays of the same shape, matching row for
            // row with the positions.
            npz.add(p + "spectra_real",
                    float_table(t.spectra, nbins, [](const std::complex<float>& c) { return c.real(); }));
            npz.add(p + "spectra_imag",
                    float_table(t.spectra, nbins, [](const std::complex<float>& c) { return c.imag(); }));
            // Single numbers are stored as arrays of one element.
            npz.add(p + "pitch", Formats::NpyArray::from(std::vector<double>{t.pitch}));
            npz.add(p + "impact_spacing", Formats::NpyArray::from(std::vector<double>{t.impact}));
            npz.add(p + "tick", Formats::NpyArray::from(std::vector<double>{t.tick}));
            npz.add(p + "nwires", Formats::NpyArray::from(std::vector<std::int32_t>{t.nwires}));
        }
        npz.close();
    }

    void write_response_picture(const std::vector<PlaneResponseTable>& tables, const std::string& path)
    {
        if (tables.empty()) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"response picture \"" + path + "\": no plane responses to draw"});
        }
        // Each block is 22 + 200 + 34 = 256 pixels high and the image 76 + 640 + 116 = 832 wide,
        // so two tables give 832 by 512.
        const int block = margin_top + plot_height + margin_bottom;
        Formats::RgbImage image(margin_left + plot_width + margin_right, block * int(tables.size()));
        for (std::size_t i = 0; i < tables.size(); ++i) {
            draw_panel(image, tables[i], int(i) * block);
        }
        Formats::write_png(image, path);
    }

}  // namespace Corvane::App
