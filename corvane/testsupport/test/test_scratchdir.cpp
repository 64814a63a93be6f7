// Scratch folders: one of its own per use, gone after a passing test, kept
// after a failing one.
#include "Corvane/TestSupport/ScratchDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using Corvane::TestSupport::ScratchDir;
namespace fs = std::filesystem;

namespace {
    std::string read_text(const fs::path& path)
    {
        std::ifstream in(path);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }
}  // namespace

// Two folders of one test are distinct, empty, and removed with what was
// written in them (files and subfolders) when they go.
TEST(ScratchDir, FoldersAreDistinctEmptyAndRemovedWithTheirContents)
{
    fs::path first, second;
    {
        const ScratchDir a, b;
        first = a.path();
        second = b.path();
        EXPECT_NE(first, second);
        for (const ScratchDir* dir : {&a, &b}) {
            EXPECT_TRUE(fs::is_directory(dir->path())) << dir->str();
            EXPECT_TRUE(dir->files().empty()) << dir->str();
        }
        std::ofstream(a / "z.txt") << "z";
        fs::create_directories(a.path() / "sub" / "deeper");
        std::ofstream(a / "sub/deeper/y.txt") << "y";
        EXPECT_EQ(a.files(), (std::vector<std::string>{"sub", "z.txt"}));  // sorted
        EXPECT_EQ(a / "z.txt", (first / "z.txt").string());
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_FALSE(fs::exists(second));
}

// The names of parameterized tests hold '/': the folder still lies directly
// in the temporary folder, named after the test.
class ScratchDirNamed : public ::testing::TestWithParam<int> {};
TEST_P(ScratchDirNamed, SlashesOfTheTestNameMakeNoSubfolders)
{
    const ScratchDir dir;
    EXPECT_EQ(dir.path().parent_path(), fs::temp_directory_path());
    EXPECT_NE(dir.path().filename().string().find("ScratchDirNamed.SlashesOfTheTestNameMakeNoSubfolders"),
              std::string::npos)
        << dir.str();
}
INSTANTIATE_TEST_SUITE_P(Once, ScratchDirNamed, ::testing::Values(1));

// Run by the next test in a child process: a test that fails with a file
// in its scratch folder.
TEST(ScratchDirChild, DISABLED_FailsWithAFileWritten)
{
    const ScratchDir dir;
    std::ofstream(dir / "evidence.txt") << "kept";
    ADD_FAILURE() << "failing on purpose";
}

// The folder of a failed test stays, with its contents, and its path is
// printed; one of a passing test does not.
TEST(ScratchDir, FailedTestKeepsItsFolderAndNamesIt)
{
    const ScratchDir here;
    const std::string err = here / "child.err";
    const std::string line = "'" + fs::read_symlink("/proc/self/exe").string() +
                             "' --gtest_also_run_disabled_tests --gtest_filter=ScratchDirChild.* >/dev/null 2>'" + err +
                             "'";
    EXPECT_NE(std::system(line.c_str()), 0);  // the child's test failed
    const std::string text = read_text(err);
    const std::string marker = "scratch folder of the failed test kept: ";
    const auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    const auto end = text.find('\n', at);
    const fs::path kept = text.substr(at + marker.size(), end - at - marker.size());
    ASSERT_EQ(kept.parent_path(), fs::temp_directory_path()) << kept;  // before it is removed below
    EXPECT_EQ(read_text(kept / "evidence.txt"), "kept");
    fs::remove_all(kept);
}
