#include "Corvane/Std/FrameFileSink.h"

#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

#include <filesystem>

CORVANE_FACTORY(FrameFileSink, Corvane::Std::FrameFileSink, Corvane::IFrameSink, Corvane::IConfigurable,
                Corvane::ITerminal)

namespace Corvane::Std {

    using namespace Corvane::Formats;

    FrameFileSink::FrameFileSink() = default;
    FrameFileSink::~FrameFileSink() = default;

    Configuration FrameFileSink::default_configuration() const
    {
        Configuration cfg(Json::objectValue);
        cfg["filename"] = m_filename;
        cfg["compress"] = m_compress;
        return cfg;
    }

    void FrameFileSink::configure(const Configuration& cfg)
    {
        m_filename = get<std::string>(cfg, "filename", m_filename);
        m_compress = get<bool>(cfg, "compress", m_compress);
        require_output_name(m_filename, "FrameFileSink \"filename\"");
        if (std::filesystem::path(m_filename).extension() != ".npz") {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FrameFileSink: \"filename\" \"" + m_filename +
                                                         "\" must end in .npz (frames are NumPy archives)"});
        }
        m_npz.reset();
        m_started = false;
        m_nframes = 0;
        m_idents.clear();
        m_written_to.clear();
    }

    bool FrameFileSink::operator()(const input_pointer& in)
    {
        if (!m_started) {
            if (m_filename.empty()) {
                BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"FrameFileSink: not configured"});
            }
            m_npz = std::make_unique<NpzWriter>(m_filename, m_compress ? 6 : 0);
            m_started = true;
        }
        if (!in) {
            close();
            return true;
        }
        if (!m_npz) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"FrameFileSink: frame " + std::to_string(in->ident()) +
                                                           " arrived after \"" + m_filename + "\" was closed"});
        }
        const auto traces = in->traces() ? in->traces() : std::make_shared<const ITrace::vector>();
        std::vector<std::int32_t> channel, tbin, length;
        std::vector<float> samples;
        std::size_t nsamples = 0;
        for (const auto& trace : *traces) {
            nsamples += trace->charge().size();
        }
        samples.reserve(nsamples);
        for (const auto& trace : *traces) {
            channel.push_back(trace->channel());
            tbin.push_back(trace->tbin());
            length.push_back(std::int32_t(trace->charge().size()));
            samples.insert(samples.end(), trace->charge().begin(), trace->charge().end());
        }
        const std::string n = "_" + std::to_string(in->ident());
        if (!m_idents.insert(in->ident()).second) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FrameFileSink: frame identifier " + std::to_string(in->ident()) +
                                                         " given twice for \"" + m_filename +
                                                         "\" (identifiers name the arrays): check the frame numbering"});
        }
        const std::size_t mark = m_npz->member_count();
        try {
            m_npz->add("trace_channel" + n, NpyArray::from(channel));
            m_npz->add("trace_tbin" + n, NpyArray::from(tbin));
            m_npz->add("trace_length" + n, NpyArray::from(length));
            m_npz->add("trace_samples" + n, NpyArray::from(samples));
            m_npz->add("frame_time" + n, NpyArray::from(std::vector<double>{in->time()}));
            m_npz->add("frame_tick" + n, NpyArray::from(std::vector<double>{in->tick()}));
            m_npz->checkpoint();
        }
        catch (...) {
            m_npz->rollback(mark);
            m_idents.erase(in->ident());
            throw;
        }
        ++m_nframes;
        return true;
    }

    void FrameFileSink::close()
    {
        if (!m_npz) {
            return;
        }
        auto npz = std::move(m_npz);
        try {
            npz->close();
        }
        catch (...) {
            m_written_to = npz->temporary_path();
            throw;
        }
        m_written_to = m_filename;
        Log::logger("io")->debug("wrote {} frames to {}", m_nframes, m_filename);
    }

    std::string FrameFileSink::output_summary() const
    {
        return archive_summary(m_written_to, m_filename, "frame", "frames", m_idents, "an empty archive");
    }

    void FrameFileSink::finalize() { close(); }

}  // namespace Corvane::Std
