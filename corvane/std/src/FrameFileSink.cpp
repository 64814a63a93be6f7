#include "Corvane/Std/FrameFileSink.h"

#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Util/Logging.h"
#include "Corvane/Util/NamedFactory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <utility>

CORVANE_FACTORY(FrameFileSink, Corvane::Std::FrameFileSink, Corvane::IFrameSink, Corvane::IConfigurable,
                Corvane::ITerminal)

namespace Corvane::Std {

    using namespace Corvane::Formats;

    namespace {
        // A frame's samples back to back in trace order, as the archive's
        // float array, read from the traces a piece at a time so that they
        // are never held a second time (the traces are kept until written).
        class TraceSamples {
           public:
            TraceSamples(const IFrame& frame, const std::vector<std::int32_t>& length) : m_traces(frame.traces())
            {
                std::size_t bytes = 0;
                for (const auto n : length) {
                    m_starts.push_back(bytes);
                    bytes += std::size_t(n) * sizeof(float);
                }
                m_layout.descr = npy_descr<float>();
                m_layout.shape = {bytes / sizeof(float)};
            }
            // The array's type and shape, without its data.
            const NpyArray& layout() const { return m_layout; }
            // Copies bytes [at, at + size) of the samples to out.
            void fill(std::size_t at, std::size_t size, char* out) const
            {
                std::size_t k =
                    std::size_t(std::upper_bound(m_starts.begin(), m_starts.end(), at) - m_starts.begin()) - 1;
                while (size > 0) {
                    const auto& charge = (*m_traces)[k]->charge();
                    const std::size_t offset = at - m_starts[k];
                    const std::size_t n = std::min(charge.size() * sizeof(float) - offset, size);
                    std::memcpy(out, reinterpret_cast<const char*>(charge.data()) + offset, n);
                    out += n;
                    at += n;
                    size -= n;
                    ++k;
                }
            }

           private:
            std::shared_ptr<const ITrace::vector> m_traces;
            std::vector<std::size_t> m_starts;  // byte offset of each trace's first sample
            NpyArray m_layout;
        };

        void append_samples(NpzMemberStream& stream, const TraceSamples& samples)
        {
            stream.append(samples.layout().size() * sizeof(float),
                          [&samples](std::size_t at, std::size_t size, char* out) { samples.fill(at, size, out); });
        }

        void append_counts(NpzMemberStream& stream, const std::vector<std::int16_t>& counts)
        {
            const char* bytes = reinterpret_cast<const char*>(counts.data());
            stream.append(counts.size() * sizeof(std::int16_t),
                          [bytes](std::size_t at, std::size_t size, char* out) { std::memcpy(out, bytes + at, size); });
        }

        using Members = std::vector<std::pair<std::string, NpyArray>>;

        // The members of frame n ("_<ident>") after its samples, in order.
        std::shared_ptr<Members> members_after_samples(const std::string& n, const std::vector<std::int32_t>& channel,
                                                       const std::vector<std::int32_t>& tbin,
                                                       const std::vector<std::int32_t>& length, double time,
                                                       double tick, SampleUnit unit)
        {
            auto members = std::make_shared<Members>();
            members->emplace_back("trace_channel" + n, NpyArray::from(channel));
            members->emplace_back("trace_tbin" + n, NpyArray::from(tbin));
            members->emplace_back("trace_length" + n, NpyArray::from(length));
            members->emplace_back("frame_time" + n, NpyArray::from(std::vector<double>{time}));
            members->emplace_back("frame_tick" + n, NpyArray::from(std::vector<double>{tick}));
            if (unit != SampleUnit::millivolt) {
                members->emplace_back("frame_unit" + n, NpyArray::from_text(sample_unit_name(unit)));
            }
            return members;
        }
    }  // namespace

    FrameFileSink::FrameFileSink() = default;
    FrameFileSink::~FrameFileSink() = default;

    const ConfigKeys& FrameFileSink::keys()
    {
        // A table of keys, laid out a row a key.
        // clang-format off
        static const ConfigKeys table("FrameFileSink", {
            {"filename", "", "", "the file the frames are written to (.npz), atomically", "path"},
            {"compress", true, "", "deflate the archive's arrays"},
        });
        // clang-format on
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
        wait_for_write();  // a frame of the archive before may still be on its way
        m_filename = get<std::string>(cfg, "filename", m_filename);
        m_compress = get<bool>(cfg, "compress", m_compress);
        m_metadata = FrameMetadata();
        check_outputs_of(cfg);
        m_pieces.reset();
        m_npz.reset();
        m_started = false;
        m_nframes = 0;
        m_idents.clear();
        m_written_to.clear();
        m_lost_in_writing = 0;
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

    int FrameFileSink::level_for(SampleUnit unit)
    {
        return unit == SampleUnit::adc_count ? k_adc_level : k_millivolt_level;
    }

    Formats::DeflateMatches FrameFileSink::matches_for(SampleUnit unit)
    {
        // Samples in mV keep their mantissas' entropy: runs alone deflate them
        // nearly three times faster for 6 % more bytes. ADC counts repeat, and a
        // full search packs them much tighter.
        return unit == SampleUnit::adc_count ? Formats::DeflateMatches::any : Formats::DeflateMatches::runs;
    }

    void FrameFileSink::start(SampleUnit unit)
    {
        if (m_started) {
            return;
        }
        if (m_filename.empty()) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"FrameFileSink: not configured"});
        }
        m_npz = std::make_unique<NpzWriter>(m_filename, m_compress ? level_for(unit) : 0, matches_for(unit));
        m_started = true;
        // Part of the first frame's group: an archive cut before its
        // first frame recovers nothing.
        m_metadata.sample_unit = sample_unit_name(unit);
        m_metadata.write(*m_npz);
    }

    void FrameFileSink::refuse_unwritable(int ident) const
    {
        if (!m_npz) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"FrameFileSink: frame " + std::to_string(ident) +
                                                           " arrived after \"" + m_filename + "\" was closed"});
        }
        if (m_idents.count(ident)) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{"FrameFileSink: frame identifier " + std::to_string(ident) +
                                            " given twice for \"" + m_filename +
                                            "\" (identifiers name the arrays): check the frame numbering"});
        }
    }

    bool FrameFileSink::operator()(const input_pointer& in)
    {
        start(in ? in->sample_unit() : SampleUnit::millivolt);
        if (!in) {
            close();
            return true;
        }
        const int ident = in->ident();
        refuse_unwritable(ident);
        // The arrays are made here, so that a frame the archive cannot hold
        // (an ADC count beyond int16) fails as itself; compressing and
        // writing them overlaps the job's next set.
        const std::string n = "_" + std::to_string(ident);
        std::shared_ptr<Members> members;
        std::shared_ptr<const TraceSamples> samples;              // of a frame in mV, written from its traces
        std::shared_ptr<const std::vector<std::int16_t>> counts;  // of a frame in ADC counts
        {
            // Samples in mV go straight from the traces into their array;
            // ADC counts are checked and narrowed from a copy.
            const bool adc = in->sample_unit() == SampleUnit::adc_count;
            const TraceArrays arrays =
                TraceArrays::of(*in, adc ? TraceArrays::Samples::copied : TraceArrays::Samples::left_out);
            if (adc) {
                counts = std::make_shared<const std::vector<std::int16_t>>(arrays.adc_counts("FrameFileSink", ident));
            }
            else {
                samples = std::make_shared<const TraceSamples>(*in, arrays.length);
            }
            members = members_after_samples(n, arrays.channel, arrays.tbin, arrays.length, in->time(), in->tick(),
                                            arrays.unit);
        }
        wait_for_write();  // the frame before is written, or its failure ends the job here
        NpzWriter* npz = m_npz.get();
        m_writer.start([npz, n, members, samples, counts] {
            const std::size_t mark = npz->member_count();
            try {
                // The samples first, written as a frame given in pieces writes
                // them (one piece here), so that both give the same bytes.
                {
                    NpzMemberStream stream(*npz, "trace_samples" + n,
                                           counts ? npy_descr<std::int16_t>() : npy_descr<float>());
                    if (counts) {
                        append_counts(stream, *counts);
                    }
                    else {
                        append_samples(stream, *samples);
                    }
                    npz->add_streamed(stream);
                }
                for (auto& [name, array] : *members) {
                    npz->add(name, std::move(array));
                }
                npz->checkpoint();
            }
            catch (...) {
                npz->rollback(mark);
                throw;
            }
        });
        m_idents.insert(ident);
        m_in_flight = ident;
        ++m_nframes;
        return true;
    }

    // A frame given in pieces: its trace lists so far, and its samples
    // written into the archive as they come (its first member).
    struct FrameFileSink::Pieces {
        int ident = 0;
        double time = 0, tick = 0;
        SampleUnit unit = SampleUnit::millivolt;
        std::vector<std::int32_t> channel, tbin, length;
        std::unique_ptr<NpzMemberStream> samples;  // appended to on the writing thread
        std::size_t samples_given = 0;             // ADC counts handed to it so far
    };

    void FrameFileSink::take_piece(const IFrame::pointer& piece)
    {
        if (!piece) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"FrameFileSink: a frame's piece is missing"});
        }
        const bool counts = piece->sample_unit() == SampleUnit::adc_count;
        if (!m_pieces) {
            start(piece->sample_unit());
            refuse_unwritable(piece->ident());
            wait_for_write();  // the frame before is written, or its failure ends the job here
            auto pieces = std::make_shared<Pieces>();
            pieces->ident = piece->ident();
            pieces->time = piece->time();
            pieces->tick = piece->tick();
            pieces->unit = piece->sample_unit();
            pieces->samples =
                std::make_unique<NpzMemberStream>(*m_npz, "trace_samples_" + std::to_string(pieces->ident),
                                                  counts ? npy_descr<std::int16_t>() : npy_descr<float>());
            m_pieces = std::move(pieces);
        }
        Pieces& frame = *m_pieces;
        const TraceArrays arrays =
            TraceArrays::of(*piece, counts ? TraceArrays::Samples::copied : TraceArrays::Samples::left_out);
        // The piece's samples are compressed and written on the writing
        // thread while the job fetches the next piece (start() waits for the
        // piece before, passing on its failure); they are read from the
        // piece's traces, which the job holds until then.
        std::function<void()> write;
        if (counts) {
            // Checked and narrowed as a whole frame's counts are, each sample
            // named by its place in the frame.
            auto narrowed = std::make_shared<const std::vector<std::int16_t>>(
                arrays.adc_counts("FrameFileSink", frame.ident, frame.samples_given));
            write = [stream = frame.samples.get(), narrowed] { append_counts(*stream, *narrowed); };
        }
        else {
            auto samples = std::make_shared<const TraceSamples>(*piece, arrays.length);
            write = [stream = frame.samples.get(), samples] { append_samples(*stream, *samples); };
        }
        m_writer.start(std::move(write));
        frame.samples_given += arrays.samples.size();
        frame.channel.insert(frame.channel.end(), arrays.channel.begin(), arrays.channel.end());
        frame.tbin.insert(frame.tbin.end(), arrays.tbin.begin(), arrays.tbin.end());
        frame.length.insert(frame.length.end(), arrays.length.begin(), arrays.length.end());
    }

    void FrameFileSink::end_pieces()
    {
        if (!m_pieces) {
            BOOST_THROW_EXCEPTION(RuntimeError() << errmsg{"FrameFileSink: a frame ended before its first piece"});
        }
        const std::shared_ptr<Pieces> frame = std::exchange(m_pieces, nullptr);
        try {
            m_writer.wait();  // the last piece is written, or the frame fails here
        }
        catch (...) {
            frame->samples.reset();
            throw;
        }
        const int ident = frame->ident;
        const std::string n = "_" + std::to_string(ident);
        // The members after the samples, as for a frame given whole.
        auto members =
            members_after_samples(n, frame->channel, frame->tbin, frame->length, frame->time, frame->tick, frame->unit);
        frame->channel = {};
        frame->tbin = {};
        frame->length = {};
        NpzWriter* npz = m_npz.get();
        m_writer.start([npz, frame, members] {
            const std::size_t mark = npz->member_count();
            try {
                npz->add_streamed(*frame->samples);
                frame->samples.reset();
                for (auto& [name, array] : *members) {
                    npz->add(name, std::move(array));
                }
                npz->checkpoint();
            }
            catch (...) {
                frame->samples.reset();  // an unended member is cut off the archive
                npz->rollback(mark);
                throw;
            }
        });
        m_idents.insert(ident);
        m_in_flight = ident;
        ++m_nframes;
    }

    void FrameFileSink::drop_pieces()
    {
        if (m_pieces) {
            try {
                m_writer.wait();  // a piece may still be written into the stream
            }
            catch (...) {
                // The frame is dropped: its piece's failure goes with it.
            }
        }
        m_pieces.reset();
    }

    void FrameFileSink::wait_for_write()
    {
        const std::optional<int> ident = std::exchange(m_in_flight, std::nullopt);
        try {
            m_writer.wait();
        }
        catch (boost::exception& e) {
            if (ident) {
                m_idents.erase(*ident);
                --m_nframes;
                ++m_lost_in_writing;
                e << errmsg{"FrameFileSink: frame " + std::to_string(*ident) + " was not written to \"" + m_filename +
                            "\": " + message_of(e)};
            }
            throw;
        }
        catch (...) {
            if (ident) {
                m_idents.erase(*ident);
                --m_nframes;
                ++m_lost_in_writing;
            }
            throw;
        }
    }

    void FrameFileSink::close()
    {
        drop_pieces();  // a frame whose pieces never ended is not written
        if (!m_npz) {
            return;
        }
        try {
            wait_for_write();
        }
        catch (...) {
            // The frames written before stay in the archive, which is closed
            // (or kept recoverable) all the same.
            try {
                close_writer(m_npz, m_written_to);
            }
            catch (const std::exception& e) {
                Log::logger("io")->error("{}", e.what());
            }
            throw;
        }
        close_writer(m_npz, m_written_to);
        Log::logger("io")->debug("wrote {} frames to {}", m_nframes, m_filename);
    }

    std::string FrameFileSink::output_summary() const
    {
        return archive_summary(m_written_to, m_filename, "frame", "frames", m_idents, "an empty archive");
    }

    void FrameFileSink::record_job(const JobRecord& job) { m_metadata = FrameMetadata::of_job(job); }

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
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{where("trace_channel") +
                                            ": trace_channel, trace_tbin and trace_length differ in length"});
        }
        ITrace::vector traces;
        std::size_t at = 0;
        for (std::size_t i = 0; i < channel.size(); ++i) {
            if (length[i] < 0 || std::size_t(length[i]) > samples.size() - at) {
                BOOST_THROW_EXCEPTION(ValueError() << errmsg{where("trace_length") +
                                                             ": the trace lengths add up to "
                                                             "more than the " +
                                                             std::to_string(samples.size()) + " samples"});
            }
            ITrace::ChargeSequence charge(samples.begin() + long(at), samples.begin() + long(at + length[i]));
            at += std::size_t(length[i]);
            traces.push_back(std::make_shared<SimpleTrace>(channel[i], tbin[i], std::move(charge)));
        }
        if (at != samples.size()) {
            BOOST_THROW_EXCEPTION(ValueError()
                                  << errmsg{where("trace_samples") + ": " + std::to_string(samples.size() - at) +
                                            " samples belong to no trace"});
        }
        return std::make_shared<SimpleFrame>(ident, time, traces, tick, unit);
    }

}  // namespace Corvane::Std
