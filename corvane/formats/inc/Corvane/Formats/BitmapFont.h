// A built-in 5 x 7 pixel font for labels in pictures: digits, capital and
// small letters and the symbols space - + . , : ( ) / = _ ? ; any other
// character is drawn as '?'. Small letters let units read as written (mV,
// not MV).
#ifndef CORVANE_FORMATS_BITMAPFONT_H
#define CORVANE_FORMATS_BITMAPFONT_H

#include "Corvane/Formats/Png.h"

#include <string>

namespace Corvane::Formats {

    enum class TextDirection { horizontal, upward };

    class CORVANE_EXPORT BitmapFont {
       public:
        static constexpr int glyph_width = 5, glyph_height = 7, advance = 6;

        // Rows of the glyph from the top, bit 4 the leftmost pixel.
        static const std::uint8_t* glyph(char c);

        // Extent of text along its direction, and across it, in pixels.
        static int text_length(const std::string& text, int scale = 1);
        static int text_height(int scale = 1) { return glyph_height * scale; }

        // Draw text with its top-left corner at (x, y); upward text reads
        // from bottom to top with its bottom-left corner at (x, y).
        static void draw(RgbImage& image, int x, int y, const std::string& text, Rgb color, int scale = 1,
                         TextDirection direction = TextDirection::horizontal);
    };

}  // namespace Corvane::Formats

#endif
