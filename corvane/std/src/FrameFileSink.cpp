#include "Corvane/Std/FrameFileSink.h"

#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Std/AtomicFile.h"
#include "Corvane/Std/NpyNpz.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <limits>

CORVANE_FACTORY(FrameFileSink, Corvane::Std::FrameFileSink, Corvane::IFrameSink, Corvane::IConfigurable,
                Corvane::ITerminal)

namespace Corvane::Std {

    std::vector<std::int16_t> FrameFileSink::adc_samples(const std::vector<float>& samples, int ident) const
    {
        std::vector<std::int16_t> counts(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const float v = samples[i];
            if (!(v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max()) ||
                v != std::nearbyint(v)) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{fmt::format(
                                          "FrameFileSink: frame {} holds ADC counts but sample {} is {} (ADC counts "
                                          "are stored as whole numbers in int16): digitize with at most 15 bits",
                                          ident, i, v)});
            }
            counts[i] = std::int16_t(v);
        }
        return counts;
    }

    FrameFileSink::FrameFileSink() = default;
    FrameFileSink::~FrameFileSink() = default;

    const ConfigKeys& FrameFileSink::keys()
    {
        static const ConfigKeys table("FrameFileSink", {
            {"filename", "", "", "the file the frames are written to (.npz), atomically", "path"},
            {"compress", true, "", "deflate the archive's arrays"},
        });
        return table;
    }

    Configuration FrameFileSink::default_configuration() const
    {
        Configuration cfg = keys().defaults();
        cfg["filename"] = m_filename;
        cfg["compress"] = m_compress;
        return cfg;
    }

    void FrameFileSink::configure(const Configuration& cfg)
    {
        m_filename = get<std::string>(cfg, "filename", m_filename);
        m_compress = get<bool>(cfg, "compress", m_compress);
        check_outputs_of(cfg);
        m_npz.reset();
        m_started = false;
        m_nframes = 0;
        m_idents.clear();
        m_written_to.clear();
    }

    void FrameFileSink::check_outputs_of(const Configuration& cfg) const
    {
        const auto filename = get<std::string>(cfg, "filename", m_filename);
        require_output_name(filename, "FrameFileSink \"filename\"");
        if (std::filesystem::path(filename).extension() != ".npz") {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"FrameFileSink: \"filename\" \"" + filename +
                                                         "\" must end in .npz (frames are NumPy archives)"});
        }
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
        const SampleUnit unit = in->sample_unit();
        const NpyArray sample_array =
            unit == SampleUnit::adc_count ? NpyArray::from(adc_samples(samples, in->ident())) : NpyArray::from(samples);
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
            m_npz->add("trace_samples" + n, sample_array);
            m_npz->add("frame_time" + n, NpyArray::from(std::vector<double>{in->time()}));
            m_npz->add("frame_tick" + n, NpyArray::from(std::vector<double>{in->tick()}));
            if (unit != SampleUnit::millivolt) {
                m_npz->add("frame_unit" + n, NpyArray::from_text(sample_unit_name(unit)));
            }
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

    IFrame::pointer read_frame(const NpzReader& npz, int ident)
    {
        const std::string n = "_" + std::to_string(ident);
        auto where = [&](const std::string& key) { return npz.path() + " " + key + n; };
        const auto channel = npz.get("trace_channel" + n).values<std::int32_t>(where("trace_channel"));
        const auto tbin = npz.get("trace_tbin" + n).values<std::int32_t>(where("trace_tbin"));
        const auto length = npz.get("trace_length" + n).values<std::int32_t>(where("trace_length"));
        const auto samples = npz.get("trace_samples" + n).as_doubles(where("trace_samples"));
        const double time = npz.get("frame_time" + n).values<double>(where("frame_time")).at(0);
        const double tick = npz.get("frame_tick" + n).values<double>(where("frame_tick")).at(0);
        SampleUnit unit = SampleUnit::millivolt;
        if (npz.has("frame_unit" + n)) {
            const std::string name = npz.get("frame_unit" + n).text(where("frame_unit"));
            if (name == sample_unit_name(SampleUnit::adc_count)) {
                unit = SampleUnit::adc_count;
            }
            else if (name != sample_unit_name(SampleUnit::millivolt)) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{where("frame_unit") + ": unit \"" + name +
                                                             "\" is neither \"mV\" nor \"ADC\""});
            }
        }
        if (channel.size() != tbin.size() || channel.size() != length.size()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{where("trace_channel") +
                                                         ": trace_channel, trace_tbin and trace_length differ in length"});
        }
        ITrace::vector traces;
        std::size_t at = 0;
        for (std::size_t i = 0; i < channel.size(); ++i) {
            if (length[i] < 0 || std::size_t(length[i]) > samples.size() - at) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{where("trace_length") + ": the trace lengths add up to "
                                                             "more than the " + std::to_string(samples.size()) +
                                                             " samples"});
            }
            ITrace::ChargeSequence charge(samples.begin() + long(at), samples.begin() + long(at + length[i]));
            at += std::size_t(length[i]);
            traces.push_back(std::make_shared<SimpleTrace>(channel[i], tbin[i], std::move(charge)));
        }
        if (at != samples.size()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{where("trace_samples") + ": " +
                                                         std::to_string(samples.size() - at) +
                                                         " samples belong to no trace"});
        }
        return std::make_shared<SimpleFrame>(ident, time, traces, tick, unit);
    }

}  // namespace Corvane::Std
