#include "Corvane/Formats/Hdf5.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Iface/SimpleAnode.h"
#include "Corvane/Iface/SimpleFrame.h"
#include "Corvane/Iface/SimpleTrace.h"
#include "Corvane/Std/DepoFile.h"
#include "Corvane/Std/FrameFileSink.h"
#include "Corvane/Std/FrameHdf5Sink.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/Logging.h"

#include "test_io_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <hdf5.h>
#include <json/reader.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace Corvane;
using namespace Corvane::Std;
using namespace Corvane::Formats;
using Corvane::Formats::test::ScratchDir;
using Corvane::Formats::test::write_text;
using ::testing::HasSubstr;

namespace {
    // Two frames, the second without traces.
    std::vector<IFrame::pointer> two_frames()
    {
        const ITrace::vector traces = {std::make_shared<SimpleTrace>(7, 3, ITrace::ChargeSequence{1.5f, -2.0f}),
                                       std::make_shared<SimpleTrace>(2, 0, ITrace::ChargeSequence{4.0f})};
        return {std::make_shared<SimpleFrame>(12, 1500.0, traces, 500.0),
                std::make_shared<SimpleFrame>(13, 0.0, ITrace::vector{}, 500.0)};
    }

    std::vector<double> doubles(const std::vector<std::int32_t>& v) { return {v.begin(), v.end()}; }

    // An anode of one face with planes of 2 and 3 wires, channels from 100.
    std::shared_ptr<SimpleAnodePlane> small_anode()
    {
        IWirePlane::vector planes;
        int channel = 100;
        for (int nwires : {2, 3}) {
            IWire::vector wires;
            for (int w = 0; w < nwires; ++w) {
                wires.push_back(std::make_shared<SimpleWire>(WirePlaneId(), w, w, channel++, Ray()));
            }
            planes.push_back(std::make_shared<SimpleWirePlane>(10 + int(planes.size()), WirePlaneId(), wires,
                                                               Pimpos(nwires, 0.0, 5.0)));
        }
        return std::make_shared<SimpleAnodePlane>(
            4, IAnodeFace::vector{std::make_shared<SimpleAnodeFace>(1, BoundingBox(), planes)});
    }

    JobRecord small_job()
    {
        JobRecord job;
        job.version = "9.8.7";
        Json::Value data;
        data["readout_time"] = 1.0e6;
        data["tick"] = 500.0;
        data["start_time"] = -250.0;
        Json::Value component;
        component["type"] = "Maker";
        component["data"] = data;
        job.configuration["components"].append(component);
        // A picture's window after the frame maker: not the frames' readout.
        Json::Value picture;
        picture["type"] = "Picture";
        picture["data"]["readout_time"] = 2.0e6;
        picture["data"]["nticks"] = 0;
        job.configuration["components"].append(picture);
        job.components = {{"TestAnode", small_anode()}};
        return job;
    }
    // A numeric attribute of the root of an HDF5 file, as double (NaN when
    // absent or unreadable, so a check against a number fails).
    double root_number(const std::string& path, const char* name)
    {
        double value = std::nan("");
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t attr = file < 0 || H5Aexists(file, name) <= 0 ? -1 : H5Aopen(file, name, H5P_DEFAULT);
        if (attr >= 0 && H5Aread(attr, H5T_NATIVE_DOUBLE, &value) < 0) {
            value = std::nan("");
        }
        if (attr >= 0) {
            H5Aclose(attr);
        }
        if (file >= 0) {
            H5Fclose(file);
        }
        return value;
    }

    // A variable-length string attribute of the root ("" when absent).
    std::string root_text(const std::string& path, const char* name)
    {
        std::string text;
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t attr = file < 0 || H5Aexists(file, name) <= 0 ? -1 : H5Aopen(file, name, H5P_DEFAULT);
        if (attr >= 0) {
            const hid_t type = H5Aget_type(attr);
            char* data = nullptr;
            if (type >= 0 && H5Tis_variable_str(type) > 0 && H5Aread(attr, type, &data) >= 0 && data) {
                text = data;
                H5free_memory(data);
            }
            H5Tclose(type);
            H5Aclose(attr);
        }
        if (file >= 0) {
            H5Fclose(file);
        }
        return text;
    }

    // The first of two_frames() as f.npz and f.h5 in dir, with the job's record.
    void write_both_archives(const ScratchDir& dir, const JobRecord& job)
    {
        FrameFileSink npz_sink;
        FrameHdf5Sink h5_sink;
        for (auto [sink, name] : {std::pair<IFrameSink*, std::string>{&npz_sink, "f.npz"}, {&h5_sink, "f.h5"}}) {
            Configuration cfg;
            cfg["filename"] = dir / name;
            dynamic_cast<IConfigurable&>(*sink).configure(cfg);
            dynamic_cast<IOutputFiles&>(*sink).record_job(job);
            EXPECT_TRUE((*sink)(two_frames().front()));
            EXPECT_TRUE((*sink)(IFrame::pointer()));
        }
    }
}  // namespace

// Each frame is a group of the .npz arrays; the file appears only when the
// stream ends, and a refused duplicate leaves no group behind.
TEST(FrameHdf5Sink, WritesOneGroupPerFrameWithTheNpzArrays)
{
    ScratchDir dir;
    FrameHdf5Sink sink;
    Configuration cfg;
    cfg["filename"] = dir / "frames.h5";
    sink.configure(cfg);
    for (const auto& frame : two_frames()) {
        EXPECT_TRUE(sink(frame));
    }
    EXPECT_THROW(sink(two_frames().front()), ValueError);
    EXPECT_FALSE(std::filesystem::exists(dir / "frames.h5"));
    // After each frame the temporary file on disk opens with the frames so
    // far (read from a copy: the library would share the open file's cache).
    ASSERT_EQ(dir.files().size(), 1u);
    std::filesystem::copy_file(dir / dir.files().front(), dir / "copy.h5");
    EXPECT_EQ(Hdf5Reader(dir / "copy.h5").datasets("frame_13").size(), 4u);
    std::filesystem::remove(dir / "copy.h5");
    EXPECT_TRUE(sink(nullptr));
    EXPECT_THAT(sink.output_summary(), HasSubstr("frames 12-13 written to"));

    const Hdf5Reader h5(dir / "frames.h5");
    EXPECT_EQ(h5.doubles("frame_12/trace_channel"), (std::vector<double>{7, 2}));
    EXPECT_EQ(h5.doubles("frame_12/trace_tbin"), (std::vector<double>{3, 0}));
    EXPECT_EQ(h5.doubles("frame_12/trace_length"), (std::vector<double>{2, 1}));
    EXPECT_EQ(h5.doubles("frame_12/trace_samples"), (std::vector<double>{1.5, -2.0, 4.0}));
    EXPECT_TRUE(h5.doubles("frame_13/trace_samples").empty());
    EXPECT_FALSE(h5.has("frame_14"));
    EXPECT_EQ(dir.files(), std::vector<std::string>{"frames.h5"});
}

namespace {
    // The deflate level of a dataset, 0 when it has no deflate filter.
    int deflate_level(const std::string& path, const std::string& dataset)
    {
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        const hid_t set = H5Dopen2(file, dataset.c_str(), H5P_DEFAULT);
        const hid_t create = H5Dget_create_plist(set);
        int level = 0;
        for (int i = 0; i < H5Pget_nfilters(create); ++i) {
            unsigned flags = 0, values[4] = {0, 0, 0, 0};
            std::size_t nvalues = 4;
            if (H5Pget_filter2(create, unsigned(i), &flags, &nvalues, values, 0, nullptr, nullptr) ==
                H5Z_FILTER_DEFLATE) {
                level = int(values[0]);
            }
        }
        H5Pclose(create);
        H5Dclose(set);
        H5Fclose(file);
        return level;
    }
}  // namespace

// "compress" chooses the deflate level as in the other file sinks; the older
// "level" still sets it, in place of "compress", with a warning that names
// "compress"; a level deflate does not have is refused.
TEST(FrameHdf5Sink, CompressOrTheDeprecatedLevelSetsTheDeflate)
{
    struct Case {
        const char* what;
        const char* data;  // the job file's keys beside "filename"
        int level;
        bool warned;
    };
    const Case cases[] = {
        {"default", "{}", 4, false},
        {"compress off", R"({"compress": false})", 0, false},
        {"compress on", R"({"compress": true})", 4, false},
        {"level 0", R"({"level": 0})", 0, true},
        {"level 9", R"({"level": 9})", 9, true},
        {"level beside compress", R"({"level": 7, "compress": false})", 7, true},
    };
    const ITrace::vector traces = {std::make_shared<SimpleTrace>(3, 0, ITrace::ChargeSequence(200, 1.5f))};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        std::ostringstream warnings;
        const auto capture = std::make_shared<spdlog::sinks::ostream_sink_mt>(warnings);
        capture->set_pattern("%v");
        Log::add_sink(capture);
        FrameHdf5Sink sink;
        Configuration data;
        Json::Reader().parse(c.data, data);
        data["filename"] = dir / "frames.h5";
        // Merged with the defaults, as the runner does.
        sink.configure(update(sink.default_configuration(), data));
        Log::remove_sink(capture);
        EXPECT_TRUE(sink(std::make_shared<SimpleFrame>(1, 0.0, traces, 500.0)));
        EXPECT_TRUE(sink(nullptr));
        EXPECT_EQ(deflate_level(dir / "frames.h5", "frame_1/trace_samples"), c.level);
        EXPECT_EQ(warnings.str().find("use \"compress\"") != std::string::npos, c.warned) << warnings.str();
    }
    for (int bad : {-1, 10}) {
        ScratchDir dir;
        FrameHdf5Sink sink;
        Configuration cfg;
        cfg["filename"] = dir / "frames.h5";
        cfg["level"] = bad;
        EXPECT_THROW(sink.configure(cfg), ValueError) << bad;
    }
}

// A sink given a job records its channel map and readout in both formats.
TEST(FrameMetadata, BothArchivesCarryTheChannelMapAndTheJob)
{
    ScratchDir dir;
    write_both_archives(dir, small_job());
    const std::vector<double> channels = {100, 101, 102, 103, 104}, planes = {0, 0, 1, 1, 1}, wires = {0, 1, 0, 1, 2};

    const NpzReader npz(dir / "f.npz");
    EXPECT_EQ(doubles(npz.get("channel_map_channel").values<std::int32_t>("c")), channels);
    EXPECT_EQ(doubles(npz.get("channel_map_plane").values<std::int32_t>("p")), planes);
    EXPECT_EQ(doubles(npz.get("channel_map_wire").values<std::int32_t>("w")), wires);
    EXPECT_EQ(doubles(npz.get("channel_map_anode").values<std::int32_t>("a")), std::vector<double>(5, 4));
    EXPECT_EQ(doubles(npz.get("channel_map_face").values<std::int32_t>("f")), std::vector<double>(5, 1));
    Json::Value meta;
    std::string errors;
    const std::string text = npz.get("metadata").text("metadata");
    ASSERT_TRUE(
        Json::CharReaderBuilder().newCharReader()->parse(text.data(), text.data() + text.size(), &meta, &errors))
        << errors;
    EXPECT_EQ(meta["version"].asString(), "9.8.7");
    EXPECT_EQ(meta["units"]["samples"].asString(), "mV");
    EXPECT_EQ(meta["readout_time"].asDouble(), 1.0e6);
    EXPECT_EQ(meta["tick"].asDouble(), 500.0);
    EXPECT_EQ(meta["start_time"].asDouble(), -250.0);
    EXPECT_EQ(meta["configuration"]["components"][0]["type"].asString(), "Maker");

    const Hdf5Reader h5(dir / "f.h5");
    EXPECT_EQ(h5.doubles("channel_map/channel"), channels);
    EXPECT_EQ(h5.doubles("channel_map/plane"), planes);
    EXPECT_EQ(h5.doubles("frame_12/trace_samples"), (std::vector<double>{1.5, -2.0, 4.0}));
    // The root's readout attributes are the job's values, which the .npz
    // metadata holds too (distinct values, so a swap of two shows).
    const struct {
        const char* key;
        double job_value;
    } readout[] = {{"tick", 500.0}, {"start_time", -250.0}, {"readout_time", 1.0e6}};
    for (const auto& r : readout) {
        EXPECT_EQ(root_number(dir / "f.h5", r.key), r.job_value) << r.key;
        EXPECT_EQ(root_number(dir / "f.h5", r.key), meta[r.key].asDouble()) << r.key;
    }
    EXPECT_EQ(root_text(dir / "f.h5", "time_unit"), "ns");
    EXPECT_EQ(root_text(dir / "f.h5", "time_unit"), meta["units"]["time"].asString());
}

// A channel that reads two wire segments (wrapped wires) has a channel-map
// entry for each, in both archives; two anodes on one channel are refused.
TEST(FrameMetadata, ChannelMapListsEverySegmentOfAWrappedChannel)
{
    IAnodeFace::vector faces;
    for (int face : {0, 1}) {
        IWire::vector wires;
        for (int w = 0; w < 3; ++w) {
            // Face 1 reads face 0's channels 10, 11 in reverse, and 12 alone.
            const int channel = face == 0 ? 10 + w : (w < 2 ? 11 - w : 12);
            wires.push_back(std::make_shared<SimpleWire>(WirePlaneId(), w, w, channel, Ray()));
        }
        faces.push_back(std::make_shared<SimpleAnodeFace>(
            face, BoundingBox(),
            IWirePlane::vector{std::make_shared<SimpleWirePlane>(0, WirePlaneId(), wires, Pimpos(3, 0.0, 5.0))}));
    }
    JobRecord job = small_job();
    job.components = {{"AnodePlane:wrapped", std::make_shared<SimpleAnodePlane>(6, faces)}};
    ScratchDir dir;
    write_both_archives(dir, job);
    const std::map<std::string, std::vector<double>> expected = {{"channel", {10, 11, 12, 11, 10, 12}},
                                                                 {"face", {0, 0, 0, 1, 1, 1}},
                                                                 {"wire", {0, 1, 2, 0, 1, 2}},
                                                                 {"plane", {0, 0, 0, 0, 0, 0}},
                                                                 {"anode", {6, 6, 6, 6, 6, 6}}};
    const NpzReader npz(dir / "f.npz");
    const Hdf5Reader h5(dir / "f.h5");
    for (const auto& [column, values] : expected) {
        EXPECT_EQ(doubles(npz.get("channel_map_" + column).values<std::int32_t>(column)), values) << column;
        EXPECT_EQ(h5.doubles("channel_map/" + column), values) << column;
    }

    job.components.emplace_back("AnodePlane:other", small_anode());  // channels 100-104: no clash
    EXPECT_NO_THROW(FrameMetadata::of_job(job));
    job.components.emplace_back("AnodePlane:again", std::make_shared<SimpleAnodePlane>(7, faces));
    Json::Value again;
    again["type"] = "AnodePlane";
    again["name"] = "again";
    again["data"]["geometry"] = "again.json";
    job.configuration["components"].append(again);
    try {
        FrameMetadata::of_job(job);
        ADD_FAILURE() << "two anodes on channel 10 were accepted";
    }
    catch (const ValueError& err) {
        EXPECT_THAT(err.what(), HasSubstr("\"AnodePlane:wrapped\" and \"AnodePlane:again\" (geometry \"again.json\") "
                                          "both read channel 10 (face 0 plane 0 wire 0 of \"AnodePlane:again\")"));
    }
}

// Depo files in HDF5: damaged, foreign or incomplete files are refused
// naming the file; a missing one is an IOError.
TEST(DepoFile, RefusesDamagedHdf5Files)
{
    ScratchDir dir;
    {
        Hdf5Writer good(dir / "good.h5");
        for (const char* key : {"x", "y", "z", "t", "q"}) {
            good.write(key, std::vector<double>{1.0, 2.0});
        }
        good.close();
    }
    EXPECT_EQ(read_depo_file(dir / "good.h5").size(), 1u);
    std::ifstream in(dir / "good.h5", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});

    struct Case {
        const char* name;
        std::string content;
        const char* message;
    };
    const Case cases[] = {
        {"text.h5", "not an HDF5 file", "not an HDF5 file"},
        {"empty.hdf5", "", "not an HDF5 file"},
        {"cut.h5", bytes.substr(0, bytes.size() / 2), "HDF5 file"},
        {"header.h5", bytes.substr(0, 600), "HDF5 file"},
    };
    for (const auto& c : cases) {
        write_text(dir / c.name, c.content);
        try {
            read_depo_file(dir / c.name);
            ADD_FAILURE() << c.name << " accepted";
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(dir / c.name)) << c.name;
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
        }
    }
    {
        Hdf5Writer partial(dir / "partial.h5");
        partial.write("x", std::vector<double>{1.0});
        partial.close();
    }
    EXPECT_THROW(read_depo_file(dir / "partial.h5"), ValueError);
    EXPECT_THROW(read_depo_file(dir / "missing.h5"), IOError);
}

namespace {
    // A depo file of a few KB whose "q" declares 2^31 entries it never
    // stores, contiguous or chunked and compressed.
    void write_declaring_file(const std::string& path, bool compressed)
    {
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const double two[] = {1.0, 2.0};
        for (const char* key : {"x", "y", "z", "t", "q"}) {
            const hsize_t n = std::string(key) == "q" ? hsize_t(1) << 31 : 2, chunk = 1 << 16;
            const hid_t space = H5Screate_simple(1, &n, nullptr);
            const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
            if (compressed) {
                H5Pset_chunk(create, 1, &chunk);
                H5Pset_deflate(create, 4);
            }
            const hid_t set = H5Dcreate2(file, key, H5T_IEEE_F64LE, space, H5P_DEFAULT, create, H5P_DEFAULT);
            if (n == 2) {
                H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, two);
            }
            H5Dclose(set);
            H5Pclose(create);
            H5Sclose(space);
        }
        H5Fclose(file);
    }
}  // namespace

// A depo file declaring far more entries than it stores is refused before
// anything is allocated, naming the file and the dataset; the reading runs in
// a child process, so a crash while reading (here planted in the child)
// refuses the file instead of ending the job.
TEST(DepoFile, Hdf5SizesAreCheckedAndCrashesStayInTheReader)
{
    ScratchDir dir;
    for (const bool compressed : {false, true}) {
        const std::string path = dir / (compressed ? "chunked.h5" : "contiguous.h5");
        write_declaring_file(path, compressed);
        ASSERT_LT(std::filesystem::file_size(path), 64u * 1024) << path;
        try {
            read_depo_file(path);
            ADD_FAILURE() << path << " accepted";
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("HDF5 file \"" + path + "\": dataset \"q\" declares 2147483648 entries"));
        }
    }
    {
        Hdf5Writer good(dir / "good.h5");
        good.write("x", std::vector<double>{1.0, 2.0});
        good.close();
    }
    EXPECT_EQ(read_root_datasets_isolated(dir / "good.h5", [](const std::string&) { return true; }).at("x"),
              (std::vector<double>{1.0, 2.0}));
    try {
        read_root_datasets_isolated(dir / "good.h5", [](const std::string&) -> bool { std::abort(); });
        ADD_FAILURE() << "a crash in the reader went unnoticed";
    }
    catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr("HDF5 file \"" + (dir / "good.h5") +
                                        "\": damaged: the HDF5 library failed "
                                        "reading it (Aborted)"));
    }
}
