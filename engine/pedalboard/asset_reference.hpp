#pragma once

// Typed references to the files an effect needs (neural amp models, cabinet impulse
// responses, other binary assets), named by slot, kind, size and content digest.
//
// A pedalboard node and a single-effect instance request carry these references; the
// content-addressed asset store holds the files. `validate_asset` and `validate_assets`
// are what every reader of a reference applies before it resolves anything.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::appliance {

struct AssetReference {
    std::uint8_t slot = 0;  // the effect's file slot
    std::string sha256;     // 64 lower-case hex digits of the content ("ir": the whole WAV file)
    std::string kind;       // "ir", "nam", "namb", "asset"; empty for an untyped legacy reference
    std::uint64_t size_bytes = 0;

    bool operator==(const AssetReference&) const = default;
};

// An "ir" asset could not be verified in the asset store. The service reports it to
// the client as the graph rejection "ir_asset_unavailable".
class ImpulseResponseUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Size limit of a kind in bytes: "ir" 8 MiB, "nam" and "namb" 128 MiB, "asset" 256 MiB.
// An unknown kind throws std::invalid_argument "Unknown asset kind".
std::uint64_t asset_size_limit(std::string_view kind);

// File extension of a kind, dot included (".wav", ".nam", ".namb", ".bin").
// An unknown kind throws std::invalid_argument "Unknown asset kind".
std::string asset_extension(std::string_view kind);

// Checks one reference (slot 0 to 4, a nonzero size within the kind's limit, a
// lower-case digest) and returns the kind's size limit. Throws std::runtime_error
// "Invalid asset slot or size" / "Invalid asset hash", or "Unknown asset kind".
std::uint64_t validate_asset(const AssetReference& reference);

// Checks the file assets of one node or instance: at most 5, each valid, no slot twice,
// at most 256 MiB together. Throws std::runtime_error; an empty list is valid.
void validate_assets(const std::vector<AssetReference>& references);

// True when the text is exactly 64 characters of 0-9 and a-f.
bool is_lower_hex_sha256(std::string_view text) noexcept;

}  // namespace orvex::appliance
