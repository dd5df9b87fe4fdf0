// A listener of a suite's own on the user's private companion socket, standing in for the
// standalone application's effects service: every connection's received bytes are kept;
// the answer is chosen per test (a fixed reply, a close, an oversized frame, or a script).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/companion/link_transport.hpp"
#include "app/plugin/hosted_commerce.hpp"

namespace orvex::plugin::hosted_commerce::test_link {

class Listener {
public:
    enum class Answer { reply, close, oversized, scripted };
    using Script = std::function<Reply(const Request&)>;

    explicit Listener(Answer answer) : answer_(answer), socket_(open_listener(address(true))) {
        thread_ = std::thread([this] { run(); });
    }
    // Answers every request with what the script makes of it.
    explicit Listener(Script script) : Listener(Answer::scripted) { script_ = std::move(script); }
    ~Listener() {
        ::shutdown(socket_.get(), SHUT_RDWR);
        thread_.join();
        ::unlink(address(false).sun_path);
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void run() {
        for (;;) {
            const int fd = ::accept(socket_.get(), nullptr, nullptr);
            if (fd < 0) return;
            Socket connection(fd);
            timeout(fd, 20);
            std::string got;
            unsigned char header[4];
            bool framed = false;
            try {
                read_bytes(fd, header, 4);
                const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                             (std::uint32_t{header[2]} << 8) | header[3];
                got.resize(length);
                read_bytes(fd, got.data(), length);
                framed = true;
            } catch (const std::exception&) {
                // The peer closed; what arrived is recorded (nothing, for a refused peer).
            }
            {
                std::lock_guard lock(mutex_);
                received_.push_back(got);
            }
            if (!framed) continue;
            try {
                if (answer_ == Answer::reply) {
                    write_message(fd, detail::encode_reply(outcome_only(Outcome::done)), reply_frame_limit);
                } else if (answer_ == Answer::scripted) {
                    Script script;
                    {
                        std::lock_guard lock(mutex_);
                        script = script_;
                    }
                    write_message(fd, detail::encode_reply(script(detail::decode_request(got).second)), reply_frame_limit);
                } else if (answer_ == Answer::oversized) {
                    const std::string body = "{\"outcome\":2}" + std::string(reply_frame_limit + 1 - 13, ' ');
                    const unsigned char big[4] = {0, 1, 0, 1};  // 65537
                    write_bytes(fd, big, 4);
                    write_bytes(fd, body.data(), body.size());
                }
            } catch (const std::exception&) {
            }
        }
    }

    Answer answer_;
    Script script_;
    Socket socket_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
};

}  // namespace orvex::plugin::hosted_commerce::test_link
