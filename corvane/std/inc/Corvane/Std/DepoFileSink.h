// Depo sets written to a depo file (.json, .npz or HDF5), for example after drifting.
#ifndef CORVANE_STD_DEPOFILESINK_H
#define CORVANE_STD_DEPOFILESINK_H

#include "Corvane/Iface/IConfigurable.h"
#include "Corvane/Iface/IDepoSetSink.h"
#include "Corvane/Iface/ITerminal.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Util/Configuration.h"

#include <memory>
#include <set>
#include <string>

namespace Corvane::Formats {
    class NpzWriter;
    class Hdf5Writer;
}  // namespace Corvane::Formats

namespace Corvane::Std {

    // Configuration:
    //   filename   output file; .npz (compressed), .h5 or .hdf5 (datasets in
    //              the root group), or .json
    //   compress   deflate the .npz members and HDF5 datasets (default true)
    // Every set is written with the suffix _<ident> of its set number, with
    // all seven arrays (x, y, z, t, q, extent_long, extent_tran), so
    // DepoFileSource reads the file back set for set, and with the file's
    // "metadata" (see DepoFile.h). The file appears under
    // its name at the end of the stream or at finalize, whichever comes
    // first; until then it is written under a temporary name. A sink that
    // received nothing (not even the end of the stream) writes no file.
    class CORVANE_EXPORT DepoFileSink : public IDepoSetSink,
                                        public IConfigurable,
                                        public ITerminal,
                                        public Formats::IOutputFiles {
       public:
        DepoFileSink();
        ~DepoFileSink() override;

        Configuration default_configuration() const override;
        const ConfigKeys* config_keys() const override { return &keys(); }
        // The keys, their defaults, units and meaning.
        static const ConfigKeys& keys();
        void configure(const Configuration& cfg) override;
        bool operator()(const input_pointer& in) override;
        void finalize() override;
        std::vector<std::string> output_files() const override { return {m_filename}; }
        std::string output_summary() const override;
        void check_outputs_of(const Configuration& cfg) const override;
        void record_job(const Formats::JobRecord& job) override;

       private:
        void open();
        void close();

        std::string m_filename;
        bool m_compress = true;
        std::unique_ptr<Formats::NpzWriter> m_npz;
        std::unique_ptr<Formats::Hdf5Writer> m_h5;
        Configuration m_json;
        Configuration m_job;  // the job as run, for the file's metadata
        std::set<int> m_written;
        std::string m_written_to;  // the final name, or the kept temporary file after a failed close
        // The file is opened by the first set or the end of the stream, so a
        // job that fails before its first set leaves no file.
        enum class State { unconfigured, configured, open, closed } m_state = State::unconfigured;
    };

}  // namespace Corvane::Std

#endif
