#include "app/library/model_images.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/artwork_decode.hpp"
#include "app/backend/files.hpp"
#include "app/backend/platform/image_codecs.hpp"
#include "app/backend/settings.hpp"
#include "app/library/model_presentation.hpp"
#include "app/backend/platform/exclusive_named_lock.hpp"
#include "app/model/artwork_address.hpp"

namespace orvex::plugin::backend {

using platform::ExclusiveNamedLock;
namespace {

namespace fs = std::filesystem;

constexpr std::size_t reference_tail_limit = 128;
constexpr std::size_t min_image_bytes = 24;
constexpr std::uint32_t max_jpeg_side = 4096;
constexpr std::uint64_t max_jpeg_pixels = 4194304;

std::string tone3000_prefix() { return "https://" + cloud_settings()->tone3000_asset_host + "/"; }

std::string maker_prefix() { return cloud_settings()->store_base + "orvex-audio-pedal-images/"; }

std::string hash(const std::vector<std::uint8_t>& bytes) {
    return juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString();
}

void safe_parent(const juce::File& file) {
    for (juce::File at = file;;) {
        if (at.isSymbolicLink()) refuse_model_presentation();
        const juce::File parent = at.getParentDirectory();
        if (parent == at) return;
        at = parent;
    }
}

std::uint32_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 8) | std::uint32_t{b[at + 1]};
}

// Width and height from the first frame header, which must describe an 8-bit baseline or
// progressive image of one or three components.
std::pair<std::uint32_t, std::uint32_t> jpeg_frame(const std::vector<std::uint8_t>& b) {
    std::size_t at = 2;
    for (;;) {
        if (at >= b.size() || b[at] != 0xFF) refuse_model_presentation();
        while (at < b.size() && b[at] == 0xFF) ++at;
        if (at >= b.size()) refuse_model_presentation();
        const std::uint8_t marker = b[at++];
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0xDA) refuse_model_presentation();
        if (b.size() - at < 2) refuse_model_presentation();
        const std::uint32_t length = be16(b, at);
        if (length < 2 || length > b.size() - at) refuse_model_presentation();
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (!frame) {
            at += length;
            continue;
        }
        if (marker != 0xC0 && marker != 0xC2) refuse_model_presentation();
        if (length < 8 || b[at + 2] != 8) refuse_model_presentation();
        const std::uint32_t components = b[at + 7];
        if ((components != 1 && components != 3) || length != 8 + 3 * components) refuse_model_presentation();
        return {be16(b, at + 5), be16(b, at + 3)};
    }
}

// Store writers of this process, then of every process sharing the data root.
ExclusiveNamedLock image_publication() {
    static std::mutex threads;
    return ExclusiveNamedLock(threads, "OrvexAudioModelImagePublication", 2000, model_presentation_refused);
}

}  // namespace

std::string public_model_image_reference(std::string_view url) {
    if (public_tone3000_image_url(url)) return "tone3000:" + std::string(url.substr(tone3000_prefix().size()));
    if (!public_model_image_url(url)) return {};
    const std::string_view tail = url.substr(maker_prefix().size());
    return tail.size() <= reference_tail_limit ? std::string(tail) : std::string();
}

std::string public_model_image_for_reference(std::string_view reference) {
    constexpr std::string_view tone = "tone3000:";
    if (reference.size() > tone.size() - 1 && reference.substr(0, tone.size()) == tone) {
        const std::string url = tone3000_prefix() + std::string(reference.substr(tone.size()));
        return public_tone3000_image_url(url) ? url : std::string();
    }
    if (reference.empty() || reference.size() > reference_tail_limit) return {};
    const std::string url = maker_prefix() + std::string(reference);
    return public_model_image_url(url) ? url : std::string();
}

juce::Image fetch_model_thumbnail(std::string_view url, int size, const FetchFunction& fetch, const CancelFlag& cancel) {
    if (!public_model_image_url(url)) return {};
    try {
        Request request;
        request.resource = Resource::model_image;
        request.url = std::string(url);
        request.max_bytes = ModelImageStore::max_image_bytes;
        request.cancel = cancel;
        return model_thumbnail(ModelImageStore::decode(fetch_checked(fetch, request)), size);
    } catch (...) {
        return {};
    }
}

juce::Image ModelImageStore::decode(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < min_image_bytes || bytes.size() > max_image_bytes) refuse_model_presentation();
    if (bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G') {
        return decode_png_artwork(bytes, nullptr);
    }
    if (bytes[0] != 0xFF || bytes[1] != 0xD8) refuse_model_presentation();
    const auto [width, height] = jpeg_frame(bytes);
    if (width < 1 || height < 1 || width > max_jpeg_side || height > max_jpeg_side ||
        std::uint64_t{width} * height > max_jpeg_pixels) {
        refuse_model_presentation();
    }
    // The system decoder with error handling of ours: JUCE's own JPEG reader cannot be
    // trusted with damaged data.
    const juce::Image image = platform::decode_jpeg(bytes.data(), bytes.size());
    if (!image.isValid() || static_cast<std::uint32_t>(image.getWidth()) != width ||
        static_cast<std::uint32_t>(image.getHeight()) != height) {
        refuse_model_presentation();
    }
    return image;
}

std::string ModelImageStore::import_image(const std::vector<std::uint8_t>& bytes) const {
    juce::Image image = decode(bytes);
    const int longer = std::max(image.getWidth(), image.getHeight());
    if (longer > max_side) {
        image = image.rescaled(std::max(1, image.getWidth() * max_side / longer),
                               std::max(1, image.getHeight() * max_side / longer), juce::Graphics::highResamplingQuality);
    }
    juce::MemoryOutputStream out;
    if (!juce::PNGImageFormat().writeImageToStream(image, out)) refuse_model_presentation();
    if (out.getDataSize() > max_image_bytes) refuse_model_presentation();
    const auto* data = static_cast<const std::uint8_t*>(out.getData());
    const std::vector<std::uint8_t> png(data, data + out.getDataSize());
    const std::string name = hash(png);

    safe_parent(folder_);
    files::directory(folder_);
    const ExclusiveNamedLock publication = image_publication();
    const juce::File target = folder_.getChildFile(juce::String(name) + ".png");
    const bool exists = target.existsAsFile();
    if (exists) {
        try {
            if (hash(files::read(target, max_image_bytes)) == name) return name;
        } catch (...) {
        }
    }
    std::error_code error;
    const fs::path root = files::path(folder_);
    std::size_t entries = 0;
    std::uint64_t total = png.size();
    fs::directory_iterator it(root, error);
    if (error) refuse_model_presentation();
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) refuse_model_presentation();
        ++entries;
        const fs::file_status status = it->symlink_status(error);
        if (error || status.type() == fs::file_type::symlink) refuse_model_presentation();
        if (status.type() == fs::file_type::regular) {
            const std::uintmax_t size = it->file_size(error);
            if (error) refuse_model_presentation();
            total += size;
        }
    }
    if (error) refuse_model_presentation();
    if (entries + (exists ? 0 : 1) > max_entries || total > max_total_bytes) refuse_model_presentation();
    files::publish(target, png);
    return name;
}

juce::Image ModelImageStore::load(const std::string& name) const noexcept {
    try {
        if (!orvex::catalog::content_hash(name)) return {};
        safe_parent(folder_);
        const std::vector<std::uint8_t> bytes = files::read(folder_.getChildFile(juce::String(name) + ".png"), max_image_bytes);
        if (hash(bytes) != name) return {};
        juce::Image image = decode_png_artwork(bytes, nullptr);
        if (!image.isValid() || image.getWidth() > max_side || image.getHeight() > max_side) return {};
        return image;
    } catch (...) {
        return {};
    }
}

juce::File model_image_folder(const std::filesystem::path& library_root) {
    return files::file(library_root.parent_path() / "ModelImages");
}

}  // namespace orvex::plugin::backend

namespace orvex::plugin {

juce::Image model_thumbnail(const juce::Image& image, int size) {
    if (!image.isValid() || size <= 0) return {};
    juce::Image square(juce::Image::ARGB, size, size, true);
    juce::Graphics g(square);
    g.drawImage(image, square.getBounds().toFloat(), juce::RectanglePlacement::fillDestination);
    return square;
}

juce::String model_gear_label(const juce::String& gear) {
    const juce::String trimmed = gear.trim();
    if (trimmed.equalsIgnoreCase("ir")) return "IR";
    juce::StringArray words;
    words.addTokens(trimmed.replaceCharacter('-', ' ').replaceCharacter('_', ' '), " ", "");
    words.removeEmptyStrings(true);
    juce::StringArray out;
    for (const juce::String& word : words) {
        out.add(word.substring(0, 1).toUpperCase() + word.substring(1).toLowerCase());
    }
    return out.joinIntoString(" ");
}

}  // namespace orvex::plugin
