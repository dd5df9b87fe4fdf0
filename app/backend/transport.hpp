#pragma once

// Moving a validated Request over HTTPS.
//
//   - the fetch function: every cloud client receives one by injection and calls it only
//     through `fetch_checked`, which validates the request and checks the answer against
//     the request's cancel flag and byte limit whatever function was injected;
//   - `https_get`, the production fetch function, on libcurl: certificate and host-name
//     checks always on, the trusted CA bundle a setting, 15 s to connect, no redirects,
//     an overall deadline per kind, a cancel flag that stops every phase;
//   - `read_response`, which reads an answer stream under the request's limit, deadline,
//     cancel flag and callbacks.
//
// A process-wide departure registry lets the process exit while transfers run: at exit
// open streams are cancelled, new transfers refused, and the exit waits at most 4 s.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/backend/errors.hpp"
#include "app/backend/request.hpp"

namespace orvex::plugin::backend {

using FetchFunction = std::function<std::vector<std::uint8_t>(const Request&)>;
// Elapsed milliseconds.
using Clock = std::function<std::int64_t()>;

std::vector<std::uint8_t> fetch_checked(const FetchFunction& fetch, const Request& request);

// The production fetch function.
std::vector<std::uint8_t> https_get(const Request& request);
// `https_get` on a given clock (milliseconds since the transfer began); an empty clock is
// the monotonic one. The clock decides the deadlines only.
std::vector<std::uint8_t> transfer(const Request& request, Clock clock);

// A pull view of an answer body.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // The length the server announced, -1 when none.
    virtual std::int64_t total_length() = 0;
    // True once every byte has been read and the answer ended without error.
    virtual bool exhausted() = 0;
    // Waits for data and reads up to `size` bytes: the count read, 0 at the end, or a
    // negative value for an error or when `interrupt` returned true while waiting.
    virtual int read(std::uint8_t* buffer, int size, const std::function<bool()>& interrupt) = 0;
};

std::vector<std::uint8_t> read_response(ResponseStream& stream, const Request& request, Clock clock);

// The deadline of one transfer of that kind, in milliseconds.
std::int64_t transfer_deadline_ms(Resource kind) noexcept;

// Percent-encodes spaces, bytes of 0x80 and above, and '+' before the first '?'.
std::string encoded_url(std::string_view url);

PresetRequestLimit preset_request_limit(std::string_view answer);
bool is_preset_turn_revision_conflict(const Request& request, int status, std::string_view answer);

// Sets the departing flag once and cancels every open stream.
void announce_departure();
bool departing() noexcept;

}  // namespace orvex::plugin::backend
