// Helpers shared by the runner's tests.
#ifndef CORVANE_APP_TEST_FIXTURES_H
#define CORVANE_APP_TEST_FIXTURES_H

#include "Corvane/Formats/Png.h"
#include "Corvane/Std/FramePictureSink.h"
#include "Corvane/TestSupport/ScratchDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace Corvane::App::test {

    using TestSupport::ScratchDir;

    inline void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    inline std::string read_text(const std::string& path)
    {
        std::ifstream in(path);
        std::ostringstream os;
        os << in.rdbuf();
        return os.str();
    }

    inline std::string data_file(const std::string& name) { return std::string(CORVANE_APP_TEST_DATA) + "/" + name; }

    struct Outcome {
        int code;
        std::string out, err;
    };

    // Run a shell command line in folder cwd; its exit code and output.
    inline Outcome run_in(const std::string& cwd, const std::string& command)
    {
        const std::string out = cwd + "/.stdout", err = cwd + "/.stderr";
        const std::string line = "cd '" + cwd + "' && " + command + " >'" + out + "' 2>'" + err + "'";
        const int status = std::system(line.c_str());
        Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text(out), read_text(err)};
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        return o;
    }

    // Run the corvane program with arguments (already quoted as needed).
    inline Outcome corvane(const std::string& cwd, const std::string& args)
    {
        return run_in(cwd, std::string("'") + CORVANE_EXE + "' " + args);
    }

    // A job reading depo_file into the test framer, its frames written to
    // frames.npz and drawn to frame.png, both under out/.
    inline std::string framer_job(const std::string& depo_file, const std::string& framer_extra = "")
    {
        return R"({
  "plugins": ["CorvaneStd", "CorvaneAppTest"],
  "components": [
    {"type": "TestAnode", "name": "a"},
    {"type": "DepoFileSource", "data": {"filename": ")" +
               depo_file + R"("}},
    {"type": "TestDepoFramer", "data": {"anode": "TestAnode:a")" +
               framer_extra + R"(}},
    {"type": "FrameFileSink", "data": {"filename": "out/frames.npz"}},
    {"type": "FramePictureSink", "data": {"filename": "out/frame.png", "anode": "TestAnode:a", "width": 200, "panel_height": 40}}
  ],
  "pipeline": ["DepoFileSource", "TestDepoFramer", "FrameFileSink", "FramePictureSink"]
})";
    }

    // Non-white, non-grey pixels in rows [y0, y1) of a picture, in columns
    // [x0, x1) (by default every column).
    inline int coloured_pixels(const Formats::RgbImage& image, int y0, int y1, int x0 = 0, int x1 = -1)
    {
        int n = 0;
        for (int y = y0; y < y1; ++y) {
            for (int x = x0; x < (x1 < 0 ? image.width() : x1); ++x) {
                const Formats::Rgb c = image.at(x, y);
                n += (c.r != c.g || c.g != c.b) ? 1 : 0;
            }
        }
        return n;
    }

    // Coloured pixels inside the plot area of panel p of a frame picture
    // drawn width by panel_height pixels a panel: the samples, not the
    // colour bar beside them.
    inline int coloured_plot_pixels(const Formats::RgbImage& image, int width, int panel_height, int p)
    {
        Std::PictureOptions options;
        options.width = width;
        options.panel_height = panel_height;
        const auto r = Std::picture_plot_area(options, p);
        return coloured_pixels(image, r.y, r.y + r.height, r.x, r.x + r.width);
    }

}  // namespace Corvane::App::test

#endif
