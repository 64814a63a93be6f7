/*
 * Turns a frame into one string of bytes and back. A packed frame is a mark, a fixed header, then
 * for each trace its channel, start bin, sample count and raw samples; a null frame, the end of
 * the stream, is a single end mark. Numbers are copied as they lie in memory, so both sides must
 * share byte order and type sizes. pack_frame() and unpack_frame() must be changed together, since
 * no field carries a name or type.
 */
#include "Corvane/App/FramePacking.h"

#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Util/Exceptions.h"

#include <cstdint>
#include <cstring>

namespace Corvane::App {

    namespace {
        constexpr char k_frame_mark = 'F', k_end_mark = 'E';

        template <class T>
        void put(std::string& out, const T& value)
        {
            out.append(reinterpret_cast<const char*>(&value), sizeof value);
        }

        // Reads the packed numbers in order, refusing to read past the end.
        struct Reader {
            std::string_view bytes;
            std::size_t at = 0;
            void need(std::size_t n) const
            {
                // Subtracting is sound because at never passes the end, whereas at + n could wrap
                // around for a huge n.
                if (n > bytes.size() - at) {
                    BOOST_THROW_EXCEPTION(ValueError()
                                          << errmsg{"a packed frame of " + std::to_string(bytes.size()) +
                                                    " bytes ends at byte " + std::to_string(at) + " where " +
                                                    std::to_string(n) + " more are due: it was cut short"});
                }
            }
            template <class T>
            T get()
            {
                need(sizeof(T));
                T value;
                // Copied rather than cast, because a number may start at any byte and need not be
                // aligned for its type.
                std::memcpy(&value, bytes.data() + at, sizeof value);
                at += sizeof value;
                return value;
            }
        };
    }  // namespace

    std::string pack_frame(const IFrame::pointer& frame)
    {
        std::string out;
        if (!frame) {
            out.push_back(k_end_mark);
            return out;
        }
        const auto traces = frame->traces();
        // Mark, ident, time, tick, nticks, unit and trace count: 34 bytes. Each trace adds 16
        // bytes and its samples, so one trace of 100 four-byte floats makes 450 in all.
        std::size_t bytes = 1 + 4 + 8 + 8 + 4 + 1 + 8;
        if (traces) {
            for (const auto& trace : *traces) {
                bytes += 4 + 4 + 8 + trace->charge().size() * sizeof(float);
            }
        }
        out.reserve(bytes);
        out.push_back(k_frame_mark);
        put(out, std::int32_t(frame->ident()));
        put(out, frame->time());
        put(out, frame->tick());
        put(out, std::int32_t(frame->nticks()));
        out.push_back(frame->sample_unit() == SampleUnit::adc_count ? 'A' : 'M');
        // A missing trace list is written as a count of zero, so it comes back as an empty list.
        put(out, std::uint64_t(traces ? traces->size() : 0));
        if (traces) {
            for (const auto& trace : *traces) {
                const auto& charge = trace->charge();
                put(out, std::int32_t(trace->channel()));
                put(out, std::int32_t(trace->tbin()));
                put(out, std::uint64_t(charge.size()));
                out.append(reinterpret_cast<const char*>(charge.data()), charge.size() * sizeof(float));
            }
        }
        return out;
    }

    IFrame::pointer unpack_frame(std::string_view bytes)
    {
        Reader in{bytes};
        const char mark = in.get<char>();
        // The end mark counts only when it stands alone; with more bytes after it, the next test
        // refuses it.
        if (mark == k_end_mark && bytes.size() == 1) {
            return nullptr;
        }
        if (mark != k_frame_mark) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"bytes that do not begin as a packed frame"});
        }
        const int ident = in.get<std::int32_t>();
        // Declarators are evaluated from left to right, so time is read before tick, as packed.
        const double time = in.get<double>(), tick = in.get<double>();
        const int nticks = in.get<std::int32_t>();
        const SampleUnit unit = in.get<char>() == 'A' ? SampleUnit::adc_count : SampleUnit::millivolt;
        const std::uint64_t ntraces = in.get<std::uint64_t>();
        // Checked before reserve(), so a damaged count cannot ask for a huge allocation. The
        // product could wrap, so a count too big to fit asks for one byte more than the whole
        // input, which must fail: in 100 bytes at most 6 heads fit, and a count of 7 asks for 101.
        in.need(ntraces > bytes.size() / 16 ? bytes.size() + 1 : ntraces * 16);  // 16 bytes of head a trace
        ITrace::vector traces;
        traces.reserve(ntraces);
        for (std::uint64_t i = 0; i < ntraces; ++i) {
            const int channel = in.get<std::int32_t>(), tbin = in.get<std::int32_t>();
            const std::uint64_t n = in.get<std::uint64_t>();
            // The same guard for the samples, made before the buffer is allocated.
            in.need(n > bytes.size() ? bytes.size() + 1 : n * sizeof(float));
            ITrace::ChargeSequence charge(n);
            std::memcpy(charge.data(), bytes.data() + in.at, n * sizeof(float));
            in.at += n * sizeof(float);
            traces.push_back(std::make_shared<SimpleTrace>(channel, tbin, std::move(charge)));
        }
        if (in.at != bytes.size()) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"a packed frame followed by " +
                                                         std::to_string(bytes.size() - in.at) + " bytes of more"});
        }
        return std::make_shared<SimpleFrame>(ident, time, traces, tick, unit, nticks);
    }

}  // namespace Corvane::App
