// Frames written to one .npz archive.
#ifndef CORVANE_STD_FRAMEFILESINK_H
#define CORVANE_STD_FRAMEFILESINK_H

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IFramePieceSink.h"
#include "Corvane/Iface/IFrameSink.h"
#include "Corvane/Iface/ITerminal.h"
#include "Corvane/Formats/BackgroundWriter.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Formats/FrameMetadata.h"
#include "Corvane/Formats/NpyNpz.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace Corvane::Formats {
    class NpzWriter;
    class NpzReader;
}  // namespace Corvane::Formats

namespace Corvane::Std {

    // Configuration:
    //   filename   the .npz archive to write
    //   compress   deflate the members (default true)
    // The archive describes itself (see FrameMetadata): "metadata" (JSON
    // text: units, tick, start time, readout length, the job's
    // configuration, the program version; the unit of the samples is that
    // of the first frame) and channel_map_* arrays. For frame identifier N:
    // trace_channel_N, trace_tbin_N, trace_length_N (int32, one entry a
    // trace), trace_samples_N (the traces' samples back to back in trace
    // order: float32 in mV, or int16 for a frame of ADC counts),
    // frame_time_N and frame_tick_N (float64, one element each), and for a
    // frame of ADC counts frame_unit_N, the text "ADC" (a frame without it
    // holds mV, as archives always have). A sample of an ADC frame that is
    // not a whole number within int16 is refused rather than wrapped or
    // rounded. A frame's arrays are made when it arrives; they are
    // compressed and written on the sink's writing thread while the job
    // computes the next set, at most one frame in flight: the next frame,
    // the end of the stream and finalize wait for it, and a write that
    // failed fails that call, naming the frame and the file (the frame is
    // then not counted as written). After every frame the archive under its
    // temporary name holds the frame recoverably (see NpzWriter); it is
    // given its index and renamed onto filename at the end of the stream or
    // at finalize, so frames written before a later failure or a stop are
    // kept when the runner finalizes the job. A sink that received nothing
    // (not even the end of the stream) writes no file.
    //
    // A frame may also come as pieces (IFramePieceSink: the frames of an
    // event's branches, one after another): each piece's samples are
    // checksummed, compressed and written into the archive when it arrives
    // (the samples are the first member of a frame's group, its trace lists
    // follow them), and only its trace lists are kept, so the event's frame
    // is never held whole; the archive is the same byte for byte as for the
    // joined frame.
    class CORVANE_EXPORT FrameFileSink : public IFrameSink,
                                         public IConfigurable,
                                         public ITerminal,
                                         public IFramePieceSink,
                                         public Formats::IOutputFiles {
       public:
        FrameFileSink();
        ~FrameFileSink() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;
        bool operator()(const input_pointer& in) override;
        void finalize() override;
        std::vector<std::string> output_files() const override { return {m_filename}; }
        std::string output_summary() const override;
        void record_job(const Formats::JobRecord& job) override;
        void check_outputs_of(const Configuration& cfg) const override;
        int sets_lost_in_writing() const override { return m_lost_in_writing; }
        void take_piece(const IFrame::pointer& piece) override;
        void end_pieces() override;
        void drop_pieces() override;

        // The deflate level and matches of an archive whose first frame is
        // in unit: chosen by measurement of the compressed size and time of
        // frames in mV (float32) and in ADC counts (int16).
        static int level_for(SampleUnit unit);
        static Formats::DeflateMatches matches_for(SampleUnit unit);

       private:
        static constexpr int k_millivolt_level = 1;
        static constexpr int k_adc_level = 4;

        void close();
        // Opens the archive for a first frame in unit, writing its metadata.
        void start(SampleUnit unit);
        // Refuses frame ident when the archive is closed or holds it already.
        void refuse_unwritable(int ident) const;
        // Waits for the frame in flight; when its write failed, the frame is
        // no longer counted as written and the error, naming the frame and
        // the file, is passed on.
        void wait_for_write();

        std::string m_filename;
        bool m_compress = true;
        Formats::FrameMetadata m_metadata;
        std::unique_ptr<Formats::NpzWriter> m_npz;
        int m_nframes = 0;
        bool m_started = false;  // the archive opens with the first frame or end of stream
        std::set<int> m_idents;
        std::string m_written_to;  // the final name, or the kept temporary file after a failed close
        int m_lost_in_writing = 0;
        struct Pieces;
        std::shared_ptr<Pieces> m_pieces;    // the frame being given in pieces
        std::optional<int> m_in_flight;      // the frame being written on m_writer's thread
        Formats::BackgroundWriter m_writer;  // last: destroyed, waiting for its write, before the archive
    };

    // Frame ident of an archive written by FrameFileSink (float32 or int16
    // samples; an archive without frame_unit_N holds millivolts). ValueError
    // naming the archive and key for a missing array or lengths that do not
    // add up.
    CORVANE_EXPORT IFrame::pointer read_frame(const Formats::NpzReader& npz, int ident);

}  // namespace Corvane::Std

#endif
