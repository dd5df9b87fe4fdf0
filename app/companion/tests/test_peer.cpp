// A plug-in host stand-in: connects to the effects socket given as the first argument,
// sends one frame and prints the reply frame's payload.
//   test_peer <socket path> <payload>        sends the payload as it is
//   test_peer <socket path> --hex <bytes>    sends the hexadecimal bytes raw, no framing
// Exit status: 0 a reply arrived, 3 the connection failed or closed without a reply.
#include <cstdio>
#include <cstring>
#include <string>

#include "app/companion/link_transport.hpp"

using namespace orvex::plugin::hosted_commerce;

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof where.sun_path) return 2;
    std::strcpy(where.sun_path, argv[1]);
    try {
        Socket connection = connect_to(where);
        timeout(connection.get(), client_receive_seconds);
        if (argc == 4 && std::string(argv[2]) == "--hex") {
            std::string bytes;
            for (const char* at = argv[3]; at[0] != 0 && at[1] != 0; at += 2)
                bytes.push_back(static_cast<char>(std::stoi(std::string(at, 2), nullptr, 16)));
            write_bytes(connection.get(), bytes.data(), bytes.size());
        } else {
            write_message(connection.get(), argv[2], request_frame_limit);
        }
        const std::string reply = read_message(connection.get(), reply_frame_limit);
        std::fwrite(reply.data(), 1, reply.size(), stdout);
        return 0;
    } catch (const std::exception&) {
        return 3;
    }
}
