// Small helpers shared by the file-format tests.
#ifndef CORVANE_FORMATS_TEST_IO_FIXTURES_H
#define CORVANE_FORMATS_TEST_IO_FIXTURES_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Corvane::Formats::test {

    // A fresh empty folder for one test, removed at the end.
    class ScratchDir {
       public:
        ScratchDir()
        {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            m_path = std::filesystem::temp_directory_path() /
                     ("corvane-io-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                      std::to_string(::getpid()));
            std::filesystem::remove_all(m_path);
            std::filesystem::create_directories(m_path);
        }
        ~ScratchDir() { std::filesystem::remove_all(m_path); }
        std::string operator/(const std::string& name) const { return (m_path / name).string(); }
        const std::filesystem::path& path() const { return m_path; }
        // Names of the files in the folder (temporary ones included).
        std::vector<std::string> files() const
        {
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
                names.push_back(entry.path().filename().string());
            }
            std::sort(names.begin(), names.end());
            return names;
        }

       private:
        std::filesystem::path m_path;
    };

    inline void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // A file shipped in the tests' data folder (found through the source
    // folder CTest passes, else beside this header).
    inline std::string fixture(const std::string& name)
    {
        if (const char* src = std::getenv("PARDRIFT_SOURCE_DIR")) {
            return std::string(src) + "/corvane/formats/test/data/" + name;
        }
        return (std::filesystem::path(__FILE__).parent_path() / "data" / name).string();
    }

}  // namespace Corvane::Formats::test

#endif
