// The account's model library as the cloud lists it ("My models"): tone packs of neural
// amp model and impulse-response variants, with strict readers and writers for the pack
// list, one variant's metadata and the offline pack cache. Plain values, pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "json/json.hpp"

namespace orvex::plugin::backend {

inline constexpr const char* model_library_refused = "Model library data changed, is unsupported, or exceeds limits";
[[noreturn]] inline void refuse_model_library() { throw std::runtime_error(model_library_refused); }
inline constexpr const char* model_packs_refused = "Owned model packs are invalid or exceed limits";
inline constexpr const char* model_metadata_refused = "Owned model metadata is missing or unsupported";

struct OwnedModel {
    std::string guid;
    std::string packGuid;
    std::string tone3000ModelId;
    std::string tone3000ToneId;
    std::string name;
    std::string label;
    std::string gearType;
    std::string author;
    std::string imageUrl;
    std::string authorAvatarUrl;

    // An impulse response (gear type "ir", or one that mentions "impulse").
    bool ir() const;
    // Both TONE3000 ids are numeric ids (1 to 20 digits, no leading zero).
    bool is_tone3000() const;
    bool operator==(const OwnedModel&) const = default;
    // Equal apart from the two image addresses: the same downloadable bytes.
    bool same_download_identity(const OwnedModel& other) const;
    std::string to_json() const;
};

struct ModelPack {
    std::string guid;
    std::string tone3000ToneId;
    std::string name;
    std::string author;
    std::string gearType;
    std::string defaultModelGuid;  // the nil UUID when the pack names no default
    std::vector<OwnedModel> models;

    bool operator==(const ModelPack&) const = default;
};

struct ModelInventory {
    std::vector<ModelPack> packs;
    std::uint64_t omitted = 0;  // malformed or unsupported packs skipped while reading

    std::string to_json() const;
};

struct ModelLibraryView {
    ModelInventory inventory;
    std::string account_key;  // SHA-256 (hex) of the account id
    std::uint64_t epoch = 0;
    bool offline = false;
    std::string status;
};

// Limits of the readers.
inline constexpr std::size_t max_model_packs = 512;
inline constexpr std::size_t max_pack_models = 128;
inline constexpr std::size_t max_inventory_models = 4096;
inline constexpr std::size_t max_pack_list_bytes = 4194304;
inline constexpr std::size_t max_model_detail_bytes = 65536;

ModelInventory parse_model_inventory(std::string_view text);
OwnedModel parse_model_detail(std::string_view text);
// Empty when the reply says the account does not hold the variant.
std::optional<OwnedModel> owned_model_detail(std::string_view text);
OwnedModel model(const orvex::json::Value& object);
orvex::json::Value model_json(const OwnedModel& model);

// An image address kept for this variant: a public model image address, and a TONE3000
// asset address only for a TONE3000 variant.
bool model_image_kept(const OwnedModel& variant, std::string_view url);

}  // namespace orvex::plugin::backend

namespace orvex::plugin {

// The two row images of one variant; either may be a null image.
struct ModelThumbnails {
    juce::Image cover;
    juce::Image avatar;
};

}  // namespace orvex::plugin
