#pragma once
// The worker's side of the native model link: blocking exact reads and writes on its
// descriptors and the reply writer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "kvnm.hpp"

namespace orvex::model_worker {

inline constexpr int kLinkDescriptor = 3;
inline constexpr int kAssetDescriptor = 4;

// Reads until the buffer is full, retrying interrupted reads; end of stream or any other
// error fails with the protocol error.
void read_exact(int fd, std::span<std::uint8_t> buffer);
// Sends every byte on the link descriptor (never raising SIGPIPE), retrying interrupted
// sends; a zero-byte send or any other error fails.
void write_exact(std::span<const std::uint8_t> bytes);
// Header (command, the writer's size, sequence), then the writer's bytes.
void reply(std::uint32_t command, std::uint64_t sequence, const service::native_model::Writer& writer);

}  // namespace orvex::model_worker
