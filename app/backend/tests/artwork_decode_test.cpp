/*
 * Runs the artwork decoder on images made in memory: small PNG and JPEG files are encoded with
 * JUCE, then patched at known byte offsets so that a header field, a chunk or the pixel data
 * becomes wrong. A helper turns the decoder's outcome into text, which lets a table pair damaged
 * inputs with the messages expected for them. The tests go from size and format limits, through
 * decoding and reduction of large images, to knob filmstrips, where an address yields a strip
 * description that then steers both the decode and the cutting into frames.
 */
#include "app/backend/artwork_decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/model/artwork_address.hpp"

using namespace orvex::plugin::backend;

namespace {

std::vector<std::uint8_t> encode(juce::ImageFileFormat& format, int width, int height) {
    juce::Image image(juce::Image::ARGB, width, height, true);
    image.clear(image.getBounds(), juce::Colours::orange);
    juce::MemoryOutputStream out;
    EXPECT_TRUE(format.writeImageToStream(image, out));
    const auto* data = static_cast<const std::uint8_t*>(out.getData());
    // The two pointers select the vector's range constructor, so the bytes are copied out before
    // the stream that owns them is destroyed.
    return {data, data + out.getDataSize()};
}
std::vector<std::uint8_t> png(int width, int height) {
    juce::PNGImageFormat format;
    return encode(format, width, height);
}
std::vector<std::uint8_t> jpeg(int width, int height) {
    juce::JPEGImageFormat format;
    return encode(format, width, height);
}

// Writes v with its highest byte first, the order PNG uses for lengths and dimensions. For 4097
// (0x00001001) the shifts 24, 16, 8 and 0 give the bytes 00 00 10 01. The four bytes from at
// onward must already exist, since the vector is not grown.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Returns the message of the refusal, or an empty string when the bytes were decoded. Only
// std::runtime_error is caught, so an exception of an unrelated type escapes and fails the test
// instead of passing for a refusal.
std::string refusal(const std::vector<std::uint8_t>& bytes, const Filmstrip* strip = nullptr) {
    try {
        decode_artwork(bytes, strip);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The offset of the first start-of-frame marker of a JPEG written by the encoder.
std::size_t frame_marker(const std::vector<std::uint8_t>& b) {
    // The search starts behind the two-byte start marker FF D8, so a result of 0 can only mean
    // that nothing was found. Both baseline (C0) and progressive (C2) frames count.
    for (std::size_t i = 2; i + 1 < b.size(); ++i) {
        if (b[i] == 0xFF && (b[i + 1] == 0xC0 || b[i + 1] == 0xC2)) return i;
    }
    return 0;
}

const std::string kHex = "0123456789abcdef0123456789abcdef";
// Takes the first host of the public artwork list, so the addresses built here follow that list
// when it changes.
std::string pedal(const std::string& name) {
    return "https://" + orvex::catalog::public_artwork_hosts()[0] + "/orvex-audio-pedal-images/" + name;
}

TEST(BackendArtworkDecode, budgets_refuse_before_decoding) {
    const auto good = png(8, 8);
    auto trailing = good;
    trailing.push_back(0);
    auto wide = png(1, 1);
    // A PNG has 8 signature bytes, then the IHDR length at 8, its type at 12, the width at 16 and
    // the height at 20. IHDR ends with its checksum at 32, which puts the length of the next chunk
    // at 33. The offsets patched below come from this layout.
    put32(wide, 16, 4097);  // the header claims 4097 x 1; nothing is decoded to learn otherwise
    auto zero = png(1, 1);
    put32(zero, 20, 0);
    auto overrun = good;
    put32(overrun, 33, 0x7fffffff);  // the first chunk after IHDR claims more than there is
    auto no_ihdr = good;
    no_ihdr[12] = 'X';
    // The scan segment is well formed, its length 8 covering the two length bytes and the six
    // after them, so the missing frame header is what is left to refuse.
    std::vector<std::uint8_t> sos = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 2, 3, 4, 5, 6};
    auto twelve_bit = jpeg(16, 16);
    // Behind the two marker bytes come two length bytes and then the sample precision, hence
    // offset 4.
    twelve_bit[frame_marker(twelve_bit) + 4] = 12;
    auto bad_length = jpeg(16, 16);
    // Setting the high length byte to FF makes the segment claim at least 65,280 bytes, far more
    // than a 16 x 16 image holds.
    bad_length[frame_marker(bad_length) + 2] = 0xFF;
    // 8,388,609 is 8 x 1024 x 1024 plus one byte. The content is all zeros, so the expected
    // message also shows that the size is checked before the format.
    auto sized = std::vector<std::uint8_t>(8388609, 0);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"three bytes", {0x89, 0x50, 0x4E}, "Artwork exceeds its encoded size budget"},
        {"over 8 MiB", sized, "Artwork exceeds its encoded size budget"},
        {"neither format", {'G', 'I', 'F', '8', '9', 'a'}, "Artwork must be a PNG or JPEG image"},
        {"short PNG header", {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0}, "PNG artwork has no valid header"},
        {"no IHDR", no_ihdr, "PNG artwork has no valid header"},
        {"4097 wide", wide, "Artwork dimensions exceed the decode budget"},
        {"zero high", zero, "Artwork dimensions exceed the decode budget"},
        {"byte after IEND", trailing, "PNG artwork is incomplete"},
        {"chunk overrun", overrun, "PNG artwork is incomplete"},
        {"scan before frame", sos, "JPEG artwork has no valid bounded frame header"},
        {"12-bit JPEG", twelve_bit, "JPEG artwork has no valid bounded frame header"},
        {"segment past the end", bad_length, "JPEG artwork has no valid bounded frame header"},
        {"only the JPEG start", {0xFF, 0xD8, 0xFF, 0xFF}, "JPEG artwork has no valid bounded frame header"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.message) << c.name;

    // Exactly 8 MiB passes the size check (and fails later, on its format).
    EXPECT_EQ(refusal(std::vector<std::uint8_t>(8388608, 0)), "Artwork must be a PNG or JPEG image");
    // Headers that pass but data the decoder cannot read.
    auto garbled = good;
    // Walks the chunks from the end of the signature. Each one takes its data length plus 12 bytes
    // for length, type and checksum, and only IDAT data is altered. Lengths and types stay as they
    // were, so the structure still holds and the failure comes from the decoder itself.
    for (std::size_t at = 8; at + 12 <= garbled.size();) {
        const std::size_t length = (std::size_t{garbled[at]} << 24) | (std::size_t{garbled[at + 1]} << 16) |
                                   (std::size_t{garbled[at + 2]} << 8) | garbled[at + 3];
        // Two letters are enough to tell IDAT from IHDR and IEND, which also begin with I.
        if (garbled[at + 4] == 'I' && garbled[at + 5] == 'D') {
            for (std::size_t i = 0; i < length; ++i) garbled[at + 8 + i] ^= 0x5a;
        }
        at += length + 12;
    }
    EXPECT_EQ(refusal(garbled), "Published artwork could not be decoded");
    // A JPEG whose scan data is damaged or cut short decodes to something or is refused,
    // and never takes the process down.
    auto damaged = jpeg(64, 64);
    std::size_t scan = 2;
    while (scan + 1 < damaged.size() && !(damaged[scan] == 0xFF && damaged[scan + 1] == 0xDA)) ++scan;
    // A scan header for three components is 14 bytes long with its marker, so starting 16 bytes in
    // leaves it intact. The loop also stops short of the last two bytes, where the end marker
    // sits.
    for (std::size_t i = scan + 16; i + 2 < damaged.size(); ++i) damaged[i] = static_cast<std::uint8_t>(i * 37);
    const std::string outcome = refusal(damaged);
    EXPECT_TRUE(outcome.empty() || outcome == "Published artwork could not be decoded") << outcome;
    auto cut = jpeg(64, 64);
    cut.resize(cut.size() / 2);
    // Either outcome is fine for the shortened file, so the returned text is ignored.
    EXPECT_NO_FATAL_FAILURE(refusal(cut));
}

TEST(BackendArtworkDecode, images_decode_and_large_ones_are_reduced) {
    const juce::Image small = decode_artwork(png(20, 10), nullptr);
    EXPECT_EQ(small.getWidth(), 20);
    EXPECT_EQ(small.getHeight(), 10);
    const juce::Image photo = decode_artwork(jpeg(33, 17), nullptr);
    EXPECT_EQ(photo.getWidth(), 33);
    EXPECT_EQ(photo.getHeight(), 17);

    // Exactly 12,582,912 pixels: accepted, kept at 4,194,304 at most.
    const juce::Image large = decode_artwork(png(4096, 3072), nullptr);
    // The scale is the square root of 4,194,304 / 12,582,912, about 0.57735, which gives 2364.8 x
    // 1773.6. Both sides are cut down to whole pixels: 2364 x 1773 is 4,191,372, whereas 2365 x
    // 1774 would be 4,195,510 and exceed the limit.
    EXPECT_EQ(large.getWidth(), 2364);
    EXPECT_EQ(large.getHeight(), 1773);

    // A progressive frame header with 8-bit samples is accepted by the walk.
    auto progressive = jpeg(16, 16);
    // Only the marker changes while the scan data stays baseline, so the decoder may still fail on
    // it. What must not appear is the frame header message.
    progressive[frame_marker(progressive) + 1] = 0xC2;
    const std::string message = refusal(progressive);
    EXPECT_TRUE(message.empty() || message == "Published artwork could not be decoded") << message;

    EXPECT_EQ(png_dimensions(png(7, 9)), std::make_pair(7u, 9u));
    try {
        // One column more than 2048 x 2048. This function refuses such an image, whereas
        // decode_artwork accepts the much larger one above and shrinks it.
        decode_png_artwork(png(2049, 2048), nullptr);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "PNG image exceeds its existing decode budget");
    }
    EXPECT_THROW(decode_png_artwork(jpeg(4, 4), nullptr), std::runtime_error);
}

TEST(BackendArtworkDecode, filmstrips_are_named_checked_and_cut) {
    const auto strip = knob_filmstrip(pedal("fsframe_f64_v_" + kHex + ".png"));
    ASSERT_TRUE(strip.has_value());
    // The strip's address is the frame's address with fsframe_ replaced by fsstrip_; the frame
    // count and the direction letter are read from the same name.
    EXPECT_EQ(strip->url, pedal("fsstrip_f64_v_" + kHex + ".png"));
    EXPECT_EQ(strip->frames, 64);
    EXPECT_FALSE(strip->horizontal);
    // 1 and 129 are outside the accepted counts. 0064 has an acceptable value but is refused for
    // its leading zeros.
    for (const char* count : {"1", "129", "0064", ""}) {
        EXPECT_FALSE(knob_filmstrip(pedal(std::string("fsframe_f") + count + "_v_" + kHex + ".png"))) << count;
    }
    EXPECT_FALSE(knob_filmstrip(pedal("fsframe_f64_x_" + kHex + ".png")));
    EXPECT_FALSE(knob_filmstrip(pedal("fsframe_f64_v_" + kHex + ".jpg")));
    EXPECT_FALSE(knob_filmstrip("https://example.com/orvex-audio-pedal-images/fsframe_f64_v_" + kHex + ".png"));
    const std::string upper = "FSFRAME_F8_H_" + juce::String(kHex).toUpperCase().toStdString() + ".PNG";
    const auto shouting = knob_filmstrip(pedal(upper));
    ASSERT_TRUE(shouting.has_value());
    // Matching ignores case, yet the rest of the name is kept as written: substr(8) drops
    // FSFRAME_, and the lower-case prefix is put before F8_H_ and what follows.
    EXPECT_EQ(shouting->url, pedal("fsstrip_" + upper.substr(8)));
    EXPECT_TRUE(shouting->horizontal);

    const Filmstrip vertical{strip->url, 64, false};
    // 64 frames of 10 rows make 640 rows, so frame n starts at y = 10 n. The value 1 selects the
    // last frame, 63, at y = 630, and 0.5 selects frame 32 at y = 320.
    const juce::Image image = decode_artwork(png(32, 64 * 10), &vertical);
    EXPECT_EQ(image.getHeight(), 640);
    EXPECT_EQ(vertical.frame(image, 0.0f), juce::Rectangle<int>(0, 0, 32, 10));
    EXPECT_EQ(vertical.frame(image, 1.0f), juce::Rectangle<int>(0, 630, 32, 10));
    EXPECT_EQ(vertical.frame(image, 0.5f), juce::Rectangle<int>(0, 320, 32, 10));
    // Values outside 0 to 1 are clamped to the nearest end, while a NaN has no nearest end and
    // yields an empty rectangle.
    EXPECT_EQ(vertical.frame(image, -3.0f), vertical.frame(image, 0.0f));
    EXPECT_EQ(vertical.frame(image, 7.0f), vertical.frame(image, 1.0f));
    EXPECT_TRUE(vertical.frame(image, std::numeric_limits<float>::quiet_NaN()).isEmpty());
    const Filmstrip sideways{strip->url, 4, true};
    // Four frames across 40 pixels are 10 wide each, so the last one starts at x = 30.
    EXPECT_EQ(sideways.frame(juce::Image(juce::Image::ARGB, 40, 5, true), 1.0f), juce::Rectangle<int>(30, 0, 10, 5));

    // 650 rows do not divide into 64 frames, since 64 x 10 leaves 10 over. The decoder refuses the
    // image, and frame gives an empty rectangle when handed one anyway.
    EXPECT_EQ(refusal(png(32, 650), &vertical), "Artwork dimensions exceed the decode budget");
    EXPECT_TRUE(vertical.frame(juce::Image(juce::Image::ARGB, 32, 650, true), 0.5f).isEmpty());
    // A strip needs more than one frame, even though any height divides by 1.
    const Filmstrip one{strip->url, 1, false};
    EXPECT_EQ(refusal(png(8, 8), &one), "Artwork dimensions exceed the decode budget");
    // 64 rows would divide evenly into 64 frames, so it is the format alone that is refused here.
    EXPECT_EQ(refusal(jpeg(8, 64), &vertical), "Knob filmstrips require PNG artwork");
}

}  // namespace
