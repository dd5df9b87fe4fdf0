#pragma once
// The errors of the engine service link, shared by the engine client, the discovery and
// the service's connection handlers. Callers tell the link's failures apart by class:
//   IncompatibleError   the peer broke the protocol (header, envelope, payload, identity);
//   AuthenticationError a private path, the token or the peer's user failed a check;
//   ConnectionClosed    the peer went away, an I/O call failed or a wait ran out.

#include <stdexcept>
#include <string>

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
class RawEffectUnsupported : public std::runtime_error {
public:
    RawEffectUnsupported()
        : std::runtime_error("A local effect does not have a supported Veltrix entrypoint or DSP version.") {}
};

class NativeModelUnsupported : public std::runtime_error {
public:
    NativeModelUnsupported() : std::runtime_error("This NAM model could not be loaded. Choose a different model.") {}
};

}  // namespace orvex::service
