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
// A message whose payload already lies at message + 24: writes the header in front of it
// and sends both in one send.
void reply_in_place(std::uint8_t* message, std::uint32_t command, std::uint64_t sequence, std::size_t payload_bytes);

// The requests of the link as they arrive: what one read brought beyond the part asked
// for waits for the next call, so a request usually costs one wait in poll and one read
// (the service sends one at a time and waits for its reply). Fails like read_exact.
class LinkReader {
public:
    explicit LinkReader(int fd) noexcept : fd_(fd) {}
    // The next 24 header bytes.
    std::span<const std::uint8_t> header();
    // The next `count` payload bytes (at most 4096), valid until the next call.
    std::span<const std::uint8_t> payload(std::size_t count);

private:
    std::span<const std::uint8_t> take(std::size_t count);
    int fd_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint8_t buffer_[2 * (service::native_model::kHeaderBytes + service::native_model::kMaxPayloadBytes)];
};

}  // namespace orvex::model_worker
