// Proof that a staged model asset is one of the model shapes the worker runs, within fixed
// bounds on size and content. Every refusal is std::runtime_error
// "Invalid native model helper protocol"; errors of the JSON reader (malformed text, a
// missing key, a value of the wrong type) propagate unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include <nlohmann/json.hpp>

namespace orvex::service::native_model {

struct ValidatedModel {
    int profile = 0;  // 0: the A2 Nano shape; 1 to 5: the matched WaveNet profile
    std::filesystem::path path;
};

// Lexical pre-scan of a `.nam` text with fixed limits, before any parser sees it.
void bounded_json(std::span<const std::uint8_t> bytes);

// The whole `.nam` file and its path.
ValidatedModel validate_nam_json(std::span<const std::uint8_t> bytes, const std::filesystem::path& path);

// Byte-exact check of a `.namb` file of the A2 Nano shape; allocates nothing.
void validate_namb(std::span<const std::uint8_t> bytes);

// CRC-32 (reflected 0xEDB88320, initial all ones, final complement) of a `.namb` file with
// its checksum bytes 24 to 27 left out.
std::uint32_t namb_checksum(std::span<const std::uint8_t> bytes);

namespace profile_detail {

struct LayerArrayShape {
    int input_size;
    int head_size;
    int channels;
    int kernel_size;
    const int* dilations;
    std::size_t dilation_count;
    bool head_bias;
};

struct WaveNetShape {
    int id;
    int weight_count;
    const LayerArrayShape* layers;
    std::size_t layer_count;
    bool legacy_versions;
};

extern const WaveNetShape shapes[5];

bool matches(const nlohmann::json& config, const WaveNetShape& shape);

}  // namespace profile_detail

}  // namespace orvex::service::native_model
