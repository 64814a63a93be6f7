/*
 * Tests the file side of the depo and frame components against real files in scratch folders and
 * against stored fixtures. The depo tests read good and bad files and send sets through
 * DepoFileSink and back through DepoFileSource. The frame tests write archives with FrameFileSink,
 * whole or in pieces, and look at the arrays through NpzReader or read_frame. Sinks are driven in
 * the order configure, data, then a null pointer or finalize, and the archive is opened only after
 * that. The last test covers how lists of identifiers are put into words.
 */
#include "Corvane/Iface/SimpleDepo.h"
#include "Corvane/Iface/SimpleDepoSet.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Std/DepoFile.h"
#include "Corvane/Std/DepoFileSink.h"
#include "Corvane/Std/DepoFileSource.h"
#include "Corvane/Std/FrameFileSink.h"
#include "Corvane/Std/FrameHdf5Sink.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Formats/OutputFiles.h"
#include "Corvane/Util/Exceptions.h"

#include "test_io_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

using namespace Corvane;
using namespace Corvane::Std;
using namespace Corvane::Formats;
using Corvane::Formats::test::ScratchDir;
using Corvane::Formats::test::write_text;
using ::testing::HasSubstr;

namespace {
    // Values such as 0.1 and 1.0 / 3.0 have no exact binary form, so a format that drops digits
    // shows up in the exact comparison. Depo 2, for instance, has position (3, -5, 1/3) and charge
    // -3000. With ndepos 0 the set is empty but still has its number.
    IDepoSet::pointer make_set(int ident, int ndepos)
    {
        IDepo::vector depos;
        for (int i = 0; i < ndepos; ++i) {
            depos.push_back(std::make_shared<SimpleDepo>(1000.0 * i + 0.1, Point(1.0 + i, -2.5 * i, 1.0 / 3.0),
                                                         -1000.0 * (i + 1), nullptr, 0.5 * i, 0.25 + i));
        }
        return std::make_shared<SimpleDepoSet>(ident, depos);
    }

    // Compares for exact equality, without a tolerance. A size mismatch leaves this helper at
    // once, before b is indexed past its end, but the calling test goes on.
    void expect_same_depos(const IDepoSet& a, const IDepoSet& b)
    {
        ASSERT_EQ(a.depos()->size(), b.depos()->size());
        for (std::size_t i = 0; i < a.depos()->size(); ++i) {
            const auto& p = *a.depos()->at(i);
            const auto& q = *b.depos()->at(i);
            EXPECT_EQ(p.pos(), q.pos());
            EXPECT_EQ(p.time(), q.time());
            EXPECT_EQ(p.charge(), q.charge());
            EXPECT_EQ(p.extent_long(), q.extent_long());
            EXPECT_EQ(p.extent_tran(), q.extent_tran());
        }
    }
}  // namespace

TEST(DepoFile, ReadsSetsInNumberOrderWithOptionalExtents)
{
    const auto one = read_depo_file(Corvane::Formats::test::fixture("numpy_one_set.npz"));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->ident(), 0);
    const auto& d = *one[0]->depos()->at(2);
    EXPECT_EQ(d.pos(), Point(3, 6, 9));
    EXPECT_EQ(d.time(), 30.0);
    EXPECT_EQ(d.charge(), -300.0);
    EXPECT_EQ(d.extent_long(), 0.125);
    EXPECT_EQ(d.extent_tran(), 0.0);  // absent: zero

    const auto two = read_depo_file(Corvane::Formats::test::fixture("numpy_two_sets.npz"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0]->ident(), 0);
    // Set numbers may have gaps: the second set keeps its number 3 and is not renumbered to 1.
    EXPECT_EQ(two[1]->ident(), 3);
    EXPECT_EQ(two[1]->depos()->size(), 2u);
}

// Every bad file is refused with the file and the offending key named.
TEST(DepoFile, RefusesBadFilesNamingFileAndKey)
{
    ScratchDir dir;
    struct Case {
        std::string name, text, message;
    };
    // A set numbered 1 that lacks only its charges. On its own it triggers the missing q_1 error;
    // with q_1 added it is complete, so that the mixed.json case fails only for mixing suffixed
    // and plain keys.
    const std::string ok1 = R"("x_1": [1], "y_1": [1], "z_1": [1], "t_1": [1])";
    // Each row holds a file name, its content and a part of the expected message. The reader picks
    // the format by the ending, so depos.txt is refused for its name.
    const Case cases[] = {
        {"missing_q.json", "{" + ok1 + "}", "\"q_1\" is missing"},
        {"unequal.json", R"({"x": [1, 2], "y": [1], "z": [1, 2], "t": [1, 2], "q": [1, 2]})",
         "array \"y\" has 1 entries but \"x\" has 2"},
        {"extent.json", R"({"x": [1], "y": [1], "z": [1], "t": [1], "q": [1], "extent_tran": [1, 2]})",
         "\"extent_tran\" has 2 entries"},
        {"text.json", R"({"x": [1], "y": ["a"], "z": [1], "t": [1], "q": [1]})", "key \"y\" entry 0 is a string"},
        {"scalar.json", R"({"x": 1, "y": [1], "z": [1], "t": [1], "q": [1]})", "key \"x\" is"},
        {"mixed.json", R"({"x": [1], "y": [1], "z": [1], "t": [1], "q": [1], )" + ok1 + R"(, "q_1": [1]})",
         "mixes keys with and without a set suffix"},
        {"nothing.json", R"({"energy": [1]})", "no depo arrays"},
        {"list.json", "[1, 2]", "expected a JSON object"},
        {"depos.txt", "x y z", "must end in .json, .npz, .h5 or .hdf5"},
    };
    for (const auto& c : cases) {
        const std::string path = dir / c.name;
        write_text(path, c.text);
        try {
            // The failure on the next line is reached only if nothing is thrown. An exception
            // other than ValueError is not caught here and fails the test as well.
            read_depo_file(path);
            ADD_FAILURE() << c.name << " accepted";
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(path)) << c.name;
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
        }
    }

    // Non-finite values can only come from a binary file.
    const std::string path = dir / "inf.npz";
    {
        // The writer has its own scope, so it is closed and destroyed before the file is read.
        NpzWriter npz(path);
        for (const char* key : {"x", "y", "z", "t"}) {
            npz.add(key, NpyArray::from(std::vector<double>{1.0}));
        }
        npz.add("q", NpyArray::from(std::vector<double>{std::numeric_limits<double>::infinity()}));
        npz.close();
    }
    // The inner catch checks the text and throws again, so that the outer macro can check that
    // there was an exception of the right type at all.
    EXPECT_THROW(
        {
            try {
                read_depo_file(path);
            }
            catch (const ValueError& e) {
                EXPECT_THAT(e.what(), HasSubstr("\"q\" entry 0 is not finite"));
                throw;
            }
        },
        ValueError);
    // A file that is not there is an IOError, apart from the ValueError for bad content.
    EXPECT_THROW(read_depo_file(dir / "absent.json"), IOError);
}

// What the sink writes, the source reads back set for set, in both formats.
TEST(DepoFileSinkSource, RoundTripInEveryFormat)
{
    ScratchDir dir;
    // Numbers with gaps, a set with a single depo and an empty one: the empty set has to come back
    // as a set and must not be taken for the end of stream.
    const IDepoSet::vector sets = {make_set(2, 3), make_set(5, 1), make_set(7, 0)};
    for (const std::string name : {"depos.npz", "depos.json", "depos.h5", "depos.hdf5"}) {
        DepoFileSink sink;
        Configuration cfg;
        cfg["filename"] = dir / name;
        sink.configure(cfg);
        for (const auto& set : sets) {
            EXPECT_TRUE(sink(set));
        }
        // The refusal does not spoil the output: the three sets taken before it are read back
        // below.
        EXPECT_THROW(sink(make_set(5, 1)), ValueError);  // a set number names arrays: once only
        // The file appears under its final name only once the end of stream has been taken, so a
        // file of that name is a finished one.
        EXPECT_FALSE(std::filesystem::exists(dir / name));
        EXPECT_TRUE(sink(nullptr));
        sink.finalize();  // after the end of stream: nothing more to do

        DepoFileSource source;
        source.configure(cfg);
        // Counts the empty set too.
        EXPECT_EQ(source.expected_count(), 3);
        for (const auto& set : sets) {
            IDepoSet::pointer got;
            ASSERT_TRUE(source(got));
            ASSERT_TRUE(got) << name;
            EXPECT_EQ(got->ident(), set->ident());
            expect_same_depos(*set, *got);
        }
        IDepoSet::pointer end;
        // The end of stream is a successful call that yields a null pointer; only the call after
        // it returns false.
        EXPECT_TRUE(source(end));
        EXPECT_FALSE(end);
        EXPECT_FALSE(source(end));  // nothing after the end of stream
    }
}

TEST(DepoFileSource, SkipMovesPastSetsAndStopsAtTheEnd)
{
    DepoFileSource source;
    Configuration cfg;
    cfg["filename"] = Corvane::Formats::test::fixture("numpy_two_sets.npz");
    source.configure(cfg);
    // Passes over set 0, so the next call gives set 3.
    source.skip(1);
    IDepoSet::pointer got;
    ASSERT_TRUE(source(got));
    EXPECT_EQ(got->ident(), 3);
    source.configure(cfg);  // configuring again starts over
    // Skipping more sets than the file holds is no error. The next call delivers the end of
    // stream, and since got still held set 3, the null check shows that it was overwritten.
    source.skip(10);
    ASSERT_TRUE(source(got));
    EXPECT_FALSE(got);
}

TEST(FileSinks, RefuseMissingFolderAndWriteNothingUntilData)
{
    ScratchDir dir;
    FrameFileSink frames;
    DepoFileSink depos;
    Configuration bad;
    bad["filename"] = dir / "nowhere/out.npz";
    // The casts give both entries one type, without which the braced list could not be deduced.
    // The folder is checked in configure already, so a job with a wrong path stops before any data
    // is made.
    for (IConfigurable* sink : {static_cast<IConfigurable*>(&frames), static_cast<IConfigurable*>(&depos)}) {
        try {
            sink->configure(bad);
            ADD_FAILURE() << "missing folder accepted";
        }
        catch (const IOError& e) {
            EXPECT_THAT(e.what(), HasSubstr("output folder \"" + dir / "nowhere" + "\" does not exist"));
        }
    }
    // A job that fails before its first frame finalizes its sinks: no file.
    Configuration good;
    good["filename"] = dir / "out.npz";
    frames.configure(good);
    frames.finalize();
    // Finalizing without any data leaves the folder empty, not even holding a temporary file.
    EXPECT_TRUE(dir.files().empty());
    // The end of stream alone gives a valid archive of its metadata alone.
    frames.configure(good);
    // The same sink is configured again after finalize. Unlike finalize alone, a null frame counts
    // as an orderly end, so an archive is written.
    EXPECT_TRUE(frames(nullptr));
    const NpzReader empty(dir / "out.npz");
    for (const auto& name : empty.names()) {
        // rfind with position 0 tests for a prefix.
        EXPECT_TRUE(name == "metadata" || name.rfind("channel_map_", 0) == 0) << name;
    }
}

// Every file sink starts its errors with its name and a colon, so a log
// search for "Sink: " finds them all.
TEST(FileSinks, PrefixAFilenameErrorWithTheirNameAndAColon)
{
    ScratchDir dir;
    FrameFileSink frames;
    FrameHdf5Sink hdf5;
    DepoFileSink depos;
    const struct {
        IConfigurable* sink;
        const char* prefix;
    } cases[] = {{&frames, "FrameFileSink: \"filename\""},
                 {&hdf5, "FrameHdf5Sink: \"filename\""},
                 {&depos, "DepoFileSink: \"filename\""}};
    Configuration cfg;
    // The folder exists, so the only thing wrong is the ending, which makes this a ValueError and
    // not the IOError of a missing folder.
    cfg["filename"] = dir / "out.txt";
    for (const auto& c : cases) {
        try {
            c.sink->configure(cfg);
            ADD_FAILURE() << c.prefix << ": out.txt accepted";
        }
        catch (const ValueError& e) {
            // Position 0 means that the message starts with the prefix; merely containing it is
            // not enough.
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
}

// The frame archive holds the arrays of each frame under its identifier,
// samples back to back in trace order.
TEST(FrameFileSink, WritesTracesPerFrameIdentifier)
{
    ScratchDir dir;
    FrameFileSink sink;
    Configuration cfg;
    cfg["filename"] = dir / "frames.npz";
    sink.configure(cfg);
    // The channels run downwards, 7 then 2, so the arrays below show that traces keep their given
    // order and are not sorted by channel.
    const ITrace::vector traces = {std::make_shared<SimpleTrace>(7, 3, ITrace::ChargeSequence{1.5f, -2.0f}),
                                   std::make_shared<SimpleTrace>(2, 0, ITrace::ChargeSequence{4.0f})};
    EXPECT_TRUE(sink(std::make_shared<SimpleFrame>(12, 1500.0, traces, 500.0)));
    // A frame without traces is still stored, with empty trace arrays.
    EXPECT_TRUE(sink(std::make_shared<SimpleFrame>(13, 0.0, ITrace::vector{}, 500.0)));
    EXPECT_THROW(sink(std::make_shared<SimpleFrame>(12, 0.0, traces, 500.0)), ValueError);
    sink.finalize();

    const NpzReader npz(dir / "frames.npz");
    EXPECT_EQ(npz.get("trace_channel_12").values<std::int32_t>("c"), (std::vector<std::int32_t>{7, 2}));
    EXPECT_EQ(npz.get("trace_tbin_12").values<std::int32_t>("t"), (std::vector<std::int32_t>{3, 0}));
    EXPECT_EQ(npz.get("trace_length_12").values<std::int32_t>("l"), (std::vector<std::int32_t>{2, 1}));
    // The lengths {2, 1} divide this array again: the first two samples belong to channel 7 and
    // the third to channel 2.
    EXPECT_EQ(npz.get("trace_samples_12").values<float>("s"), (std::vector<float>{1.5f, -2.0f, 4.0f}));
    EXPECT_EQ(npz.get("frame_time_12").values<double>("ft"), std::vector<double>{1500.0});
    EXPECT_EQ(npz.get("frame_tick_12").values<double>("tk"), std::vector<double>{500.0});
    EXPECT_FALSE(npz.has("frame_unit_12"));  // frames in mV are written as they always were
    EXPECT_TRUE(npz.get("trace_samples_13").values<float>("s").empty());
    // The refused duplicate left nothing behind: two frames of six arrays,
    // the metadata text and five channel-map arrays.
    EXPECT_EQ(npz.names().size(), 12u + 6u);
}

// A frame of ADC counts is stored as int16 with its unit, and reads back
// equal, beside a float frame, from deflated and from stored archives; a
// count int16 cannot hold is refused, not wrapped.
TEST(FrameFileSink, DigitizedFramesRoundTripAsInt16)
{
    // Includes both ends of the int16 range, 32767 and -32768, which must still be accepted.
    const ITrace::vector counts = {std::make_shared<SimpleTrace>(4, 0, ITrace::ChargeSequence{0.0f, 4095.0f, 400.0f}),
                                   std::make_shared<SimpleTrace>(9, 2, ITrace::ChargeSequence{32767.0f, -32768.0f})};
    const ITrace::vector millivolts = {std::make_shared<SimpleTrace>(4, 1, ITrace::ChargeSequence{0.25f, -1.5f})};
    for (bool compress : {true, false}) {
        SCOPED_TRACE(compress ? "deflated" : "stored");
        ScratchDir dir;
        FrameFileSink sink;
        Configuration cfg;
        cfg["filename"] = dir / "frames.npz";
        cfg["compress"] = compress;
        sink.configure(cfg);
        EXPECT_TRUE(sink(std::make_shared<SimpleFrame>(1, 20.0, counts, 500.0, SampleUnit::adc_count)));
        EXPECT_TRUE(sink(std::make_shared<SimpleFrame>(2, 0.0, millivolts, 500.0)));
        // One value above the range, one below it, one that is not a whole number and one that is
        // not a number. The frames before them must survive the refusals, and no array of frame 3
        // may remain.
        for (float bad : {40000.0f, -40000.0f, 1.5f, std::nanf("")}) {
            const ITrace::vector out_of_range = {std::make_shared<SimpleTrace>(4, 0, ITrace::ChargeSequence{bad})};
            EXPECT_THROW(sink(std::make_shared<SimpleFrame>(3, 0.0, out_of_range, 500.0, SampleUnit::adc_count)),
                         ValueError)
                << bad;
        }
        sink.finalize();

        const NpzReader npz(dir / "frames.npz");
        EXPECT_EQ(npz.get("trace_samples_1").descr, "<i2");
        EXPECT_EQ(npz.get("trace_samples_1").values<std::int16_t>("s"),
                  (std::vector<std::int16_t>{0, 4095, 400, 32767, -32768}));
        EXPECT_EQ(npz.get("frame_unit_1").text("u"), "ADC");
        EXPECT_FALSE(npz.has("trace_samples_3"));
        // The traces are held by reference, so counts and millivolts have to outlive this table.
        const struct {
            int ident;
            SampleUnit unit;
            const ITrace::vector& traces;
        } cases[] = {{1, SampleUnit::adc_count, counts}, {2, SampleUnit::millivolt, millivolts}};
        for (const auto& c : cases) {
            // One archive holds both kinds of frame, so the unit has to be found for each frame
            // and not once for the file.
            const auto frame = read_frame(npz, c.ident);
            EXPECT_EQ(frame->sample_unit(), c.unit);
            ASSERT_EQ(frame->traces()->size(), c.traces.size());
            for (std::size_t i = 0; i < c.traces.size(); ++i) {
                EXPECT_EQ(frame->traces()->at(i)->channel(), c.traces[i]->channel());
                EXPECT_EQ(frame->traces()->at(i)->tbin(), c.traces[i]->tbin());
                EXPECT_EQ(frame->traces()->at(i)->charge(), c.traces[i]->charge());
            }
        }
        EXPECT_EQ(read_frame(npz, 1)->time(), 20.0);
    }
}

namespace {
    // A branch's frame of ntraces traces of length samples each, on channels
    // from first_channel, samples distinct across traces and channels (whole
    // numbers within 12 bits for ADC counts).
    IFrame::pointer branch_frame(int ident, int first_channel, int ntraces, int length, SampleUnit unit)
    {
        ITrace::vector traces;
        for (int t = 0; t < ntraces; ++t) {
            const int channel = first_channel + t;
            ITrace::ChargeSequence charge(static_cast<std::size_t>(length));
            for (int i = 0; i < length; ++i) {
                charge[std::size_t(i)] = unit == SampleUnit::adc_count ? float((i * 13 + channel * 7) % 4096)
                                                                       : float(i) * 0.37f - float(channel);
            }
            traces.push_back(std::make_shared<SimpleTrace>(channel, t % 5, std::move(charge)));
        }
        return std::make_shared<SimpleFrame>(ident, 250.0, traces, 500.0, unit, 1700);
    }

    // Binary mode keeps line ends untranslated. A file that cannot be opened gives an empty
    // string, so callers should check separately that the file exists.
    std::string file_bytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
}  // namespace

// A frame given as its branches' pieces is written as the frame of all
// their traces given whole, byte for byte, stored and deflated, in mV and
// in ADC counts: pieces of more than a 1 MiB chunk, of a few samples and of
// none, with a whole frame after them.
TEST(FrameFileSink, FramesGivenInPiecesAreWrittenAsJoinedOnes)
{
    struct Piece {
        int first_channel, ntraces, length;
    };
    // The first piece has 300000 samples, 1200000 bytes as floats and thus more than 1 MiB
    // (1048576). As int16 it takes only 600000 bytes, and it is the total of 524713 samples,
    // 1049426 bytes, that just passes the limit. Changing these sizes can lose that crossing.
    const Piece pieces[] = {{0, 300, 1000}, {1000, 1, 3}, {2000, 0, 0}, {3000, 230, 977}};
    for (const SampleUnit unit : {SampleUnit::millivolt, SampleUnit::adc_count}) {
        for (const bool compress : {true, false}) {
            SCOPED_TRACE(std::string(sample_unit_name(unit)) + (compress ? ", deflated" : ", stored"));
            ScratchDir dir;
            std::vector<IFrame::pointer> frames;
            ITrace::vector all;
            for (const auto& p : pieces) {
                frames.push_back(branch_frame(4, p.first_channel, p.ntraces, p.length, unit));
                // Joined in the order of the pieces, which is the order in which the sink has to
                // lay them out.
                all.insert(all.end(), frames.back()->traces()->begin(), frames.back()->traces()->end());
            }
            const auto after = branch_frame(5, 0, 3, 20, unit);
            Configuration cfg;
            cfg["compress"] = compress;
            cfg["filename"] = dir / "whole.npz";
            FrameFileSink whole;
            whole.configure(cfg);
            // Identifier, time, tick, unit and the last argument must equal those of branch_frame,
            // or the files would differ for a reason that has nothing to do with pieces.
            EXPECT_TRUE(whole(std::make_shared<SimpleFrame>(4, 250.0, all, 500.0, unit, 1700)));
            EXPECT_TRUE(whole(after));
            whole.finalize();
            cfg["filename"] = dir / "pieces.npz";
            FrameFileSink in_pieces;
            in_pieces.configure(cfg);
            for (const auto& f : frames) {
                in_pieces.take_piece(f);
            }
            // Completes frame 4; after this the sink takes whole frames again, as the next call
            // shows.
            in_pieces.end_pieces();
            EXPECT_TRUE(in_pieces(after));
            in_pieces.finalize();
            // Compared outside the macro's operands, so a mismatch does not print megabytes of
            // binary data.
            EXPECT_TRUE(file_bytes(dir / "pieces.npz") == file_bytes(dir / "whole.npz"));
            // Shows that both files exist, which the byte comparison alone would not, and that no
            // temporary file is left.
            EXPECT_EQ(dir.files(), (std::vector<std::string>{"pieces.npz", "whole.npz"}));
        }
    }
}

// A piece that cannot be written (an ADC count beyond int16) is refused,
// naming its sample's place in the whole frame; the frame's pieces then
// dropped leave nothing of it, and the frames after it are written.
TEST(FrameFileSink, AFrameOfPiecesDroppedLeavesNoTrace)
{
    ScratchDir dir;
    FrameFileSink sink;
    Configuration cfg;
    cfg["filename"] = dir / "frames.npz";
    sink.configure(cfg);
    // Two traces of 300000 samples fill places 0 to 599999 of the frame. The third sample of the
    // next piece, the bad one, is therefore number 600000 + 2 = 600002, as the message must say.
    sink.take_piece(branch_frame(1, 0, 2, 300000, SampleUnit::adc_count));
    const ITrace::vector bad = {std::make_shared<SimpleTrace>(9, 0, ITrace::ChargeSequence{3.0f, 4.0f, 40000.0f})};
    try {
        sink.take_piece(std::make_shared<SimpleFrame>(1, 250.0, bad, 500.0, SampleUnit::adc_count, 1700));
        ADD_FAILURE() << "a count beyond int16 was taken";
    }
    catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("frame 1 holds ADC counts but sample 600002 is 40000"));
    }
    // Gives up frame 1 as a whole, including the first piece, which had been accepted. Only then
    // is frame 2 started.
    sink.drop_pieces();
    sink.take_piece(branch_frame(2, 0, 1, 10, SampleUnit::adc_count));
    sink.end_pieces();
    sink.finalize();
    const NpzReader npz(dir / "frames.npz");
    EXPECT_FALSE(npz.has("trace_channel_1"));
    EXPECT_FALSE(npz.has("trace_samples_1"));
    EXPECT_EQ(npz.get("trace_samples_2").values<std::int16_t>("s").size(), 10u);
    // Data already taken for the dropped frame must not stay behind in a file of its own.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"frames.npz"});
}

// The identifiers an output holds, as the runner reports them after a stop.
TEST(OutputFiles, IdentifiersReadAsRanges)
{
    struct Case {
        std::set<int> idents;
        std::string ranges, named;
    };
    // A run of two is already written as a range (7-8), a lone number stands by itself, and a
    // range that starts below zero uses "to", since "-2-0" would be hard to read. The singular
    // noun is used for a single identifier.
    const Case cases[] = {
        {{3}, "3", "frame 3"},
        {{0, 1, 2, 5, 7, 8}, "0-2, 5, 7-8", "frames 0-2, 5, 7-8"},
        {{-2, -1, 0, 4}, "-2 to 0, 4", "frames -2 to 0, 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Corvane::Formats::ident_ranges(c.idents), c.ranges);
        EXPECT_EQ(Corvane::Formats::named_idents("frame", "frames", c.idents), c.named);
    }
}
