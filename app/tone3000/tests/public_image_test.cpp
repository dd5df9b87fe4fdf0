// Public TONE3000 images over real TLS from the cloud stand-in, reached under the asset
// host's own name: what is accepted, every refusal, the limits, a cancel and a silent peer.
#include <gtest/gtest.h>

#include <httplib.h>

#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/backend/errors.hpp"
#include "app/backend/transport.hpp"
#include "app/tone3000/public_image_fetch.hpp"
#include "support/cloud_test.hpp"

namespace {
using namespace orvex::plugin::backend;

constexpr std::uint64_t kLimit = 1000;
// A stall of 400 ms ends a fetch: for the peers that never answer. Fetches that must get an
// answer or a refusal take the program's own limits, which a loaded machine cannot miss.
const ImageFetchTimeouts kShort{400, 5000, 6000, 50};

class PublicImageTest : public orvex::plugin::backend::testing::CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        const auto body = [](std::string type, std::size_t size, int status = 200) {
            return [type, size, status](const httplib::Request&, httplib::Response& r) {
                r.status = status;
                r.set_content(std::string(size, 'x'), type);
            };
        };
        const std::pair<const char*, orvex::plugin::backend::testing::Handler> routes[] = {
            {"/cover.png", body("image/png", 300)},
            {"/cover.jpg", body("image/jpeg", 300)},
            {"/typed.png", body("image/png; charset=binary", 30)},
            {"/anim.png", body("image/gif", 300)},
            {"/nothing.png", body("image/png", 0)},
            {"/denied.png", body("image/png", 10, 401)},
            {"/missing.png", body("text/plain", 10, 404)},
            {"/exact.png", body("image/png", kLimit)},
            {"/announced.png", body("image/png", kLimit + 1)},
            {"/moved.png",
             [](const httplib::Request&, httplib::Response& r) {
                 r.status = 302;
                 r.set_header("Location", "https://assets.tone3000.com/cover.png");
             }},
            {"/streamed.png",
             [](const httplib::Request&, httplib::Response& r) {
                 r.set_chunked_content_provider("image/png", [](std::size_t offset, httplib::DataSink& sink) {
                     if (offset > kLimit) {
                         sink.done();
                         return true;
                     }
                     const std::string chunk(100, 'x');
                     return sink.write(chunk.data(), chunk.size());
                 });
             }},
            {"/drip.png",
             [](const httplib::Request&, httplib::Response& r) {
                 r.set_chunked_content_provider("image/png", [](std::size_t offset, httplib::DataSink& sink) {
                     if (offset >= 500) {
                         sink.done();
                         return true;
                     }
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                     return sink.write("x", 1);
                 });
             }},
            {"/silent.png", [this](const httplib::Request&, httplib::Response&) { server.hold(); }},
        };
        for (const auto& [path, handler] : routes) server.on(path, handler);
    }

    static Request image(const std::string& name, CancelFlag cancel = nullptr) {
        Request r;
        r.resource = Resource::model_image;
        r.url = "https://" + cloud_settings()->tone3000_asset_host + "/" + name;
        r.max_bytes = kLimit;
        r.cancel = std::move(cancel);
        return r;
    }
    std::vector<std::uint8_t> fetch(const Request& r, const ImageFetchTimeouts& t = ImageFetchTimeouts{}) {
        return fetch_public_tone3000_image(r, departing_, t);
    }
    // "ok <size>", the failure's code word, or "http <status> <message>".
    std::string outcome(const Request& r, const ImageFetchTimeouts& t = ImageFetchTimeouts{}) {
        try {
            return "ok " + std::to_string(fetch(r, t).size());
        } catch (const TransferError& e) {
            return e.what();
        } catch (const HttpFailure& e) {
            return "http " + std::to_string(e.status) + " " + e.what();
        } catch (const std::exception& e) {
            return std::string("error ") + e.what();
        }
    }

    std::atomic<bool> departing_{false};
};

TEST_F(PublicImageTest, accepts_png_and_jpeg_and_refuses_everything_else) {
    const std::pair<const char*, std::string> cases[] = {
        {"cover.png", "ok 300"},
        {"cover.jpg", "ok 300"},
        {"typed.png", "ok 30"},
        {"exact.png", "ok 1000"},
        {"anim.png", "read"},
        {"nothing.png", "empty"},
        {"announced.png", "size-limit"},
        {"streamed.png", "size-limit"},
        {"moved.png", "http 302 Customer request failed; check connection or retry later"},
        {"denied.png", "http 401 Customer sign-in expired or was rejected"},
        {"missing.png", "http 404 Customer request failed; check connection or retry later"},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(outcome(image(name)), expected);
    }
    // The redirect was not followed.
    EXPECT_EQ(server.count("/cover.png"), 1u);
}

TEST_F(PublicImageTest, https_get_routes_public_images_to_the_private_transfer) {
    EXPECT_EQ(https_get(image("cover.png")).size(), 300u);
    try {
        (void)https_get(image("anim.png"));
        ADD_FAILURE();
    } catch (const TransferError& e) {
        EXPECT_EQ(e.failure(), TransferFailure::read);
    }
}

TEST_F(PublicImageTest, refuses_requests_it_must_not_send) {
    Request bearer = image("cover.png");
    bearer.bearer = "token";
    EXPECT_EQ(outcome(bearer), "error Unsupported model image request");
    Request body = image("cover.png");
    body.body = "{}";
    // The allow-list refuses a model image request with a body before the fetch looks at it.
    EXPECT_EQ(outcome(body), "error Unsupported request body");
    Request other = image("cover.png");
    other.url = cloud_settings()->store_base + "orvex-audio-pedal-images/cover.png";
    EXPECT_EQ(outcome(other), "connection");
    EXPECT_EQ(outcome(image("cover.png", std::make_shared<std::atomic<bool>>(true))), "cancelled");
    departing_ = true;
    EXPECT_EQ(outcome(image("cover.png")), "cancelled");
    EXPECT_EQ(server.count("/"), 0u);
}

TEST_F(PublicImageTest, a_cancel_ends_a_slow_download) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto result = std::async(std::launch::async, [&] { return outcome(image("drip.png", cancel), ImageFetchTimeouts{}); });
    while (server.count("/drip.png") == 0) std::this_thread::yield();
    cancel->store(true);
    EXPECT_EQ(result.get(), "cancelled");
}

TEST_F(PublicImageTest, a_silent_peer_times_out) {
    EXPECT_EQ(outcome(image("silent.png"), kShort), "timeout");
    server.release();

    // A socket that accepts connections and never speaks TLS.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    CloudSettings settings = *cloud_settings();
    settings.connect_to = {settings.tone3000_asset_host + ":443:127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
    configure_cloud(settings);
    EXPECT_EQ(outcome(image("cover.png"), kShort), "timeout");
    ::close(listener);
}

TEST_F(PublicImageTest, a_client_trusting_only_the_system_authorities_refuses_the_server) {
    CloudSettings settings = *cloud_settings();
    settings.trusted_ca_file.clear();
    configure_cloud(settings);
    EXPECT_EQ(outcome(image("cover.png")), "connection");
    EXPECT_EQ(server.count("/cover.png"), 0u);
}

}  // namespace
