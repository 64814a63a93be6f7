/*
 * Turns a table of Geant4 track segments in an HDF5 file into sets of point charges, one set per
 * event. The configure step does the reading, checking, unit conversion and recombination, and
 * stores the segments grouped by event. Each call of the source then takes the next event, cuts
 * its segments into evenly spaced depos and hands them out as a set. An event is a first index and
 * a count into the shared segment list, and a read position, which skip can also advance, tells
 * which event is next. After the last event a single null output marks the end of the stream.
 */
#include "Corvane/Std/SegmentDepoSource.h"

#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/Units.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

CORVANE_FACTORY(SegmentDepoSource, Corvane::Std::SegmentDepoSource, Corvane::IDepoSetSource, Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        constexpr double inf = std::numeric_limits<double>::infinity();
        // Depos a segment may be cut into, and the largest set identifier.
        constexpr double k_max_pieces = 4294967295.0;
        // Both limits are the largest values of the types the numbers are cast to, std::uint32_t
        // for the pieces and int for the identifier. Checking against them as doubles keeps the
        // casts within range.
        constexpr double k_max_ident = 2147483647.0;
        // The file's units.
        constexpr double k_length = units::cm, k_time = units::us, k_energy = units::MeV;

        [[noreturn]] void fail(const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"SegmentDepoSource: " + what});
        }

        Configuration zero_vector()
        {
            Configuration v(Json::arrayValue);
            for (int i = 0; i < 3; ++i) {
                v.append(0.0);
            }
            return v;
        }

        std::string joined(const std::vector<std::string>& names)
        {
            std::string text;
            for (const auto& name : names) {
                text += (text.empty() ? "" : ", ") + name;
            }
            return text;
        }

        // The columns of one table, by field, each checked finite.
        struct Columns {
            const std::vector<double>& x_start;
            const std::vector<double>& y_start;
            const std::vector<double>& z_start;
            const std::vector<double>& t0_start;
            const std::vector<double>& x_end;
            const std::vector<double>& y_end;
            const std::vector<double>& z_end;
            const std::vector<double>& t0_end;
            const std::vector<double>& dE;
            const std::vector<double>& dx;
            const std::vector<double>& eventID;
        };
    }  // namespace

    SegmentDepoSource::SegmentDepoSource() = default;
    SegmentDepoSource::~SegmentDepoSource() = default;

    // This one list decides which fields are asked for, which are reported as lacking and which
    // are checked finite. A field used in configure has to be named here, or its lookup with at()
    // is not covered by the check for missing fields.
    const std::vector<std::string>& SegmentDepoSource::required_fields()
    {
        static const std::vector<std::string> names = {"eventID", "x_start", "y_start", "z_start", "t0_start", "x_end",
                                                       "y_end",   "z_end",   "t0_end",  "dE",      "dx"};
        return names;
    }

    const ConfigKeys& SegmentDepoSource::keys()
    {
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("SegmentDepoSource", Recombination::after_keys({
            {"filename", "", "", "the HDF5 file of Geant4 segments (fields in cm, us and MeV)", "path"},
            {"dataset", "segments", "", "the table of segments in the file"},
            {"step", 1.0 * units::mm, "mm", "longest distance between depos along a segment", "", {0, inf, true},
             {0.01, 100}, {"cm", units::cm}},
            {"origin", zero_vector(), "mm", "where the file's origin lies in the detector: added to every position",
             "list of 3 numbers", {}, {-1e5, 1e5}, {"cm", units::cm}},
            {"time_offset", 0.0, "ns", "added to every time", "", {}, {-1e9, 1e9}, {"us", units::us}},
        }));
        // clang-format on
        return table;
    }

    Configuration SegmentDepoSource::default_configuration() const { return keys().defaults(); }

    // The stored events and the read position are replaced at the very end, so a table that is
    // refused leaves the earlier ones in place.
    void SegmentDepoSource::configure(const Configuration& user_cfg)
    {
        const Configuration cfg = update(default_configuration(), user_cfg);
        keys().check(cfg);
        const std::string filename = get<std::string>(cfg, "filename");
        const std::string dataset = get<std::string>(cfg, "dataset");
        const double step = get<double>(cfg, "step");
        if (filename.empty()) {
            fail("\"filename\" is empty: name the HDF5 file of segments");
        }
        if (dataset.empty()) {
            fail("\"dataset\" is empty: name the table of segments in \"" + filename + "\"");
        }
        if (!(step > 0.0)) {
            fail(fmt::format("\"step\" is {:g} mm (the depo spacing must be positive)", step));
        }
        std::vector<double> origin;
        // The conversion error is caught to put the key's name in front of its message.
        try {
            origin = get<std::vector<double>>(cfg, "origin");
        }
        catch (const ValueError& err) {
            fail("\"origin\" " + message_of(err));
        }
        if (origin.size() != 3) {
            fail("\"origin\" must be three numbers [x, y, z] in mm");
        }
        const Vector shift(origin[0], origin[1], origin[2]);
        const double time_offset = get<double>(cfg, "time_offset");
        m_recombination.configure(cfg, "SegmentDepoSource");

        const std::vector<std::string>& required = required_fields();
        std::map<std::string, std::vector<double>> fields;
        try {
            fields = Formats::read_table_fields_isolated(filename, dataset, [&required](const std::string& name) {
                return std::find(required.begin(), required.end(), name) != required.end();
            });
        }
        catch (const IOError& err) {
            // A failure to read stays an IOError, so callers can tell it from the ValueError that
            // bad settings or contents raise.
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"SegmentDepoSource: " + message_of(err)});
        }
        catch (const ValueError& err) {
            fail(message_of(err) + " (\"filename\" names the file, \"dataset\" its table of segments)");
        }
        std::vector<std::string> missing, present;
        for (const auto& kv : fields) {
            present.push_back(kv.first);
        }
        for (const auto& name : required) {
            if (!fields.count(name)) {
                missing.push_back(name);
            }
        }
        if (!missing.empty()) {
            fail(
                fmt::format("table \"{}\" of \"{}\" lacks the field{} {} (it has: {}; a segments table needs {}, in "
                            "cm, us and MeV)",
                            dataset, filename, missing.size() > 1 ? "s" : "", joined(missing),
                            present.empty() ? "no fields" : joined(present), joined(required)));
        }
        // The length of one column stands for all of them: the loops below index each field with
        // the same row number.
        const std::size_t rows = fields.at("eventID").size();
        for (const auto& name : required) {
            const std::vector<double>& values = fields.at(name);
            // This runs before any arithmetic on the values, because a NaN would slip through
            // tests such as v < 0.0 further down.
            for (std::size_t r = 0; r < rows; ++r) {
                if (!std::isfinite(values[r])) {
                    fail(fmt::format("\"{}\" table \"{}\" row {} field \"{}\" is {} (every value must be finite)",
                                     filename, dataset, r, name, values[r]));
                }
            }
        }
        // The members are references into fields, which must outlive c and stay unchanged. They
        // are filled by position and share one type, so a swapped pair would compile without
        // complaint: keep the order of the struct.
        const Columns c{fields.at("x_start"), fields.at("y_start"), fields.at("z_start"), fields.at("t0_start"),
                        fields.at("x_end"),   fields.at("y_end"),   fields.at("z_end"),   fields.at("t0_end"),
                        fields.at("dE"),      fields.at("dx"),      fields.at("eventID")};

        // Events in the order of their first rows; each row's place in its
        // event's run of segments.
        std::vector<Event> events;
        // Maps an event's identifier to its index in events. Doubles serve as exact keys here
        // because the identifiers are checked to be whole numbers within the range of int before
        // they are looked up.
        std::unordered_map<double, std::size_t> event_of;
        std::vector<std::size_t> row_event(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            const double id = c.eventID[r];
            if (id < 0.0 || id > k_max_ident || id != std::floor(id)) {
                fail(
                    fmt::format("\"{}\" table \"{}\" row {} field \"eventID\" is {} (an event becomes the depo set of "
                                "that identifier: a whole number from 0 to {:.0f})",
                                filename, dataset, r, id, k_max_ident));
            }
            for (const auto& [name, column] :
                 {std::pair<const char*, const std::vector<double>*>{"dE", &c.dE}, {"dx", &c.dx}}) {
                const double v = (*column)[r];
                if (v < 0.0) {
                    fail(
                        fmt::format("\"{}\" table \"{}\" row {} field \"{}\" is {} (an energy deposit and a step "
                                    "length are at least 0)",
                                    filename, dataset, r, name, v));
                }
            }
            // An event's rows mostly follow one another: look up only a new id.
            if (r == 0 || id != c.eventID[r - 1]) {
                // For an identifier seen before, emplace inserts nothing and returns the existing
                // entry, so an event whose rows are scattered is still one event. Identifiers 7,
                // 7, 3, 7 give event 7 with three rows and event 3 with one, and row_event becomes
                // 0, 0, 1, 0.
                const auto [it, added] = event_of.emplace(id, events.size());
                if (added) {
                    events.push_back({int(id), 0, 0});
                }
                row_event[r] = it->second;
            }
            else {
                row_event[r] = row_event[r - 1];
            }
            ++events[row_event[r]].count;
        }
        // A running sum of the counts gives each event its own stretch of the segment list: counts
        // 3 and 1 start at 0 and 3.
        std::size_t first = 0;
        for (auto& e : events) {
            e.first = first;
            first += e.count;
        }

        std::vector<Segment> segments(rows);
        // Counts the segments already placed for each event, which makes the next free slot first
        // + filled.
        std::vector<std::size_t> filled(events.size(), 0);
        std::size_t clamped = 0, points = 0;
        double energy = 0.0, clamped_energy = 0.0, point_energy = 0.0;
        double clamped_low = inf, clamped_high = 0.0;
        for (std::size_t r = 0; r < rows; ++r) {
            Segment s;
            s.start = Point(c.x_start[r] * k_length, c.y_start[r] * k_length, c.z_start[r] * k_length) + shift;
            const Point end = Point(c.x_end[r] * k_length, c.y_end[r] * k_length, c.z_end[r] * k_length) + shift;
            // The shift is in both ends and cancels here, as the time offset does in the duration.
            s.span = end - s.start;
            s.time = c.t0_start[r] * k_time + time_offset;
            s.duration = (c.t0_end[r] - c.t0_start[r]) * k_time;
            const double length = s.span.magnitude();
            const double dE = c.dE[r] * k_energy;
            // The small subtraction keeps rounding noise from adding a depo: with a step of 1 mm,
            // 3.0000000001 mm gives 3 pieces, while 3.2 mm gives 4. A segment of no length still
            // gets one piece.
            const double pieces = std::max(1.0, std::ceil(length / step - 1e-9));
            if (!(pieces <= k_max_pieces)) {
                fail(
                    fmt::format("\"step\" is {:g} mm: row {} of \"{}\", {:g} mm long, would be cut into {:g} depos (at "
                                "most {:.0f} a segment): give a longer step, in mm",
                                step, r, filename, length, pieces, k_max_pieces));
            }
            s.pieces = std::uint32_t(pieces);
            // dE/dx from the step length Geant4 gives, or the segment's own
            // length where that is 0; a segment of neither has no dE/dx.
            const double path = c.dx[r] > 0.0 ? c.dx[r] * k_length : length;
            energy += dE;
            s.electrons = 0.0;
            if (dE > 0.0 && path > 0.0) {
                const double dedx = dE / path;
                double surviving = m_recombination.surviving_fraction(dedx);
                // The negated test also catches NaN, which the box model gives for an infinite
                // dE/dx, as infinity divided by infinity.
                if (!(surviving >= 0.0 && surviving <= 1.0)) {
                    ++clamped;
                    clamped_energy += dE;
                    clamped_low = std::min(clamped_low, dedx);
                    clamped_high = std::max(clamped_high, dedx);
                    surviving = surviving > 1.0 ? 1.0 : 0.0;  // a NaN of an unbounded dE/dx too
                }
                // Energy over energy per pair: 1 MeV with a surviving fraction of 0.7 and a W
                // value of 23.6 eV leaves about 29661 electrons.
                s.electrons = surviving * dE / m_recombination.wvalue();
                if (!std::isfinite(s.electrons)) {
                    fail(
                        fmt::format("\"{}\" table \"{}\" row {} has dE {:g} MeV, which makes {:g} electrons: no "
                                    "depo can carry that (check the field's unit, MeV)",
                                    filename, dataset, r, c.dE[r], s.electrons));
                }
            }
            else if (dE > 0.0) {
                ++points;
                point_energy += dE;
            }
            const std::size_t e = row_event[r];
            // Rows keep their file order within an event. In the example of identifiers 7, 7, 3, 7
            // the last row lands in slot 0 + 2, ahead of the row of event 3.
            segments[events[e].first + filled[e]++] = s;
        }

        const auto log = Log::logger("io");
        if (clamped) {
            log->warn(
                "SegmentDepoSource: {} of {} segments of \"{}\" ({:.3g} % of their energy) have a dE/dx ({:g} to "
                "{:g} MeV/cm) where the \"{}\" model at {:g} V/cm gives a surviving fraction outside [0, 1]: "
                "they take the nearer of 0 and 1",
                clamped, rows, filename, 100.0 * clamped_energy / energy, clamped_low / (units::MeV / units::cm),
                clamped_high / (units::MeV / units::cm), m_recombination.model(), m_recombination.efield());
        }
        if (points) {
            log->warn(
                "SegmentDepoSource: {} of {} segments of \"{}\" have no length (dx 0 and the start at the "
                "end) but {:g} MeV: their dE/dx is unbounded, so recombination leaves them no electrons",
                points, rows, filename, point_energy / units::MeV);
        }
        log->debug("SegmentDepoSource: read {} segments of {} events from table \"{}\" of \"{}\"", rows, events.size(),
                   dataset, filename);
        m_segments = std::move(segments);
        m_events = std::move(events);
        // Starting over here lets a source that has run to its end be configured again and deliver
        // from the first event.
        m_next = 0;
        m_eos_sent = false;
    }

    // With two events, successive calls give two sets, then a null output with true as the end
    // marker, then false from there on.
    bool SegmentDepoSource::operator()(output_pointer& out)
    {
        out = nullptr;
        if (m_next >= m_events.size()) {
            if (m_eos_sent) {
                return false;
            }
            m_eos_sent = true;
            return true;
        }
        const Event& event = m_events[m_next++];
        const auto begin = m_segments.begin() + std::ptrdiff_t(event.first);
        const auto end = begin + std::ptrdiff_t(event.count);
        std::size_t ndepos = 0;
        // A first pass counts the depos so that the vector is allocated once. Its condition must
        // match the one in the loop that fills it.
        for (auto s = begin; s != end; ++s) {
            ndepos += s->electrons > 0.0 ? s->pieces : 0;
        }
        IDepo::vector depos;
        depos.reserve(ndepos);
        for (auto s = begin; s != end; ++s) {
            if (!(s->electrons > 0.0)) {
                continue;  // no charge: nothing to drift
            }
            // The charge is negative, as the carriers are electrons, and is shared equally, so the
            // pieces add up to the segment's total.
            const double charge = -s->electrons / s->pieces;
            for (std::uint32_t i = 0; i < s->pieces; ++i) {
                // Depos sit at the middle of their pieces: four pieces lie at 0.125, 0.375, 0.625
                // and 0.875 of the span. The time advances by the same fraction of the duration.
                const double at = (i + 0.5) / s->pieces;
                depos.push_back(
                    std::make_shared<SimpleDepo>(s->time + s->duration * at, s->start + s->span * at, charge));
            }
        }
        // An event whose segments carry no charge still yields a set, an empty one, so its
        // identifier is not lost downstream.
        out = std::make_shared<SimpleDepoSet>(event.ident, depos);
        return true;
    }

    // Passes over events without building their depos. A count of zero or less does nothing, and
    // one beyond the remaining events stops at the end, where the next call gives the end marker
    // if it has not been sent yet.
    void SegmentDepoSource::skip(int n)
    {
        if (n > 0) {
            m_next = std::min(m_events.size(), m_next + std::size_t(n));
        }
    }

}  // namespace Corvane::Std
