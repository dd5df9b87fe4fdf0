/*
 * Decides whether references to an effect's files are acceptable, from a fixed table of kinds with
 * their size limits and extensions. The lookups and the single-reference check all go through that
 * table, and the list check runs the single check on each entry before testing slots and the
 * total. Nothing here opens a file: size and digest are judged as stated in the reference.
 */
#include "pedalboard/asset_reference.hpp"

#include <array>

#include "pedalboard/messages.hpp"

namespace orvex::appliance {
namespace {

struct KindInfo {
    std::string_view kind;
    std::uint64_t limit;
    std::string_view extension;
};

constexpr std::uint64_t mebibyte = 1024 * 1024;
// Equal to the limit of one "asset", so a reference of that full size leaves no room for another.
constexpr std::uint64_t combined_limit = 256 * mebibyte;

constexpr std::array<KindInfo, 4> kinds{{
    {"ir", 8 * mebibyte, ".wav"},
    {"nam", 128 * mebibyte, ".nam"},
    {"namb", 128 * mebibyte, ".namb"},
    {"asset", 256 * mebibyte, ".bin"},
}};

// Matches the whole name, so "nam" does not match "namb", and an empty kind throws. The returned
// reference stays valid because the table has static storage.
const KindInfo& kind_info(std::string_view kind) {
    for (const auto& info : kinds) {
        if (info.kind == kind) return info;
    }
    throw std::invalid_argument(pedalboard::text::unknown_asset_kind);
}

}  // namespace

bool is_lower_hex_sha256(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::uint64_t asset_size_limit(std::string_view kind) { return kind_info(kind).limit; }

std::string asset_extension(std::string_view kind) { return std::string(kind_info(kind).extension); }

std::uint64_t validate_asset(const AssetReference& reference) {
    if (reference.slot > 4 || reference.size_bytes == 0) {
        throw std::runtime_error(pedalboard::text::invalid_asset_slot_or_size);
    }
    // Looked up after the slot and zero-size checks, so a reference failing both ways reports the
    // slot or size.
    const std::uint64_t limit = asset_size_limit(reference.kind);
    if (reference.size_bytes > limit) throw std::runtime_error(pedalboard::text::invalid_asset_slot_or_size);
    if (!is_lower_hex_sha256(reference.sha256)) throw std::runtime_error(pedalboard::text::invalid_asset_hash);
    return limit;
}

void validate_assets(const std::vector<AssetReference>& references) {
    if (references.size() > 5) throw std::runtime_error(pedalboard::text::too_many_file_assets);
    std::uint32_t seen_slots = 0;
    std::uint64_t total = 0;
    for (const auto& reference : references) {
        validate_asset(reference);
        // One bit per slot: slots 0 and 2 leave the mask at 0b101, and a second slot 2 is then
        // refused.
        const std::uint32_t bit = 1u << reference.slot;  // slot <= 4 after validation
        if ((seen_slots & bit) != 0) throw std::runtime_error(pedalboard::text::duplicate_asset_slot);
        seen_slots |= bit;
        total += reference.size_bytes;  // at most 5 x 256 MiB: cannot overflow
    }
    if (total > combined_limit) throw std::runtime_error(pedalboard::text::combined_assets_too_large);
}

}  // namespace orvex::appliance
