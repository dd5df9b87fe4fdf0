#pragma once

// Public catalog artwork on disk, bounded to 8192 entries and 512 MiB, and turned into
// images ready to draw. Images are fetched only when the cache has no usable copy and the
// caller allows it, and every image passes the bounded decoder before it is cached.
// Publications of every process that shares the folder are serialised by one named lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <juce_graphics/juce_graphics.h>

#include "app/backend/artwork_decode.hpp"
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

// The lock around every artwork publication, held first among the threads of this process
// (JUCE's inter-process lock belongs to a process, so a second thread of the same process
// would pass it) and then among every process sharing it by name, waiting at most
// `wait_ms` for the two together.
class ArtworkPublicationLock {
public:
    explicit ArtworkPublicationLock(int wait_ms);
    ~ArtworkPublicationLock();
    ArtworkPublicationLock(const ArtworkPublicationLock&) = delete;
    ArtworkPublicationLock& operator=(const ArtworkPublicationLock&) = delete;

    bool held() const noexcept { return held_; }

private:
    std::unique_lock<std::timed_mutex> threads_;
    juce::InterProcessLock processes_;
    bool held_ = false;
};

}  // namespace orvex::plugin::backend
