#pragma once
// The errors of the engine service link, shared by the engine client, the discovery and
// the service's connection handlers. Callers tell the link's failures apart by class:
//   IncompatibleError   the peer broke the protocol (header, envelope, payload, identity);
//   AuthenticationError a private path, the token or the peer's user failed a check;
//   ConnectionClosed    the peer went away, an I/O call failed or a wait ran out.

#include <stdexcept>
#include <string>
#include <utility>

#include "gateway/effect_errors.hpp"

namespace orvex::service {

class IncompatibleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AuthenticationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ConnectionClosed : public std::runtime_error {
public:
    ConnectionClosed() : std::runtime_error("local service connection closed") {}
};

// A request the service refused with a reply rather than by ending the session: the
// refusal's code and the service's own text (the `what`). The session goes on.
class GatewayRequestRefused : public std::runtime_error {
public:
    GatewayRequestRefused(std::string code, const std::string& message)
        : std::runtime_error(message), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// Typed GRAPH_CREATE rejections whose texts are shown to the user.
}  // namespace orvex::service
