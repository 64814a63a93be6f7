#include "Corvane/TestSupport/ScratchDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace Corvane::TestSupport {

    namespace {
        // Longest part of a folder name taken from the test's name: well
        // within any file system's limit on one name.
        constexpr std::size_t k_max_name = 100;

        // "Suite.Name" of the running test, in letters a folder name may
        // hold everywhere ('/' of parameterized tests and the like become '_').
        std::string test_name()
        {
            const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
            std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no-test";
            for (char& c : name) {
                const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                   c == '_' || c == '-' || c == '.';
                if (!plain)
                    c = '_';
            }
            return name.substr(0, k_max_name);
        }
    }  // namespace

    ScratchDir::ScratchDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("corvane-" + test_name() + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch folder like \"" + pattern + "\" (" + std::strerror(errno) +
                                     "): point TMPDIR at a writable folder");
        }
        m_path = pattern;
    }

    ScratchDir::~ScratchDir()
    {
        if (::testing::Test::HasFailure()) {
            std::cerr << "scratch folder of the failed test kept: " << m_path.string() << '\n';
            return;
        }
        std::error_code ignored;  // a destructor must not throw; a leftover folder harms no later test
        std::filesystem::remove_all(m_path, ignored);
    }

    std::vector<std::string> ScratchDir::files() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_path)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

}  // namespace Corvane::TestSupport
