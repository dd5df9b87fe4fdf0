// The native model link (KVNM): the private request/reply protocol between the engine
// service and one native model worker. Compiled into both programs.
//
// Every message is a 24-byte header and a payload of at most 4096 bytes, little-endian,
// unaligned, no padding:
//
//   0       4         8         12              16            24
//   +-------+---------+---------+---------------+-------------+---------- - -
//   | KVNM  | version | command | payload_bytes | sequence    | payload ...
//   |       | u32 1   | u32     | u32 <= 4096   | u64, != 0   |
//   +-------+---------+---------+---------------+-------------+---------- - -
//
// Every failure of this codec is std::runtime_error "Invalid native model helper protocol".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::service::native_model {

inline constexpr std::size_t kHeaderBytes = 24;
inline constexpr std::size_t kMaxPayloadBytes = 4096;
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kMaxBlockFrames = 256;
inline constexpr std::uint64_t kMaxAssetBytes = 8388608;
inline constexpr std::size_t kDigestChars = 64;
inline constexpr std::size_t kPrivateDirNameBytes = 25;
inline constexpr std::string_view kPrivateDirPrefix = "orvex-native-model-";
inline constexpr std::string_view kProtocolError = "Invalid native model helper protocol";

// Where a worker stages its model: the private directory named in the load request lies
// alone in a private parent folder of the same name under `root`. The worker's sandbox may
// remove its private directory, and the kernel grants that on the parent, so the parent
// holds nothing else the worker could remove.
inline std::string private_directory_path(std::string_view root, std::string_view name) {
    std::string path(root);
    path.append("/").append(name).append("/").append(name);
    return path;
}

enum class Command : std::uint32_t {
    load = 1,
    process = 2,
    controls = 3,
    status = 4,
    stop = 5,
    error = 0xFFFFFFFFu,
};

enum class AssetKind : std::uint8_t { nam = 1, namb = 2 };

// Payload sizes of the fixed messages.
inline constexpr std::size_t kLoadRequestBytes = 149;
inline constexpr std::size_t kControlsBytes = 47;
inline constexpr std::size_t kControlsRequestBytes = 55;
inline constexpr std::size_t kControlsReplyBytes = 16;
inline constexpr std::size_t kProcessRequestFixedBytes = 18;
inline constexpr std::size_t kProcessReplyFixedBytes = 35;

[[noreturn]] void fail();
// Fails when the condition is false.
void need(bool condition);

struct Header {
    std::uint32_t command = 0;
    std::uint32_t payload_bytes = 0;
    std::uint64_t sequence = 0;
};

// Fails when payload_bytes > 4096 or sequence is 0.
std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t command, std::uint32_t payload_bytes,
                                              std::uint64_t sequence);
inline std::array<std::uint8_t, kHeaderBytes> header(Command command, std::uint32_t payload_bytes,
                                                     std::uint64_t sequence) {
    return header(static_cast<std::uint32_t>(command), payload_bytes, sequence);
}
// Fails unless exactly 24 bytes with magic "KVNM", version 1, payload_bytes <= 4096 and a
// non-zero sequence. The command is left to the caller to judge.
Header parse_header(std::span<const std::uint8_t> bytes);

// Growable byte buffer; every value is appended little-endian.
class Writer {
public:
    Writer() { bytes_.reserve(kMaxPayloadBytes); }
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void f32(float v);
    void text(std::string_view v);
    void raw(const std::uint8_t* data, std::size_t size);
    void clear() noexcept { bytes_.clear(); }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

// A view of one payload with a read position starting at 0; every read fails when fewer
// bytes remain.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    explicit Reader(std::span<const std::uint8_t> bytes) noexcept : Reader(bytes.data(), bytes.size()) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    float f32();
    // Fails unless the whole payload was read.
    void done() const;
    std::size_t position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return size_ - pos_; }
    // The next `n` bytes, read at once (a run of samples).
    const std::uint8_t* take(std::size_t n);

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// The 47-byte controls record: knobs finite in [0, 1] (-0 counts as 0), switches and stomp
// 0 to 2, bypass 0 or 1.
struct Controls {
    float knobs[10] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    std::uint8_t switches[5] = {1, 1, 1, 1, 1};
    std::uint8_t stomp = 1;
    std::uint8_t bypass = 0;
};

// Fails on a knob out of range or a switch or stomp above 2; bypass is written unchecked.
void write_controls(Writer& writer, const Controls& controls);
// The same checks, plus bypass <= 1.
Controls read_controls(Reader& reader);

// ---- message payloads ------------------------------------------------------------------

struct LoadRequest {
    std::uint64_t asset_bytes = 0;
    std::string asset_sha256;  // 64 characters, travels without a length prefix
    std::uint16_t max_block_frames = 128;
    std::uint8_t asset_kind = 1;
    Controls controls;
    std::string private_dir_name;  // 25 characters, after a u16 length
};

// Encodes the fields as they are (the digest must have 64 bytes).
void write_load_request(Writer& writer, const LoadRequest& request);
// Reads the layout and checks what the layout fixes: maximum block frames 1 to 256 and a
// multiple of 128, asset kind 1 or 2, the controls record, a name length of 25 and nothing
// after the name. The asset size, the digest's characters and the name's characters are
// the worker's staging checks.
LoadRequest read_load_request(std::span<const std::uint8_t> payload);

struct LoadReply {
    std::uint32_t load_status = 1;
    std::uint64_t first_block_index = 1;
    bool has_realtime = false;
    std::uint8_t realtime_applied = 0;
};
void write_load_reply(Writer& writer, const LoadReply& reply);
LoadReply read_load_reply(std::span<const std::uint8_t> payload);

struct ProcessFields {
    std::uint64_t block_index = 0;
    std::uint64_t frame_position = 0;
    std::uint16_t frames = 0;
};
// The largest process request and reply payloads (256 frames).
inline constexpr std::size_t kMaxProcessRequestBytes = kProcessRequestFixedBytes + 4 * kMaxBlockFrames;
inline constexpr std::size_t kMaxProcessReplyBytes = kProcessReplyFixedBytes + 4 * kMaxBlockFrames;
// Encodes a process request into `out` (room for kProcessRequestFixedBytes + 4 x frames
// bytes) and returns its size; what write_process_request appends.
std::size_t encode_process_request(std::uint8_t* out, const ProcessFields& fields, const float* samples);
void write_process_request(Writer& writer, const ProcessFields& fields, const float* samples);
// Reads the fields and `frames` finite samples into `samples` (capacity values); fails on
// frames above the capacity, a non-finite sample or trailing bytes.
ProcessFields read_process_request(std::span<const std::uint8_t> payload, float* samples, std::size_t capacity);

// True when every sample is finite.
bool all_finite(const float* samples, std::size_t count) noexcept;
// Decodes `count` samples (little-endian f32) from `in` into `out`; true when all are finite.
bool load_finite_f32s(const std::uint8_t* in, float* out, std::size_t count) noexcept;

struct ProcessReplyFields {
    std::uint64_t block_index = 0;
    std::uint64_t frame_position = 0;
    std::uint64_t end_time_ns = 0;
    std::uint64_t elapsed_ns = 0;
    std::uint16_t frames = 0;
    std::uint8_t bypass = 0;
};
// Encodes a process reply into `out` (room for kProcessReplyFixedBytes + 4 x frames bytes)
// and returns its size; fails on a non-finite sample. What write_process_reply appends.
std::size_t encode_process_reply(std::uint8_t* out, const ProcessReplyFields& fields, const float* samples);
// Fails on a non-finite sample.
void write_process_reply(Writer& writer, const ProcessReplyFields& fields, const float* samples);
ProcessReplyFields read_process_reply(std::span<const std::uint8_t> payload, float* samples, std::size_t capacity);

struct ControlsRequest {
    std::uint64_t frame_position = 0;
    Controls controls;
};
void write_controls_request(Writer& writer, const ControlsRequest& request);
ControlsRequest read_controls_request(std::span<const std::uint8_t> payload);

struct ControlsReply {
    std::uint64_t control_generation = 0;
    std::uint64_t frame_position = 0;
};
void write_controls_reply(Writer& writer, const ControlsReply& reply);
ControlsReply read_controls_reply(std::span<const std::uint8_t> payload);

}  // namespace orvex::service::native_model
