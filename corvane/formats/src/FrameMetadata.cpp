/*
 * Flattens a frame's traces into parallel arrays and gathers what a job's record says about its
 * output: program version, readout timing, configuration and the map from channels to wires.
 * of_job() fills the metadata, summary() turns the scalar part into JSON, and the two write()
 * overloads store that summary and the map in an .npz archive or an HDF5 file. A job in which two
 * anodes read the same channel is refused before there is anything to write.
 */
#include "Corvane/Formats/FrameMetadata.h"

#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Iface/IAnodePlane.h"
#include "Corvane/Util/Exceptions.h"

#include <json/writer.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

namespace Corvane::Formats {

    namespace {
        // ASCII JSON on one line: non-ASCII characters are escaped, as the
        // .npz text needs.
        std::string json_text(const Configuration& value)
        {
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "";
            builder["emitUTF8"] = false;
            return Json::writeString(builder, value);
        }

        // JSON has no NaN or infinity, so a value that is not finite becomes null.
        Configuration number_or_null(double v) { return std::isfinite(v) ? Configuration(v) : Configuration(); }

        // "type:name" and, when the job's configuration gives it one, the
        // component's geometry file, for messages.
        std::string anode_text(const JobRecord& job, const std::string& tn)
        {
            for (const auto& entry : job.configuration["components"]) {
                const std::string name = entry.get("name", "").asString();
                const std::string entry_tn = entry.get("type", "").asString() + (name.empty() ? "" : ":" + name);
                const auto& geometry = entry["data"]["geometry"];
                // An entry matches by its full "type:name" or by its bare type, so an entry of
                // type "A" named "b" answers to both "A:b" and "A". An entry without a geometry
                // string is passed over and the search goes on; with no match the message has the
                // name alone.
                if ((entry_tn == tn || entry.get("type", "").asString() == tn) && geometry.isString() &&
                    !geometry.asString().empty()) {
                    return "\"" + tn + "\" (geometry \"" + geometry.asString() + "\")";
                }
            }
            return "\"" + tn + "\"";
        }

        // The channel-map arrays with their names.
        template <class F>
        void for_each_map_array(const FrameMetadata& m, F&& f)
        {
            // These names become part of the stored names in both formats: "wire" ends up as
            // "channel_map_wire" in the .npz archive and as "channel_map/wire" in HDF5.
            f("channel", m.channel);
            f("anode", m.anode);
            f("face", m.face);
            f("plane", m.plane);
            f("wire", m.wire);
        }
    }  // namespace

    TraceArrays TraceArrays::of(const IFrame& frame, Samples samples)
    {
        TraceArrays out;
        // A frame without a trace list is treated as one with an empty list.
        const auto traces = frame.traces() ? frame.traces() : std::make_shared<const ITrace::vector>();
        const bool copied = samples == Samples::copied;
        std::size_t nsamples = 0;
        // The samples are counted first so that the copy below grows its vector once.
        for (const auto& trace : *traces) {
            nsamples += trace->charge().size();
        }
        out.samples.reserve(copied ? nsamples : 0);
        for (const auto& trace : *traces) {
            out.channel.push_back(trace->channel());
            out.tbin.push_back(trace->tbin());
            // Entry i of the three arrays describes trace i, and its samples start at the sum of
            // the lengths before it: with lengths 3 and 5, the second trace starts at sample 3.
            // The lengths are filled in even when the samples are not copied.
            out.length.push_back(std::int32_t(trace->charge().size()));
            if (copied) {
                out.samples.insert(out.samples.end(), trace->charge().begin(), trace->charge().end());
            }
        }
        out.unit = frame.sample_unit();
        return out;
    }

    std::vector<std::int16_t> TraceArrays::adc_counts(const std::string& who, int ident, std::size_t first) const
    {
        std::vector<std::int16_t> counts(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const float v = samples[i];
            // The range test is written as a negation so that NaN, which fails both comparisons,
            // is refused too. 32767 passes; 32768 and 1.5 are refused. The test has to come before
            // the cast below, which is undefined for values outside the range.
            if (!(v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max()) ||
                v != std::nearbyint(v)) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                          "{}: frame {} holds ADC counts but sample {} is {} (ADC counts are stored "
                                          "as whole numbers in int16): digitize with at most 15 bits",
                                          who, ident, first + i, v)});
            }
            counts[i] = std::int16_t(v);
        }
        return counts;
    }

    FrameMetadata FrameMetadata::of_job(const JobRecord& job)
    {
        FrameMetadata m;
        m.version = job.version.empty() ? program_version() : job.version;
        m.configuration = job.configuration;
        m.outputs = job.outputs;
        m.sets = job.sets;
        for (const auto& component : job.configuration["components"]) {
            const auto& data = component["data"];
            // A frame maker samples at a tick over a readout window; a
            // picture's window ("readout_time" without "tick") is not one.
            if (data.isObject() && data["readout_time"].isNumeric() && data["tick"].isNumeric()) {
                // When several components have both numbers, the last one sets all three values,
                // and its missing start_time resets an earlier one to unknown.
                m.readout_time = data["readout_time"].asDouble();
                m.tick = data["tick"].asDouble();
                m.start_time = data["start_time"].isNumeric() ? data["start_time"].asDouble() : unknown;
            }
        }
        // channel -> the component of the anode that reads it: one channel
        // on two anodes would make the frame's traces ambiguous.
        std::unordered_map<int, const std::string*> reader;
        for (const auto& [tn, component] : job.components) {
            const auto anode = std::dynamic_pointer_cast<IAnodePlane>(component);
            if (!anode) {
                continue;
            }
            for (const auto& face : anode->faces()) {
                int iplane = 0;
                for (const auto& plane : face->planes()) {
                    int iwire = 0;
                    for (const auto& w : plane->wires()) {
                        // The map points at names held by `job`, which outlives it. A channel met
                        // again on the same anode is accepted and gets a further row, so a channel
                        // number may occur more than once in the map.
                        const auto [it, fresh] = reader.emplace(w->channel(), &tn);
                        if (!fresh && *it->second != tn) {
                            BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                                      "the job's anodes {} and {} both read channel {} (face {} "
                                                      "plane {} wire {} of \"{}\"): give each anode its own channel "
                                                      "numbers in its geometry (\"first_channel\" or \"channels\" "
                                                      "of its planes)",
                                                      anode_text(job, *it->second), anode_text(job, tn), w->channel(),
                                                      face->ident(), iplane, iwire, tn)});
                        }
                        // The five arrays grow together, one row a wire. Anode and face are stored
                        // by their ident(), plane and wire by their position: the plane count
                        // restarts on each face and the wire count on each plane.
                        m.channel.push_back(w->channel());
                        m.anode.push_back(anode->ident());
                        m.face.push_back(face->ident());
                        m.plane.push_back(iplane);
                        m.wire.push_back(iwire++);
                    }
                    ++iplane;
                }
            }
        }
        return m;
    }

    Configuration FrameMetadata::summary() const
    {
        Configuration s(Json::objectValue);
        s["format_version"] = format_version;
        s["version"] = version;
        s["units"]["samples"] = sample_unit;
        s["units"]["time"] = time_unit;
        s["tick"] = number_or_null(tick);
        s["start_time"] = number_or_null(start_time);
        s["readout_time"] = number_or_null(readout_time);
        // A negative number of sets is written as null.
        s["sets"] = sets >= 0 ? Configuration(sets) : Configuration();
        // Made an array up front so that a job without outputs gives [] rather than null.
        s["outputs"] = Configuration(Json::arrayValue);
        for (const auto& tn : outputs) {
            s["outputs"].append(tn);
        }
        s["configuration"] = configuration;
        return s;
    }

    void FrameMetadata::write(NpzWriter& npz) const
    {
        npz.add("metadata", NpyArray::from_text(json_text(summary())));
        for_each_map_array(*this, [&](const char* name, const std::vector<std::int32_t>& values) {
            npz.add(std::string("channel_map_") + name, NpyArray::from(values));
        });
    }

    void FrameMetadata::write(Hdf5Writer& h5) const
    {
        // The cast picks the 32-bit integer overload of attribute().
        h5.attribute("/", "format_version", std::int32_t(format_version));
        h5.attribute("/", "version", version);
        h5.attribute("/", "sample_unit", sample_unit);
        h5.attribute("/", "time_unit", time_unit);
        // Stored as plain doubles: a tick that is not finite stays so here, while the "metadata"
        // text below has null for it.
        h5.attribute("/", "tick", tick);
        h5.attribute("/", "start_time", start_time);
        h5.attribute("/", "readout_time", readout_time);
        h5.attribute("/", "configuration", json_text(configuration));
        // The same text as the .npz entry "metadata", so a reader can parse either format alike;
        // the attributes above repeat parts of it for direct access.
        h5.attribute("/", "metadata", json_text(summary()));
        for_each_map_array(*this, [&](const char* name, const std::vector<std::int32_t>& values) {
            h5.write(std::string("channel_map/") + name, values);
        });
    }

}  // namespace Corvane::Formats
