#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Formats/BackgroundWriter.h"
#include "Corvane/Formats/NpyNpz.h"
#include "Corvane/Util/Exceptions.h"
#include "Corvane/Util/HostThreads.h"

#include "test_io_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <functional>
#include <limits>

#include <sys/wait.h>
#include <unistd.h>

using namespace Corvane;
using namespace Corvane::Formats;
using Corvane::Formats::test::ScratchDir;
using Corvane::Formats::test::write_text;
using ::testing::HasSubstr;

namespace {
    std::string read_bytes(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
}  // namespace

// Every element type survives a write and a read, compressed or stored,
// including an empty array and values at the types' limits.
TEST(NpzFile, RoundTripKeepsTypesShapesAndValues)
{
    ScratchDir dir;
    const std::vector<double> f8 = {0.0, -1.5, 1e300, std::numeric_limits<double>::denorm_min()};
    const std::vector<float> f4 = {3.25f, -0.0f};
    const std::vector<std::int32_t> i4 = {std::numeric_limits<std::int32_t>::min(), 7};
    const std::vector<std::int64_t> i8 = {std::numeric_limits<std::int64_t>::max()};
    // Stored, deflated, and deflated with runs as the only matches.
    const std::pair<int, DeflateMatches> kinds[] = {
        {0, DeflateMatches::any}, {6, DeflateMatches::any}, {1, DeflateMatches::runs}};
    for (const auto& [level, matches] : kinds) {
        const std::string path = dir / ("a" + std::to_string(level) + ".npz");
        {
            NpzWriter npz(path, level, matches);
            npz.add("f8", NpyArray::from(f8));
            npz.add("f4", NpyArray::from(f4));
            npz.add("i4", NpyArray::from(i4));
            npz.add("i8", NpyArray::from(i8));
            npz.add("empty", NpyArray::from(std::vector<double>{}));
            npz.close();
        }
        const NpzReader in(path);
        EXPECT_EQ(in.names(), (std::vector<std::string>{"f8", "f4", "i4", "i8", "empty"}));
        EXPECT_EQ(in.get("f8").values<double>("f8"), f8);
        EXPECT_EQ(in.get("f4").values<float>("f4"), f4);
        EXPECT_EQ(in.get("i4").values<std::int32_t>("i4"), i4);
        EXPECT_EQ(in.get("i8").values<std::int64_t>("i8"), i8);
        EXPECT_EQ(in.get("empty").shape, std::vector<std::size_t>{0});
        EXPECT_EQ(in.get("i4").as_doubles("i4"), (std::vector<double>{-2147483648.0, 7.0}));
    }
}

// Archives made by NumPy itself: savez_compressed (deflate, with zip64
// extra fields) and savez (stored).
TEST(NpzFile, ReadsArchivesWrittenByNumpy)
{
    const NpzReader one(Corvane::Formats::test::fixture("numpy_one_set.npz"));
    EXPECT_EQ(one.get("x").values<double>("x"), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(one.get("q").descr, "<i4");
    EXPECT_EQ(one.get("q").as_doubles("q"), (std::vector<double>{-100, -200, -300}));
    EXPECT_EQ(one.get("extent_long").as_doubles("e"), (std::vector<double>{0.5, 0.25, 0.125}));

    const NpzReader two(Corvane::Formats::test::fixture("numpy_two_sets.npz"));
    EXPECT_TRUE(two.has("x_3"));
    EXPECT_EQ(two.get("z_3").values<double>("z_3"), (std::vector<double>{1.5, 2.5}));
}

TEST(NpyFormat, HeaderIsAlignedAndParsesBack)
{
    NpyArray arr = NpyArray::from(std::vector<float>{1, 2, 3, 4, 5, 6});
    arr.shape = {2, 3};
    const std::string bytes = npy_encode(arr);
    EXPECT_EQ((bytes.size() - arr.data.size()) % 64, 0u);
    EXPECT_THAT(bytes, HasSubstr("'shape': (2, 3)"));
    const NpyArray back = npy_decode(bytes, "test");
    EXPECT_EQ(back.shape, arr.shape);
    EXPECT_EQ(back.data, arr.data);
    EXPECT_THROW(back.as_doubles("two-d"), ValueError);  // only 1-D arrays are read as columns
}

// Encoding an array given by value must give the same bytes as a copy, and
// (for arrays made by from() and zeros()) build them in the array's own
// buffer: a second copy of a frame's samples is what this saves.
TEST(NpyFormat, EncodingAnArrayByValueGivesTheSameBytesInItsOwnBuffer)
{
    NpyArray filled = NpyArray::zeros<std::int32_t>(3);
    const std::int32_t values[] = {7, -8, 9};
    std::memcpy(filled.data.data(), values, sizeof(values));
    const NpyArray cases[] = {NpyArray::from(std::vector<float>(40000, 2.5f)), NpyArray::from(std::vector<double>{}),
                              filled};
    for (const NpyArray& arr : cases) {
        const std::string copied = npy_encode(arr);
        NpyArray taken = arr;
        taken.data.reserve(taken.data.size() + NpyArray::k_header_room);
        const char* buffer = taken.data.data();
        const std::string encoded = npy_encode(std::move(taken));
        EXPECT_EQ(encoded, copied);
        if (arr.data.size() > 64) {
            EXPECT_EQ(encoded.data(), buffer) << "the header went in front in place";
        }
        EXPECT_EQ(npy_decode(encoded, "test").data, arr.data);
    }
    EXPECT_EQ(npy_decode(npy_encode(NpyArray(filled)), "test").values<std::int32_t>("t"),
              (std::vector<std::int32_t>{7, -8, 9}));
    const NpyArray made = NpyArray::from(std::vector<float>(40000, 1.0f));
    EXPECT_GE(made.data.capacity(), made.data.size() + NpyArray::k_header_room) << "from() leaves room for the header";
}

// Malformed or unsupported .npy content is refused with the place named.
TEST(NpyFormat, RefusesMalformedArrays)
{
    const std::string good = npy_encode(NpyArray::from(std::vector<double>{1, 2}));
    auto with = [&](const std::string& from, const std::string& to) {
        std::string b = good;
        b.replace(b.find(from), from.size(), to);
        return b;
    };
    struct Case {
        std::string bytes, message;
    };
    const Case cases[] = {
        {"not numpy at all", "bad magic"},
        {good.substr(0, good.size() - 3), "shorter than its shape"},
        {with("'<f8'", "'>f8'"), "little-endian"},
        {with("'<f8'", "'|O8'"), "unsupported array type"},
        {with("'shape': (2,)", "'shape': [2,]"), "malformed shape"},
        {with("'shape': (2,)", "'shape': (-1,)"), "malformed shape"},
        {with("'shape': (2,)", "'shape': (99999999,99999999,99999)"), "too large"},
    };
    for (const auto& c : cases) {
        try {
            npy_decode(c.bytes, "where.npy");
            ADD_FAILURE() << "accepted: " << c.message;
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr("where.npy"));
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    EXPECT_THROW(npy_decode(good, "x").values<float>("x"), ValueError);  // wrong element type
}

// A damaged archive is an error, never silently wrong data.
TEST(NpzFile, RefusesDamagedOrMissingArchives)
{
    ScratchDir dir;
    const std::string path = dir / "a.npz";
    {
        NpzWriter npz(path);
        npz.add("x", NpyArray::from(std::vector<double>(100, 1.0)));
        npz.close();
    }
    const std::string bytes = read_bytes(path);
    struct Case {
        std::string name, bytes, message;
    };
    std::string flipped = bytes;
    flipped[60] = char(flipped[60] ^ 0x55);  // inside the compressed member
    const Case cases[] = {
        {"truncated.npz", bytes.substr(0, bytes.size() / 2), "truncated"},
        {"flipped.npz", flipped, "damaged"},
        {"text.npz", "hello", "not an .npz"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
        try {
            NpzReader reader(dir / c.name);
            ADD_FAILURE() << c.name << " accepted";
        }
        catch (const ValueError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.name));
            EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
        }
    }
    try {
        NpzReader reader(dir / "missing.npz");
        ADD_FAILURE() << "missing file accepted";
    }
    catch (const IOError& e) {
        EXPECT_THAT(e.what(), HasSubstr("missing.npz"));
    }
    EXPECT_THROW(NpzReader(path).get("y"), ValueError);
}

// The destination appears only when the archive is closed; until then the
// checkpointed groups of the temporary file are recoverable, an unfinished
// group is not, and a writer dropped without closing leaves nothing behind.
TEST(NpzFile, DestinationAppearsOnlyWhenComplete)
{
    ScratchDir dir;
    const std::string path = dir / "frames.npz";
    {
        NpzWriter npz(path);
        npz.add("a", NpyArray::from(std::vector<double>{1}));
        npz.checkpoint();
        npz.add("unfinished", NpyArray::from(std::vector<double>{5}));
        EXPECT_FALSE(std::filesystem::exists(path));
        const auto files = dir.files();
        ASSERT_EQ(files.size(), 1u);
        const NpzRecovery found = npz_recover(dir / files.front(), dir / "recovered.npz");
        EXPECT_EQ(found.groups, 1u);
        EXPECT_EQ(NpzReader(dir / "recovered.npz").names(), std::vector<std::string>{"a"});
        std::filesystem::remove(dir / "recovered.npz");
        npz.rollback(1);

        // A group that failed half-way is forgotten.
        const std::size_t mark = npz.member_count();
        npz.add("b", NpyArray::from(std::vector<double>{2}));
        npz.rollback(mark);
        npz.add("c", NpyArray::from(std::vector<double>{3}));
        EXPECT_THROW(npz.add("c", NpyArray::from(std::vector<double>{4})), ValueError);
        npz.close();
    }
    EXPECT_EQ(dir.files(), std::vector<std::string>{"frames.npz"});
    EXPECT_EQ(NpzReader(path).names(), (std::vector<std::string>{"a", "c"}));

    {
        NpzWriter dropped(dir / "dropped.npz");
        dropped.add("a", NpyArray::from(std::vector<double>{1}));
        dropped.checkpoint();
    }
    EXPECT_EQ(dir.files(), std::vector<std::string>{"frames.npz"});
}

TEST(AtomicFile, MissingFolderIsNamed)
{
    ScratchDir dir;
    try {
        AtomicFile file(dir / "no/such/folder/out.npz");
        ADD_FAILURE() << "opened a file in a missing folder";
    }
    catch (const IOError& e) {
        EXPECT_THAT(e.what(), HasSubstr("output folder"));
        EXPECT_THAT(e.what(), HasSubstr("no/such/folder"));
    }
}

// Reading never runs past the data: every truncation of an archive is
// refused, and a flipped byte anywhere is either refused or harmless.
TEST(NpzFile, DamageAnywhereIsRefusedOrHarmless)
{
    ScratchDir dir;
    const std::string path = dir / "a.npz";
    {
        NpzWriter npz(path);
        npz.add("x", NpyArray::from(std::vector<double>{1, 2, 3}));
        npz.add("n", NpyArray::from(std::vector<std::int32_t>{4}));
        npz.close();
    }
    const std::string bytes = read_bytes(path);
    const std::string damaged = dir / "damaged.npz";
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes.substr(0, n);
        EXPECT_THROW(NpzReader{damaged}, ValueError) << "truncated to " << n << " bytes";
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string flipped = bytes;
        flipped[i] = char(~flipped[i]);
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << flipped;
        try {
            const NpzReader reader(damaged);
            for (const auto& name : reader.names()) {
                const NpyArray& arr = reader.get(name);
                EXPECT_EQ(arr.data.size(), arr.size() * arr.itemsize()) << "byte " << i;
            }
        }
        catch (const ValueError&) {
        }
    }
}

// A killed writer's temporary file, cut anywhere, gives back exactly the
// groups that lie wholly before the cut, and NumPy's layout is kept.
TEST(NpzFile, RecoveryKeepsEveryGroupBeforeACut)
{
    ScratchDir dir;
    std::string temporary;
    std::vector<std::size_t> group_ends;  // file size after each checkpoint
    {
        NpzWriter npz(dir / "frames.npz");
        temporary = npz.temporary_path();
        for (int group = 0; group < 3; ++group) {
            const std::string n = std::to_string(group);
            npz.add("samples_" + n, NpyArray::from(std::vector<float>(50 + group, 1.5f)));
            npz.add("time_" + n, NpyArray::from(std::vector<double>{double(group)}));
            npz.checkpoint();
            group_ends.push_back(std::filesystem::file_size(temporary));
        }
        std::filesystem::copy_file(temporary, dir / "killed.bin");
    }
    const std::string bytes = read_bytes(dir / "killed.bin");
    ASSERT_EQ(bytes.size(), group_ends.back());
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        std::ofstream(dir / "cut.bin", std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
        const std::size_t whole = std::size_t(
            std::count_if(group_ends.begin(), group_ends.end(), [&](std::size_t end) { return end <= cut; }));
        std::filesystem::remove(dir / "out.npz");
        if (whole == 0) {
            EXPECT_THROW(npz_recover(dir / "cut.bin", dir / "out.npz"), ValueError) << "cut at " << cut;
            continue;
        }
        const NpzRecovery found = npz_recover(dir / "cut.bin", dir / "out.npz");
        EXPECT_EQ(found.groups, whole) << "cut at " << cut;
        EXPECT_EQ(found.members, 2 * whole) << "cut at " << cut;
        const NpzReader back(dir / "out.npz");
        ASSERT_EQ(back.names().size(), 2 * whole) << "cut at " << cut;
        EXPECT_EQ(back.get("time_" + std::to_string(whole - 1)).values<double>("t"),
                  std::vector<double>{double(whole - 1)});
    }
}

// A group mark that does not count the members up to it (a damaged header)
// ends the recovery: only the groups before it are kept, and none at all
// when the first group's mark is damaged.
TEST(NpzFile, RecoveryStopsAtADamagedGroupMark)
{
    ScratchDir dir;
    {
        NpzWriter npz(dir / "frames.npz");
        for (int group = 0; group < 3; ++group) {
            const std::string n = std::to_string(group);
            npz.add("samples_" + n, NpyArray::from(std::vector<float>(40 + group, 0.5f + float(group))));
            npz.add("time_" + n, NpyArray::from(std::vector<double>{10.0 * group}));
            npz.checkpoint();
        }
        std::filesystem::copy_file(npz.temporary_path(), dir / "killed.bin");
    }
    const std::string bytes = read_bytes(dir / "killed.bin");
    // The mark is the last 8 bytes of the extra field after the member's name.
    auto mark_at = [&](const std::string& member) {
        const std::size_t name_at = bytes.find(member + ".npy");
        EXPECT_NE(name_at, std::string::npos) << member;
        return name_at + member.size() + 4 + 4;
    };
    auto mark_of = [&](const std::string& member) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) {
            v = (v << 8) | std::uint8_t(bytes[mark_at(member) + std::size_t(i)]);
        }
        return v;
    };
    ASSERT_EQ(mark_of("time_0"), 2u);
    ASSERT_EQ(mark_of("time_1"), 4u);
    ASSERT_EQ(mark_of("time_2"), 6u);
    const struct {
        const char* member;
        std::uint64_t mark;
        std::size_t groups;  // kept
    } cases[] = {
        {"time_1", 2, 1},           // the previous group's count
        {"time_1", 5, 1},           // one too many
        {"time_1", 1ull << 40, 1},  // a high byte flipped
        {"samples_2", 3, 2},        // a mark inside the last group
        {"time_0", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " marked " + std::to_string(c.mark));
        std::string damaged = bytes;
        for (std::size_t i = 0; i < 8; ++i) {
            damaged[mark_at(c.member) + i] = char((c.mark >> (8 * i)) & 0xff);
        }
        std::ofstream(dir / "damaged.bin", std::ios::binary | std::ios::trunc) << damaged;
        std::filesystem::remove(dir / "out.npz");
        if (c.groups == 0) {
            EXPECT_THROW(npz_recover(dir / "damaged.bin", dir / "out.npz"), ValueError);
            EXPECT_FALSE(std::filesystem::exists(dir / "out.npz"));
            continue;
        }
        const NpzRecovery found = npz_recover(dir / "damaged.bin", dir / "out.npz");
        EXPECT_EQ(found.groups, c.groups);
        EXPECT_EQ(found.members, 2 * c.groups);
        const NpzReader back(dir / "out.npz");
        std::vector<std::string> names;
        for (std::size_t g = 0; g < c.groups; ++g) {
            names.push_back("samples_" + std::to_string(g));
            names.push_back("time_" + std::to_string(g));
        }
        EXPECT_EQ(back.names(), names);
        const std::string last = std::to_string(c.groups - 1);
        EXPECT_EQ(back.get("time_" + last).values<double>("t"), std::vector<double>{10.0 * double(c.groups - 1)});
    }
}

// Temporary names carry the host and the process and cannot be guessed, so
// two writers of one name (or two hosts of one PID) never share a file.
TEST(AtomicFile, TemporaryNamesAreUniqueAndTellTheirProcess)
{
    ScratchDir dir;
    AtomicFile one(dir / "frames.npz"), two(dir / "frames.npz");
    EXPECT_NE(one.temporary_path(), two.temporary_path());
    const std::string stem = ".frames.npz.tmp-" + temporary_host() + "-" + std::to_string(::getpid()) + "-";
    for (const AtomicFile* file : {&one, &two}) {
        const std::string name = std::filesystem::path(file->temporary_path()).filename().string();
        EXPECT_EQ(name.substr(0, stem.size()), stem);
        EXPECT_EQ(name.size(), stem.size() + 16) << name;
    }
}

// Only a temporary file of an ended process on this host counts as stale;
// one of a live process or of another host may belong to a running job.
TEST(AtomicFile, StaleTemporariesAreThoseOfEndedProcessesHere)
{
    ScratchDir dir;
    const pid_t ended = ::fork();
    if (ended == 0) {
        ::_exit(0);
    }
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    struct Case {
        std::string host;
        long pid;
        bool maybe_live;
    };
    const Case cases[] = {
        {temporary_host(), long(::getpid()), true},
        {temporary_host(), long(ended), false},
        {"some-other-host", long(ended), true},
    };
    for (const auto& c : cases) {
        write_text(dir / (".out.npz.tmp-" + c.host + "-" + std::to_string(c.pid) + "-0123456789abcdef"), "x");
    }
    write_text(dir / (".other.npz.tmp-" + temporary_host() + "-1-0123456789abcdef"), "x");  // another output's
    const auto found = temporaries_of(dir / "out.npz");
    ASSERT_EQ(found.size(), 3u);
    for (const auto& c : cases) {
        const auto it = std::find_if(found.begin(), found.end(),
                                     [&](const TemporaryFile& t) { return t.host == c.host && t.pid == c.pid; });
        ASSERT_NE(it, found.end()) << c.host << " " << c.pid;
        EXPECT_EQ(it->maybe_live, c.maybe_live) << c.host << " " << c.pid;
    }
}

// A final name that is a folder is refused up front; when it becomes one
// after the file was written, commit keeps the complete file and says where.
TEST(AtomicFile, RenameFailureKeepsTheCompleteFile)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir / "taken.npz");
    EXPECT_THROW(require_output_name(dir / "taken.npz", "test"), IOError);
    EXPECT_NO_THROW(require_output_name(dir / "free.npz", "test"));

    std::string kept;
    {
        AtomicFile file(dir / "late.npz");
        file.write("complete data");
        std::filesystem::create_directory(dir / "late.npz");
        try {
            file.commit();
            ADD_FAILURE() << "renamed onto a folder";
        }
        catch (const IOError& e) {
            EXPECT_THAT(e.what(), HasSubstr("it is kept as \"" + file.temporary_path() + "\""));
        }
        kept = file.temporary_path();
    }
    EXPECT_EQ(read_bytes(kept), "complete data");
}

// More members than the 16-bit count of a plain zip holds: the archive
// switches to zip64 end records and reads back whole.
TEST(NpzFile, ManyMembersUseZip64EndRecords)
{
    ScratchDir dir;
    const std::size_t n = 0xffff + 10;
    {
        NpzWriter npz(dir / "many.npz", 0);
        for (std::size_t i = 0; i < n; ++i) {
            npz.add("a" + std::to_string(i), NpyArray::from(std::vector<std::int32_t>{std::int32_t(i)}));
        }
        npz.close();
    }
    const NpzReader back(dir / "many.npz");
    ASSERT_EQ(back.names().size(), n);
    EXPECT_EQ(back.get("a" + std::to_string(n - 1)).values<std::int32_t>("last"),
              std::vector<std::int32_t>{std::int32_t(n - 1)});
}

// Large members are deflated in chunks on several threads and joined into
// one deflate stream: NumPy and Python's zip checks read every size around
// the chunk boundaries (1 MiB) back as written, and the archive's bytes do
// not depend on the thread count.
TEST(NpzFile, ChunkedMembersAreStandardAndIndependentOfThreads)
{
    ScratchDir dir;
    // Element counts of int32 arrays: within one chunk, the .npy bytes just
    // short of, at and past a chunk, and several chunks.
    const std::size_t chunk = std::size_t(1) << 20;
    const std::size_t header = 128;  // the .npy header of these arrays
    const std::vector<std::size_t> counts = {1000, (chunk - header) / 4, (chunk - header) / 4 + 1, (5 * chunk / 2) / 4,
                                             3 * chunk / 4 + 7};
    // Compressible but not constant, and different in every array: value i
    // of array a is (i * 7919 + a) % 65521.
    // threads: the host's count; archive_threads: the archive's own, when above 0.
    const auto write = [&](const std::string& path, int level, int threads, int archive_threads) {
        HostThreads::adopt(threads, "test");
        HostThreads::set_archive_count(archive_threads);
        NpzWriter npz(path, level);
        for (std::size_t a = 0; a < counts.size(); ++a) {
            std::vector<std::int32_t> values(counts[a]);
            for (std::size_t i = 0; i < values.size(); ++i) {
                values[i] = std::int32_t((i * 7919 + a) % 65521);
            }
            npz.add("a" + std::to_string(a), NpyArray::from(values));
        }
        npz.close();
    };
    const int deflated = 6, stored = 0;
    write(dir / "one.npz", deflated, 1, 0);
    write(dir / "four.npz", deflated, 4, 0);
    write(dir / "lent.npz", deflated, 1, 3);
    // Stored members' checksums are taken a chunk at a time on the archive's threads.
    write(dir / "stored-one.npz", stored, 1, 0);
    write(dir / "stored-four.npz", stored, 1, 4);
    HostThreads::set_archive_count(0);
    HostThreads::adopt(HostThreads::available(), "test");
    EXPECT_EQ(read_bytes(dir / "one.npz"), read_bytes(dir / "four.npz"));
    EXPECT_EQ(read_bytes(dir / "one.npz"), read_bytes(dir / "lent.npz"));
    EXPECT_EQ(read_bytes(dir / "stored-one.npz"), read_bytes(dir / "stored-four.npz"));

    const NpzReader back(dir / "four.npz");
    for (std::size_t a = 0; a < counts.size(); ++a) {
        const auto values = back.get("a" + std::to_string(a)).values<std::int32_t>("test");
        ASSERT_EQ(values.size(), counts[a]);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            wrong += values[i] != std::int32_t((i * 7919 + a) % 65521);
        }
        EXPECT_EQ(wrong, 0u) << "array " << a;
    }

    std::string counts_text;
    for (auto n : counts) {
        counts_text += std::to_string(n) + ",";
    }
    const std::string script =
        "import sys, zipfile, numpy as np\n"
        "path = sys.argv[1]\n"
        "z = zipfile.ZipFile(path)\n"
        "assert z.testzip() is None, 'bad CRC'\n"
        "f = np.load(path)\n"
        "for a, n in enumerate([" +
        counts_text +
        "]):\n"
        "    expected = ((np.arange(n, dtype=np.int64) * 7919 + a) % 65521).astype(np.int32)\n"
        "    assert np.array_equal(f['a%d' % a], expected), a\n"
        "print('ok')\n";
    write_text(dir / "check.py", script);
    for (const char* name : {"four.npz", "stored-four.npz"}) {
        FILE* pipe =
            ::popen((std::string(CORVANE_FORMATS_PYTHON3) + " '" + (dir / "check.py") + "' '" + (dir / name) + "' 2>&1")
                        .c_str(),
                    "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) {
            out += buf;
        }
        EXPECT_EQ(::pclose(pipe), 0) << name << ": " << out;
        EXPECT_EQ(out, "ok\n") << name;
    }
}

// An array whose data is given a piece at a time (a frame's traces) must be
// archived byte for byte as the same array given whole, stored and deflated,
// whatever the pieces' sizes (empty ones, ones that cross a 1 MiB chunk).
TEST(NpzFile, ArraysFilledPieceByPieceGiveTheSameBytesAsWholeOnes)
{
    ScratchDir dir;
    const std::size_t chunk = std::size_t(1) << 20;
    // Piece lengths (floats): the whole array spans several chunks.
    const std::vector<std::size_t> lengths = {0, 5, 300000, 0, 1, chunk / 4, 123457, 2, 0};
    std::vector<std::vector<float>> pieces;
    std::vector<float> whole;
    for (std::size_t p = 0; p < lengths.size(); ++p) {
        pieces.emplace_back(lengths[p]);
        for (std::size_t i = 0; i < lengths[p]; ++i) {
            pieces.back()[i] = float((i * 7919 + p * 31) % 65521) * 0.25f;
        }
        whole.insert(whole.end(), pieces.back().begin(), pieces.back().end());
    }
    const auto fill = [&](std::size_t at, std::size_t size, char* out) {
        std::size_t start = 0;
        for (const auto& piece : pieces) {
            const std::size_t bytes = piece.size() * sizeof(float);
            if (size > 0 && at < start + bytes) {
                const std::size_t n = std::min(size, start + bytes - at);
                std::memcpy(out, reinterpret_cast<const char*>(piece.data()) + (at - start), n);
                out += n;
                at += n;
                size -= n;
            }
            start += bytes;
        }
        ASSERT_EQ(size, 0u) << "asked past the data";
    };
    NpyArray layout;
    layout.descr = npy_descr<float>();
    layout.shape = {whole.size()};
    for (const int level : {0, 6}) {
        const std::string tag = std::to_string(level);
        {
            NpzWriter npz(dir / ("whole" + tag + ".npz"), level);
            npz.add("small", NpyArray::from(std::vector<double>{1.5, -2.5}));
            npz.add("samples", NpyArray::from(whole));
            npz.add("empty", NpyArray::from(std::vector<float>{}));
            npz.close();
        }
        {
            NpzWriter npz(dir / ("pieces" + tag + ".npz"), level);
            npz.add("small", NpyArray::from(std::vector<double>{1.5, -2.5}));
            npz.add("samples", layout, fill);
            NpyArray none = layout;
            none.shape = {0};
            npz.add("empty", none, [](std::size_t, std::size_t, char*) { FAIL() << "an empty array has no data"; });
            npz.close();
        }
        EXPECT_TRUE(read_bytes(dir / ("pieces" + tag + ".npz")) == read_bytes(dir / ("whole" + tag + ".npz")))
            << "level " << level;
        EXPECT_EQ(NpzReader(dir / ("pieces" + tag + ".npz")).get("samples").values<float>("t"), whole);
    }
}

// A member appended in pieces (a frame's samples a branch at a time) is
// written into the archive as it comes, with the same bytes however the data
// is cut (the bytes of one piece), stored and deflated: pieces that end on
// and beside the 1 MiB chunk boundaries, a member that ends on one, pieces
// smaller than a chunk's 32 KiB dictionary, empty pieces and an empty
// member. Every archive reads back, checksum checked, in this reader and in
// Python's zipfile, and nothing is left beside it.
TEST(NpzFile, MembersStreamedInPiecesDependOnTheDataAloneAndReadBack)
{
    ScratchDir dir;
    const std::size_t chunk = std::size_t(1) << 20;
    struct Case {
        const char* what;
        std::vector<std::size_t> pieces;  // lengths in bytes, a whole number of int16 and float32 elements
    };
    const std::vector<std::size_t> small(200, 20000);
    const Case cases[] = {
        {"one small piece", {40}},
        {"one chunk exactly", {chunk}},
        {"one element past a chunk", {chunk - 4, 4, 4}},
        {"two chunks exactly", {chunk / 2, chunk + chunk / 2}},
        {"a piece ending a chunk, then empty ones", {2 * chunk, 0, 0, chunk + 12}},
        {"pieces across several chunks", {400000, 0, 1200000, 28, 3 * chunk + 20}},
        {"pieces shorter than a dictionary", small},
        {"no data", {}},
        {"only empty pieces", {0, 0}},
    };
    std::string python = "import sys, zipfile\n";
    int archives = 0;
    for (const bool counts : {false, true}) {
        for (const auto& [level, matches] : {std::pair{0, DeflateMatches::any}, std::pair{1, DeflateMatches::any},
                                             std::pair{1, DeflateMatches::runs}}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (counts ? ", int16" : ", float32") + ", level " +
                             std::to_string(level) + (matches == DeflateMatches::runs ? ", runs" : ""));
                const std::string descr = counts ? npy_descr<std::int16_t>() : npy_descr<float>();
                std::string whole;  // the data's bytes
                std::vector<std::string> pieces;
                for (std::size_t p = 0; p < c.pieces.size(); ++p) {
                    std::string piece(c.pieces[p], '\0');
                    for (std::size_t i = 0; i < piece.size(); ++i) {
                        piece[i] = char((i * 7919 + p * 31 + i / 4096) % 251);
                    }
                    whole += piece;
                    pieces.push_back(piece);
                }
                const auto write = [&](const std::string& path, const std::vector<std::string>& given) {
                    NpzWriter npz(path, level, matches);
                    npz.add("before", NpyArray::from(std::vector<double>{1.5, -2.5}));
                    NpzMemberStream stream(npz, "samples", descr);
                    for (const auto& piece : given) {
                        stream.append(piece.size(), [&](std::size_t at, std::size_t size, char* out) {
                            ASSERT_LE(at + size, piece.size()) << "asked past the piece";
                            std::memcpy(out, piece.data() + at, size);
                        });
                    }
                    EXPECT_EQ(stream.size(), whole.size());
                    npz.add_streamed(stream);
                    npz.add("after", NpyArray::from(std::vector<std::int32_t>{7}));
                    npz.close();
                };
                const std::string n = std::to_string(archives++);
                const std::string in_pieces = dir / ("pieces" + n + ".npz"), at_once = dir / ("whole" + n + ".npz");
                write(in_pieces, pieces);
                write(at_once, {whole});
                EXPECT_TRUE(read_bytes(in_pieces) == read_bytes(at_once));
                const NpzReader back(in_pieces);
                EXPECT_EQ(back.names(), (std::vector<std::string>{"before", "samples", "after"}));
                EXPECT_EQ(back.get("samples").descr, descr);
                EXPECT_EQ(back.get("samples").shape, std::vector<std::size_t>{whole.size() / (counts ? 2 : 4)});
                EXPECT_EQ(back.get("samples").data, whole);
                EXPECT_EQ(back.get("after").values<std::int32_t>("after"), std::vector<std::int32_t>{7});
                std::ofstream(dir / ("data" + n + ".bin"), std::ios::binary) << whole;
            }
        }
    }
    // zipfile checks each member's checksum and that the .npy data ends the member.
    python +=
        "for n in range(" + std::to_string(archives) +
        "):\n"
        "    z = zipfile.ZipFile('" +
        (dir / "pieces") +
        "%d.npz' % n)\n"
        "    assert z.testzip() is None, n\n"
        "    raw = z.read('samples.npy')\n"
        "    data = open('" +
        (dir / "data") +
        "%d.bin' % n, 'rb').read()\n"
        "    assert raw.startswith(b'\\x93NUMPY') and raw.endswith(data) and (len(raw) - len(data)) % 64 == 0, n\n"
        "print('ok')\n";
    write_text(dir / "check.py", python);
    FILE* pipe = ::popen((std::string(CORVANE_FORMATS_PYTHON3) + " '" + (dir / "check.py") + "' 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) {
        out += buf;
    }
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_EQ(out, "ok\n");
    for (const auto& name : dir.files()) {
        EXPECT_TRUE(name.rfind("pieces", 0) == 0 || name.rfind("whole", 0) == 0 || name.rfind("data", 0) == 0 ||
                    name == "check.py")
            << name << " was left beside the archives";
    }
}

// An archive cut while a member is being streamed into it (a killed job)
// recovers the groups before that member and nothing of it; one cut after
// the member's group ended recovers that group too.
TEST(NpzFile, AnArchiveCutWhileAMemberStreamsRecoversTheGroupsBefore)
{
    ScratchDir dir;
    for (const int level : {0, 1}) {
        SCOPED_TRACE("level " + std::to_string(level));
        const std::string path = dir / ("frames" + std::to_string(level) + ".npz");
        const std::string piece(3 << 20, 'x');
        const auto from_piece = [&](std::size_t at, std::size_t size, char* out) {
            std::memcpy(out, piece.data() + at, size);
        };
        NpzWriter npz(path, level);
        npz.add("kept", NpyArray::from(std::vector<double>{3.25}));
        npz.checkpoint();
        {
            NpzMemberStream stream(npz, "samples", npy_descr<float>());
            stream.append(piece.size(), from_piece);
            stream.append(piece.size(), from_piece);
            std::filesystem::copy_file(npz.temporary_path(), dir / "cut.bin",
                                       std::filesystem::copy_options::overwrite_existing);
            npz.add_streamed(stream);
        }
        npz.add("ends", NpyArray::from(std::vector<std::int32_t>{4}));
        npz.checkpoint();
        std::filesystem::copy_file(npz.temporary_path(), dir / "ended.bin",
                                   std::filesystem::copy_options::overwrite_existing);
        npz.close();

        const NpzRecovery cut = npz_recover(dir / "cut.bin", dir / "cut.npz");
        EXPECT_EQ(cut.groups, 1u);
        EXPECT_EQ(NpzReader(dir / "cut.npz").names(), std::vector<std::string>{"kept"});
        const NpzRecovery ended = npz_recover(dir / "ended.bin", dir / "ended.npz");
        EXPECT_EQ(ended.groups, 2u);
        const NpzReader back(dir / "ended.npz");
        EXPECT_EQ(back.names(), (std::vector<std::string>{"kept", "samples", "ends"}));
        EXPECT_EQ(back.get("samples").data, piece + piece);
    }
}

// While a member is being streamed nothing else may be written to its
// archive (the stream owns the archive's end); once it is written, or its
// stream dropped, the archive takes members again.
TEST(NpzFile, NothingElseIsWrittenWhileAMemberStreams)
{
    ScratchDir dir;
    NpzWriter npz(dir / "a.npz", 1);
    {
        NpzMemberStream stream(npz, "samples", npy_descr<float>());
        EXPECT_THROW(npz.add("other", NpyArray::from(std::vector<double>{1.0})), RuntimeError);
        EXPECT_THROW(NpzMemberStream(npz, "second", npy_descr<float>()), RuntimeError);
        EXPECT_THROW(npz.checkpoint(), RuntimeError);
        EXPECT_THROW(npz.rollback(0), RuntimeError);
    }
    npz.add("other", NpyArray::from(std::vector<double>{1.0}));
    NpzMemberStream stream(npz, "samples", npy_descr<float>());
    EXPECT_THROW(NpzMemberStream(npz, "other", npy_descr<float>()), RuntimeError);
    npz.add_streamed(stream);
    EXPECT_THROW(npz.add_streamed(stream), RuntimeError);
    EXPECT_THROW(stream.append(4, [](std::size_t, std::size_t, char* out) { std::memset(out, 0, 4); }), RuntimeError);
    EXPECT_THROW(NpzMemberStream(npz, "samples", npy_descr<float>()), ValueError);  // the name is taken
    npz.close();
    EXPECT_EQ(NpzReader(dir / "a.npz").names(), (std::vector<std::string>{"other", "samples"}));
}

// A stream dropped before it is written (a branch of its frame failed)
// leaves the archive as it was and no scratch file.
TEST(NpzFile, AStreamDroppedUnwrittenLeavesNothing)
{
    ScratchDir dir;
    const std::string path = dir / "frames.npz";
    {
        NpzWriter npz(path, 1);
        npz.add("kept", NpyArray::from(std::vector<double>{3.25}));
        {
            NpzMemberStream stream(npz, "samples", npy_descr<float>());
            const std::string piece(3 << 20, 'x');
            stream.append(piece.size(), [&](std::size_t at, std::size_t size, char* out) {
                std::memcpy(out, piece.data() + at, size);
            });
        }
        npz.close();
    }
    const NpzReader back(path);
    EXPECT_EQ(back.names(), std::vector<std::string>{"kept"});
    EXPECT_EQ(dir.files(), std::vector<std::string>{"frames.npz"});
}

// The member reader gives each member as NpzReader does, its type from the
// header alone, its stored bytes as written; a damaged member is refused
// when it is read, naming it, and the others still read.
TEST(NpzMemberReader, ReadsMembersOneAtATimeAndRefusesADamagedOne)
{
    ScratchDir dir;
    for (int level : {0, 6}) {
        const std::string path = dir / ("m" + std::to_string(level) + ".npz");
        {
            NpzWriter npz(path, level);
            npz.add("ints", NpyArray::from(std::vector<std::int16_t>{-3, 7, 11}));
            npz.add("floats", NpyArray::from(std::vector<float>(300000, 2.5f)));
            npz.add("doubles", NpyArray::from(std::vector<double>{1.5, -2.25}));
            npz.add("text", NpyArray::from_text("ADC"));
            npz.close();
        }
        const NpzReader whole(path, true);
        const NpzMemberReader members(path);
        ASSERT_EQ(members.names(), whole.names());
        EXPECT_EQ(members.stored(), level == 0);
        const std::vector<std::string> types = {"<i2", "<f4", "<f8", "<U3"};
        for (std::size_t i = 0; i < types.size(); ++i) {
            const std::string& name = members.names()[i];
            EXPECT_EQ(members.descr(i), types[i]) << name;
            const NpyArray a = members.array(i);
            EXPECT_EQ(a.descr, whole.get(name).descr) << name;
            EXPECT_EQ(a.shape, whole.get(name).shape) << name;
            EXPECT_EQ(a.data, whole.get(name).data) << name;
            const NpzPackedMember p = members.packed(i);
            EXPECT_EQ(p.bytes, whole.packed(name).bytes) << name;
            EXPECT_EQ(p.crc, whole.packed(name).crc) << name;
            EXPECT_EQ(p.method, level == 0 ? 0 : 8) << name;
        }

        // One byte of the floats' data changed: that member alone is refused.
        std::string bytes = read_bytes(path);
        const std::size_t at = bytes.find("floats.npy") + 10 + 12 + 200;  // past the name and group mark
        bytes[at] = char(bytes[at] ^ 0x5a);
        const std::string damaged = dir / ("damaged" + std::to_string(level) + ".npz");
        std::ofstream(damaged, std::ios::binary) << bytes;
        const NpzMemberReader bad(damaged);
        EXPECT_EQ(bad.array(0).data, whole.get("ints").data);
        for (const auto& read :
             {std::function<void()>([&] { bad.array(1); }), std::function<void()>([&] { bad.packed(1); })}) {
            try {
                read();
                ADD_FAILURE() << "level " << level << ": the damaged member was read";
            }
            catch (const ValueError& e) {
                EXPECT_THAT(e.what(), HasSubstr(damaged + " member floats.npy")) << level;
            }
        }
        EXPECT_EQ(bad.array(2).data, whole.get("doubles").data);
    }
}

// One write at a time: start() waits for the write in flight before it
// starts the next, and a write's error is passed on once, by the next
// start() (which then starts nothing) or wait().
TEST(BackgroundWriter, WritesInTurnAndPassesEachErrorOnOnce)
{
    BackgroundWriter writer;
    std::vector<int> done;  // touched by one write at a time
    std::atomic<int> running{0}, most{0};
    const auto write = [&](int n) {
        return [&, n] {
            most = std::max(most.load(), ++running);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            done.push_back(n);
            --running;
        };
    };
    writer.start(write(1));
    writer.start(write(2));
    writer.start(write(3));
    writer.wait();
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(most.load(), 1);

    writer.start([] { BOOST_THROW_EXCEPTION(IOError() << errmsg{"disk full"}); });
    try {
        writer.start(write(4));
        ADD_FAILURE() << "the failed write's error was not passed on";
    }
    catch (const IOError& e) {
        EXPECT_STREQ(e.what(), "disk full");
    }
    writer.wait();  // passed on once: nothing more to report
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3})) << "a write was started after the failure was passed on";

    writer.start([] { throw std::bad_alloc(); });
    EXPECT_THROW(writer.wait(), std::bad_alloc);
    EXPECT_NO_THROW(writer.wait());
}
