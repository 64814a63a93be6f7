/*
 * Converts frames of millivolt samples into frames of ADC counts. Configuring checks the scale and
 * baselines and flattens the anode's faces, planes and wires into a map from channel to baseline.
 * Each frame then passes through three stages: a serial lookup of every trace's baseline, a
 * parallel conversion of the samples, and a serial pass that reports bad samples or builds the
 * output traces. Errors are raised in the serial stages, and the output is assigned only after the
 * whole frame has converted. A null input is passed on as a null output.
 */
#include "Corvane/Std/Digitizer.h"

#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Util/HostThreads.h"
#include "Corvane/Util/NamedFactory.h"
#include "Corvane/Util/Units.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

CORVANE_FACTORY(Digitizer, Corvane::Std::Digitizer, Corvane::IFrameFilter, Corvane::IConfigurable)

namespace Corvane::Std {

    namespace {
        [[noreturn]] void config_error(const std::string& what)
        {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"Digitizer: " + what});
        }
    }  // namespace

    const ConfigKeys& Digitizer::keys()
    {
        // Default-constructed so that the table's defaults for bits and range are those of
        // AdcScale itself.
        const AdcScale scale;
        Configuration baselines(Json::arrayValue);
        // Example values: the induction planes' bipolar signals in the middle
        // of the range, the collection plane's unipolar ones near the bottom.
        for (double b : {1000.0, 1000.0, 200.0}) {
            baselines.append(b);
        }
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("Digitizer", {
            {"anode", "", "", "the anode whose planes set each channel's baseline", "type:name"},
            {"bits", scale.bits, "", "ADC resolution, 1 to 15 (counts are stored as int16)"},
            {"full_scale", scale.full_scale, "mV", "the input range that the 2^bits counts cover", "", {}, {100, 1e4},
             {"V", units::V / units::mV}},
            {"baselines", baselines, "mV", "added to the signal before conversion, per plane of a face in plane order",
             "list of numbers"},
            {"rounding", "nearest", "", "\"nearest\" level, or \"down\" to the level below"},
        });
        // clang-format on
        return table;
    }

    Digitizer::Digitizer() = default;
    Digitizer::~Digitizer() = default;

    Configuration Digitizer::default_configuration() const { return keys().defaults(); }

    void Digitizer::configure(const Configuration& user_cfg)
    {
        // The user's values are laid over the defaults before the check, so the reads below can
        // rely on keys the user left out.
        const Configuration cfg = update(default_configuration(), user_cfg);
        keys().check(cfg);
        const std::string anode_tn = get<std::string>(cfg, "anode");
        if (anode_tn.empty()) {
            config_error("\"anode\" is empty (name the \"AnodePlane:name\" whose planes set the baselines)");
        }
        const auto anode = Factory::find_tn<IAnodePlane>(anode_tn);
        AdcScale scale;
        scale.bits = get<int>(cfg, "bits");
        // With 15 bits there are 32768 counts, the highest being 32767, which is also the largest
        // int16; a sixteenth bit would not fit.
        if (scale.bits < 1 || scale.bits > 15) {
            config_error(fmt::format("\"bits\" is {} (give 1 to 15: counts are stored as int16)", scale.bits));
        }
        scale.full_scale = get<double>(cfg, "full_scale");
        if (!std::isfinite(scale.full_scale) || !(scale.full_scale > 0)) {
            config_error(fmt::format("\"full_scale\" is {} (give the input range in mV, above 0)", scale.full_scale));
        }
        const std::string rounding = get<std::string>(cfg, "rounding");
        if (rounding == "nearest") {
            scale.rounding = AdcRounding::nearest;
        }
        else if (rounding == "down") {
            scale.rounding = AdcRounding::down;
        }
        else {
            config_error("\"rounding\" is \"" + rounding + "\" (give \"nearest\" or \"down\")");
        }
        const auto baselines = get<std::vector<double>>(cfg, "baselines");
        // Faces may differ in their number of planes, so the largest decides: faces with 2 and 3
        // planes need 3 baselines, and the smaller face uses the first two.
        std::size_t nplanes = 0;
        for (const auto& face : anode->faces()) {
            nplanes = std::max(nplanes, std::size_t(face->nplanes()));
        }
        if (baselines.size() != nplanes) {
            config_error(
                fmt::format("\"baselines\" has {} values but the faces of {} have {} planes (give one per "
                            "plane, in plane order)",
                            baselines.size(), anode_tn, nplanes));
        }
        for (std::size_t p = 0; p < baselines.size(); ++p) {
            // The lower end is allowed and the upper is not: with a full scale of 2000 mV, 0 and
            // 1999 pass but 2000 is refused. The finite test is needed because a NaN would pass
            // both comparisons.
            if (!std::isfinite(baselines[p]) || baselines[p] < 0 || baselines[p] >= scale.full_scale) {
                config_error(
                    fmt::format("\"baselines\"[{}] is {} mV (a baseline lies within the range [0, {}) mV "
                                "of \"full_scale\")",
                                p, baselines[p], scale.full_scale));
            }
        }
        // Several wires may share a channel, and each writes the same entry. Should a channel
        // occur on planes with different indexes, the one visited last sets its baseline.
        std::unordered_map<int, double> by_channel;
        for (const auto& face : anode->faces()) {
            const auto planes = face->planes();
            for (std::size_t p = 0; p < planes.size(); ++p) {
                for (const auto& wire : planes[p]->wires()) {
                    by_channel[wire->channel()] = baselines[p];
                }
            }
        }
        // The members change only here, after every check has passed, so a configuration that
        // throws leaves the previous one in force.
        m_scale = scale;
        m_baseline = std::move(by_channel);
    }

    bool Digitizer::operator()(const input_pointer& in, output_pointer& out)
    {
        if (!in) {
            out = nullptr;
            return true;
        }
        // An empty map stands for "not configured"; an anode without any wires would end up here
        // too.
        if (m_baseline.empty()) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"Digitizer: used before it was configured"});
        }
        // Counts fed in again would be taken for millivolts and have the baseline added a second
        // time, so any other unit is refused.
        if (in->sample_unit() != SampleUnit::millivolt) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                      "Digitizer: frame {} already holds {} counts: digitize each frame once",
                                      in->ident(), sample_unit_name(in->sample_unit()))});
        }
        // A frame whose trace list is null is treated as one with no traces and gives an empty
        // frame of counts.
        const auto traces = in->traces() ? in->traces() : std::make_shared<const ITrace::vector>();
        const long ntraces = long(traces->size());
        // Baselines are looked up before the parallel loop because an unknown channel throws, and
        // an exception may not leave a parallel region.
        std::vector<double> baselines(traces->size());
        for (long i = 0; i < ntraces; ++i) {
            const auto& trace = (*traces)[std::size_t(i)];
            const auto it = m_baseline.find(trace->channel());
            if (it == m_baseline.end()) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                          "Digitizer: frame {} has a trace on channel {}, which is on no plane of "
                                          "the anode (its baseline is unknown): check the \"anode\"",
                                          in->ident(), trace->channel())});
            }
            baselines[std::size_t(i)] = it->second;
        }
        // Traces are converted on the host threads; a sample that is not
        // finite is noted (its index) and reported once they are done.
        std::vector<ITrace::ChargeSequence> counts(traces->size());
        // One slot per trace, where -1 means that all its samples were finite; index 0 is a valid
        // bad sample, hence the later test for >= 0.
        std::vector<long> not_finite(traces->size(), -1);
        const AdcScale scale = m_scale;
        const int nthreads = HostThreads::count();
#pragma omp parallel for schedule(dynamic, 16) num_threads(nthreads) if (nthreads > 1 && ntraces > 1)
        // Each iteration writes only to slot i of the shared vectors, so the threads need no
        // locking and the result does not depend on their number.
        for (long i = 0; i < ntraces; ++i) {
            const auto& q = (*traces)[std::size_t(i)]->charge();
            auto& c = counts[std::size_t(i)];
            c.resize(q.size());
            const double baseline = baselines[std::size_t(i)];
            for (std::size_t k = 0; k < q.size(); ++k) {
                if (!std::isfinite(q[k])) {
                    not_finite[std::size_t(i)] = long(k);
                    // The rest of the trace can be left unconverted, since the whole frame is
                    // refused below.
                    break;
                }
                // Counts travel as floats, which hold integers of this size exactly.
                c[k] = float(scale.count(q[k], baseline));
            }
        }
        ITrace::vector digitized;
        digitized.reserve(traces->size());
        for (long i = 0; i < ntraces; ++i) {
            const auto& trace = (*traces)[std::size_t(i)];
            // Going through the traces in frame order makes the error name the first bad trace,
            // whichever thread found its sample first.
            if (not_finite[std::size_t(i)] >= 0) {
                // The index is relative to the trace's start: with a tbin of 100 and k of 5 the
                // message says tick 105.
                const long k = not_finite[std::size_t(i)];
                BOOST_THROW_EXCEPTION(
                    ValueError() << errmsg{
                        fmt::format("Digitizer: frame {} channel {} tick {} is {} (a signal is finite)", in->ident(),
                                    trace->channel(), trace->tbin() + k, trace->charge()[std::size_t(k)])});
            }
            // Channel and start tick carry over unchanged, and the counts are moved because they
            // are not read again.
            digitized.push_back(
                std::make_shared<SimpleTrace>(trace->channel(), trace->tbin(), std::move(counts[std::size_t(i)])));
        }
        // Number, time, tick and length come from the input; only the samples and their unit
        // differ, and that unit makes a second pass fail the check above.
        out = std::make_shared<SimpleFrame>(in->ident(), in->time(), digitized, in->tick(), SampleUnit::adc_count,
                                            in->nticks());
        return true;
    }

}  // namespace Corvane::Std
