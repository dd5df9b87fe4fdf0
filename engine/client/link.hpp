#pragma once
// The toolkit both ends of the engine service link stand on: private path checks, the
// token file, the socket connection with its ownership checks, exact-length reads and
// writes with time-outs, stop flag and cancel polling, whole frames, the JSON payload
// readers and writers, and the 16-digit hex text of 64-bit identifiers.
//
// These are the link's internals: the engine client, the discovery and the service's
// connection handlers use them; application code uses EngineClient and AsyncDiscovery.

#include <string.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/link_errors.hpp"
#include "json/json.hpp"
#include "protocol/frame_header.hpp"

struct sockaddr_un;

namespace orvex::service::link {

using protocol_header = orvex::engine::protocol::FrameHeader;

inline constexpr std::size_t kControlJsonLimit = 65536;
inline constexpr std::size_t kLargeGraphJsonLimit = 262144;

// A move-only owner of one socket (or file) descriptor; -1 when empty. Reset and
// destruction shut the socket down in both directions and close it.
class Socket {
public:
    Socket() noexcept = default;
    explicit Socket(int descriptor) noexcept : descriptor_(descriptor) {}
    Socket(Socket&& other) noexcept : descriptor_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    void reset() noexcept;
    int get() const noexcept { return descriptor_; }
    int release() noexcept {
        const int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }
    explicit operator bool() const noexcept { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

struct Frame {
    orvex::engine::protocol::FrameHeader header;
    std::vector<std::uint8_t> payload;
};

// A caller's cancel function and deadline, lent to the transport while an operation may
// take long and must stay cancellable. Polls in slices of at most 10 ms.
struct GraphPreparationWait {
    const std::function<bool()>* cancel = nullptr;
    std::chrono::steady_clock::time_point deadline{};

    // Returns when the descriptor reports `events` (POLLIN or POLLOUT); throws
    // GraphPreparationCanceled when the cancel function says so, ConnectionClosed past
    // the deadline or when poll fails.
    void wait(int descriptor, short events) const;
    // Throws GraphPreparationCanceled when the cancel function returns true.
    void check() const;
};

// A connection thread's real-time priority hold. The transport uses only `armed`,
// `hold_until_ns` (steady clock) and `release`, which gives the thread its standard
// policy back (through `restore`, when set) and clears `armed`.
struct NativeGraphRequestPriority {
    bool armed = false;
    std::uint64_t hold_until_ns = 0;
    std::function<void()> restore;

    void release() noexcept;
};

// Overwrites a string's characters with zero bytes and empties it when it goes out of scope.
template <typename Text>
class WipeOnExit {
public:
    explicit WipeOnExit(Text& text) noexcept : text_(text) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wipe(text_); }

    // explicit_bzero: a wipe the compiler may not drop as a dead store.
    static void wipe(Text& text) noexcept {
        if (!text.empty()) ::explicit_bzero(text.data(), text.size());
        text.clear();
    }

private:
    Text& text_;
};

// Overwrites a byte buffer with zeros and empties it (for payloads that held the token).
void wipe_bytes(std::vector<std::uint8_t>& bytes) noexcept;

// True for 64 characters of 0-9 and a-f that are not all '0'.
bool is_token_text(std::string_view text) noexcept;

// ---- private paths and the token file ---------------------------------------------
void validate_private_parent(const std::filesystem::path& path);
std::string read_private_token(const std::filesystem::path& token_file);
void write_new_token_file(const std::filesystem::path& path, std::string_view token);

// ---- sockets ------------------------------------------------------------------------
Socket connect_socket(const std::filesystem::path& endpoint, std::int64_t timeout_ms);
// Fills `address` (zero-filled, family set, path plus a zero byte).
void unix_address(const std::filesystem::path& path, sockaddr_un& address);
void protect_socket_descriptor(int descriptor);
void set_socket_timeout(int descriptor, std::int64_t timeout_ms);
// The peer's effective user id (SO_PEERCRED); false when the kernel cannot tell.
bool peer_user(int descriptor, unsigned& uid) noexcept;

void write_exact(int descriptor, const void* bytes, std::size_t count, const GraphPreparationWait* wait = nullptr);
void read_exact(int descriptor, void* buffer, std::size_t count, const std::atomic<bool>* stop = nullptr,
                NativeGraphRequestPriority* priority = nullptr, const GraphPreparationWait* wait = nullptr);

// Writes the header and the payload with one gathered send (more only when the socket
// takes part of it).
void write_frame(int descriptor, orvex::engine::protocol::FrameHeader header, std::span<const std::uint8_t> payload,
                 bool allowLargeGraphPayload, const GraphPreparationWait* wait = nullptr);
Frame read_frame(int descriptor, const std::atomic<bool>* stop, bool allowLargeGraphPayload,
                 NativeGraphRequestPriority* priority = nullptr, std::uint32_t expected_graph_request_bytes = 0,
                 const GraphPreparationWait* wait = nullptr, bool allow_q128_bursts = false);
// The same, reading into `frame` so that its payload storage is reused.
void read_frame_into(Frame& frame, int descriptor, const std::atomic<bool>* stop, bool allowLargeGraphPayload,
                     NativeGraphRequestPriority* priority, std::uint32_t expected_graph_request_bytes,
                     const GraphPreparationWait* wait, bool allow_q128_bursts);

// A connection's frame reader that keeps what the socket delivered beyond the frame it
// reads, so that a frame usually costs one receive: the header and its payload arrive
// together, and bytes of a following frame wait in the buffer for the next read. Same
// contract as read_frame_into; one reader per connection, used by one thread.
//
// A read waits in poll for input, then receives without blocking: in the stop-flag mode (a
// service connection) in slices of 100 ms, or what is left of an armed priority hold; a
// client connection waits as long as the time-out it was given with wait_in_poll (the
// same as its socket's receive time-out). A reader told neither blocks in the receive.
class FrameReader {
public:
    FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    void read(Frame& frame, int descriptor, const std::atomic<bool>* stop, bool allowLargeGraphPayload,
              NativeGraphRequestPriority* priority = nullptr, std::uint32_t expected_graph_request_bytes = 0,
              const GraphPreparationWait* wait = nullptr, bool allow_q128_bursts = false);
    // Without a stop flag: wait at most `milliseconds` for input (-1: block in the receive).
    void wait_in_poll(int milliseconds) noexcept;
    // Bytes received but not yet read as frames.
    std::size_t buffered() const noexcept { return end_ - begin_; }

    static constexpr std::size_t kCapacity = 65536;

private:
    // One receive of at least one byte into `buffer` (at most `count`).
    std::size_t receive(int descriptor, std::uint8_t* buffer, std::size_t count, const std::atomic<bool>* stop,
                        NativeGraphRequestPriority* priority, const GraphPreparationWait* wait);

    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    int wait_ms_ = -1;
};

// ---- JSON payloads --------------------------------------------------------------------

// A parsed JSON payload. Integers in canonical unsigned form above 2^53 cannot be held
// exactly by the JSON value's double, so the document keeps their exact values (or that
// they exceed 64 bits) beside the tree; unsigned_member reads them from there while the
// document lives. Neither copyable nor movable: the member readers find it by address.
class JsonDocument {
public:
    JsonDocument(std::span<const std::uint8_t> bytes, std::size_t limit);
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;
    ~JsonDocument();

    const orvex::json::Value& value() const noexcept { return *root_; }

    struct ExactInteger {
        const orvex::json::Value* node;
        std::uint64_t value;
        bool overflow;
    };

private:
    std::unique_ptr<orvex::json::Value> root_;
    std::vector<ExactInteger> exact_;
    JsonDocument* previous_ = nullptr;
    friend std::uint64_t unsigned_member(const orvex::json::Object&, std::string_view, std::uint64_t, std::uint64_t);
};

std::vector<std::uint8_t> json_bytes(const orvex::json::Value& value, std::size_t limit);
const orvex::json::Object& object_value(const orvex::json::Value& value);
void exact_keys(const orvex::json::Object& object, std::initializer_list<std::string_view> names);
void exact_keys(const orvex::json::Object& object, std::span<const std::string_view> names);
const orvex::json::Value& member(const orvex::json::Object& object, std::string_view name);
std::uint64_t unsigned_member(const orvex::json::Object& object, std::string_view name, std::uint64_t minimum,
                              std::uint64_t maximum);
std::string string_member(const orvex::json::Object& object, std::string_view name);
// "service JSON boolean is invalid" unless the member is a boolean.
bool boolean_member(const orvex::json::Object& object, std::string_view name);

// ---- 64-bit identifiers as 16 lower-case hex digits ---------------------------------
std::string hex_u64(std::uint64_t value);
// Refuses any other length, characters outside 0-9/a-f and the all-zero value with
// IncompatibleError "invalid service session ID".
std::uint64_t parse_hex_u64(std::string_view text);
// Like parse_hex_u64 but accepts zero; refuses with "invalid hexadecimal gateway integer".
std::uint64_t parse_hex_u64_or_zero(std::string_view text);

// True for 64 characters of 0-9 and a-f that are not all '0' (effect and asset digests).
inline bool is_digest_text(std::string_view text) noexcept { return is_token_text(text); }

}  // namespace orvex::service::link
