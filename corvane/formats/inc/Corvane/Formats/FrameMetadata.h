// What a frame archive says about itself, so it can be read without the job
// file: units, sampling, the channel map and the job that made it. The .npz
// and HDF5 frame sinks write the same record.
#ifndef CORVANE_FORMATS_FRAMEMETADATA_H
#define CORVANE_FORMATS_FRAMEMETADATA_H

#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Iface/IFrame.h"
#include "Corvane/Util/Configuration.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace Corvane::Formats {

    class NpzWriter;
    class Hdf5Writer;

    // A frame's traces as the archives hold them: channel, first tick and
    // length of each trace, and all samples back to back in trace order, in
    // the frame's unit.
    struct CORVANE_EXPORT TraceArrays {
        std::vector<std::int32_t> channel, tbin, length;
        std::vector<float> samples;
        SampleUnit unit = SampleUnit::millivolt;
        // Whether of() copies the samples too, or leaves them out for a
        // caller that writes them straight from the traces (they are a
        // frame's bulk, and are then not held twice).
        enum class Samples { copied, left_out };
        static TraceArrays of(const IFrame& frame, Samples samples = Samples::copied);
        // The samples of a frame of ADC counts as the int16 the archives
        // store; ValueError, naming `who` and the frame, for a sample that is
        // not a whole number within int16 (refused, never wrapped or rounded).
        // first: the place in the frame of these samples' first (a piece of
        // a frame given branch by branch), which the error counts from.
        std::vector<std::int16_t> adc_counts(const std::string& who, int ident, std::size_t first = 0) const;
    };

    struct CORVANE_EXPORT FrameMetadata {
        static constexpr int format_version = 2;  // 1: the trace arrays alone
        static constexpr double unknown = std::numeric_limits<double>::quiet_NaN();

        std::string version = program_version();
        std::string sample_unit = "mV";
        std::string time_unit = "ns";  // of frame times, ticks and the values below
        // Of the component that makes the frames (the last one of the job
        // with a "readout_time" and a "tick"); unknown (NaN) when none says.
        double tick = unknown, start_time = unknown, readout_time = unknown;
        Configuration configuration;       // the job as run; null when not known
        std::vector<std::string> outputs;  // "type:name" of the job's components that write files
        int sets = -1;                     // the sets the job's source gives; -1: not known
        // The channel map, one entry a wire segment of every anode of the
        // job: its channel, anode and face identifiers, plane index in the
        // face (as the configuration numbers planes) and wire index in the
        // plane. A channel that reads several segments (wrapped wires) has
        // one entry for each; the entries of a channel are all of one anode.
        std::vector<std::int32_t> channel, anode, face, plane, wire;

        // The record of a job: its configuration, its frame maker's readout
        // and the wires of every anode among its components; ValueError,
        // naming both anodes, for a channel that two anodes read. The sample
        // unit stays mV; the sinks take it from their first frame.
        static FrameMetadata of_job(const JobRecord& job);

        // The scalars and the configuration as one JSON object.
        Configuration summary() const;

        // Into an .npz archive: "metadata" (the summary as JSON text) and
        // channel_map_channel, _anode, _face, _plane, _wire (int32).
        void write(NpzWriter& npz) const;
        // Into an HDF5 file: attributes of the root (format_version,
        // version, sample_unit, time_unit, tick, start_time, readout_time,
        // configuration as JSON text, metadata as in the .npz) and datasets
        // channel_map/channel, anode, face, plane, wire.
        void write(Hdf5Writer& h5) const;
    };

}  // namespace Corvane::Formats

#endif
