#pragma once
// Test fixtures of the engine service link: a private directory under /tmp with a token
// file, and a scripted raw-frame server that plays the service's side frame by frame.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "client/handshake.hpp"
#include "client/link.hpp"
#include "client/location.hpp"
#include "json/json.hpp"

namespace orvex::service::testing {

namespace proto = orvex::engine::protocol;

class PrivateDirectory {
public:
    PrivateDirectory() {
        std::string pattern = "/tmp/orvex-link-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        ::chmod(path_.c_str(), 0700);
    }
    ~PrivateDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    Location location() const { return Location{path_ / "kova.sock", path_ / "auth-token"}; }

private:
    std::filesystem::path path_;
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A listening socket at the location's endpoint that serves one connection with a script.
class ScriptedServer {
public:
    using Script = std::function<void(int descriptor)>;

    ScriptedServer(const Location& location, Script script) : path_(location.endpoint) {
        listener_ = link::Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        link::unix_address(path_, address);
        if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_.get(), 4) != 0) {
            throw std::runtime_error("scripted server cannot listen");
        }
        thread_ = std::thread([this, script = std::move(script)] {
            link::Socket connection(::accept(listener_.get(), nullptr, nullptr));
            if (!connection) return;
            connection_.store(connection.get());
            try {
                script(connection.get());
            } catch (const std::exception& error) {
                failure_ = error.what();
            }
            // Wait until the client closes, so that replies are never cut short.
            char byte;
            while (::recv(connection.get(), &byte, 1, 0) > 0) {
            }
            connection_.store(-1);
            std::lock_guard lock(closing_);
        });
    }
    ~ScriptedServer() { join(); }

    // Ends the session: the client still connected sees the connection close.
    void join() {
        if (thread_.joinable()) {
            ::shutdown(listener_.get(), SHUT_RDWR);
            {
                std::lock_guard lock(closing_);
                const int connection = connection_.load();
                if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
            }
            thread_.join();
        }
        ::unlink(path_.c_str());
    }
    const std::string& failure() const { return failure_; }

private:
    std::filesystem::path path_;
    link::Socket listener_;
    std::atomic<int> connection_{-1};
    std::mutex closing_;  // keeps the connection open while join() shuts it down
    std::thread thread_;
    std::string failure_;
};

inline proto::FrameHeader response_to(const proto::FrameHeader& request, proto::MessageType type) {
    proto::FrameHeader header;
    header.type = type;
    header.flags = proto::FrameFlag::response;
    header.session_id = request.session_id;
    header.message_id = request.message_id;
    header.correlation_id = request.message_id;
    header.sequence = request.sequence;
    return header;
}

inline void send_frame(int descriptor, const proto::FrameHeader& header, const std::vector<std::uint8_t>& payload,
                       bool large = false) {
    link::write_frame(descriptor, header, payload, large);
}

inline void send_json(int descriptor, const proto::FrameHeader& header, std::string_view json, bool large = false) {
    send_frame(descriptor, header, bytes_of(json), large);
}

inline link::Frame receive(int descriptor, bool large = false, bool q128 = false) {
    return link::read_frame(descriptor, nullptr, large, nullptr, 0, nullptr, q128);
}

inline constexpr const char* kDigestA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline constexpr const char* kDigestB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// The service's side of the handshake with a HELLO_ACK payload the test may alter.
inline std::uint64_t serve_handshake(int descriptor, std::uint64_t session_id = 0x1234, bool pooled = true,
                                     const std::function<std::string(std::string)>& edit_ack = {}) {
    const link::Frame hello = receive(descriptor);
    std::string token;
    link::parse_hello(hello, token);
    std::string ack = text_of(link::hello_ack_payload(session_id, pooled, kDigestA, kDigestB));
    if (edit_ack) ack = edit_ack(ack);
    send_json(descriptor, link::hello_ack_header(session_id), ack);
    const link::Frame ping = receive(descriptor);
    link::validate_ping(ping, session_id);
    send_frame(descriptor, link::pong_header(session_id), link::pong_payload());
    return session_id;
}

inline std::string replace_once(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("replace_once: text not found");
    text.replace(at, from.size(), to);
    return text;
}

// Polls a condition that another thread makes true; fails after 10 s.
template <typename Condition>
bool eventually(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The message an action throws, or "accepted".
inline std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

}  // namespace orvex::service::testing
