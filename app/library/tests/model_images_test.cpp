// Public model image addresses, the model image store and thumbnails.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/settings.hpp"
#include "app/library/model_images.hpp"
#include "app/model/artwork_address.hpp"
#include "library_fixtures.hpp"
#include "model_workflow_support.hpp"

using namespace orvex::plugin::backend;
namespace fs = std::filesystem;
namespace lt = orvex::library_test;

namespace {

std::vector<std::uint8_t> bytes_of(const juce::MemoryOutputStream& out) {
    const auto* data = static_cast<const std::uint8_t*>(out.getData());
    return {data, data + out.getDataSize()};
}

// Depends on nothing but the size, so png() gives equal bytes for equal sizes and different
// pictures for different ones. The store tests rely on this when they expect equal or new names.
juce::Image picture(int w, int h) {
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    g.setGradientFill(juce::ColourGradient(juce::Colours::red, 0, 0, juce::Colours::blue, static_cast<float>(w), 0, false));
    g.fillAll();
    return image;
}

std::vector<std::uint8_t> png(int w, int h) {
    juce::MemoryOutputStream out;
    EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(picture(w, h), out));
    return bytes_of(out);
}

// A JPEG from the system encoder: baseline or progressive, 1 or 3 components.
std::vector<std::uint8_t> jpeg(int w, int h, bool progressive = false, int components = 3) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    // The error handler must be in place before the compressor is created. The standard one ends
    // the process on a fatal error, so this helper has no failure result.
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the memory itself and hands it over to the caller.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // The defaults depend on the input colour space set above, and they would overwrite a
    // progressive setting made earlier.
    jpeg_set_defaults(&c);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(w * components));
    for (int y = 0; y < h; ++y) {
        // Shifts a ramp by one step per line, so that the picture is not flat. The mask wraps
        // values above 255 back to 0.
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<unsigned char>((i + static_cast<std::size_t>(y)) & 0xff);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    // Copied only after jpeg_finish_compress(), which writes the last bytes and sets the final
    // pointer and size.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&c);
    // jpeg_destroy_compress() does not release the output buffer, so it is freed here, after the
    // copy.
    std::free(buffer);
    return out;
}

// Offset of the first frame header's marker byte.
std::size_t frame_marker(const std::vector<std::uint8_t>& b) {
    // Starts behind the two-byte start marker and walks from segment to segment. A segment's
    // big-endian length counts its own two bytes but not the marker: one at offset 2 with length
    // 16 ends at 2 + 2 + 16 = 20.
    for (std::size_t at = 2; at + 3 < b.size();) {
        const std::uint8_t m = b[at + 1];
        if (m >= 0xC0 && m <= 0xC2) return at + 1;
        at += 2 + ((std::size_t{b[at + 2]} << 8) | b[at + 3]);
    }
    // Zero means that no frame header was found; a real one can never be at this offset.
    return 0;
}

// Returns the message of the exception, or an empty string if nothing was thrown.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

constexpr const char* refused = "Model presentation is missing, unsupported or exceeds limits";

class ModelLibraryImages : public ::testing::Test {
protected:
    // The cloud settings are shared by the whole process. They are reset before and after each
    // test, so that a changed host does not reach the next one.
    void SetUp() override { configure_cloud(default_cloud_settings()); }
    void TearDown() override { configure_cloud(default_cloud_settings()); }
    // Reads the settings on each call, so the address follows a host that a test has configured in
    // between.
    std::string tone(const std::string& tail) const { return "https://" + cloud_settings()->tone3000_asset_host + "/" + tail; }
    std::string maker(const std::string& tail) const { return cloud_settings()->store_base + "orvex-audio-pedal-images/" + tail; }
    // Must stay above `store`, whose initialiser uses its path; members are built in the order of
    // declaration.
    lt::DataFolder data;
    ModelImageStore store{orvex::plugin::as_file(data.data_root() / "ModelImages")};
};

}  // namespace

TEST_F(ModelLibraryImages, public_addresses_and_references) {
    struct Case {
        std::string url;
        bool tone3000, public_url;
    };
    // 124 letters plus ".png" make 128 characters, the longest TONE3000 tail accepted. The next
    // string has one more and is refused.
    const std::string t128 = std::string(124, 'a') + ".png";
    const std::string t129 = std::string(125, 'a') + ".png";
    const std::string m129 = std::string(125, 'b') + ".png";
    // The two flags are the TONE3000 answer and the general one. Maker addresses are freer: upper
    // case, inner dots, other extensions or none are fine, but not two dots in a row, a slash, a
    // percent sign or a space. The long maker case is sized to 2049 characters for the whole
    // address.
    const std::vector<Case> cases = {
        {tone("a.png"), true, true},          {tone(".png"), false, false},        {tone("a.PNG"), false, false},
        {tone("a.gif"), false, false},        {tone("a.b.png"), false, false},     {tone("dir/a.png"), false, false},
        {tone("a.jpeg"), true, true},         {tone(t128), true, true},            {tone(t129), false, false},
        {tone(""), false, false},             {maker("x..png"), false, false},     {maker("a/b.png"), false, false},
        {maker("cover.v2.png"), false, true}, {maker(m129), false, true},          {maker(""), false, false},
        {maker(std::string(2049 - maker("").size() - 4, 'c') + ".png"), false, false},
        {maker("Cover.PNG"), false, true},    {maker("x.webp"), false, true},      {maker("cover"), false, true},
        {maker("a..b"), false, false},        {maker("a%2e.png"), false, false},   {maker("a b.png"), false, false},
        {"http://" + cloud_settings()->tone3000_asset_host + "/a.png", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(public_tone3000_image_url(c.url), c.tone3000) << c.url;
        EXPECT_EQ(public_model_image_url(c.url), c.public_url) << c.url;
        const std::string reference = public_model_image_reference(c.url);
        // An address can be accepted and still have no reference, as the maker tail of 129
        // characters shows, so the way back is only checked where a reference exists.
        if (!reference.empty()) {
            EXPECT_EQ(public_model_image_for_reference(reference), c.url) << c.url;
        }
    }
    EXPECT_EQ(public_model_image_reference(tone("a.png")), "tone3000:a.png");
    EXPECT_EQ(public_model_image_reference(maker("cover.v2.png")), "cover.v2.png");
    EXPECT_EQ(public_model_image_reference(maker(m129)), "");
    EXPECT_EQ(public_model_image_for_reference("tone3000:"), "");
    EXPECT_EQ(public_model_image_for_reference("tone3000:abc.jpeg"), tone("abc.jpeg"));
    EXPECT_EQ(public_model_image_for_reference(std::string(129, 'd')), "");
    // Breaks two rules of the maker tails above at once, the slash and the double dot.
    EXPECT_EQ(public_model_image_for_reference("../x.png"), "");
}

// The bound is on the tail after the host: a longer asset host must not shorten it.
TEST_F(ModelLibraryImages, tone3000_tail_bound_does_not_depend_on_the_host) {
    CloudSettings settings = default_cloud_settings();
    settings.tone3000_asset_host = "assets.images.cdn.example-tone3000-mirror.com";
    configure_cloud(settings);
    // 124 + 4 = 128 characters again; the extra "k" in the last check makes it 129.
    const std::string tail128 = std::string(124, 'k') + ".jpg";
    EXPECT_TRUE(public_tone3000_image_url(tone(tail128)));
    EXPECT_TRUE(public_model_image_url(tone(tail128)));
    EXPECT_EQ(public_model_image_for_reference("tone3000:" + tail128), tone(tail128));
    EXPECT_FALSE(public_tone3000_image_url(tone("k" + tail128)));
}

TEST_F(ModelLibraryImages, decode_accepts_supported_images_and_refuses_the_rest) {
    EXPECT_EQ(ModelImageStore::decode(png(40, 30)).getWidth(), 40);
    EXPECT_EQ(ModelImageStore::decode(jpeg(48, 32)).getHeight(), 32);
    EXPECT_EQ(ModelImageStore::decode(jpeg(48, 32, true)).getWidth(), 48);
    EXPECT_EQ(ModelImageStore::decode(jpeg(16, 16, false, 1)).getWidth(), 16);

    // Works on its own copy and passes the position of the frame marker byte. Counted from there,
    // the sample precision is at 3, the height at 4 and 5, the width at 6 and 7 and the component
    // count at 8.
    const auto patched = [](std::vector<std::uint8_t> b, const std::function<void(std::vector<std::uint8_t>&, std::size_t)>& f) {
        f(b, frame_marker(b));
        return b;
    };
    // The order matters: the last check of this test picks the extended sequential case by its
    // index, 2.
    const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> refusals = {
        {"23 bytes", [] {
             auto b = png(4, 4);
             // A PNG's width and height end at byte 24 (8 signature, 8 chunk head, 4 + 4), so this
             // cut takes the last byte of the height.
             b.resize(23);
             return b;
         }()},
        {"gif", [] {
             // Padded to 64 bytes, so that the signature and not a short length is what differs
             // from a supported image.
             std::vector<std::uint8_t> b(64, 0);
             b[0] = 'G', b[1] = 'I', b[2] = 'F';
             return b;
         }()},
        {"extended sequential", patched(jpeg(8, 8), [](auto& b, std::size_t at) { b[at] = 0xC1; })},
        {"12-bit", patched(jpeg(8, 8), [](auto& b, std::size_t at) { b[at + 3] = 12; })},
        {"four components", patched(jpeg(8, 8), [](auto& b, std::size_t at) { b[at + 8] = 4; })},
        {"4096 x 1025", patched(jpeg(8, 8), [](auto& b, std::size_t at) {
             // Height 0x0401 is 1025 and width 0x1000 is 4096. That is one row more than 4096 x
             // 1024, or 4,198,400 pixels instead of 4,194,304.
             b[at + 4] = 0x04, b[at + 5] = 0x01, b[at + 6] = 0x10, b[at + 7] = 0x00;
         })},
        {"scan before frame", [] {
             // A start marker followed at once by a scan header, so no size is known when the scan
             // begins.
             std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08};
             b.resize(64, 0);
             return b;
         }()},
        {"truncated jpeg", [] {
             auto b = jpeg(64, 64);
             // Half the file is gone, including the end marker.
             b.resize(b.size() / 2);
             return b;
         }()},
        {"segment past the end", [] {
             // The segment claims 0xFFFF = 65535 bytes in a buffer of 40, so a reader that follows
             // the length unchecked would leave the buffer.
             std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF};
             b.resize(40, 0);
             return b;
         }()},
    };
    for (const auto& item : refusals) {
        const auto& bytes = item.second;
        // Any message will do here, because the cases may fail at different stages of decoding.
        EXPECT_FALSE(refusal([&] { (void)ModelImageStore::decode(bytes); }).empty()) << item.first;
    }
    EXPECT_EQ(refusal([&] { (void)ModelImageStore::decode(refusals[2].second); }), refused);
}

TEST_F(ModelLibraryImages, import_scales_stores_once_and_loads_verified) {
    const auto wide = png(2048, 1024);
    // The longer side is brought down to 1024 with the proportions kept, so 2048 x 1024 is stored
    // as 1024 x 512.
    const std::string name = store.import_image(wide);
    EXPECT_TRUE(orvex::catalog::content_hash(name));
    const fs::path file = data.data_root() / "ModelImages" / (name + ".png");
    // Taken before the second import: an unchanged time shows that an image already stored is not
    // written again.
    const auto stamp = fs::last_write_time(file);
    EXPECT_EQ(lt::mode_of(file), 0600u);
    EXPECT_EQ(store.import_image(wide), name);
    EXPECT_EQ(fs::last_write_time(file), stamp);
    const juce::Image loaded = store.load(name);
    EXPECT_EQ(loaded.getWidth(), 1024);
    EXPECT_EQ(loaded.getHeight(), 512);
    EXPECT_EQ(store.load(store.import_image(jpeg(2048, 1024))).getHeight(), 512);
    // Scaling 3000 x 1 by 1024 / 3000 gives a height of about 0.34. It has to stay at least 1, or
    // there would be no valid image to load.
    EXPECT_EQ(store.load(store.import_image(png(3000, 1))).getWidth(), 1024);

    // Names are taken only in the exact form the store gave out; another case or a path in front
    // yields an invalid image, not an exception.
    EXPECT_FALSE(store.load(juce::String(name).toUpperCase().toStdString()).isValid());
    EXPECT_FALSE(store.load("../" + name).isValid());
    auto bytes = lt::read_file(file);
    // Changes one byte in the middle and keeps the length, so the load must compare the content
    // with the name to notice it.
    bytes[bytes.size() / 2] ^= 0x55;
    fs::remove(file);
    lt::write_file(file, bytes);
    EXPECT_FALSE(store.load(name).isValid());
}

TEST_F(ModelLibraryImages, import_keeps_the_folder_within_its_entry_limit_and_refuses_links) {
    const fs::path folder = data.data_root() / "ModelImages";
    const std::string first = store.import_image(png(8, 8));
    // Writes 8190 fillers. With the first image that makes 8191 entries, which leaves room for
    // exactly one more.
    for (int i = 1; i < 8191; ++i) lt::write_file(folder / ("filler-" + std::to_string(i)), std::string("x"));
    const std::string second = store.import_image(png(9, 9));  // 8192 entries now
    // The folder is full, and this picture would need a new name.
    EXPECT_EQ(refusal([&] { (void)store.import_image(png(10, 10)); }), refused);
    fs::remove(folder / (first + ".png"));
    // The folder is back at 8192 entries, but this name exists already. Importing the picture adds
    // no entry, so the limit does not apply, and the wrong content is replaced.
    lt::write_file(folder / (first + ".png"), std::string("stale"));  // exists, replaced in place
    EXPECT_EQ(store.import_image(png(8, 8)), first);
    EXPECT_TRUE(store.load(first).isValid());
    // The other image must survive both the refusal and the replacement.
    EXPECT_TRUE(store.load(second).isValid());

    fs::remove(folder / "filler-1");
    fs::create_symlink("/etc/hostname", folder / "link");
    EXPECT_EQ(refusal([&] { (void)store.import_image(png(11, 11)); }), refused);
}

TEST_F(ModelLibraryImages, thumbnails_and_gear_labels) {
    juce::Image source(juce::Image::ARGB, 200, 100, true);
    {
        juce::Graphics g(source);
        g.fillAll(juce::Colours::red);
        g.setColour(juce::Colours::lime);
        // Lime covers x from 50 to 149, the middle square of the 200 x 100 source; the red strips
        // on both sides are what a centred crop cuts away.
        g.fillRect(50, 0, 100, 100);
    }
    const juce::Image square = orvex::plugin::model_thumbnail(source, 112);
    ASSERT_EQ(square.getWidth(), 112);
    ASSERT_EQ(square.getHeight(), 112);
    // Points close to the edges: if the whole width were squeezed into the square, the one at the
    // left and the one at the right would be red.
    for (const auto& [x, y] : {std::pair{1, 1}, std::pair{110, 56}, std::pair{56, 110}}) {
        const juce::Colour c = square.getPixelAt(x, y);
        // Limits instead of exact colours, since scaling may blend neighbouring pixels a little.
        EXPECT_GT(c.getGreen(), 200) << x << "," << y;
        EXPECT_LT(c.getRed(), 40) << x << "," << y;
    }
    EXPECT_FALSE(orvex::plugin::model_thumbnail({}, 44).isValid());

    // Hyphens and underscores become spaces, runs of them count once and the ends are trimmed.
    // Words get one capital, so RIG turns into Rig, while IR stays in capitals. Separators alone
    // leave an empty label.
    const std::vector<std::pair<const char*, const char*>> labels = {
        {"amp-head", "Amp Head"}, {"  IR ", "IR"}, {"full__RIG", "Full Rig"}, {"---", ""}, {"pedal", "Pedal"}};
    for (const auto& [in, out] : labels) EXPECT_EQ(orvex::plugin::model_gear_label(in), juce::String(out)) << in;
}

using orvex::model_test::ModelCloud;
// Builds on ModelCloud for its server and account->fetch, which the image fixture above does not
// have.
class ModelLibraryThumbnails : public ModelCloud {};

TEST_F(ModelLibraryThumbnails, fetches_only_public_addresses_and_fails_quietly) {
    const auto image = png(64, 32);
    // The handler holds its own copy of the bytes and does not depend on the test's local
    // variable.
    server.on("/orvex-audio-pedal-images/cover.png", [image](const httplib::Request&, httplib::Response& r) {
        r.set_content(std::string(image.begin(), image.end()), "image/png");
    });
    server.on("/orvex-audio-pedal-images/broken.png", [](const httplib::Request&, httplib::Response& r) {
        // Begins with a genuine PNG signature, so the type looks right and the failure comes only
        // when the content is decoded.
        r.set_content(std::string("\x89PNG\r\n\x1a\n not really a png at all"), "image/png");
    });
    server.on("/orvex-audio-pedal-images/gone.png", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    const std::string base = cloud_settings()->store_base + "orvex-audio-pedal-images/";
    const juce::Image thumb = fetch_model_thumbnail(base + "cover.png", 44, account->fetch, nullptr);
    // The 64 x 32 source is cropped to a square, so both sides are 44.
    EXPECT_EQ(thumb.getWidth(), 44);
    EXPECT_EQ(thumb.getHeight(), 44);
    // A picture that cannot be decoded and a 404 give the same quiet result: an invalid image and
    // no exception.
    EXPECT_FALSE(fetch_model_thumbnail(base + "broken.png", 44, account->fetch, nullptr).isValid());
    EXPECT_FALSE(fetch_model_thumbnail(base + "gone.png", 44, account->fetch, nullptr).isValid());
    server.clear_received();
    // Right host, wrong folder: the address is refused before a request is sent, which the zero
    // count at the end confirms.
    EXPECT_FALSE(fetch_model_thumbnail(cloud_settings()->store_base + "elsewhere/cover.png", 44, account->fetch, nullptr).isValid());
    // The flag is set before the call. The same address worked above, so the cancellation is the
    // only reason for an invalid image here.
    auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_FALSE(fetch_model_thumbnail(base + "cover.png", 44, account->fetch, cancel).isValid());
    EXPECT_EQ(server.count("/elsewhere"), 0u);
}
