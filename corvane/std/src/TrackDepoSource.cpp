/*
 * Turns configured straight tracks into sets of point charges, one set an event. configure reads
 * and checks the whole list first: a track becomes a start, a direction, a length, a time and a
 * charge per length, with an energy loss converted to charge through m_recombination. operator()
 * then takes one event a call, cuts its tracks into steps and makes one depo a step, spread over
 * host threads when there is more than one block of them. m_events, m_next and m_eos_sent carry
 * the state between calls, and configuring again starts over at the first event.
 */
#include "Corvane/Std/TrackDepoSource.h"

#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/String.h"
#include "Corvane/Util/Units.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

CORVANE_FACTORY(TrackDepoSource, Corvane::Std::TrackDepoSource, Corvane::IDepoSetSource, Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        constexpr double light_speed = 299.792458 * units::mm / units::ns;
        constexpr double inf = std::numeric_limits<double>::infinity();
        // Depos a track may be cut into: their index is an int.
        constexpr double k_max_steps = 2147483647.0;

        // Depos made together by one thread.
        constexpr std::size_t k_block = 4096;

        [[noreturn]] void fail(const std::string& key, const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"TrackDepoSource: " + key + " " + what});
        }

        // Rewraps a reading error so that the message gives the full place of the key, such as
        // events[0].tracks[2].start, and refuses a list of any length but three before it is
        // indexed.
        Point read_point(const Configuration& jt, const std::string& key, const std::string& where)
        {
            std::vector<double> v;
            try {
                v = get<std::vector<double>>(jt, key);
            }
            catch (const ValueError& err) {
                fail(where + "." + key, message_of(err));
            }
            if (v.size() != 3) {
                fail(where + "." + key, "must be three numbers [x, y, z]");
            }
            return Point(v[0], v[1], v[2]);
        }
    }  // namespace

    // Rounds up, so a shorter last step covers the remainder: 10 mm in steps of 3 mm gives 4. The
    // 1e-9 absorbs rounding in the division, where a quotient a hair above 3 would otherwise add a
    // fourth, practically empty step.
    int TrackDepoSource::steps_of(const Track& tr) const { return int(std::ceil(tr.length / m_step - 1e-9)); }

    TrackDepoSource::TrackDepoSource() = default;
    TrackDepoSource::~TrackDepoSource() = default;

    // Holds this class's two keys together with those of Recombination, as configure hands the
    // same configuration to m_recombination. Both the defaults and the check read this table, so a
    // new key has to be entered here. It is built once, on the first call.
    const ConfigKeys& TrackDepoSource::keys()
    {
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("TrackDepoSource", Recombination::after_keys({
            {"step", 1.0 * units::mm, "mm", "length of track a depo stands for", "", {0, inf, true}, {0.01, 100},
             {"cm", units::cm}},
            {"events", Json::arrayValue, "", "one depo set an event: {\"tracks\": [...]} (see examples/README.md)",
             "list of objects"},
        }));
        // clang-format on
        return table;
    }

    Configuration TrackDepoSource::default_configuration() const { return keys().defaults(); }

    void TrackDepoSource::configure(const Configuration& user_cfg)
    {
        const Configuration cfg = update(default_configuration(), user_cfg);
        keys().check(cfg);
        m_step = get<double>(cfg, "step");
        // The negated comparison also refuses NaN, which a plain m_step <= 0.0 would let through.
        if (!(m_step > 0.0)) {
            fail("\"step\"", "is " + String::number_text(m_step) + " (the depo spacing must be positive)");
        }
        m_recombination.configure(cfg, "TrackDepoSource");

        // Collected in a local list and moved into m_events only at the end, so an error in a
        // later track does not leave a half-read list of events behind.
        std::vector<std::vector<Track>> events;
        const Configuration& jevents = cfg["events"];
        if (!jevents.isArray()) {
            fail("\"events\"", "must be a list of events");
        }
        for (Json::ArrayIndex ie = 0; ie < jevents.size(); ++ie) {
            const std::string ewhere = "events[" + std::to_string(ie) + "]";
            const Configuration& jtracks = jevents[ie]["tracks"];
            if (!jtracks.isArray()) {
                fail(ewhere + ".tracks", "is missing or not a list of tracks");
            }
            std::vector<Track> tracks;
            for (Json::ArrayIndex it = 0; it < jtracks.size(); ++it) {
                const Configuration& jt = jtracks[it];
                const std::string where = ewhere + ".tracks[" + std::to_string(it) + "]";
                Track tr;
                tr.start = read_point(jt, "start", where);
                // An "end" takes precedence: when it is present, "direction" and "length" are not
                // read at all.
                if (jt.isMember("end")) {
                    const Point end = read_point(jt, "end", where);
                    tr.length = (end - tr.start).magnitude();
                    tr.dir = (end - tr.start).norm();
                }
                else {
                    tr.dir = read_point(jt, "direction", where).norm();
                    tr.length = get<double>(jt, "length", 0.0);
                }
                // Catches an "end" equal to "start", a zero "direction" and a "length" that was
                // left out, which reads as 0.0.
                if (!(tr.length > 0.0) || tr.dir.magnitude() == 0.0) {
                    fail(where,
                         "has no extent (give \"end\" apart from \"start\", or a non-zero \"direction\" and a "
                         "positive \"length\")");
                }
                // Guards the conversion to int in steps_of. At the limit the largest index is
                // 2147483646, so i + 1 in operator() still fits an int.
                if (!(std::ceil(tr.length / m_step) <= k_max_steps)) {
                    fail("\"step\"", fmt::format("is {:g} mm: {} of length {:g} mm would be cut into {:g} depos (at "
                                                 "most {:g} a track): give a longer step, in mm",
                                                 m_step, where, tr.length, std::ceil(tr.length / m_step), k_max_steps));
                }
                tr.time = get<double>(jt, "time", 0.0);
                // Equal answers mean that both keys are given or neither is, and both cases are
                // refused.
                if (jt.isMember("dqdx") == jt.isMember("dedx")) {
                    fail(where, "needs exactly one of \"dqdx\" (electrons per mm) and \"dedx\" (MeV per mm)");
                }
                if (jt.isMember("dqdx")) {
                    tr.dqdx = get<double>(jt, "dqdx");
                }
                else {
                    const double dedx = get<double>(jt, "dedx");
                    // The fraction of the charge that is left after recombination. The range check
                    // below is negated so that a NaN from the model fails too.
                    const double surviving = recombination(dedx);
                    if (!(surviving >= 0.0 && surviving <= 1.0)) {
                        fail(
                            "\"recombination\"",
                            fmt::format(
                                "model \"{}\" gives a surviving fraction of {:g} for {} (dE/dx {:g} MeV/mm at \"efield\" "
                                "{:g} V/cm and \"density\" {:g} g/cm^3; a fraction lies in [0, 1]): the model does not hold "
                                "there; check \"efield\" (in V/cm) and the model's constants",
                                m_recombination.model(), surviving, where, dedx, m_recombination.efield(),
                                m_recombination.density()));
                    }
                    tr.dqdx = dedx / m_recombination.wvalue() * surviving;
                }
                // Zero is allowed and gives depos without charge. Infinity passes the first test,
                // hence the second one.
                if (!(tr.dqdx >= 0.0) || !std::isfinite(tr.dqdx)) {
                    fail(where, fmt::format("has a charge per length of {:g} electrons/mm (\"dqdx\", or \"dedx\" over "
                                            "\"wvalue\"; it must be finite and at least 0)",
                                            tr.dqdx));
                }
                tracks.push_back(tr);
            }
            events.push_back(std::move(tracks));
        }
        // Reached only when every track has passed, and the position is reset along with the list
        // because m_next indexes into it.
        m_events = std::move(events);
        m_next = 0;
        m_eos_sent = false;
    }

    // Returns true with a set for each event, then true once with a null pointer as the end of
    // stream, and false from then on, leaving out untouched.
    bool TrackDepoSource::operator()(output_pointer& out)
    {
        if (m_next >= m_events.size()) {
            if (m_eos_sent) {
                return false;
            }
            m_eos_sent = true;
            out = nullptr;
            return true;
        }
        const std::size_t ievent = m_next++;
        const auto& tracks = m_events[ievent];
        // The set holds each track's depos in turn, in step order: track t's
        // start at first[t].
        std::vector<std::size_t> first(tracks.size() + 1, 0);
        // Running sums of the step counts: tracks of 4, 0 and 3 depos give first = {0, 4, 4, 7}.
        // The extra last entry is the total, and it also ends the last track's range in the search
        // below.
        for (std::size_t t = 0; t < tracks.size(); ++t) {
            first[t + 1] = first[t] + std::size_t(std::max(0, steps_of(tracks[t])));
        }
        // Sized in full beforehand, so threads write to separate elements without a lock and
        // nothing is reallocated under them.
        IDepo::vector depos(first.back());
        // The depos are made on the host threads, a block of them at a time;
        // each depo depends on its track and index only, so the set is the
        // same whatever the thread count.
        const long nblocks = long((depos.size() + k_block - 1) / k_block);
        // The block count above rounds up: 10000 depos make 3 blocks, the last holding depos 8192
        // to 9999. An event without depos makes none, and the loop is skipped.
        const int nthreads = HostThreads::count();
        // An exception may not leave a parallel region: memory that runs out
        // there is reported on this thread.
        bool exhausted = false;
#pragma omp parallel for schedule(static) num_threads(nthreads) if (nthreads > 1 && nblocks > 1)
        for (long b = 0; b < nblocks; ++b) {
            const std::size_t lo = std::size_t(b) * k_block, hi = std::min(depos.size(), lo + k_block);
            // The track that holds depo lo: the last one starting at or before it.
            std::size_t t = std::size_t(std::upper_bound(first.begin(), first.end(), lo) - first.begin()) - 1;
            // With first = {0, 4, 4, 7} and lo = 4, the search stops at the 7 and steps back to
            // track 2, passing over the empty track 1.
            try {
                for (std::size_t n = lo; n < hi; ++n) {
                    // A loop and not a single step, since several tracks in a row may have no
                    // depos.
                    while (n >= first[t + 1]) {
                        ++t;
                    }
                    const Track& tr = tracks[t];
                    const int i = int(n - first[t]);
                    // The last step is cut at the end of the track. For 10 mm in steps of 3 mm, i
                    // = 3 covers 9 to 10 mm, so its depo sits at 9.5 mm and carries the charge of
                    // 1 mm only.
                    const double s0 = i * m_step, s1 = std::min(tr.length, (i + 1) * m_step);
                    const double smid = 0.5 * (s0 + s1);
                    const Point pos = tr.start + tr.dir * smid;
                    const double q = -tr.dqdx * (s1 - s0);
                    // The time grows along the track as for a particle moving at the speed of
                    // light. The charge is negative, as it counts electrons.
                    depos[n] = std::make_shared<SimpleDepo>(tr.time + smid / light_speed, pos, q);
                }
            }
            catch (const std::bad_alloc&) {
#pragma omp atomic write
                exhausted = true;
            }
        }
        // Read after the parallel loop, whose end waits for all threads, so no write to the flag
        // is still under way.
        if (exhausted) {
            throw std::bad_alloc();
        }
        out = std::make_shared<SimpleDepoSet>(int(ievent), depos);
        return true;
    }

}  // namespace Corvane::Std
