// Session handlers after the handshake. The gateway request loop and the lifecycle end
// are not served yet: a gateway or lifecycle session ends after its PONG, as a probe
// session does, and the service closes the connection.

#include "service/probe_server_impl.hpp"

namespace orvex::service {

void ProbeServer::Impl::serve_gateway(int, std::uint64_t) {}

void ProbeServer::Impl::serve_lifecycle(int, std::uint64_t) {}

}  // namespace orvex::service
