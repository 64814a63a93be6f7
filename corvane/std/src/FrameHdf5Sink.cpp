/*
 * Writes frames into one HDF5 file, each as a group of trace arrays with a few attributes.
 * configure() fixes the name and deflate level and clears the state of the previous run;
 * record_job() may then add metadata, which goes into the file when the first call opens it.
 * Frames follow until a null input or finalize() closes the file, and a later frame is refused
 * until configure() is called again. The set of identifiers rejects duplicates and feeds the
 * counts reported at the end.
 */
#include "Corvane/Std/FrameHdf5Sink.h"

#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

CORVANE_FACTORY(FrameHdf5Sink, Corvane::Std::FrameHdf5Sink, Corvane::IFrameSink, Corvane::IConfigurable,
                Corvane::ITerminal)

namespace Corvane::Std {

    using namespace Corvane::Formats;

    FrameHdf5Sink::FrameHdf5Sink() = default;
    FrameHdf5Sink::~FrameHdf5Sink() = default;

    const ConfigKeys& FrameHdf5Sink::keys()
    {
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("FrameHdf5Sink", {
            {"filename", "", "", "the file the frames are written to (.h5 or .hdf5), atomically", "path"},
            {"compress", true, "", "deflate the datasets (at level 4)"},
            // Replaced by "compress"; a job file that gives it keeps its level.
            {"level", Configuration(), "", "deprecated, use \"compress\": deflate level 0 (none) to 9, in place of it",
             "integer"},
        });
        // clang-format on
        return table;
    }

    Configuration FrameHdf5Sink::default_configuration() const
    {
        // "level" keeps its null default here, so passing this result back to configure() takes
        // the "compress" branch and gives no deprecation warning.
        Configuration cfg = keys().defaults();
        cfg["filename"] = m_filename;
        cfg["compress"] = m_level > 0;
        return cfg;
    }

    void FrameHdf5Sink::configure(const Configuration& cfg)
    {
        m_filename = get<std::string>(cfg, "filename", m_filename);
        // Resetting the metadata here means record_job() has to come after configure(), or the
        // job's record is lost before the file is opened.
        m_metadata = FrameMetadata();
        // A null "level" counts as not given, since the defaults carry the key with a null value.
        // A given level wins over "compress" even when it is 0, which turns deflate off.
        if (cfg.isMember("level") && !cfg["level"].isNull()) {
            const int level = get<int>(cfg, "level", m_level);
            if (level < 0 || level > 9) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FrameHdf5Sink: \"level\" " + std::to_string(level) +
                                                             " is not a deflate level (0 to 9)"});
            }
            Log::logger("io")->warn(
                "FrameHdf5Sink: \"level\" is deprecated (it still sets the deflate level, {} "
                "here, in place of \"compress\"): use \"compress\": {} instead",
                level, level > 0 ? "true" : "false");
            m_level = level;
        }
        else {
            m_level = get<bool>(cfg, "compress", m_level > 0) ? k_deflate_level : 0;
        }
        check_outputs_of(cfg);
        // Dropping the writer and the started flag makes the next call open a file anew, and
        // clearing the identifiers lets a new run reuse the numbers of the last one.
        m_h5.reset();
        m_started = false;
        m_idents.clear();
        m_written_to.clear();
    }

    void FrameHdf5Sink::check_outputs_of(const Configuration& cfg) const
    {
        const auto filename = get<std::string>(cfg, "filename", m_filename);
        require_output_name(filename, "FrameHdf5Sink \"filename\"");
        if (!is_hdf5_name(filename)) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FrameHdf5Sink: \"filename\" \"" + filename +
                                                         "\" must end in .h5 or .hdf5 (frames are HDF5 files)"});
        }
    }

    void FrameHdf5Sink::record_job(const JobRecord& job) { m_metadata = FrameMetadata::of_job(job); }

    bool FrameHdf5Sink::operator()(const input_pointer& in)
    {
        // The file is opened on the first call, not in configure(). If that call is already the
        // end marker, the metadata is written without taking a sample unit from a frame, and the
        // file is closed with no frames.
        if (!m_started) {
            if (m_filename.empty()) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"FrameHdf5Sink: not configured"});
            }
            m_h5 = std::make_unique<Hdf5Writer>(m_filename, m_level);
            m_started = true;
            if (in) {
                m_metadata.sample_unit = sample_unit_name(in->sample_unit());
            }
            m_metadata.write(*m_h5);
            m_h5->flush();
        }
        if (!in) {
            close();
            return true;
        }
        // m_started stays true after close(), so a late frame ends up here instead of opening the
        // file a second time.
        if (!m_h5) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"FrameHdf5Sink: frame " + std::to_string(in->ident()) +
                                                           " arrived after \"" + m_filename + "\" was closed"});
        }
        // This check stays outside the try block: the cleanup there removes the group, which for a
        // duplicate would delete the earlier frame's data.
        if (!m_idents.insert(in->ident()).second) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"FrameHdf5Sink: frame identifier " + std::to_string(in->ident()) +
                                            " given twice for \"" + m_filename +
                                            "\" (identifiers name the groups): check the frame numbering"});
        }
        const std::string group = "frame_" + std::to_string(in->ident());
        try {
            const TraceArrays arrays = TraceArrays::of(*in);
            m_h5->write(group + "/trace_channel", arrays.channel);
            m_h5->write(group + "/trace_tbin", arrays.tbin);
            m_h5->write(group + "/trace_length", arrays.length);
            if (arrays.unit == SampleUnit::adc_count) {
                m_h5->write(group + "/trace_samples", arrays.adc_counts("FrameHdf5Sink", in->ident()));
            }
            else {
                m_h5->write(group + "/trace_samples", arrays.samples);
            }
            m_h5->attribute(group, "ident", std::int32_t(in->ident()));
            m_h5->attribute(group, "time", in->time());
            m_h5->attribute(group, "tick", in->tick());
            m_h5->attribute(group, "sample_unit", sample_unit_name(arrays.unit));
            m_h5->flush();
        }
        catch (...) {
            // A half-written frame leaves no group behind.
            try {
                m_h5->remove(group);
            }
            catch (...) {
            }
            // Forgetting the identifier allows the same frame to be sent again and keeps failed
            // frames out of the final count.
            m_idents.erase(in->ident());
            throw;
        }
        return true;
    }

    void FrameHdf5Sink::close()
    {
        // Both the end marker and finalize() lead here, so a call without an open writer has to do
        // nothing.
        if (!m_h5) {
            return;
        }
        close_writer(m_h5, m_written_to);
        Log::logger("io")->debug("wrote {} frames to {}", m_idents.size(), m_filename);
    }

    std::string FrameHdf5Sink::output_summary() const
    {
        return archive_summary(m_written_to, m_filename, "frame", "frames", m_idents, "an empty file");
    }

    void FrameHdf5Sink::finalize() { close(); }

}  // namespace Corvane::Std
