#pragma once

// Public catalog artwork on disk, bounded to 8192 entries and 512 MiB, and turned into
// images ready to draw. Images are fetched only when the cache has no usable copy and the
// caller allows it, and every image passes the bounded decoder before it is cached.
// Publications of every process that shares the folder are serialised by one named lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <juce_graphics/juce_graphics.h>

#include "app/backend/artwork_decode.hpp"
#include "app/backend/platform/named_lock.hpp"
#include "app/backend/transport.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin::backend {

struct PreparedArtwork {
    catalog::Effect effect;
    std::map<std::string, juce::Image> images;
    std::map<std::string, Filmstrip> filmstrips;  // knob image URL -> its strip
    std::uint64_t decoded_bytes = 0;
    std::uint64_t missing_assets = 0;
    juce::String status_text;
};

class ArtworkCache {
public:
    explicit ArtworkCache(juce::File folder) : folder_(std::move(folder)) {}
    const juce::File& folder() const noexcept { return folder_; }

    static std::string key(const std::string& url);
    static juce::Image decode_image(const std::vector<std::uint8_t>& bytes, const Filmstrip* filmstrip) {
        return decode_artwork(bytes, filmstrip);
    }
    static juce::Image decode_png(const std::vector<std::uint8_t>& bytes, const Filmstrip* filmstrip) {
        return decode_png_artwork(bytes, filmstrip);
    }

    void check_disk_budget(std::uint64_t incoming) const;
    std::shared_ptr<PreparedArtwork> prepare(const catalog::Effect& effect, bool allow_fetch, const FetchFunction& fetch,
                                             CancelFlag cancel, std::uint64_t memory_budget) const;
    juce::Image thumbnail(const catalog::Effect& effect, bool allow_fetch, const FetchFunction& fetch,
                          CancelFlag cancel) const;
    juce::Image category_card(const std::string& url, bool allow_fetch, const FetchFunction& fetch,
                              CancelFlag cancel) const;

private:
    juce::File folder_;
};

// The name of the inter-process lock around every artwork publication.
inline constexpr const char* kArtworkPublicationLock = "OrvexAudioDesktopArtworkPublication";

// The lock around every artwork publication among every thread and every process of the
// user sharing it by name (a named lock: two threads of one process exclude each other like
// two processes do), waiting at most `wait_ms`.
class ArtworkPublicationLock {
public:
    explicit ArtworkPublicationLock(int wait_ms);
    ArtworkPublicationLock(const ArtworkPublicationLock&) = delete;
    ArtworkPublicationLock& operator=(const ArtworkPublicationLock&) = delete;

    bool held() const noexcept { return lock_.held(); }

private:
    platform::NamedLock lock_;
};

}  // namespace orvex::plugin::backend
