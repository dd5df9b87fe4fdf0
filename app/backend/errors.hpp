#pragma once

// The typed failures every cloud client reacts to.

#include <cstdint>
#include <stdexcept>

namespace orvex::plugin::backend {

enum class TransferFailure : int {
    connection = 0,  // no answer could be had, or the answer had no HTTP status
    timeout = 1,
    incomplete = 2,  // the stream ended before the announced length
    empty = 3,
    size_limit = 4,
    read = 5,
    cancelled = 6,
};

// Why a `connection` failure happened, where the transport knows: the user-facing text
// tells a secure-connection (certificate or TLS handshake) failure apart from a peer that
// could not be reached. The code word stays "connection" for every cause.
enum class ConnectionCause : int {
    unknown = 0,
    unreachable = 1,   // name lookup, refused or timed-out connection
    tls = 2,           // TLS handshake failed or the certificate was not trusted
};

// "connection", "timeout", "incomplete", "empty", "size-limit", "read", "cancelled";
// "unknown" for any other value.
const char* failure_code(TransferFailure failure) noexcept;

class TransferError : public std::runtime_error {
public:
    explicit TransferError(TransferFailure failure, ConnectionCause cause = ConnectionCause::unknown);
    TransferFailure failure() const noexcept { return failure_; }
    ConnectionCause cause() const noexcept { return cause_; }

private:
    TransferFailure failure_;
    ConnectionCause cause_;
};

// A text for the user: never a URL, a token or a host, only what went wrong.
const char* transfer_failure_text(const TransferError& error) noexcept;

enum class PresetRequestLimit : int {
    none = 0,
    daily_request_limit = 1,
    monthly_prompt_limit = 2,
    planner_busy = 3,
    conversation_limit = 4,
    turn_limit = 5,
};

// An answer with an HTTP status other than success.
class HttpFailure : public std::runtime_error {
public:
    HttpFailure(int status, bool conflict, PresetRequestLimit limit);
    int status;
    bool conflict;             // only ever true for 409
    PresetRequestLimit limit;  // only ever set for 429
};

class PresetTurnRevisionConflict : public std::runtime_error {
public:
    PresetTurnRevisionConflict() : std::runtime_error("Preset Builder conversation revision changed") {}
};

}  // namespace orvex::plugin::backend
