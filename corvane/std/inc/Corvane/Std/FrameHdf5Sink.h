// Frames written to one HDF5 file.
#ifndef CORVANE_STD_FRAMEHDF5SINK_H
#define CORVANE_STD_FRAMEHDF5SINK_H

#include "Corvane/Formats/FrameMetadata.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IFrameSink.h"
#include "Corvane/Iface/ITerminal.h"

#include <memory>
#include <set>
#include <string>

namespace Corvane::Formats {
    class Hdf5Writer;
}  // namespace Corvane::Formats

namespace Corvane::Std {

    // Configuration:
    //   filename     the .h5 or .hdf5 file to write
    //   compress     deflate the datasets at level 4 (default true)
    //   level        deprecated: a deflate level 0 (none) to 9 that replaces
    //                compress, with a warning naming compress
    // One group a frame, "frame_N" for identifier N, holding the arrays of
    // the .npz layout without the suffix (trace_channel, trace_tbin,
    // trace_length as int32, trace_samples as float32 in mV or int16 for a
    // frame of ADC counts), each chunked and compressed, and the attributes
    // ident, time, tick and sample_unit ("mV" or "ADC"). The root carries
    // the archive's metadata as attributes and the channel map as datasets
    // (see FrameMetadata). The file has no size limit. It is written under a
    // temporary name, flushed after every frame so a stopped job's file
    // opens with the frames done, and renamed onto filename at the end of
    // the stream or at finalize. A sink that received nothing (not even the
    // end of the stream) writes no file.
    class CORVANE_EXPORT FrameHdf5Sink : public IFrameSink,
                                         public IConfigurable,
                                         public ITerminal,
                                         public Formats::IOutputFiles {
       public:
        FrameHdf5Sink();
        ~FrameHdf5Sink() override;

        Configuration default_configuration() const override;
        void configure(const Configuration& cfg) override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        bool operator()(const input_pointer& in) override;
        void finalize() override;
        std::vector<std::string> output_files() const override { return {m_filename}; }
        std::string output_summary() const override;
        void check_outputs_of(const Configuration& cfg) const override;
        void record_job(const Formats::JobRecord& job) override;

       private:
        void close();

        std::string m_filename;
        // The level "compress" deflates at.
        static constexpr int k_deflate_level = 4;
        int m_level = k_deflate_level;
        Formats::FrameMetadata m_metadata;
        std::unique_ptr<Formats::Hdf5Writer> m_h5;
        bool m_started = false;
        std::set<int> m_idents;
        std::string m_written_to;
    };

}  // namespace Corvane::Std

#endif
