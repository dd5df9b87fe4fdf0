/*
 * Decodes PNG or JPEG bytes from memory and hands back a premultiplied ARGB image, or a null image
 * when decoding fails. Each decoder first fills a tightly packed 8-bit pixel buffer, four bytes
 * per pixel for PNG and three for JPEG, and a shared helper converts that buffer. PNG failures
 * come back as zero results, while fatal JPEG errors jump out of the library to a recovery point
 * in the decoder.
 */
#include "app/backend/platform/image_codecs.hpp"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <png.h>
#include <jpeglib.h>

namespace orvex::plugin::backend::platform {
namespace {

// RGBA rows (straight alpha) into a premultiplied ARGB image.
juce::Image from_rgba(const std::uint8_t* pixels, int width, int height, int channels) {
    // Left uncleared because the loops below write every pixel.
    juce::Image image(juce::Image::ARGB, width, height, false);
    const juce::Image::BitmapData out(image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * channels;
        std::uint8_t* dest = out.getLinePointer(y);
        for (int x = 0; x < width; ++x, src += channels, dest += out.pixelStride) {
            auto* pixel = reinterpret_cast<juce::PixelARGB*>(dest);
            pixel->setARGB(channels == 4 ? src[3] : 0xff, src[0], src[1], src[2]);
            pixel->premultiply();
        }
    }
    return image;
}

// The manager must stay the first member: libjpeg passes back only a pointer to it, which is cast
// to the whole struct to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void leave(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Warnings are dropped without stopping the decode, so data libjpeg can recover from still yields
// an image.
void quiet(j_common_ptr) {}
void quiet_level(j_common_ptr, int) {}

}  // namespace

juce::Image decode_png(const std::uint8_t* data, std::size_t size) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, data, size) == 0) return {};
    image.format = PNG_FORMAT_RGBA;
    if (image.width == 0 || image.height == 0 || image.width > 65535 || image.height > 65535) {
        png_image_free(&image);
        return {};
    }
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means packed rows, width times 4 bytes, which is the layout from_rgba
    // expects.
    if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return {};
    }
    return from_rgba(pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 4);
}

juce::Image decode_jpeg(const std::uint8_t* data, std::size_t size) {
    jpeg_decompress_struct info{};
    JpegError error{};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = leave;
    error.manager.output_message = quiet;
    error.manager.emit_message = quiet_level;
    // Everything the jump may skip lives outside this frame's registers.
    std::vector<std::uint8_t> pixels;
    // Set before the decompressor is created, so errors from creation onwards land here; info was
    // zeroed, so destroying it is valid even then.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&info);
        return {};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return {};
    }
    // Must come after the header, which sets the default, and before decompression starts.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    const int width = static_cast<int>(info.output_width);
    const int height = static_cast<int>(info.output_height);
    if (info.output_components != 3 || width <= 0 || height <= 0) {
        jpeg_destroy_decompress(&info);
        return {};
    }
    pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    while (info.output_scanline < info.output_height) {
        // libjpeg advances output_scanline itself; at width 100, row 2 starts at byte 600.
        JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(width) * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return from_rgba(pixels.data(), width, height, 3);
}

}  // namespace orvex::plugin::backend::platform
