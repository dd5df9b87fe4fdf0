// The `.namb` binary model format: a 32-byte header with a CRC-32, a metadata block, a
// configuration block for one of four architectures and the weights as raw floats, all
// little-endian. The loader rebuilds the architecture's configuration and hands it to the
// engine's model factory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_map>

#include "nam/dsp.hpp"
#include "nam/get_dsp.hpp"

namespace nam {

// Builds the model held in `length` bytes at `data` (only read; the caller keeps them).
// Throws std::runtime_error (or the engine's own errors) for every refused file.
std::unique_ptr<DSP> get_dsp_namb(const std::uint8_t* data, std::size_t length);
std::unique_ptr<DSP> get_dsp_namb(const std::filesystem::path& path);

namespace namb {

inline constexpr std::uint32_t kMagic = 0x4E414D42;  // the bytes "BMAN"
inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kMetadataSize = 48;
inline constexpr std::size_t kConfigOffset = kHeaderSize + kMetadataSize;

// CRC-32 (ISO-HDLC) of the first `total` bytes, leaving out the stored checksum (bytes 24-27).
std::uint32_t file_checksum(const std::uint8_t* data, std::size_t total);

// A bounds-checked little-endian cursor over one block; positions are relative to the block.
struct BinaryReader {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;

  void check(std::size_t n) const;
  void skip(std::size_t n);
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::int32_t i32();
  float f32();
  double f64();
};

// The weights not yet claimed: a byte cursor (the weights need not be aligned) and a count of
// floats.
struct WeightCursor {
  const std::uint8_t* at = nullptr;
  std::size_t remaining = 0;
};

using BinaryConfigParser =
    std::function<std::unique_ptr<ModelConfig>(BinaryReader& config, WeightCursor& weights, const ModelMetadata&)>;

class BinaryConfigParserRegistry {
 public:
  static BinaryConfigParserRegistry& instance();
  void registerParser(std::uint8_t id, BinaryConfigParser parser) { _parsers[id] = std::move(parser); }
  std::unique_ptr<ModelConfig> parse(std::uint8_t id, BinaryReader& config, WeightCursor& weights,
                                     const ModelMetadata& metadata) const;

 private:
  std::unordered_map<std::uint8_t, BinaryConfigParser> _parsers;
};

class BinaryConfigParserHelper {
 public:
  BinaryConfigParserHelper(std::uint8_t id, BinaryConfigParser parser);
};

}  // namespace namb
}  // namespace nam
