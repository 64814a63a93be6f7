/*
 * Holds an RGB picture in memory, paints rectangles on it, and writes it to and reads it from PNG
 * files through libpng. The pixels lie in one byte vector, row by row from the top with three
 * bytes each, so rows go to and from libpng without a copy in between. write_png and read_png open
 * the files and throw the exceptions; the helpers they call run libpng and report failure by
 * returning false, with the reason in a PngError.
 */
#include "Corvane/Formats/Png.h"

#include "Corvane/Formats/AtomicFile.h"
#include "Corvane/Util/Exceptions.h"

#include <png.h>

#include <cstdio>
#include <memory>

namespace Corvane::Formats {

    RgbImage::RgbImage(int width, int height, Rgb fill)
        : m_width(width), m_height(height), m_rgb(std::size_t(width) * std::size_t(height) * 3)
    {
        if (width <= 0 || height <= 0) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"picture size " + std::to_string(width) + " x " +
                                                         std::to_string(height) + " (both must be positive)"});
        }
        fill_rect(0, 0, width, height, fill);
    }

    // Points outside the picture are ignored, whereas at() throws for them.
    void RgbImage::set(int x, int y, Rgb color)
    {
        if (x < 0 || y < 0 || x >= m_width || y >= m_height) {
            return;
        }
        // Rows follow each other without padding: in a picture 4 wide, pixel (1, 2) starts at byte
        // (2 * 4 + 1) * 3 = 27.
        auto* p = &m_rgb[(std::size_t(y) * std::size_t(m_width) + std::size_t(x)) * 3];
        p[0] = color.r;
        p[1] = color.g;
        p[2] = color.b;
    }

    Rgb RgbImage::at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= m_width || y >= m_height) {
            BOOST_THROW_EXCEPTION(IndexError() << errmsg{"pixel (" + std::to_string(x) + ", " + std::to_string(y) +
                                                         ") outside the picture"});
        }
        const auto* p = &m_rgb[(std::size_t(y) * std::size_t(m_width) + std::size_t(x)) * 3];
        return {p[0], p[1], p[2]};
    }

    // The rectangle is clipped to the picture: x = -2 with w = 5 paints columns 0 to 2. A width or
    // height of zero paints nothing.
    void RgbImage::fill_rect(int x, int y, int w, int h, Rgb color)
    {
        for (int j = std::max(y, 0); j < std::min(y + h, m_height); ++j) {
            for (int i = std::max(x, 0); i < std::min(x + w, m_width); ++i) {
                set(i, j, color);
            }
        }
    }

    // The four strips are one pixel thick and lie inside the rectangle: with x = 2 and w = 5 the
    // right one is column 6.
    void RgbImage::frame_rect(int x, int y, int w, int h, Rgb color)
    {
        fill_rect(x, y, w, 1, color);
        fill_rect(x, y + h - 1, w, 1, color);
        fill_rect(x, y, 1, h, color);
        fill_rect(x + w - 1, y, 1, h, color);
    }

    namespace {
        struct PngError {
            // This text stays in place when a helper fails without png_fail having run.
            char message[256] = "unknown libpng error";
        };

        // libpng's error callback must not return: it records the message and
        // jumps back to the setjmp of the function that called libpng.
        void png_fail(png_structp png, png_const_charp message)
        {
            auto* err = static_cast<PngError*>(png_get_error_ptr(png));
            // The message is copied because it must outlast the jump and the freeing of png; text
            // beyond 255 characters is cut.
            std::snprintf(err->message, sizeof err->message, "%s", message);
            png_longjmp(png, 1);
        }
        // Warnings are dropped; without this callback libpng would print them to stderr.
        void png_warn(png_structp, png_const_charp) {}

        // The libpng calls, in functions whose locals are all trivially
        // destructible, as setjmp and longjmp require.
        bool png_write_rows(std::FILE* out, const RgbImage& image, PngError* err)
        {
            png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, png_fail, png_warn);
            if (!png) {
                return false;
            }
            png_infop info = png_create_info_struct(png);
            if (!info) {
                png_destroy_write_struct(&png, nullptr);
                return false;
            }
            // Errors in the libpng calls below come back here with a non-zero value. Both structs
            // are created before this point and not reassigned after it, so they can be freed
            // here.
            if (setjmp(png_jmpbuf(png))) {
                png_destroy_write_struct(&png, &info);
                return false;
            }
            png_init_io(png, out);
            png_set_IHDR(png, info, png_uint_32(image.width()), png_uint_32(image.height()), 8, PNG_COLOR_TYPE_RGB,
                         PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
            png_write_info(png, info);
            const std::uint8_t* rows = image.bytes().data();
            for (int y = 0; y < image.height(); ++y) {
                png_write_row(png, rows + std::size_t(y) * std::size_t(image.width()) * 3);
            }
            png_write_end(png, nullptr);
            png_destroy_write_struct(&png, &info);
            return true;
        }

        // The size and pixels may be partly filled when this returns false, so they count only
        // after true.
        bool png_read_rows(std::FILE* in, std::vector<std::uint8_t>* pixels, int* width, int* height, PngError* err)
        {
            png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, err, png_fail, png_warn);
            if (!png) {
                return false;
            }
            png_infop info = png_create_info_struct(png);
            if (!info) {
                png_destroy_read_struct(&png, nullptr, nullptr);
                return false;
            }
            if (setjmp(png_jmpbuf(png))) {
                png_destroy_read_struct(&png, &info, nullptr);
                return false;
            }
            png_init_io(png, in);
            // read_png has already consumed the 8 signature bytes, so libpng must not look for
            // them again.
            png_set_sig_bytes(png, 8);
            png_read_info(png, info);
            // These four calls bring the PNG colour types to 8-bit RGB, the three bytes per pixel
            // that the buffer is sized for: palettes and low-depth grey are expanded, 16-bit
            // samples cut to 8, alpha dropped and grey repeated in three channels.
            png_set_expand(png);
            png_set_strip_16(png);
            png_set_strip_alpha(png);
            png_set_gray_to_rgb(png);
            // Must follow the conversions and come before the first row, as it makes them take
            // effect.
            png_read_update_info(png, info);
            *width = int(png_get_image_width(png, info));
            *height = int(png_get_image_height(png, info));
            pixels->resize(std::size_t(*width) * std::size_t(*height) * 3);
            for (int y = 0; y < *height; ++y) {
                png_read_row(png, pixels->data() + std::size_t(y) * std::size_t(*width) * 3, nullptr);
            }
            png_read_end(png, nullptr);
            png_destroy_read_struct(&png, &info, nullptr);
            return true;
        }
    }  // namespace

    void write_png(const RgbImage& image, const std::string& path)
    {
        AtomicFile file(path);
        PngError err;
        if (!png_write_rows(file.stream(), image, &err)) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot write \"" + path + "\": " + err.message});
        }
        // Reached only once libpng has finished the picture; a failed write throws before the
        // commit.
        file.commit();
    }

    RgbImage read_png(const std::string& path)
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (!in) {
            BOOST_THROW_EXCEPTION(IOError() << errmsg{"cannot read file \"" + path + "\" (missing or unreadable)"});
        }
        // Checking the signature first tells a file of another kind, or one shorter than 8 bytes,
        // from a damaged PNG.
        png_byte sig[8] = {};
        if (std::fread(sig, 1, 8, in.get()) != 8 || png_sig_cmp(sig, 0, 8) != 0) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"\"" + path + "\" is not a PNG file"});
        }
        std::vector<std::uint8_t> pixels;
        int width = 0, height = 0;
        PngError err;
        if (!png_read_rows(in.get(), &pixels, &width, &height, &err)) {
            BOOST_THROW_EXCEPTION(ValueError() << errmsg{"\"" + path + "\": damaged PNG (" + err.message + ")"});
        }
        RgbImage image(width, height);
        // The vector replaces the filled one and has the same size, width * height * 3, as
        // png_read_rows set it.
        image.bytes() = std::move(pixels);
        return image;
    }

}  // namespace Corvane::Formats
