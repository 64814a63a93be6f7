// Shared by the fuzz targets: the input as a file, for readers that take a path.
#ifndef PARDRIFT_FUZZ_FUZZINPUT_H
#define PARDRIFT_FUZZ_FUZZINPUT_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace fuzz {

    // The bytes written to "<tmp>/fuzz-<pid>-<name>", removed when destroyed.
    class InputFile {
       public:
        InputFile(const std::uint8_t* data, std::size_t size, const std::string& name)
            : m_path((std::filesystem::temp_directory_path() / ("fuzz-" + std::to_string(::getpid()) + "-" + name))
                         .string())
        {
            std::FILE* f = std::fopen(m_path.c_str(), "wb");
            if (f) {
                std::fwrite(data, 1, size, f);
                std::fclose(f);
            }
        }
        ~InputFile() { std::remove(m_path.c_str()); }
        InputFile(const InputFile&) = delete;
        InputFile& operator=(const InputFile&) = delete;
        const std::string& path() const { return m_path; }

       private:
        std::string m_path;
    };

}  // namespace fuzz

#endif
