#include "app/backend/artwork_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/files.hpp"
#include "app/model/artwork_address.hpp"

namespace orvex::plugin::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kMaxCacheEntries = 8192;
constexpr std::uint64_t kMaxFolderBytes = 512 * kMiB;
constexpr std::uint64_t kMaxImageBytes = 8 * kMiB;
constexpr std::uint64_t kTransferBudget = 32 * kMiB;
constexpr std::uint64_t kMemoryBudget = 32 * kMiB;
constexpr auto kPrepareTimeLimit = std::chrono::seconds(90);

[[noreturn]] void refuse_cache(const char* message) { throw std::runtime_error(message); }

bool cache_folder_linked(const juce::File& folder) {
    std::error_code error;
    return fs::is_symlink(files::path(folder), error) || fs::is_symlink(files::path(folder.getParentDirectory()), error);
}

std::string hex_sha256(const void* data, std::size_t size) {
    return juce::SHA256(data, size).toHexString().toStdString();
}

juce::Image reduced_to(const juce::Image& image, int target) {
    const int longer = std::max(image.getWidth(), image.getHeight());
    if (target <= 0 || longer <= target) return image;
    const double factor = static_cast<double>(target) / longer;
    return image.rescaled(std::max(1, static_cast<int>(image.getWidth() * factor)),
                          std::max(1, static_cast<int>(image.getHeight() * factor)),
                          juce::Graphics::highResamplingQuality);
}

std::vector<std::uint8_t> fetch_image(const FetchFunction& fetch, const std::string& url, std::uint64_t limit,
                                      const CancelFlag& cancel) {
    Request request;
    request.resource = Resource::public_artwork;
    request.url = url;
    request.max_bytes = limit;
    request.cancel = cancel;
    return fetch_checked(fetch, request);
}

// Under the publication lock: the budget check and the one-step write. (Another thread's
// write in the folder meanwhile would fail the budget check: its staging file can vanish
// between listing the folder and reading the file's size.)
bool publish_under_lock(const ArtworkCache& cache, const juce::File& file, const std::vector<std::uint8_t>& bytes) {
    const ArtworkPublicationLock lock(2000);
    if (!lock.held()) return false;
    cache.check_disk_budget(bytes.size());
    files::publish(file, bytes);
    return true;
}

// The largest drawn size of every image URL of the face.
std::map<std::string, int> target_sizes(const catalog::Effect& effect) {
    const catalog::Bounds bounds = effect.bounds();
    const double scale = bounds.width <= 0 || bounds.height <= 0 ? 1.0
                                                                 : std::min(900.0 / bounds.width, 1300.0 / bounds.height);
    std::map<std::string, int> targets;
    const auto use = [&](const catalog::Element& element) {
        if (element.image_url.empty()) return;
        const double drawn = scale * std::max(element.width, element.height);
        const int size = static_cast<int>(std::ceil(std::clamp(drawn, 64.0, 1300.0)));
        int& target = targets[element.image_url];
        target = std::max(target, size);
    };
    const auto maybe = [&](const std::optional<catalog::Element>& element) {
        if (element) use(*element);
    };
    for (const catalog::Element& image : effect.images) use(image);
    for (const catalog::Knob& knob : effect.knobs) use(knob.image);
    for (const catalog::Switch& s : effect.switches) {
        for (const auto& image : s.images) maybe(image);
    }
    maybe(effect.pedal_image);
    maybe(effect.led_on);
    maybe(effect.led_off);
    maybe(effect.stomper_down);
    maybe(effect.stomper_up);
    if (!effect.thumbnail_url.empty()) {
        int& target = targets[effect.thumbnail_url];
        target = std::max(target, 768);
    }
    return targets;
}

}  // namespace

ArtworkPublicationLock::ArtworkPublicationLock(int wait_ms) : lock_(kArtworkPublicationLock) { lock_.enter(wait_ms); }

std::string ArtworkCache::key(const std::string& url) {
    if (!catalog::public_artwork_url(url) && !catalog::public_category_art_url(url)) refuse_cache("Unsupported artwork URL");
    return hex_sha256(url.data(), url.size());
}

void ArtworkCache::check_disk_budget(std::uint64_t incoming) const {
    if (cache_folder_linked(folder_)) refuse_cache("Linked artwork cache rejected");
    const fs::path root = files::path(folder_);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(root, error))) return;
    fs::directory_iterator it(root, error);
    if (error) refuse_cache("Artwork cache is unavailable");
    std::uint64_t entries = 0;
    std::uint64_t total = 0;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) refuse_cache("Artwork cache is unavailable");
        if (++entries > kMaxCacheEntries) refuse_cache("Artwork cache entry limit reached");
        std::error_code status_error;
        const fs::file_status status = it->symlink_status(status_error);
        bool failed = static_cast<bool>(status_error);
        if (!failed && fs::is_regular_file(status)) {
            const std::uintmax_t size = it->file_size(status_error);
            failed = static_cast<bool>(status_error);
            if (!failed) total += size;
        }
        if (failed || total + incoming > kMaxFolderBytes) refuse_cache("Artwork cache is full or inaccessible");
    }
    if (error) refuse_cache("Artwork cache is unavailable");
}

std::shared_ptr<PreparedArtwork> ArtworkCache::prepare(const catalog::Effect& effect, bool allow_fetch,
                                                       const FetchFunction& fetch, CancelFlag cancel,
                                                       std::uint64_t memory_budget) const {
    auto prepared = std::make_shared<PreparedArtwork>();
    prepared->effect = effect;
    const auto started = std::chrono::steady_clock::now();

    std::vector<std::string> urls = effect.artwork_urls();
    std::map<std::string, Filmstrip> strips;  // strip URL -> filmstrip
    for (const catalog::Knob& knob : effect.knobs) {
        const auto strip = knob_filmstrip(knob.image.image_url);
        if (!strip) continue;
        prepared->filmstrips.emplace(knob.image.image_url, *strip);
        strips.emplace(strip->url, *strip);
        if (std::find(urls.begin(), urls.end(), strip->url) == urls.end()) urls.push_back(strip->url);
    }
    const std::map<std::string, int> targets = target_sizes(effect);
    const std::uint64_t budget = std::min(memory_budget, kMemoryBudget);
    std::uint64_t transferred = 0;
    std::map<std::tuple<std::string, int, bool, int>, juce::Image> decoded;

    for (const std::string& url : urls) {
        try {
            if (cancelled(cancel) || std::chrono::steady_clock::now() - started > kPrepareTimeLimit) {
                refuse_cache("Artwork request cancelled or timed out");
            }
            if (cache_folder_linked(folder_)) refuse_cache("Linked artwork directory");
            const juce::File file = folder_.getChildFile(juce::String(key(url)) + ".png");
            const auto strip = strips.find(url);
            const Filmstrip* filmstrip = strip == strips.end() ? nullptr : &strip->second;
            const auto found = targets.find(url);
            const int target = filmstrip != nullptr || found == targets.end() ? 0 : found->second;

            bool fresh = false;
            const auto decode = [&](const std::vector<std::uint8_t>& bytes) {
                const auto id = std::make_tuple(hex_sha256(bytes.data(), bytes.size()),
                                                filmstrip ? filmstrip->frames : 0, filmstrip ? filmstrip->horizontal : false,
                                                target);
                if (const auto known = decoded.find(id); known != decoded.end()) return std::make_pair(id, known->second);
                fresh = true;
                return std::make_pair(id, reduced_to(decode_artwork(bytes, filmstrip), target));
            };

            std::optional<std::pair<std::tuple<std::string, int, bool, int>, juce::Image>> image;
            try {
                image = decode(files::read(file, kMaxImageBytes));
            } catch (const std::exception&) {
                fresh = false;
            }
            if (!image) {
                if (!allow_fetch) refuse_cache("Artwork is not cached");
                if (transferred >= kTransferBudget) refuse_cache("Artwork transfer budget exhausted");
                const auto bytes = fetch_image(fetch, url, std::min(kMaxImageBytes, kTransferBudget - transferred), cancel);
                transferred += bytes.size();
                if (transferred > kTransferBudget) refuse_cache("Artwork transfer budget exhausted");
                image = decode(bytes);
                if (!publish_under_lock(*this, file, bytes)) refuse_cache("Artwork publication is busy");
            }
            if (fresh) {
                const std::uint64_t size = std::uint64_t(image->second.getWidth()) * image->second.getHeight() * 4;
                if (prepared->decoded_bytes + size > budget) refuse_cache("Prepared artwork memory budget exhausted");
                prepared->decoded_bytes += size;
                decoded.emplace(image->first, image->second);
            }
            prepared->images.emplace(url, image->second);
        } catch (const std::exception&) {
            ++prepared->missing_assets;
        }
    }
    prepared->status_text = prepared->missing_assets != 0
                                ? juce::String(static_cast<juce::int64>(prepared->missing_assets)) +
                                      " artwork asset(s) unavailable. Generic controls remain usable."
                                : juce::String("Published mobile artwork cached for offline use.");
    return prepared;
}

juce::Image ArtworkCache::thumbnail(const catalog::Effect& effect, bool allow_fetch, const FetchFunction& fetch,
                                    CancelFlag cancel) const {
    std::string reference = effect.thumbnail_url;
    if (reference.empty() && effect.pedal_image) reference = effect.pedal_image->image_url;
    if (reference.empty() || cancelled(cancel)) return {};
    catalog::Effect only;
    only.id = effect.id;
    only.guid = effect.guid;
    only.thumbnail_url = reference;
    const auto prepared = prepare(only, allow_fetch, fetch, cancel, 16 * kMiB);
    const auto found = prepared->images.find(reference);
    if (found == prepared->images.end() || cancelled(cancel)) return {};
    const juce::Image& image = found->second;
    const double factor = std::min(1.0, 256.0 / std::max(1, std::max(image.getWidth(), image.getHeight())));
    if (factor >= 1.0) return image;
    return image.rescaled(std::max(1, static_cast<int>(image.getWidth() * factor)),
                          std::max(1, static_cast<int>(image.getHeight() * factor)), juce::Graphics::highResamplingQuality);
}

juce::Image ArtworkCache::category_card(const std::string& url, bool allow_fetch, const FetchFunction& fetch,
                                        CancelFlag cancel) const {
    try {
        if (!catalog::public_category_art_url(url) || cancelled(cancel) || cache_folder_linked(folder_)) return {};
        const juce::File file = folder_.getChildFile(juce::String(key(url)) + ".png");
        juce::Image image;
        try {
            image = decode_artwork(files::read(file, 4 * kMiB), nullptr);
        } catch (const std::exception&) {
            image = {};
        }
        if (!image.isValid()) {
            if (!allow_fetch) return {};
            const auto bytes = fetch_image(fetch, url, 4 * kMiB, cancel);
            image = decode_artwork(bytes, nullptr);
            if (!publish_under_lock(*this, file, bytes)) return image.isValid() && !cancelled(cancel) ? image : juce::Image();
        }
        if (!image.isValid() || cancelled(cancel)) return {};
        const double factor = 720.0 / std::max(1, image.getWidth());
        if (factor >= 1.0) return image;
        return image.rescaled(std::max(1, static_cast<int>(image.getWidth() * factor)),
                              std::max(1, static_cast<int>(image.getHeight() * factor)),
                              juce::Graphics::highResamplingQuality);
    } catch (...) {
        return {};
    }
}

}  // namespace orvex::plugin::backend
