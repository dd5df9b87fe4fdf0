// orvex-service-probe SOCKET TOKEN_FILE: authenticates with the engine service at that
// location, prints what its handshake reports and exits 0 (1 on any failure).

#include <iostream>

#include "client/discovery.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: orvex-service-probe SOCKET TOKEN_FILE\n";
        return 1;
    }
    try {
        const orvex::service::HelloAck ack = orvex::service::probe(orvex::service::Location{argv[1], argv[2]}, 2000);
        std::cout << "Client reached the service: session=" << ack.session_id
                  << " runtime_image_sha256=" << ack.runtime_image_sha256 << " arm_host_sha256=" << ack.arm_host_sha256
                  << " pooled=" << (ack.pooled_runtime ? 1 : 0) << '\n';
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "probe failed: " << error.what() << '\n';
        return 1;
    }
}
