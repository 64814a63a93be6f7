// Small helpers shared by the file-format tests.
#ifndef CORVANE_FORMATS_TEST_IO_FIXTURES_H
#define CORVANE_FORMATS_TEST_IO_FIXTURES_H

#include "Corvane/TestSupport/ScratchDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Corvane::Formats::test {

    using TestSupport::ScratchDir;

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
