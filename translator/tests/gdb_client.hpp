// A scripted debugger for tests of the GDB stub: it connects to the stub over loopback
// TCP, sends packets with their checksums and reads the replies.
#pragma once

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace gdbtest {

inline int free_loopback_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, (sockaddr *)&a, sizeof a) != 0 || getsockname(s, (sockaddr *)&a, &len) != 0) return -1;
    close(s);
    return ntohs(a.sin_port);
}

class Debugger {
public:
    explicit Debugger(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, (sockaddr *)&a, sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~Debugger() {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void send_raw(const std::string &bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
    void send(const std::string &payload) {
        unsigned sum = 0;
        for (unsigned char c : payload) sum += c;
        char tail[4];
        snprintf(tail, sizeof tail, "#%02x", sum & 0xffu);
        send_raw("$" + payload + tail);
    }
    // Next reply payload (acknowledgements skipped), or "<closed>" / "<timeout>".
    std::string reply() {
        std::string payload;
        int c;
        do {
            c = byte();
            if (c < 0) return c == -2 ? "<timeout>" : "<closed>";
        } while (c != '$');
        while ((c = byte()) != '#') {
            if (c < 0) return "<closed>";
            payload.push_back((char)c);
        }
        byte();
        byte();
        return payload;
    }
    std::string ask(const std::string &payload) {
        send(payload);
        return reply();
    }

private:
    int byte() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) != 1) return -2;
        unsigned char c;
        return recv(fd_, &c, 1, 0) == 1 ? c : -1;
    }
    int fd_ = -1;
};

// One line of the stub's standard error (its listening and connected notices).
inline std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

}  // namespace gdbtest
