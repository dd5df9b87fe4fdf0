#include "app/backend/transport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/backend/settings.hpp"
#include "support/cloud_test.hpp"

using namespace orvex::plugin::backend;
using orvex::plugin::backend::testing::CloudTest;

namespace {

const std::string bearer_token = "token-for.tests_1";
const std::string conversation = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A clock a thousand times faster than the monotonic one, for deadline tests.
Clock fast_clock() {
    const auto start = std::chrono::steady_clock::now();
    return [start] {
        return 1000 * std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    };
}

class BackendTransport : public CloudTest {
protected:
    Request get(Resource kind, const std::string& path, std::uint64_t max = 65536, std::string bearer = {}) {
        Request r;
        r.resource = kind;
        r.url = server.base() + path;
        r.max_bytes = max;
        r.bearer = std::move(bearer);
        return r;
    }
    Request catalog(int page = 1, std::uint64_t max = 65536) {
        return get(Resource::public_catalog, "/Effects/v2?withPedals=true&page=" + std::to_string(page) + "&pageSize=100",
                   max);
    }
    Request turn() {
        Request r = get(Resource::preset_builder_write,
                        "/api/preset-builder/conversations/" + conversation + "/turns", 4096, bearer_token);
        r.body = "{}";
        r.prefer_async = true;
        return r;
    }
    void answer(const std::string& path, int status, std::string body) {
        server.on(path, [status, body](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, "application/json");
        });
    }
};

TEST_F(BackendTransport, sends_the_method_and_headers_of_each_kind) {
    answer("/Effects/v2", 200, R"({"count":0})");
    answer("/api/preset-builder/conversations/" + conversation + "/tone3000-discovery", 200, "{}");
    answer("/Purchases/effects", 200, "[1]");

    EXPECT_EQ(text(https_get(catalog())), R"({"count":0})");
    Request discovery = get(Resource::preset_builder_discovery,
                            "/api/preset-builder/conversations/" + conversation + "/tone3000-discovery", 4096, bearer_token);
    discovery.body = R"({"a":1})";
    discovery.planning_target = std::string(kPlanningTargetProfile);
    EXPECT_EQ(text(https_get(discovery)), "{}");
    EXPECT_EQ(text(https_get(get(Resource::customer_inventory, "/Purchases/effects", 1024, bearer_token))), "[1]");

    const auto seen = server.received();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_FALSE(seen[0].has_header("Authorization"));
    EXPECT_FALSE(seen[0].has_header("X-Preset-Client"));
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].body, R"({"a":1})");
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + bearer_token);
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].header("X-Preset-Client"), "macos-v1");
    EXPECT_EQ(seen[1].header("X-Preset-Target-Profile"), kPlanningTargetProfile);
    EXPECT_FALSE(seen[1].has_header("Prefer"));
    EXPECT_EQ(seen[2].method, "GET");
    EXPECT_EQ(seen[2].header("Authorization"), "Bearer " + bearer_token);
}

TEST_F(BackendTransport, error_statuses_become_http_failures) {
    server.on("/Effects/v2", [](const httplib::Request& q, httplib::Response& r) {
        const std::string page = q.get_param_value("page");
        if (page == "1") r.status = 401;
        if (page == "2") r.status = 500;
        if (page == "3") r.set_redirect("/Effects/v2/1/components", 302);
        if (page == "4") r.status = 202;
        if (page == "5") r.status = 403;
        r.set_content("{}", "application/json");
    });
    const struct {
        int page;
        int status;
        const char* message;
    } cases[] = {
        {1, 401, "Customer sign-in expired or was rejected"},
        {2, 500, "Customer request failed; check connection or retry later"},
        {3, 302, "Customer request failed; check connection or retry later"},
        {4, 202, "Customer request failed; check connection or retry later"},
        {5, 403, "This account cannot access the requested effect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        try {
            https_get(catalog(c.page));
            ADD_FAILURE() << "no failure";
        } catch (const HttpFailure& failure) {
            EXPECT_EQ(failure.status, c.status);
            EXPECT_STREQ(failure.what(), c.message);
            EXPECT_FALSE(failure.conflict);
            EXPECT_EQ(failure.limit, PresetRequestLimit::none);
        }
    }
    EXPECT_EQ(server.count("/Effects/v2/1/components"), 0u) << "the redirect was followed";
}

TEST_F(BackendTransport, preset_builder_answers_carry_limits_conflicts_and_async_acceptance) {
    const std::string turns = "/api/preset-builder/conversations/" + conversation + "/turns";
    const std::string other = "9f8fad5b-d9cb-469f-a165-70867728950e";
    std::atomic<int> mode{0};
    server.on(turns, [&](const httplib::Request&, httplib::Response& r) {
        switch (mode.load()) {
            case 0: r.status = 429; r.set_content(R"({"code":"plannerBusy"})", "application/json"); break;
            case 1: r.status = 429; r.set_content(R"({"code":"plannerBusy","pad":")" + std::string(1100, 'x') + "\"}", "application/json"); break;
            case 2: r.status = 429; r.set_content("busy", "text/plain"); break;
            case 3: r.status = 409; r.set_content(R"({"code":"revisionConflict","conversationId":")" + conversation + "\"}", "application/json"); break;
            case 4: r.status = 409; r.set_content(R"({"code":"revisionConflict","conversationId":")" + other + "\"}", "application/json"); break;
            default: r.status = 202; r.set_content(R"({"accepted":true})", "application/json"); break;
        }
    });
    const auto limit_of = [&](int m) {
        mode = m;
        try {
            https_get(turn());
        } catch (const HttpFailure& failure) {
            EXPECT_EQ(failure.status, 429);
            return failure.limit;
        }
        ADD_FAILURE() << "no failure";
        return PresetRequestLimit::none;
    };
    EXPECT_EQ(limit_of(0), PresetRequestLimit::planner_busy);
    EXPECT_EQ(limit_of(1), PresetRequestLimit::none);
    EXPECT_EQ(limit_of(2), PresetRequestLimit::none);

    mode = 3;
    EXPECT_THROW(https_get(turn()), PresetTurnRevisionConflict);
    mode = 4;
    try {
        https_get(turn());
        ADD_FAILURE() << "no failure";
    } catch (const HttpFailure& failure) {
        EXPECT_EQ(failure.status, 409);
        EXPECT_FALSE(failure.conflict);
    }
    mode = 5;
    EXPECT_EQ(text(https_get(turn())), R"({"accepted":true})");
    EXPECT_EQ(server.received().back().header("Prefer"), "respond-async");
}

TEST_F(BackendTransport, lengths_are_checked_against_the_announcement_and_the_limit) {
    server.on("/Effects/v2", [](const httplib::Request& q, httplib::Response& r) {
        const std::string page = q.get_param_value("page");
        if (page == "1") {  // announces 2000 bytes, sends 1500 and closes
            r.set_content_provider(2000, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0) {
                    const std::string part(1500, 'x');
                    sink.write(part.data(), part.size());
                    return true;
                }
                return false;
            });
        } else if (page == "2") {
            r.set_content("", "application/json");
        } else if (page == "3") {  // no announced length
            r.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
                sink.done();
                return true;
            });
        } else {
            r.set_content(std::string(static_cast<std::size_t>(std::stoi(page)), 'y'), "application/json");
        }
    });
    const auto failure = [&](const Request& r) {
        try {
            https_get(r);
        } catch (const TransferError& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    EXPECT_EQ(failure(catalog(1)), "incomplete");
    EXPECT_EQ(failure(catalog(2)), "empty");
    EXPECT_EQ(failure(catalog(3)), "empty");
    EXPECT_EQ(failure(catalog(5000, 4999)), "size-limit");
    EXPECT_EQ(https_get(catalog(5000, 5000)).size(), 5000u);
    // Large answers arrive whole through the reader's pieces.
    EXPECT_EQ(https_get(catalog(3000000, 4194304)).size(), 3000000u);
}

TEST_F(BackendTransport, progress_is_reported_and_its_failures_ignored) {
    answer("/Effects/v2", 200, std::string(100000, 'p'));
    Request r = catalog(1, 200000);
    std::vector<TransferProgress> seen;
    r.progress = [&](TransferProgress p) {
        seen.push_back(p);
        throw std::runtime_error("display failed");
    };
    EXPECT_EQ(https_get(r).size(), 100000u);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().received, 100000u);
    EXPECT_EQ(seen.back().total, 100000);
}

// A request that changes something on the server must reach it once: when the connection
// it went out on dies before any answer, the server may already have acted on it, so the
// transport reports the failure instead of sending the request again.
TEST_F(BackendTransport, a_request_that_changes_state_is_never_sent_twice) {
    answer("/Effects/v2", 200, "{}");
    const struct {
        Resource kind;
        const char* path;
        const char* method;
    } cases[] = {
        {Resource::fx_draft_create, "/effects/drafts", "POST"},
        {Resource::fx_quick_publish, "/effects/drafts/42/quick-publish", "POST"},
        {Resource::preset_builder_discovery, "/api/preset-builder/conversations/0f8fad5b-d9cb-469f-a165-70867728950e/tone3000-discovery", "PUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        server.on(c.path, [this](const httplib::Request& q, httplib::Response&) { server.drop_connection(q); });
        server.clear_received();
        // A read first leaves this thread a kept-alive connection for the next request.
        https_get(catalog());
        Request change = get(c.kind, c.path, 4096, bearer_token);
        change.body = R"({"prompt":"warm drive"})";
        try {
            https_get(change);
            ADD_FAILURE() << "no failure";
        } catch (const TransferError& e) {
            EXPECT_EQ(e.failure(), TransferFailure::connection);
        }
        EXPECT_EQ(server.count(c.path), 1u) << "the request was sent again";
        const auto seen = server.received();
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[1].method, c.method);
    }
    // The transport goes on working after the dropped connections.
    EXPECT_EQ(text(https_get(catalog())), "{}");
}

TEST_F(BackendTransport, silent_peers_time_out_and_cancellation_stops_a_waiting_transfer) {
    server.on("/Effects/v2", [&](const httplib::Request&, httplib::Response& r) {
        server.hold();
        r.set_content("{}", "application/json");
    });
    try {
        transfer(catalog(), fast_clock());
        ADD_FAILURE() << "no failure";
    } catch (const TransferError& e) {
        EXPECT_EQ(e.failure(), TransferFailure::timeout);
    }

    Request r = catalog(2);
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        while (server.count("/Effects/v2?page=2") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r.cancel->store(true);
    });
    try {
        https_get(r);
        ADD_FAILURE() << "no failure";
    } catch (const TransferError& e) {
        EXPECT_EQ(e.failure(), TransferFailure::cancelled);
    }
    canceller.join();
    server.release();
}

TEST_F(BackendTransport, an_event_stream_silent_for_ninety_seconds_times_out) {
    server.on("/ai/desktop/generate", [&](const httplib::Request&, httplib::Response& r) {
        r.set_chunked_content_provider("text/event-stream", [&](size_t offset, httplib::DataSink& sink) {
            if (offset == 0) {
                sink.write("data: 1\n\n", 9);
                return true;
            }
            server.hold();
            sink.done();
            return true;
        });
    });
    Request r = get(Resource::fx_generate, "/ai/desktop/generate", 65536, bearer_token);
    r.body = "{}";
    std::string chunks;
    r.on_chunk = [&](std::string_view chunk) { chunks += chunk; };
    try {
        transfer(r, fast_clock());
        ADD_FAILURE() << "no failure";
    } catch (const TransferError& e) {
        EXPECT_EQ(e.failure(), TransferFailure::timeout);
    }
    EXPECT_EQ(chunks, "data: 1\n\n");
    EXPECT_EQ(server.received().back().header("Accept"), "text/event-stream");
    server.release();
}

TEST_F(BackendTransport, an_untrusted_certificate_is_a_tls_failure_apart_from_an_unreachable_peer) {
    CloudSettings system_only = *cloud_settings();
    system_only.trusted_ca_file.clear();
    configure_cloud(system_only);
    try {
        https_get(catalog());
        ADD_FAILURE() << "the test server was trusted without its CA";
    } catch (const TransferError& e) {
        EXPECT_EQ(e.failure(), TransferFailure::connection);
        EXPECT_EQ(e.cause(), ConnectionCause::tls);
        EXPECT_NE(std::string(transfer_failure_text(e)).find("TLS"), std::string::npos);
    }
    EXPECT_EQ(server.count("/"), 0u) << "a request reached the untrusted server";

    // A closed port on loopback.
    CloudSettings closed = *cloud_settings();
    {
        // A port that was free a moment ago, closed again: nothing listens there.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        ::close(probe);
        closed.api_base = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }
    closed.trusted_ca_file = server.ca_file();
    configure_cloud(closed);
    Request r;
    r.resource = Resource::public_catalog;
    r.url = closed.api_base + "/Effects/v2/1/components";
    r.max_bytes = 100;
    try {
        https_get(r);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const TransferError& e) {
        EXPECT_EQ(e.failure(), TransferFailure::connection);
        EXPECT_EQ(e.cause(), ConnectionCause::unreachable);
        EXPECT_STREQ(transfer_failure_text(e), "Could not connect to the cloud service; check the connection");
    }
}

TEST_F(BackendTransport, a_request_outside_the_allow_list_never_reaches_the_server) {
    Request stray = catalog();
    stray.bearer = bearer_token;
    EXPECT_THROW(https_get(stray), std::runtime_error);
    Request elsewhere = catalog();
    elsewhere.url = "https://127.0.0.1:1/Effects/v2/1/components";
    EXPECT_THROW(https_get(elsewhere), std::runtime_error);
    EXPECT_EQ(server.received().size(), 0u);
}

TEST(BackendCheckedFetch, checks_the_answer_whatever_function_was_injected) {
    configure_cloud(default_cloud_settings());
    Request r;
    r.resource = Resource::public_catalog;
    r.url = default_cloud_settings().api_base + "/Effects/v2/1/components";
    r.max_bytes = 4;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    int calls = 0;
    const auto returning = [&](std::vector<std::uint8_t> bytes, bool cancel) -> FetchFunction {
        return [&calls, bytes, cancel, &r](const Request&) {
            ++calls;
            if (cancel) r.cancel->store(true);
            return bytes;
        };
    };
    const auto code = [&](const FetchFunction& f) {
        try {
            return text(fetch_checked(f, r));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(code(returning({'a', 'b', 'c', 'd'}, false)), "abcd");
    EXPECT_EQ(code(returning({'a', 'b', 'c', 'd', 'e'}, false)), "size-limit");
    EXPECT_EQ(code(returning({}, false)), "empty");
    EXPECT_EQ(code(returning({'a'}, true)), "cancelled");
    EXPECT_EQ(calls, 4);
    r.cancel->store(false);
    r.bearer = bearer_token;
    EXPECT_EQ(code(returning({'a'}, false)), "Public catalog must not send credentials");
    EXPECT_EQ(calls, 4);
}

// A stream that misbehaves on purpose.
class FaultyStream : public ResponseStream {
public:
    std::int64_t total = -1;
    std::vector<int> reads;  // results, in order; a positive one delivers that many 'z'
    std::size_t next = 0;
    std::int64_t total_length() override { return total; }
    bool exhausted() override { return next >= reads.size(); }
    int read(std::uint8_t* buffer, int size, const std::function<bool()>&) override {
        const int result = reads[next++];
        for (int i = 0; i < std::min(result, size); ++i) buffer[i] = 'z';
        return result;
    }
};

TEST(BackendReadResponse, refuses_faulty_streams) {
    configure_cloud(default_cloud_settings());
    Request r;
    r.resource = Resource::public_catalog;
    r.url = default_cloud_settings().api_base + "/Effects/v2/1/components";
    r.max_bytes = 10;
    const struct {
        const char* name;
        std::int64_t total;
        std::vector<int> reads;
        const char* outcome;
    } cases[] = {
        {"negative read", -1, {3, -1}, "read"},
        {"read above the request", -1, {20000}, "read"},
        {"zero before the end", -1, {3, 0, 2}, "read"},
        {"grows past the limit", -1, {6, 5}, "size-limit"},
        {"announced above the limit", 11, {1}, "size-limit"},
        {"short of the announcement", 8, {3, 4}, "incomplete"},
        {"exact announcement", 7, {3, 4}, "zzzzzzz"},
        {"unannounced", -1, {10}, "zzzzzzzzzz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyStream stream;
        stream.total = c.total;
        stream.reads = c.reads;
        std::string outcome;
        try {
            outcome = text(read_response(stream, r, {}));
        } catch (const TransferError& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(BackendTransportHelpers, encodes_spaces_high_bytes_and_path_plus_signs) {
    EXPECT_EQ(encoded_url("https://h/a b+c?d+e f"), "https://h/a%20b%2Bc?d+e%20f");
    EXPECT_EQ(encoded_url("https://h/a+b"), "https://h/a%2Bb");
    EXPECT_EQ(encoded_url("https://h/\xc3\xa9"), "https://h/%C3%A9");
    EXPECT_EQ(preset_request_limit(R"({"code":"turnLimit"})"), PresetRequestLimit::turn_limit);
    EXPECT_EQ(preset_request_limit(R"({"code":"other"})"), PresetRequestLimit::none);
    EXPECT_THROW(preset_request_limit("[]"), std::exception);
    EXPECT_STREQ(failure_code(static_cast<TransferFailure>(42)), "unknown");
}

// Exit while a transfer is stuck: the exit cancels it and does not hang.
TEST_F(BackendTransport, exit_cancels_running_transfers_and_refuses_new_ones) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    server.on("/Effects/v2", [&](const httplib::Request&, httplib::Response& r) {
        server.hold();
        r.set_content("{}", "application/json");
    });
    EXPECT_EXIT(
        {
            server.install_settings();
            std::thread stuck([&] {
                try {
                    https_get(catalog());
                } catch (const TransferError& e) {
                    std::fprintf(stderr, "stuck transfer: %s\n", e.what());
                }
            });
            stuck.detach();
            while (server.count("/Effects/v2") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "stuck transfer: cancelled");
    EXPECT_EXIT(
        {
            announce_departure();
            try {
                https_get(catalog());
            } catch (const TransferError& e) {
                std::fprintf(stderr, "after departure: %s\n", e.what());
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "after departure: cancelled");
    server.release();
}

}  // namespace
