#pragma once
// The errors of the engine service link, shared by the engine client, the discovery and
// the service's connection handlers. Callers tell the link's failures apart by class:
//   IncompatibleError   the peer broke the protocol (header, envelope, payload, identity);
//   AuthenticationError a private path, the token or the peer's user failed a check;
//   ConnectionClosed    the peer went away, an I/O call failed or a wait ran out.

#include <stdexcept>
#include <string>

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

// Typed GRAPH_CREATE rejections whose texts are shown to the user.
}  // namespace orvex::service
