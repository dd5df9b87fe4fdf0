#include "app/backend/artwork_decode.hpp"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "app/backend/platform/image_codecs.hpp"
#include "app/model/artwork_address.hpp"

namespace orvex::plugin::backend {
namespace {

constexpr std::uint64_t kMaxEncoded = 8388608;
constexpr std::uint64_t kMaxPixels = 12582912;
constexpr std::uint64_t kMaxKeptPixels = 4194304;
constexpr std::uint64_t kMaxStripPixels = 4194304;
constexpr std::uint64_t kMaxSide = 4096;
constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           std::uint32_t{b[at + 3]};
}
std::uint32_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 8) | std::uint32_t{b[at + 1]};
}

bool png_signature(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 8) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (bytes[i] != kPngSignature[i]) return false;
    }
    return true;
}

std::pair<std::uint32_t, std::uint32_t> jpeg_dimensions(const std::vector<std::uint8_t>& b) {
    constexpr const char* message = "JPEG artwork has no valid bounded frame header";
    std::size_t at = 2;
    for (;;) {
        if (at >= b.size() || b[at] != 0xFF) refuse(message);
        while (at < b.size() && b[at] == 0xFF) ++at;
        if (at >= b.size()) refuse(message);
        const std::uint8_t marker = b[at++];
        if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xDA)) refuse(message);
        if (marker == 0x01) continue;
        if (b.size() - at < 2) refuse(message);
        const std::uint32_t length = be16(b, at);
        if (length < 2 || length > b.size() - at) refuse(message);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (length < 8 || b[at + 2] != 8) refuse(message);
            return {be16(b, at + 5), be16(b, at + 3)};
        }
        at += length;
    }
}

void check_png_chunks(const std::vector<std::uint8_t>& b) {
    constexpr const char* message = "PNG artwork is incomplete";
    std::size_t at = 8;
    while (b.size() - at >= 12) {
        const std::uint64_t length = be32(b, at);
        if (length > b.size() - at - 12) refuse(message);
        const bool end = b[at + 4] == 'I' && b[at + 5] == 'E' && b[at + 6] == 'N' && b[at + 7] == 'D';
        at += static_cast<std::size_t>(length) + 12;
        if (end) {
            if (length != 0 || at != b.size()) refuse(message);
            return;
        }
    }
    refuse(message);
}

juce::Image rescaled(const juce::Image& image, int width, int height) {
    return image.rescaled(std::max(1, width), std::max(1, height), juce::Graphics::highResamplingQuality);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> png_dimensions(const std::vector<std::uint8_t>& b) {
    if (b.size() < 33 || !png_signature(b) || be32(b, 8) != 13 || b[12] != 'I' || b[13] != 'H' || b[14] != 'D' ||
        b[15] != 'R') {
        refuse("PNG artwork has no valid header");
    }
    return {be32(b, 16), be32(b, 20)};
}

juce::Image decode_artwork(const std::vector<std::uint8_t>& bytes, const Filmstrip* filmstrip) {
    if (bytes.size() < 4 || bytes.size() > kMaxEncoded) refuse("Artwork exceeds its encoded size budget");
    const bool png = png_signature(bytes);
    std::pair<std::uint32_t, std::uint32_t> size;
    if (png) {
        size = png_dimensions(bytes);
    } else if (filmstrip != nullptr) {
        refuse("Knob filmstrips require PNG artwork");
    } else if (bytes[0] == 0xFF && bytes[1] == 0xD8) {
        size = jpeg_dimensions(bytes);
    } else {
        refuse("Artwork must be a PNG or JPEG image");
    }
    const std::uint64_t width = size.first;
    const std::uint64_t height = size.second;
    const std::uint64_t pixels = width * height;
    bool within = width >= 1 && height >= 1;
    if (filmstrip == nullptr) {
        within = within && pixels <= kMaxPixels && width <= kMaxSide && height <= kMaxSide;
    } else {
        const std::uint64_t frames = filmstrip->frames >= 2 && filmstrip->frames <= 128
                                         ? static_cast<std::uint64_t>(filmstrip->frames) : 0;
        const std::uint64_t divided = filmstrip->horizontal ? width : height;
        within = within && frames != 0 && pixels <= kMaxStripPixels &&
                 (filmstrip->horizontal ? width <= frames * kMaxSide && height <= kMaxSide
                                        : width <= kMaxSide && height <= frames * kMaxSide) &&
                 divided % frames == 0;
    }
    if (!within) refuse("Artwork dimensions exceed the decode budget");
    if (png) check_png_chunks(bytes);

    const juce::Image decoded = png ? platform::decode_png(bytes.data(), bytes.size())
                                    : platform::decode_jpeg(bytes.data(), bytes.size());
    juce::Image image = decoded;
    if (!image.isValid() || static_cast<std::uint64_t>(image.getWidth()) != width ||
        static_cast<std::uint64_t>(image.getHeight()) != height) {
        refuse("Published artwork could not be decoded");
    }
    if (filmstrip == nullptr && pixels > kMaxKeptPixels) {
        const double scale = std::sqrt(static_cast<double>(kMaxKeptPixels) / static_cast<double>(pixels));
        image = rescaled(image, static_cast<int>(scale * static_cast<double>(width)),
                         static_cast<int>(scale * static_cast<double>(height)));
    }
    return image;
}

juce::Image decode_png_artwork(const std::vector<std::uint8_t>& bytes, const Filmstrip* filmstrip) {
    const auto [width, height] = png_dimensions(bytes);
    if (bytes.size() > 4194304 || std::uint64_t{width} * height > 4194304) {
        refuse("PNG image exceeds its existing decode budget");
    }
    return decode_artwork(bytes, filmstrip);
}

std::optional<Filmstrip> knob_filmstrip(const std::string& url) {
    if (!catalog::public_artwork_url(url)) return std::nullopt;
    const std::size_t slash = url.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string name = url.substr(start);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string head = "fsframe_f";
    if (name.rfind(head, 0) != 0) return std::nullopt;
    std::size_t at = head.size();
    std::size_t digits = 0;
    int frames = 0;
    while (at < name.size() && digits < 4 && std::isdigit(static_cast<unsigned char>(name[at]))) {
        frames = frames * 10 + (name[at] - '0');
        ++at;
        ++digits;
    }
    if (digits < 1 || digits > 3 || frames < 2 || frames > 128) return std::nullopt;
    if (name.size() != 48 + digits) return std::nullopt;
    if (name[at] != '_' || (name[at + 1] != 'v' && name[at + 1] != 'h') || name[at + 2] != '_') return std::nullopt;
    const bool horizontal = name[at + 1] == 'h';
    at += 3;
    for (std::size_t i = 0; i < 32; ++i, ++at) {
        const char c = name[at];
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return std::nullopt;
    }
    if (name.compare(at, std::string::npos, ".png") != 0) return std::nullopt;
    std::string strip = url;
    strip.replace(start, 8, "fsstrip_");
    if (!catalog::public_artwork_url(strip)) return std::nullopt;
    return Filmstrip{strip, frames, horizontal};
}

juce::Rectangle<int> Filmstrip::frame(const juce::Image& strip, float value) const {
    if (!strip.isValid() || !std::isfinite(value) || frames < 2 || frames > 128) return {};
    const int divided = horizontal ? strip.getWidth() : strip.getHeight();
    if (divided % frames != 0) return {};
    const int index = static_cast<int>(std::lround(std::clamp(value, 0.0f, 1.0f) * static_cast<float>(frames - 1)));
    if (horizontal) {
        const int w = strip.getWidth() / frames;
        return {w * index, 0, w, strip.getHeight()};
    }
    const int h = strip.getHeight() / frames;
    return {0, h * index, strip.getWidth(), h};
}

}  // namespace orvex::plugin::backend
