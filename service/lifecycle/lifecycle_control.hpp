#pragma once
// Lifecycle control of the installed per-user service: ask it what it is doing
// (inspect) or ask it to stop once it is idle (drain). This is the client end; the
// service end runs on a probe server connection (serve_lifecycle).
//
// A lifecycle session: HELLO (lifecycle client version), PING, one LIFECYCLE request and
// its LIFECYCLE_RESULT, then the connection closes.

#include <cstdint>
#include <string>

#include "client/location.hpp"
#include "service/lifecycle.hpp"

namespace orvex::service {

// True for 64 characters 0-9/a-f that are not all '0', for both digests.
bool valid_lifecycle_identity(const LifecycleIdentity& identity) noexcept;

// The 11-key LIFECYCLE_RESULT object as JSON text.
std::string lifecycle_json(const LifecycleResult& result);

// Sends one lifecycle request to the service at `location` and returns its checked
// answer. `timeout_ms` (1 to 5000) bounds the connection and every read and write.
// Throws std::invalid_argument for a bad identity or time-out, AuthenticationError,
// IncompatibleError and ConnectionClosed (and the token file's errors) otherwise. The
// token and the hello bytes that carried it are wiped on every path.
LifecycleResult lifecycle_control(const Location& location, const LifecycleIdentity& identity, bool drain,
                                  std::int64_t timeout_ms);

}  // namespace orvex::service
