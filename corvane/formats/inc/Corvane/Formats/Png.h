// 8-bit RGB pictures and their PNG files.
#ifndef CORVANE_FORMATS_PNG_H
#define CORVANE_FORMATS_PNG_H

#include "Corvane/Util/Export.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Corvane::Formats {

    struct Rgb {
        std::uint8_t r = 0, g = 0, b = 0;
        bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
        bool operator!=(const Rgb& o) const { return !(*this == o); }
    };

    // A picture of width x height pixels, rows from the top, three bytes a pixel.
    class CORVANE_EXPORT RgbImage {
       public:
        RgbImage() = default;
        RgbImage(int width, int height, Rgb fill = {255, 255, 255});

        int width() const { return m_width; }
        int height() const { return m_height; }
        // Pixels outside the picture are ignored by set and fill_rect.
        void set(int x, int y, Rgb color);
        Rgb at(int x, int y) const;
        void fill_rect(int x, int y, int w, int h, Rgb color);
        // A one-pixel outline.
        void frame_rect(int x, int y, int w, int h, Rgb color);
        const std::vector<std::uint8_t>& bytes() const { return m_rgb; }
        std::vector<std::uint8_t>& bytes() { return m_rgb; }

       private:
        int m_width = 0, m_height = 0;
        std::vector<std::uint8_t> m_rgb;
    };

    // Write the picture as a PNG file, atomically (see AtomicFile). IOError
    // for a missing folder or a failed write.
    CORVANE_EXPORT void write_png(const RgbImage& image, const std::string& path);
    // Read a PNG file into RGB (grey, palette and alpha are converted).
    // IOError for a missing file, ValueError for one that is not a PNG.
    CORVANE_EXPORT RgbImage read_png(const std::string& path);

}  // namespace Corvane::Formats

#endif
