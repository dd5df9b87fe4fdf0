// Runs under with_keyring.sh: the effects service with the real customer account, the
// keyring and the loopback TLS stand-in of the cloud (with its FX builder drafts and its
// TONE3000 and model routes), on a steady clock the test moves.

// The model fixtures (Eigen) come before cpp-httplib, whose <resolv.h> defines `_res`.
#include "library_fixtures.hpp"

#include "app/companion/effects_service.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/backend/credential_store.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/settings.hpp"
#include "app/companion/platform/code_check.hpp"
#include "app/companion/platform/peer_identity.hpp"
#include "app/companion/saved_build_scope.hpp"
#include "app/juce/module_pools.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/library/model_presentation.hpp"
#include "catalog/sha256.hpp"
#include "json/json.hpp"
#include "platform/data_folder.hpp"
#include "support/cloud_test.hpp"
#include "support/fx_builder_cloud.hpp"
#include "tone3000_cloud.hpp"

extern char** environ;

namespace orvex::plugin::hosted_commerce {
namespace {

namespace fs = std::filesystem;
namespace json = orvex::json;
namespace lt = orvex::library_test;
using backend::testing::CloudTest;
using std::chrono::steady_clock;

constexpr const char* password = "correct horse";

// A made-up peer, distinct for each n; no running process has it.
AuditToken process(std::uint8_t n) {
    AuditToken token{};
    token[0] = n;
    return token;
}

// The token of a process that runs (this one by default).
AuditToken running_process(pid_t pid = ::getpid()) {
    return *platform::audit_token_of(platform::PeerCredentials{pid, ::getuid(), ::getgid()});
}

// A child process that runs until it is ended.
class ChildProcess {
public:
    ChildProcess() {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        char* arguments[] = {const_cast<char*>("cat"), nullptr};
        if (::posix_spawnp(&pid_, "cat", &actions, nullptr, arguments, environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        input_ = input[1];
    }
    ~ChildProcess() { end(); }
    pid_t pid() const { return pid_; }
    // Ends it and waits until it is gone.
    void end() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int input_ = -1;
};

// Whether the service has closed a connection (its end reads as closed), waiting at most
// `wait`.
bool closed_by_service(const Socket& connection, std::chrono::milliseconds wait) {
    pollfd p{connection.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte = 0;
    return ::recv(connection.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

// The service accepting on a listener of its own in a private folder, on a thread, and
// clients in this process (a host program as far as the service can tell).
class RunningService {
public:
    explicit RunningService(EffectsService& service) {
        char pattern[] = "/tmp/orvex-service-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) folder_ = pattern;
        where_ = address_in(folder_, false);
        Socket listener = open_listener(where_);
        listener_ = listener.get();
        thread_ = std::thread([&service, this, listener = std::move(listener)]() mutable {
            service.run(std::move(listener));
            ended = true;
        });
    }
    ~RunningService() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        fs::remove_all(folder_);
    }
    const sockaddr_un& where() const { return where_; }
    // Connected, sending nothing yet; each wait is bounded so that a fault fails the test.
    Socket connect() const { return connect_to(where_, 30); }
    // One exchange, until the service has closed its end too.
    Reply exchange(const std::string& request) const {
        Socket connection = connect();
        const Reply reply = exchange_on(connection, request);
        closed_by_service(connection, std::chrono::seconds(30));
        return reply;
    }
    static Reply exchange_on(const Socket& connection, const std::string& request) {
        write_message(connection.get(), request, request_frame_limit);
        return detail::decode_reply(read_message(connection.get(), reply_frame_limit));
    }

    std::atomic<bool> ended{false};

private:
    std::string folder_;
    sockaddr_un where_{};
    int listener_ = -1;
    std::thread thread_;
};

// Uses up every descriptor this process may open (its soft limit lowered to just above
// the highest one open), and puts everything back when it ends.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
        spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        take_back();
    }
    // Takes the descriptors that were given back since.
    void take_back() {
        for (int fd; (fd = ::fcntl(spare_, F_DUPFD_CLOEXEC, 0)) >= 0;) fillers_.push_back(fd);
    }
    // Gives `count` descriptors back.
    void give_back(std::size_t count) {
        for (; count > 0 && !fillers_.empty(); --count) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~DescriptorsUsedUp() {
        for (const int fd : fillers_) ::close(fd);
        ::close(spare_);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool full() const { return errno == EMFILE && !fillers_.empty(); }

private:
    rlimit saved_{};
    int spare_ = -1;
    std::vector<int> fillers_;
};

std::string token_of(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

std::string sign_in_message(const std::string& email, const std::string& secret) {
    return "L" + email + std::string(1, '\0') + secret;
}

// The tree's ARM gain effect, built by the armhf sub-build.
std::string gain_effect() {
    std::ifstream in(ORVEX_COMPANION_TEST_GAIN_EFFECT, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a host process (the test peer program) reads back after sending `request` to
// the service over a socket of its own.
std::string over_socket(EffectsService& service, const std::string& request) {
    char pattern[] = "/tmp/orvex-service-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return {};
    const auto where = address_in(pattern, false);
    Socket listener = open_listener(where);
    char* arguments[] = {const_cast<char*>(ORVEX_COMPANION_TEST_PEER), const_cast<char*>(where.sun_path),
                         const_cast<char*>(request.c_str()), nullptr};
    int output[2];
    if (::pipe(output) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, ORVEX_COMPANION_TEST_PEER, &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string printed;
    if (spawned == 0) {
        service.serve(Socket(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        char chunk[4096];
        for (ssize_t got; (got = ::read(output[0], chunk, sizeof chunk)) > 0;) printed.append(chunk, got);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) printed.clear();
    }
    ::close(output[0]);
    fs::remove_all(pattern);
    return printed;
}

catalog::Effect owned_effect(std::uint32_t id) {
    catalog::Effect effect;
    effect.id = id;
    effect.guid = "11111111-2222-3333-4444-" + std::string(12 - std::to_string(id).size(), '0') + std::to_string(id);
    effect.name = "Effect " + std::to_string(id);
    effect.author = "Maker";
    effect.version = "1.0.0";
    effect.category = "Drive";
    return effect;
}

// The user's data folder of this run (XDG_DATA_HOME), a private one made for it: what a
// test writes there (the list of admitted hosts) never reaches the user's own.
class PrivateDataHome {
public:
    PrivateDataHome() {
        std::string pattern = (fs::temp_directory_path() / "orvex-effects-service-data-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        ::setenv("XDG_DATA_HOME", path_.c_str(), 1);
    }
    ~PrivateDataHome() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

private:
    fs::path path_;
};

// The user's file of admitted plug-in hosts, written with these lines (program paths or
// digests) as a user does.
void admit_hosts(const std::vector<std::string>& lines) {
    static const PrivateDataHome data_home;
    const fs::path folder = orvex::platform::user_data_folder();
    fs::create_directories(folder);
    const fs::path file = folder / platform::admitted_hosts_file_name;
    {
        std::ofstream out(file, std::ios::trunc);
        for (const auto& line : lines) out << line << "\n";
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// This program and the test peer program stand in for plug-in hosts the user admitted. A
// host must be a program no one else may write: a build made with a umask that lets the
// group write gets that taken back, as a user admitting such a host would have to.
std::vector<std::string> test_hosts() {
    std::vector<std::string> hosts = {fs::read_symlink("/proc/self/exe").string(),
                                      fs::canonical(ORVEX_COMPANION_TEST_PEER).string()};
    for (const std::string& host : hosts) {
        // Only when there is something to take back: a change of mode, even to the same
        // mode, changes the file's status time, and another suite reading the same program
        // for its digest at that moment would see it change.
        std::error_code ignored;
        constexpr auto writable = fs::perms::group_write | fs::perms::others_write;
        if ((fs::status(host, ignored).permissions() & writable) != fs::perms::none)
            fs::permissions(host, writable, fs::perm_options::remove, ignored);
    }
    return hosts;
}

class EffectsServiceTest : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        admit_hosts(test_hosts());
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        folder = fs::temp_directory_path() / ("orvex-effects-service-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(folder);
        fs::create_directories(folder / "Effects");
        slot = backend::make_keyring_store("test.effects-service." + name);
        store = backend::make_selected_login_store(backend::make_keyring_store("test.effects-service.legacy." + name),
                                                   slot, folder / "selected-session-v2");
        server.on("/Users/auth/email", [this](const httplib::Request& q, httplib::Response& r) {
            const json::Value body = json::parse(q.body, 4);
            const std::string email = body.asObject().at("email").asString();
            if (body.asObject().at("password").asString() != password) {
                r.status = 401;
                r.set_content("{}", "application/json");
                return;
            }
            const std::string id = email.rfind("other", 0) == 0 ? "8" : "7";
            ++issued;
            const std::string reply =
                R"({"data":{"authenticationData":{"id":")" + id + R"(","accessToken":{"value":"access-)" +
                std::to_string(issued) + R"(","expirationTime":4000000000},"refreshToken":{"value":"refresh-)" +
                std::to_string(issued) + R"(","expirationTime":4000000000}},"authenticatedUser":{"id":)" + id +
                R"(,"email":")" + email + "\"}}}";
            r.set_content(reply, "application/json");
        });
        server.on("/Purchases/desktop/effects", [this](const httplib::Request&, httplib::Response& r) {
            json::Array data;
            for (std::uint32_t id = 1; id <= owned_count; ++id)
                data.push_back(json::Object{{"purchasedEffect", json::Object{{"item", json::parse(owned_effect(id).to_json(), 64)}}}});
            r.set_content(json::stringify(json::Value(json::Object{{"data", data}, {"count", owned_count}})),
                          "application/json");
        });
        account = make_account();
        service = std::make_unique<EffectsService>(account, LocalEffectLibrary{folder / "Effects"},
                                                   [this] { return clock; });
    }
    // The account on the test's own wall clock, fetching through `fetch` when given.
    std::shared_ptr<backend::CustomerAccount> make_account(backend::FetchFunction fetch = backend::https_get) {
        return std::make_shared<backend::CustomerAccount>(store, std::move(fetch), [this] { return unix_now.load(); });
    }
    void TearDown() override {
        service.reset();
        account.reset();
        try {
            slot->erase();
        } catch (...) {
        }
        fs::remove_all(folder);
        CloudTest::TearDown();
    }

    // The reply, or nothing when the service abandons the connection.
    std::optional<Reply> send(std::string message, AuditToken peer = process(1)) {
        try {
            return service->dispatch(message, peer, std::make_shared<std::atomic<bool>>(false));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::optional<Reply> act(Request request, int client = 1, AuditToken peer = process(1)) {
        return send(detail::encode_request(token_of(client), request), peer);
    }
    static Request of(Action action) {
        Request request;
        request.action = action;
        return request;
    }
    static Request page(std::uint32_t offset) {
        Request request = of(Action::OwnedPage);
        request.ownedOffset = offset;
        return request;
    }
    // The account owns `effect`: its catalog and owned records, its download link and
    // the binary are served.
    void offer(const catalog::Effect& effect, const std::string& binary) {
        const std::string id = std::to_string(effect.id);
        const std::string record = "{\"data\":" + effect.to_json() + "}";
        const std::string owned_record = "{\"data\":{\"purchasedEffect\":{\"item\":" + effect.to_json() + "}}}";
        server.on("/Effects/v2/" + id, [record](const httplib::Request&, httplib::Response& r) {
            r.set_content(record, "application/json");
        });
        for (const std::string& path : {"/Purchases/effects/" + id, "/Purchases/desktop/effects/" + id})
            server.on(path, [owned_record](const httplib::Request&, httplib::Response& r) {
                r.set_content(owned_record, "application/json");
            });
        server.on("/Effects/v2/" + id + "/components", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"data\":[]}", "application/json");
        });
        const std::string file = "/orvex-audio-effect-files-v2/e" + id + ".so";
        const std::string link = "{\"data\":{\"assetUrl\":\"" + server.base() + file + "\",\"size\":" +
                                 std::to_string(binary.size()) + ",\"sha256\":\"" + lt::sha256_of(binary) + "\"}}";
        for (const std::string& path :
             {"/Purchases/effects/" + id + "/download", "/Purchases/desktop/effects/" + id + "/download",
              "/Purchases/effects/" + id + "/versions/" + effect.version + "/download",
              "/Purchases/desktop/effects/" + id + "/versions/" + effect.version + "/download"})
            server.on(path, [link](const httplib::Request&, httplib::Response& r) { r.set_content(link, "application/json"); });
        server.on(file, [binary](const httplib::Request&, httplib::Response& r) {
            r.set_content(binary, "application/octet-stream");
        });
    }
    void signed_in() {
        const auto reply = send(sign_in_message("ann@example.com", password));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->outcome, Outcome::done);
    }

    steady_clock::time_point clock = steady_clock::time_point{} + std::chrono::hours(1000);
    std::atomic<std::int64_t> unix_now{1700000000};
    std::uint32_t owned_count = 100;
    int issued = 0;
    fs::path folder;
    std::shared_ptr<backend::CredentialStore> slot, store;
    std::shared_ptr<backend::CustomerAccount> account;
    std::unique_ptr<EffectsService> service;
};

TEST_F(EffectsServiceTest, sign_in_messages_are_bounded_and_spaced_while_nobody_is_signed_in) {
    struct Case {
        const char* name;
        std::string message;
        bool answered;
    };
    const Case cases[] = {
        {"an address of 319 bytes", sign_in_message(std::string(307, 'a') + "@example.com", "wrong"), true},
        {"an address of 320 bytes", sign_in_message(std::string(308, 'a') + "@example.com", "wrong"), false},
        {"an empty address", sign_in_message("", "wrong"), false},
        {"an empty password", sign_in_message("ann@example.com", ""), false},
        {"a zero byte in the password", sign_in_message("ann@example.com", std::string("a\0b", 3)), false},
        {"no separator", "Lann@example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock += std::chrono::seconds(3);
        const auto reply = send(c.message);
        EXPECT_EQ(reply.has_value(), c.answered);
        if (reply) {
            EXPECT_EQ(reply->outcome, Outcome::sign_in);
            EXPECT_EQ(reply->signInIssue, SignInIssue::rejected);
        }
    }
    // A second attempt within 2 s does not reach the account.
    clock += std::chrono::seconds(3);
    ASSERT_EQ(send(sign_in_message("ann@example.com", "wrong"))->signInIssue, SignInIssue::rejected);
    const std::size_t sent = server.count("/Users/auth/email");
    clock += std::chrono::milliseconds(1999);
    const auto fast = send(sign_in_message("ann@example.com", password));
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->outcome, Outcome::sign_in);
    EXPECT_EQ(fast->signInIssue, SignInIssue::too_fast);
    EXPECT_EQ(server.count("/Users/auth/email"), sent);
    clock += std::chrono::seconds(2);
    EXPECT_EQ(send(sign_in_message("ann@example.com", password))->outcome, Outcome::done);
    // Another account while one is signed in: outcome 8, and the first one stays.
    const auto other = send(sign_in_message("other@example.com", password));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->outcome, Outcome::other_account);
    EXPECT_EQ(account->current_subject().value_or(""), "7");
}

TEST_F(EffectsServiceTest, a_rate_limited_sign_in_locks_sign_ins_for_60_s) {
    server.on("/Users/auth/email", [](const httplib::Request&, httplib::Response& r) { r.status = 429; });
    const auto limited = send(sign_in_message("ann@example.com", password));
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->outcome, Outcome::sign_in);
    EXPECT_EQ(limited->signInIssue, SignInIssue::rate_limited);
    const std::size_t sent = server.count("/Users/auth/email");
    for (const auto later : {std::chrono::seconds(3), std::chrono::seconds(56)}) {
        clock += later;
        const auto locked = send(sign_in_message("ann@example.com", password));
        ASSERT_TRUE(locked);
        EXPECT_EQ(locked->signInIssue, SignInIssue::rate_limited);
    }
    EXPECT_EQ(server.count("/Users/auth/email"), sent) << "a locked sign-in reached the account";
    clock += std::chrono::seconds(2);
    send(sign_in_message("ann@example.com", password));
    EXPECT_EQ(server.count("/Users/auth/email"), sent + 1);
}

TEST_F(EffectsServiceTest, requests_while_nobody_is_signed_in_answer_sign_in_and_drop_every_record) {
    EXPECT_EQ(act(of(Action::AccountStatus))->outcome, Outcome::sign_in);
    signed_in();
    EXPECT_EQ(act(of(Action::AccountStatus))->outcome, Outcome::done);
    EXPECT_EQ(act(page(0))->outcome, Outcome::done);
    EXPECT_EQ(service->record_count(), 1u);
    account->sign_out();
    const std::size_t before = server.received().size();
    EXPECT_EQ(act(page(48))->outcome, Outcome::sign_in);
    EXPECT_EQ(service->record_count(), 0u);
    EXPECT_EQ(server.received().size(), before) << "a request reached the cloud after the sign-out";
}

TEST_F(EffectsServiceTest, continued_actions_without_a_live_scope_answer_no_context) {
    signed_in();
    Request callback = of(Action::ToneCallback);
    callback.tone = "orvexaudio-desktop://tone3000/select-callback?code=1";
    Request confirm = of(Action::SavedBuildConfirm);
    confirm.buildScope = std::string(32, 'a');
    for (const auto& request : {callback, confirm, page(48)}) {
        SCOPED_TRACE(static_cast<int>(request.action));
        const auto reply = act(request);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->outcome, Outcome::no_context);
    }
}

TEST_F(EffectsServiceTest, owned_effects_come_in_pages_of_48_48_and_4_and_a_listing_idle_for_20_s_ends) {
    signed_in();
    const std::pair<std::uint32_t, std::pair<std::size_t, int>> pages[] = {{0, {48, 48}}, {48, {48, 96}}, {96, {4, 0}}};
    for (const auto& [offset, expected] : pages) {
        const auto reply = act(page(offset));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->outcome, Outcome::done);
        ASSERT_TRUE(reply->ownedEffects);
        EXPECT_EQ(reply->ownedEffects->size(), expected.first);
        EXPECT_EQ(reply->nextOwnedOffset, expected.second);
        EXPECT_EQ(reply->ownedEffects->front().id, offset + 1);
    }
    EXPECT_EQ(server.count("/Purchases/desktop/effects"), 1u) << "later pages must come from the scope";
    EXPECT_EQ(act(page(48))->outcome, Outcome::no_context) << "the finished listing was kept";
    ASSERT_EQ(act(page(0))->outcome, Outcome::done);
    clock += std::chrono::seconds(21);
    EXPECT_EQ(act(page(48))->outcome, Outcome::no_context);
    // Out of order: the listing scope refuses the page and keeps the listing, so the
    // expected page still works there; the service drops a listing whose reply names no
    // further page, so over the link the next page has to start again.
    ASSERT_EQ(act(page(0))->outcome, Outcome::done);
    EXPECT_EQ(act(page(96))->outcome, Outcome::failed);
    EXPECT_EQ(act(page(48))->outcome, Outcome::no_context);
    detail::Scope listing(account, LocalEffectLibrary{folder / "Effects"}, false);
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(listing.execute(page(0), cancel).outcome, Outcome::done);
    EXPECT_EQ(listing.execute(page(96), cancel).outcome, Outcome::failed);
    const Reply expected = listing.execute(page(48), cancel);
    ASSERT_EQ(expected.outcome, Outcome::done);
    ASSERT_TRUE(expected.ownedEffects);
    EXPECT_EQ(expected.ownedEffects->front().id, 49u);
    EXPECT_EQ(expected.nextOwnedOffset, 96u);
}

TEST_F(EffectsServiceTest, at_most_64_client_records_and_a_token_works_only_for_its_first_process) {
    signed_in();
    const AuditToken self = running_process();
    for (int client = 1; client <= 64; ++client) ASSERT_TRUE(act(of(Action::AccountStatus), client, self)) << client;
    EXPECT_FALSE(act(of(Action::AccountStatus), 65, self));
    EXPECT_FALSE(act(of(Action::AccountStatus), 1, process(2))) << "another process used the token";
    EXPECT_TRUE(act(of(Action::AccountStatus), 1, self));
    clock += std::chrono::hours(8) + std::chrono::seconds(1);
    EXPECT_TRUE(act(of(Action::AccountStatus), 65, self)) << "idle records were not erased";
    EXPECT_EQ(service->record_count(), 1u);
}

TEST_F(EffectsServiceTest, records_of_client_processes_that_have_ended_give_way_to_new_clients) {
    signed_in();
    const AuditToken self = running_process();
    ChildProcess first, second;
    ASSERT_GT(first.pid(), 0);
    ASSERT_GT(second.pid(), 0);
    const AuditToken ended = running_process(first.pid());
    const AuditToken running = running_process(second.pid());
    // Each plug-in client object mints a token: 62 of them in a host that will end.
    for (int client = 1; client <= 62; ++client) ASSERT_TRUE(act(of(Action::AccountStatus), client, ended)) << client;
    ASSERT_TRUE(act(of(Action::AccountStatus), 63, running));
    ASSERT_TRUE(act(of(Action::AccountStatus), 64, self));
    EXPECT_FALSE(act(of(Action::AccountStatus), 65, self)) << "a full table took a new client while every host runs";
    first.end();
    EXPECT_TRUE(act(of(Action::AccountStatus), 65, self)) << "the records of an ended host kept their slots";
    EXPECT_EQ(service->record_count(), 3u);
    // The records of running hosts stay theirs.
    EXPECT_TRUE(act(of(Action::AccountStatus), 63, running));
    EXPECT_FALSE(act(of(Action::AccountStatus), 63, self));
}

// While the process has no descriptor left, the service cannot take connections; once
// descriptors are back it serves the client that waited meanwhile.
TEST_F(EffectsServiceTest, accepting_goes_on_after_the_process_ran_out_of_descriptors) {
    signed_in();
    RunningService running(*service);
    const std::string status = detail::encode_request(token_of(3), of(Action::AccountStatus));
    ASSERT_EQ(running.exchange(status).outcome, Outcome::done);
    // The service waits in accept with a descriptor already set aside for the connection
    // to come: the first client that arrives while the process is full is taken but cannot
    // be served, and accepting again then runs out. Clients connect until one is left
    // waiting while the service pauses; should the service take that one as well (it got
    // a descriptor some thread gave back), a later round tries again.
    bool served = false;
    for (int round = 0; round < 20 && !served && !running.ended; ++round) {
        std::vector<Socket> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(open_stream_socket());  // made while descriptors are left
            timeout(clients.back().get(), 30);
        }
        const Socket* waiting = nullptr;
        {
            DescriptorsUsedUp used_up;
            ASSERT_TRUE(used_up.full());
            for (const Socket& client : clients) {
                used_up.take_back();
                const auto pauses = service->accept_pauses();
                ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&running.where()), sizeof(sockaddr_un)), 0);
                while (!running.ended && service->accept_pauses() == pauses &&
                       !closed_by_service(client, std::chrono::milliseconds(1))) {
                }
                if (running.ended) break;
                // The service failed to accept after this client arrived: it waits.
                if (service->accept_pauses() != pauses && !closed_by_service(client, std::chrono::milliseconds(0))) {
                    waiting = &client;
                    break;
                }
            }
        }
        if (waiting == nullptr) continue;
        try {
            served = RunningService::exchange_on(*waiting, status).outcome == Outcome::done;
        } catch (const std::exception&) {
        }
    }
    ASSERT_FALSE(running.ended) << "the service stopped accepting";
    EXPECT_TRUE(served);
    EXPECT_GT(service->accept_pauses(), 0u);
    EXPECT_EQ(running.exchange(status).outcome, Outcome::done);
}

// Six peers connect and send nothing, then a client asks: it is answered while the silent
// peers still wait within their own deadlines, which end each of them later.
TEST_F(EffectsServiceTest, silent_peers_in_front_of_a_client_delay_only_themselves) {
    signed_in();
    RunningService running(*service);
    const std::string status = detail::encode_request(token_of(3), of(Action::AccountStatus));
    ASSERT_EQ(running.exchange(status).outcome, Outcome::done);  // the peer check of this program is now quick
    std::vector<Socket> silent;
    for (int i = 0; i < 6; ++i) silent.push_back(running.connect());
    EXPECT_EQ(running.exchange(status).outcome, Outcome::done);
    for (const Socket& peer : silent) EXPECT_FALSE(closed_by_service(peer, std::chrono::milliseconds(0)));
    for (const Socket& peer : silent) EXPECT_TRUE(closed_by_service(peer, std::chrono::seconds(30)));
}

// A flood of connections from one program writes a few lines of log, not one a connection:
// the program is logged once, then the count of its connections at 100 and every 1 000.
TEST_F(EffectsServiceTest, a_flood_of_connections_from_one_program_writes_a_few_log_lines) {
    signed_in();
    RunningService running(*service);
    const std::string status = detail::encode_request(token_of(3), of(Action::AccountStatus));
    ASSERT_EQ(running.exchange(status).outcome, Outcome::done);
    ::testing::internal::CaptureStderr();
    int answered = 0;
    for (int i = 0; i < 1000; ++i) answered += running.exchange(status).outcome == Outcome::done ? 1 : 0;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answered, 1000);
    std::size_t lines = 0;
    for (std::size_t at = log.find("companion link:"); at != std::string::npos; at = log.find("companion link:", at + 1))
        ++lines;
    EXPECT_LE(lines, 3u) << log.substr(0, 2000);
    EXPECT_NE(log.find(" connections\n"), std::string::npos) << "the flood's count was not written: " << log.substr(0, 2000);
}

// Twelve silent peers are held when the process has just one descriptor left, which the
// accept of a new client takes: the client's peer check cannot open what it reads, and
// that is no refusal. Accepting pauses, the check runs again, and once the silent peers'
// 2 s have ended and given their descriptors back the client is served.
TEST_F(EffectsServiceTest, a_client_whose_check_finds_no_descriptor_left_is_served_once_silent_peers_end) {
    signed_in();
    RunningService running(*service);
    const std::string status = detail::encode_request(token_of(3), of(Action::AccountStatus));
    std::vector<Socket> silent;
    for (int i = 0; i < 12; ++i) silent.push_back(running.connect());
    // Answered after the silent peers were checked: every one of them is held now.
    ASSERT_EQ(running.exchange(status).outcome, Outcome::done);
    Socket client = open_stream_socket();
    timeout(client.get(), 30);
    const auto pauses = service->accept_pauses();
    std::optional<Reply> reply;
    {
        DescriptorsUsedUp used_up;
        ASSERT_TRUE(used_up.full());
        used_up.give_back(1);
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&running.where()), sizeof(sockaddr_un)), 0);
        const auto bound = steady_clock::now() + std::chrono::seconds(30);
        while (service->accept_pauses() == pauses && !closed_by_service(client, std::chrono::milliseconds(1)) &&
               steady_clock::now() < bound) {
        }
        try {
            reply = RunningService::exchange_on(client, status);
        } catch (const std::exception&) {
        }
    }
    ASSERT_TRUE(reply) << "the client was dropped";
    EXPECT_EQ(reply->outcome, Outcome::done);
    EXPECT_GT(service->accept_pauses(), pauses) << "the service never ran short";
    for (const Socket& peer : silent) EXPECT_TRUE(closed_by_service(peer, std::chrono::seconds(30)));
    EXPECT_FALSE(running.ended);
}

// The system call a process waits in, or -1 when it runs or is gone.
long waiting_in(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return -1;
    return number;
}

// A peer runs a user-owned copy of a host program with 1 GiB appended (sparse: a cheap
// file) and sends nothing. The user's list names another host by its digest, so that
// program is read whole for its digest before it is refused: a client asking meanwhile is
// answered while that check still runs.
TEST_F(EffectsServiceTest, a_peer_whose_program_is_large_holds_up_no_other_client) {
    signed_in();
    const fs::path large = folder / "large-host";
    fs::copy_file(ORVEX_COMPANION_TEST_PEER, large);
    fs::resize_file(large, fs::file_size(large) + (1ull << 30));
    fs::permissions(large, fs::perms(0755));
    auto hosts = test_hosts();
    hosts.push_back(std::string(64, 'a'));
    admit_hosts(hosts);
    RunningService running(*service);
    const std::string status = detail::encode_request(token_of(3), of(Action::AccountStatus));
    ASSERT_EQ(running.exchange(status).outcome, Outcome::done);  // this program's check is known from here on

    // test_peer <socket> --hex "" connects, sends nothing and waits for a reply.
    char* arguments[] = {const_cast<char*>(large.c_str()), const_cast<char*>(running.where().sun_path),
                         const_cast<char*>("--hex"), const_cast<char*>(""), nullptr};
    pid_t peer = 0;
    ASSERT_EQ(::posix_spawn(&peer, large.c_str(), nullptr, nullptr, arguments, environ), 0);
    // Connected and waiting for its reply (in recvfrom).
    const auto bound = steady_clock::now() + std::chrono::seconds(60);
    while (waiting_in(peer) != SYS_recvfrom && ::waitpid(peer, nullptr, WNOHANG) == 0 && steady_clock::now() < bound) {
    }
    ASSERT_EQ(waiting_in(peer), SYS_recvfrom) << "the large peer never waited for its reply";

    // The client's wait is set against the large check's own time (the reading of 1 GiB),
    // not against a clock: held up behind it, the client would wait nearly as long.
    const auto asked = steady_clock::now();
    EXPECT_EQ(running.exchange(status).outcome, Outcome::done);
    const auto answered = steady_clock::now();
    EXPECT_EQ(::waitpid(peer, nullptr, WNOHANG), 0) << "the large program's check ended before the client was answered";
    int peer_status = 0;
    EXPECT_EQ(::waitpid(peer, &peer_status, 0), peer);
    const auto refused = steady_clock::now();
    EXPECT_TRUE(WIFEXITED(peer_status) && WEXITSTATUS(peer_status) == 3) << "the unlisted peer got a reply";
    EXPECT_LT((answered - asked) * 8, refused - asked) << "the client waited for the large program's check";
}

// One long request runs (an owned-effects page the cloud holds); the requests read whole
// meanwhile wait for it, at most `waiting_requests` of them: each client beyond them is
// closed with no reply at once, and the waiting ones are answered once the long one ends.
TEST_F(EffectsServiceTest, requests_read_whole_behind_a_long_one_wait_in_a_bounded_queue) {
    signed_in();
    std::atomic<bool> holding{false};
    server.on("/Purchases/desktop/effects", [&](const httplib::Request&, httplib::Response& r) {
        holding = true;
        server.hold();
        r.set_content(R"({"data":[],"count":0})", "application/json");
    });
    RunningService running(*service);
    Socket long_one = running.connect();
    write_message(long_one.get(), detail::encode_request(token_of(3), page(0)), request_frame_limit);
    const auto bound = steady_clock::now() + std::chrono::seconds(60);
    while (!holding && steady_clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(holding) << "the long request never reached the cloud";

    const std::size_t beyond = 4;
    const std::string status = detail::encode_request(token_of(3), of(Action::AccountStatus));
    std::vector<Socket> clients;
    for (std::size_t i = 0; i < service_limits::waiting_requests + beyond; ++i) {
        clients.push_back(running.connect());
        write_message(clients.back().get(), status, request_frame_limit);
    }
    const auto closed = [&] {
        std::size_t n = 0;
        for (const Socket& client : clients) n += closed_by_service(client, std::chrono::milliseconds(0)) ? 1 : 0;
        return n;
    };
    while (closed() < beyond && steady_clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(closed(), beyond) << "the requests beyond the bound were not dropped while the long one ran";

    server.release();
    std::size_t answered = 0;
    for (const Socket& client : clients) {
        try {
            if (detail::decode_reply(read_message(client.get(), reply_frame_limit)).outcome == Outcome::done) ++answered;
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(answered, service_limits::waiting_requests);
    EXPECT_FALSE(running.ended);
}

// Sixty-four peers hold connections, half of them silent and half having sent half a
// frame, then a client asks: it is answered while every one of them is still held, each
// within its own deadline, which then ends it.
TEST_F(EffectsServiceTest, sixty_four_silent_or_slow_peers_cost_a_client_nothing) {
    signed_in();
    RunningService running(*service);
    const std::string status = detail::encode_request(token_of(3), of(Action::AccountStatus));
    ASSERT_EQ(running.exchange(status).outcome, Outcome::done);
    // A header that announces 100 bytes, and 48 of them.
    const std::string half = std::string("\0\0\0\x64", 4) + std::string(48, 'h');
    std::vector<Socket> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(running.connect());
        if (i % 2 == 1) write_bytes(held.back().get(), half.data(), half.size());
    }
    EXPECT_EQ(running.exchange(status).outcome, Outcome::done);
    int open = 0;
    for (const Socket& peer : held) open += closed_by_service(peer, std::chrono::milliseconds(0)) ? 0 : 1;
    EXPECT_EQ(open, 64) << "peers were dropped before the client was answered";
    for (const Socket& peer : held) EXPECT_TRUE(closed_by_service(peer, std::chrono::seconds(30)));
}

TEST_F(EffectsServiceTest, undecodable_requests_and_actions_outside_the_set_are_abandoned) {
    signed_in();
    const std::string good = detail::encode_request(token_of(1), of(Action::AccountStatus));
    std::string other_action = good;
    other_action.replace(other_action.find("\"action\":10"), 11, "\"action\":6");
    EXPECT_FALSE(send(other_action));
    EXPECT_FALSE(send("{"));
    EXPECT_FALSE(send(""));
    Request install = of(Action::InstallEffect);
    install.effect = 9;
    install.guid = "11111111-2222-3333-4444-555555555555";
    install.version = "1.0.0";
    EXPECT_FALSE(act(install)) << "an install with no lookup before it";
}

TEST_F(EffectsServiceTest, the_account_scope_answers_a_cancelled_request_and_actions_it_does_not_serve_at_once) {
    signed_in();
    detail::Scope scope(account, LocalEffectLibrary{folder / "Effects"}, false);
    const auto cancelled = std::make_shared<std::atomic<bool>>(true);
    const std::size_t before = server.received().size();
    EXPECT_EQ(scope.execute(page(0), cancelled).outcome, Outcome::unavailable);
    Request pick = of(Action::TonePick);
    pick.tone = "nam";
    EXPECT_EQ(scope.execute(pick, std::make_shared<std::atomic<bool>>(false)).outcome, Outcome::failed);
    EXPECT_EQ(server.received().size(), before);
    // A scope made for one session answers "sign-in needed" once another one begins.
    account->sign_out();
    clock += std::chrono::seconds(3);
    signed_in();
    EXPECT_EQ(scope.execute(page(0), std::make_shared<std::atomic<bool>>(false)).outcome, Outcome::sign_in);
    EXPECT_THROW(detail::Scope(nullptr, LocalEffectLibrary{folder / "Effects"}, false), std::runtime_error);
}

TEST_F(EffectsServiceTest, a_401_to_a_public_request_is_reported_as_unavailable_metadata_and_keeps_the_session) {
    signed_in();
    server.on("/Effects/v2/9", [](const httplib::Request&, httplib::Response& r) { r.status = 401; });
    detail::Scope scope(account, LocalEffectLibrary{folder / "Effects"}, false);
    const auto session = account->session_snapshot(nullptr);
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto fetch = detail::guarded_fetch(scope, session, cancel);
    backend::Request request;
    request.resource = backend::Resource::public_catalog;
    request.url = backend::cloud_settings()->api_base + "/Effects/v2/9?withPedals=true";
    request.max_bytes = 262144;
    try {
        backend::fetch_checked(fetch, request);
        FAIL() << "no error";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Public commerce metadata is unavailable");
    }
    EXPECT_TRUE(account->session_is_current(session));
    // Once the cancel flag is set nothing more is sent.
    cancel->store(true);
    const std::size_t before = server.received().size();
    EXPECT_THROW(backend::fetch_checked(fetch, request), std::runtime_error);
    EXPECT_EQ(server.received().size(), before);
}

TEST_F(EffectsServiceTest, per_effect_scopes_are_shared_made_only_by_a_lookup_and_a_65th_is_refused) {
    for (std::uint32_t id = 1; id <= 64; ++id) {
        server.on("/Effects/v2/" + std::to_string(id), [id](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"data\":" + owned_effect(id).to_json() + "}", "application/json");
        });
    }
    signed_in();
    const auto request = [](Action action, std::uint32_t id, const char* version = "1.0.0") {
        Request r = of(action);
        const auto effect = owned_effect(id);
        r.effect = id;
        r.guid = effect.guid;
        r.version = version;
        return r;
    };
    EXPECT_FALSE(act(request(Action::InstallEffect, 1))) << "an install without a lookup was served";
    // A catalog answer of another version than asked fails; its scope holds no effect.
    EXPECT_EQ(act(request(Action::LookUpEffect, 1, "2.0.0"))->outcome, Outcome::failed);
    for (std::uint32_t id = 1; id <= 63; ++id) {
        clock += std::chrono::milliseconds(1);
        ASSERT_EQ(act(request(Action::LookUpEffect, id), static_cast<int>(id % 3))->outcome, Outcome::done) << id;
    }
    EXPECT_EQ(service->effect_scope_count(), 64u);
    EXPECT_FALSE(act(request(Action::LookUpEffect, 64))) << "a 65th scope was made";
    EXPECT_EQ(service->effect_scope_count(), 64u);
    // Every scope made before is kept: looked up again, or installed by another client
    // (the download itself is not served here, so the installs are answered as failed).
    EXPECT_EQ(act(request(Action::LookUpEffect, 2))->outcome, Outcome::done);
    for (const auto& [id, version] : {std::pair{1u, "2.0.0"}, std::pair{1u, "1.0.0"}, std::pair{63u, "1.0.0"}}) {
        const auto install = act(request(Action::InstallEffect, id, version), 9);
        ASSERT_TRUE(install) << id << " " << version;
        EXPECT_EQ(install->outcome, Outcome::failed) << id << " " << version;
    }
    // Scopes idle for more than a day make room.
    clock += std::chrono::seconds(86401);
    EXPECT_EQ(act(request(Action::LookUpEffect, 64))->outcome, Outcome::done);
    EXPECT_EQ(service->effect_scope_count(), 1u);
}

TEST_F(EffectsServiceTest, a_lookup_then_an_install_puts_the_checked_effect_into_the_shared_library) {
    const std::string binary = gain_effect();
    ASSERT_FALSE(binary.empty()) << "no ARM gain effect at " << ORVEX_COMPANION_TEST_GAIN_EFFECT;
    const std::string digest = lt::sha256_of(binary);
    const catalog::Effect effect = owned_effect(42);
    offer(effect, binary);
    signed_in();
    Request lookup = of(Action::LookUpEffect);
    lookup.effect = 42;
    lookup.guid = effect.guid;
    lookup.version = effect.version;
    ASSERT_EQ(act(lookup)->outcome, Outcome::done);
    Request install = lookup;
    install.action = Action::InstallEffect;
    const auto reply = act(install, 2);
    ASSERT_TRUE(reply);
    std::string asked;
    for (const auto& received : server.received()) asked += received.path + "\n";
    ASSERT_EQ(reply->outcome, Outcome::installed) << asked;
    EXPECT_EQ(reply->downloadedHash, digest);
    EXPECT_TRUE(LocalEffectLibrary{folder / "Effects"}.contains(digest));
    // Signed out between the lookup and the install: outcome 1, and the scope is dropped.
    ASSERT_EQ(act(lookup)->outcome, Outcome::done);
    account->sign_out();
    clock += std::chrono::seconds(3);
    signed_in();
    EXPECT_EQ(act(install)->outcome, Outcome::sign_in);
    EXPECT_FALSE(act(install)) << "the scope of the ended session was kept";
}

TEST_F(EffectsServiceTest, model_artwork_as_the_first_message_does_not_restore_the_saved_login) {
    signed_in();  // saves the login to the keyring
    account = make_account();
    service = std::make_unique<EffectsService>(account, LocalEffectLibrary{folder / "Effects"}, [this] { return clock; });
    Request artwork = of(Action::ModelArtwork);
    artwork.asset = appliance::AssetReference{0, std::string(64, 'c'), "nam", 1000};
    EXPECT_EQ(act(artwork)->outcome, Outcome::sign_in);
    EXPECT_FALSE(account->current_subject());
    EXPECT_EQ(act(of(Action::AccountStatus))->outcome, Outcome::done) << "the saved login was not restored";
    // A model with no stored presentation needs no artwork.
    EXPECT_EQ(act(artwork)->outcome, Outcome::failed);
}

TEST_F(EffectsServiceTest, guarded_fetches_stop_with_their_session_and_a_401_with_a_bearer_rejects_it) {
    signed_in();
    detail::Scope scope(account, LocalEffectLibrary{folder / "Effects"}, false);
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    server.on("/Purchases/desktop/effects/9", [](const httplib::Request&, httplib::Response& r) { r.status = 401; });
    // The owned effect 9, asked for with the session's bearer.
    const auto owned_9 = [](const backend::CustomerSession& session) {
        backend::Request request;
        request.resource = backend::Resource::desktop_customer_effect;
        request.url = backend::cloud_settings()->api_base + "/Purchases/desktop/effects/9";
        request.max_bytes = 524288;
        request.bearer = session.access_token;
        return request;
    };
    {
        const auto session = account->session_snapshot(nullptr);
        const auto fetch = detail::guarded_fetch(scope, session, cancel);
        const backend::Request request = owned_9(session);
        try {
            backend::fetch_checked(fetch, request);
            FAIL() << "no error";
        } catch (const backend::HttpFailure& failure) {
            EXPECT_EQ(failure.status, 401);
        }
        EXPECT_FALSE(account->session_is_current(session));
        EXPECT_FALSE(account->current_subject()) << "the rejected session was kept";
    }
    // After the session ended nothing more is sent, even once someone signs in again.
    clock += std::chrono::seconds(3);
    const auto ended = [&] {
        signed_in();
        const auto session = account->session_snapshot(nullptr);
        account->sign_out();
        return session;
    }();
    clock += std::chrono::seconds(3);
    signed_in();
    const auto fetch = detail::guarded_fetch(scope, ended, cancel);
    const backend::Request request = owned_9(ended);
    const std::size_t before = server.received().size();
    try {
        backend::fetch_checked(fetch, request);
        FAIL() << "no error";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Invalid commerce operation");
    }
    EXPECT_EQ(server.received().size(), before);
}

TEST_F(EffectsServiceTest, a_preset_effect_dependency_answers_by_its_session_and_cancel_flag) {
    const std::string binary = gain_effect();
    ASSERT_FALSE(binary.empty());
    const catalog::Effect effect = owned_effect(43);
    offer(effect, binary);
    Request restore = of(Action::PresetDependency);
    restore.effect = 43;
    restore.guid = effect.guid;
    restore.version = effect.version;
    const LocalEffectLibrary library{folder / "Effects"};
    const auto run = [&](const std::shared_ptr<backend::CustomerAccount>& who, bool cancelled = false) {
        return detail::restore_preset_dependency(restore, who, library, std::make_shared<std::atomic<bool>>(cancelled));
    };
    signed_in();
    // Cancelled before it starts: failed, and nothing is asked of the cloud.
    std::size_t before = server.received().size();
    EXPECT_EQ(run(account, true).outcome, Outcome::failed);
    EXPECT_EQ(server.received().size(), before);

    // The request is cancelled, or the sign-in ends, while the install runs (once the
    // binary has arrived): "sign in", although the file may be in the library.
    for (const bool sign_out : {false, true}) {
        SCOPED_TRACE(sign_out ? "signed out" : "cancelled");
        const auto cancel = std::make_shared<std::atomic<bool>>(false);
        backend::CustomerAccount* running = nullptr;
        auto interrupted = make_account([&, cancel](const backend::Request& request) {
            auto bytes = backend::https_get(request);
            if (request.url.ends_with(".so")) {
                if (sign_out) running->sign_out();
                else cancel->store(true);
            }
            return bytes;
        });
        running = interrupted.get();
        ASSERT_TRUE(interrupted->restore(nullptr).signed_in);
        EXPECT_EQ(detail::restore_preset_dependency(restore, interrupted, library, cancel).outcome, Outcome::sign_in);
    }
    if (!account->current_subject()) signed_in();

    // Through the service, once the install can finish: done, with the installed hash.
    const auto done = act(restore);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->outcome, Outcome::done);
    EXPECT_EQ(done->downloadedHash, lt::sha256_of(binary));
    EXPECT_TRUE(library.contains(lt::sha256_of(binary)));

    // A session whose refresh the cloud refuses: "sign in".
    server.on("/Users/refresh", [](const httplib::Request&, httplib::Response& r) {
        r.status = 401;
        r.set_content("{}", "application/json");
    });
    unix_now = 4000000001;
    EXPECT_EQ(run(account).outcome, Outcome::sign_in);
    EXPECT_FALSE(account->current_subject());
}

TEST_F(EffectsServiceTest, saved_builds_are_listed_confirmed_and_installed_through_the_service) {
    backend::testing::FxBuilderCloud builder;
    builder.binary = gain_effect();
    ASSERT_FALSE(builder.binary.empty());
    builder.serve(server);
    const auto draft = [&](std::uint32_t id, std::string name, bool published) {
        backend::testing::FxBuilderCloud::Draft d;
        d.id = id;
        d.name = std::move(name);
        d.generation_status = "complete";
        d.faust_code = "process = _;";
        builder.add_draft(d);
        if (published) builder.publish_draft(id);
    };
    const std::string long_name = "Head " + std::string(190, 'm') + " tail";
    draft(30, "Kept fuzz", false);
    draft(31, long_name, true);
    draft(33, "", true);
    draft(34, "Shipped drive", true);
    signed_in();
    const auto saved = [&](Action action, std::string scope = {}, std::uint32_t id = 0) {
        Request request = of(action);
        request.buildScope = std::move(scope);
        request.draft = id;
        return act(request);
    };

    const auto listed = saved(Action::SavedBuilds);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->outcome, Outcome::done);
    ASSERT_TRUE(listed->savedBuilds);
    const std::string scope = listed->savedBuilds->scope;
    EXPECT_TRUE(detail::valid_token(scope));
    const auto& rows = listed->savedBuilds->rows;
    ASSERT_EQ(rows.size(), 3u) << "a draft without a name is left out";
    EXPECT_EQ(rows[0], (SavedBuildSummary{30, "Kept fuzz", false}));
    EXPECT_EQ(rows[1].id, 31u);
    EXPECT_TRUE(rows[1].published);
    EXPECT_LE(rows[1].name.size(), 96u);
    EXPECT_TRUE(rows[1].name.starts_with("Head mm")) << rows[1].name;
    EXPECT_TRUE(rows[1].name.ends_with("mm tail")) << rows[1].name;
    EXPECT_NE(rows[1].name.find("\xE2\x80\xA6"), std::string::npos);
    EXPECT_EQ(rows[2], (SavedBuildSummary{34, "Shipped drive", true}));

    EXPECT_EQ(saved(Action::SavedBuildConfirm, scope)->outcome, Outcome::done);
    EXPECT_EQ(saved(Action::SavedBuildConfirm, std::string(32, 'b'))->outcome, Outcome::no_context);
    EXPECT_EQ(saved(Action::SavedBuildInstall, scope, 30)->outcome, Outcome::failed) << "not published";
    EXPECT_EQ(saved(Action::SavedBuildInstall, scope, 99)->outcome, Outcome::failed) << "not listed";
    const auto installed = saved(Action::SavedBuildInstall, scope, 34);
    ASSERT_TRUE(installed);
    ASSERT_EQ(installed->outcome, Outcome::done);
    EXPECT_EQ(installed->downloadedHash, lt::sha256_of(builder.binary));
    ASSERT_TRUE(installed->installedBuild);
    EXPECT_EQ(installed->installedBuild->catalogGuid, builder.drafts.at(34).guid);
    EXPECT_EQ(installed->installedBuild->catalogVersion, builder.version);
    EXPECT_TRUE(LocalEffectLibrary{folder / "Effects"}.contains(installed->downloadedHash));

    // A newer listing replaces the older one.
    const auto again = saved(Action::SavedBuilds);
    ASSERT_TRUE(again && again->savedBuilds);
    EXPECT_NE(again->savedBuilds->scope, scope);
    EXPECT_EQ(saved(Action::SavedBuildInstall, scope, 34)->outcome, Outcome::no_context);
    // Signing out and in again ends the listing.
    account->sign_out();
    clock += std::chrono::seconds(3);
    signed_in();
    EXPECT_EQ(saved(Action::SavedBuildInstall, again->savedBuilds->scope, 34)->outcome, Outcome::sign_in);
    EXPECT_EQ(saved(Action::SavedBuildConfirm, again->savedBuilds->scope)->outcome, Outcome::no_context);

    // Two drafts of one id fail the listing as a whole and leave none open.
    const auto fresh = saved(Action::SavedBuilds);
    ASSERT_TRUE(fresh && fresh->savedBuilds);
    const std::string twice = backend::testing::FxBuilderCloud::draft_json(builder.drafts.at(30));
    server.on("/effects/drafts", [twice](const httplib::Request&, httplib::Response& r) {
        r.set_content("{\"status\":0,\"count\":2,\"data\":[" + twice + "," + twice + "]}", "application/json");
    });
    EXPECT_EQ(saved(Action::SavedBuilds)->outcome, Outcome::failed);
    EXPECT_EQ(saved(Action::SavedBuildConfirm, fresh->savedBuilds->scope)->outcome, Outcome::no_context);
}

TEST(DisplayField, keeps_short_texts_and_shortens_long_ones_around_an_ellipsis_within_the_limit) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string accented = "\xC3\xA9";  // two bytes
    struct Case {
        std::string text;
        std::size_t max;
        std::string shown;
    };
    const Case cases[] = {
        {"Short", 96, "Short"},
        {std::string(96, 'a'), 96, std::string(96, 'a')},
        {std::string(100, 'a') + std::string(100, 'z'), 96, std::string(46, 'a') + ellipsis + std::string(46, 'z')},
        // Characters are never cut: two-byte letters fit 23 to a side.
        {[&] {
             std::string t;
             for (int i = 0; i < 100; ++i) t += accented;
             return t;
         }(),
         96,
         [&] {
             std::string side;
             for (int i = 0; i < 23; ++i) side += accented;
             return side + ellipsis + side;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        const std::string shown = detail::display_field(c.text, c.max);
        EXPECT_EQ(shown, c.shown);
        EXPECT_LE(shown.size(), c.max);
    }
}

TEST_F(EffectsServiceTest, serves_one_frame_from_a_host_over_its_socket) {
    signed_in();
    const std::string printed = over_socket(*service, detail::encode_request(token_of(3), of(Action::AccountStatus)));
    ASSERT_FALSE(printed.empty()) << "no reply";
    EXPECT_EQ(detail::decode_reply(printed).outcome, Outcome::done) << printed;
}

// The TONE3000 and model actions through the service, against the stand-in's TONE3000
// routes: the backend's select, exchange, status and tone-pack endpoints, and the model
// library's pack list and variant downloads.
class ToneServiceTest : public tone3000_test::Tone3000Cloud {
protected:
    void SetUp() override {
        tone3000_test::Tone3000Cloud::SetUp();
        admit_hosts(test_hosts());
        service = std::make_unique<EffectsService>(account, library, [this] { return clock; });
    }
    void TearDown() override {
        service.reset();
        tone3000_test::Tone3000Cloud::TearDown();
    }

    // The reply as the plug-in reads it off the link.
    Reply act(const Request& request, int client = 1) {
        std::string message = detail::encode_request(token_of(client), request);
        const Reply reply = service->dispatch(message, process(1), std::make_shared<std::atomic<bool>>(false));
        return detail::decode_reply(detail::encode_reply(reply));
    }
    Reply tone(Action action, std::string value, int client = 1) {
        Request request;
        request.action = action;
        request.tone = std::move(value);
        return act(request, client);
    }
    // Begins a pick and hands TONE3000's return for tone 41 back.
    Reply pick(const char* platform = "nam", int client = 1) {
        const Reply begun = tone(Action::TonePick, platform, client);
        EXPECT_EQ(begun.outcome, Outcome::done);
        if (!begun.toneLaunch) return {};
        return tone(Action::ToneCallback, tone3000_test::tone3000_returns(*begun.toneLaunch, "code", "41"), client);
    }
    void serve_variant(const backend::OwnedModel& v, std::string payload) {
        const std::string base = "/nam/models/" + v.guid;
        const std::string detail = "{\"data\":" + v.to_json() + ",\"count\":1}";
        server.on(base, [detail](const httplib::Request&, httplib::Response& r) { r.set_content(detail, "application/json"); });
        server.on(base + "/download", [payload = std::move(payload)](const httplib::Request&, httplib::Response& r) {
            r.set_content(payload, "application/octet-stream");
        });
    }
    void own(const backend::ModelPack& pack) {
        std::lock_guard lock(mutex);
        imported.push_back(pack);
    }

    steady_clock::time_point clock = steady_clock::time_point{} + std::chrono::hours(1000);
    lt::DataFolder data;
    LocalEffectLibrary library = data.library();
    std::unique_ptr<EffectsService> service;
};

// A pack of 30 models with long names and labels, every other one an impulse response.
backend::ModelPack mixed_pack() {
    backend::ModelPack p = tone3000_test::tone_pack("41");
    p.name = "Mixed 41";
    p.models.clear();
    for (int n = 1; n <= 30; ++n) {
        backend::OwnedModel m;
        m.guid = tone3000_test::uuid(3000 + n);
        m.packGuid = p.guid;
        m.tone3000ModelId = std::to_string(600 + n);
        m.tone3000ToneId = "41";
        m.name = "Model " + std::to_string(n) + " " + std::string(230, 'n') + " end " + std::to_string(n);
        m.label = std::string(200, 'l');
        m.gearType = n % 2 == 1 ? "ir" : "amp";
        m.author = "Ann";
        p.models.push_back(m);
    }
    p.defaultModelGuid = p.models[2].guid;
    return p;
}

TEST_F(ToneServiceTest, an_ir_pick_over_the_socket_lists_its_impulse_responses_and_downloads_one_once) {
    packs["41"] = mixed_pack();
    Request begin;
    begin.action = Action::TonePick;
    begin.tone = "ir";
    // A host process of its own (another client token) reads the launch off the socket.
    const std::string printed = over_socket(*service, detail::encode_request(token_of(9), begin));
    ASSERT_FALSE(printed.empty()) << "no reply over the socket";
    const Reply launched = detail::decode_reply(printed);
    ASSERT_EQ(launched.outcome, Outcome::done);
    ASSERT_TRUE(launched.toneLaunch) << "the launch did not reach the plug-in: " << printed;
    EXPECT_TRUE(detail::valid_token(launched.toneLaunch->browser_partition));
    EXPECT_EQ(launched.toneLaunch->request.platform, backend::TonePlatform::ir);

    const Reply begun = act(begin);
    ASSERT_TRUE(begun.toneLaunch);
    const Reply chosen = tone(Action::ToneCallback, tone3000_test::tone3000_returns(*begun.toneLaunch, "code", "41"));
    ASSERT_EQ(chosen.outcome, Outcome::done);
    EXPECT_EQ(chosen.toneName, "Mixed 41");
    const auto& models = packs["41"].models;
    ASSERT_EQ(chosen.toneVariants.size(), 15u) << "only the impulse responses, in pack order";
    for (std::size_t i = 0; i < chosen.toneVariants.size(); ++i) {
        const ToneVariant& v = chosen.toneVariants[i];
        SCOPED_TRACE(v.name);
        EXPECT_EQ(v.id, models[2 * i].guid);
        EXPECT_LE(v.name.size(), 200u);
        EXPECT_TRUE(v.name.starts_with("Model " + std::to_string(2 * i + 1) + " nnn"));
        EXPECT_TRUE(v.name.ends_with(" end " + std::to_string(2 * i + 1)));
        EXPECT_LE(v.detail.size(), 144u);
        EXPECT_TRUE(v.detail.starts_with("llll"));
        EXPECT_TRUE(v.detail.ends_with("l \xC2\xB7 Ann"));
        EXPECT_EQ(v.preferred, i == 1);
    }

    // A model of the other kind is not this pick's to download.
    EXPECT_EQ(tone(Action::ToneVariant, models[1].guid).outcome, Outcome::failed);
    if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    serve_variant(models[4], lt::wav(10));
    const std::string downloads = "/nam/models/" + models[4].guid + "/download";
    for (int round = 0; round < 2; ++round) {
        const Reply got = tone(Action::ToneVariant, models[4].guid);
        ASSERT_EQ(got.outcome, Outcome::done) << round;
        ASSERT_TRUE(got.modelDownload);
        EXPECT_EQ(got.modelDownload->asset.kind, "ir");
        EXPECT_NO_THROW(library.verify_effect(got.modelDownload->renderer));
    }
    EXPECT_EQ(sent(downloads), 1u) << "an installed variant was downloaded again";
}

TEST_F(ToneServiceTest, picks_of_one_sign_in_share_a_browser_partition_and_a_new_sign_in_gets_another) {
    const auto partition = [&](int client) {
        const Reply begun = tone(Action::TonePick, "nam", client);
        EXPECT_EQ(begun.outcome, Outcome::done);
        return begun.toneLaunch ? begun.toneLaunch->browser_partition : std::string();
    };
    const std::string first = partition(1);
    EXPECT_TRUE(detail::valid_token(first)) << first;
    EXPECT_EQ(partition(1), first);
    EXPECT_EQ(partition(2), first) << "another client of the same sign-in";
    account->sign_out(nullptr);
    sign_in();
    const std::string renewed = partition(1);
    EXPECT_TRUE(detail::valid_token(renewed));
    EXPECT_NE(renewed, first);
}

TEST_F(ToneServiceTest, callbacks_answer_by_the_pending_launch_and_an_unconfirmed_result) {
    // A callback for an earlier launch is stale and leaves the newer one pending.
    const Reply earlier = tone(Action::TonePick, "nam");
    const Reply later = tone(Action::TonePick, "nam");
    ASSERT_TRUE(earlier.toneLaunch && later.toneLaunch);
    EXPECT_EQ(tone(Action::ToneCallback, tone3000_test::tone3000_returns(*earlier.toneLaunch, "code", "41")).outcome,
              Outcome::no_context);
    const Reply chosen = tone(Action::ToneCallback, tone3000_test::tone3000_returns(*later.toneLaunch, "code", "41"));
    EXPECT_EQ(chosen.outcome, Outcome::done);
    EXPECT_EQ(chosen.toneVariants.size(), 2u);

    // The exchange fails after the code went out: the result cannot be confirmed.
    serve("exchange", "{}", 500);
    EXPECT_EQ(pick().outcome, Outcome::pick_unconfirmed);
    EXPECT_EQ(tone(Action::ToneVariant, tone3000_test::uuid(1001)).outcome, Outcome::no_context)
        << "a new pick forgets the tone of the one before";
    // Refusals before anything is sent are failures.
    serve("select", "{}", 500);
    EXPECT_EQ(tone(Action::TonePick, "nam").outcome, Outcome::failed);
}

TEST_F(ToneServiceTest, a_tone_scope_idle_for_more_than_900_s_is_dropped) {
    for (const auto& [idle, expected] : {std::pair{std::chrono::seconds(900), Outcome::done},
                                         std::pair{std::chrono::seconds(901), Outcome::no_context}}) {
        SCOPED_TRACE(idle.count());
        const Reply begun = tone(Action::TonePick, "nam");
        ASSERT_TRUE(begun.toneLaunch);
        clock += idle;
        EXPECT_EQ(tone(Action::ToneCallback, tone3000_test::tone3000_returns(*begun.toneLaunch, "code", "41")).outcome,
                  expected);
    }
}

TEST_F(ToneServiceTest, a_preset_tone_dependency_installs_the_exact_variant) {
    if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    const backend::ModelPack pack = tone3000_test::tone_pack("41");
    own(pack);
    serve_variant(pack.models[1], lt::nam_model());
    Request restore;
    restore.action = Action::PresetDependency;
    restore.tone = "nam:41:" + pack.models[1].tone3000ModelId;
    const Reply reply = act(restore);
    ASSERT_EQ(reply.outcome, Outcome::done);
    ASSERT_TRUE(reply.modelDownload);
    EXPECT_EQ(reply.modelDownload->asset.kind, "nam");
    EXPECT_NO_THROW(library.verify_effect(reply.modelDownload->renderer));
    // A tone the account does not hold fails.
    restore.tone = "nam:41:999";
    EXPECT_EQ(act(restore).outcome, Outcome::failed);
}

TEST_F(ToneServiceTest, model_artwork_jobs_queue_up_to_eight_and_stop_once_the_sign_in_changes) {
    if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    const backend::ModelPack pack = tone3000_test::tone_pack("41");
    own(pack);
    serve_variant(pack.models[0], lt::nam_model());
    const backend::ModelLibraryWorkflow models(account, library);
    LibraryEffect entry = models.download(models.sync(nullptr), pack.models[0], nullptr, {});
    ASSERT_TRUE(entry.asset && entry.presentation);
    ModelPresentation legacy = *entry.presentation;
    legacy.tone3000 = false;
    backend::save_model_presentation(library, entry, legacy);
    entry.presentation = backend::load_model_presentation(library, entry);
    ASSERT_TRUE(backend::needs_tone3000_artwork_rehydration(entry));
    const auto repaired = [&] {
        const auto stored = backend::load_model_presentation(library, entry);
        return stored && stored->tone3000;
    };
    const auto wait_for = [](const std::function<bool()>& state) {
        for (int i = 0; i < 6000 && !state(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return state();
    };

    // The captured scope no longer holds: a job after a sign-out, or after signing in
    // again, asks nothing and writes nothing.
    const auto captured = account->current_scope();
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    account->sign_out(nullptr);
    server.clear_received();
    detail::artwork_job(account, captured, library, entry, cancel);
    sign_in();
    detail::artwork_job(account, captured, library, entry, cancel);
    EXPECT_EQ(sent("/nam/tone-packs"), 0u);
    // A renewed sign-in while the job syncs: nothing is written.
    const auto current = account->current_scope();
    stall("import");
    std::thread job([&] { detail::artwork_job(account, current, library, entry, cancel); });
    ASSERT_TRUE(wait_for([&] { return sent("/nam/tone-packs") > 0; }));
    account->sign_out(nullptr);
    sign_in();
    server.release();
    job.join();
    EXPECT_FALSE(repaired()) << "artwork was written for an ended sign-in";
    server.rearm();

    // Through the service: eight jobs wait on the pack list, the ninth is refused.
    const long holders = account.use_count();  // no job holds the account yet
    Request artwork;
    artwork.action = Action::ModelArtwork;
    artwork.asset = entry.asset;
    const std::size_t synced = sent("/nam/tone-packs");
    for (int n = 1; n <= 8; ++n) ASSERT_EQ(act(artwork).outcome, Outcome::accepted) << n;
    EXPECT_EQ(act(artwork).outcome, Outcome::failed);
    stall("");
    server.release();
    EXPECT_TRUE(wait_for(repaired)) << "the queued jobs did not restore the artwork";
    // Every queued job synced once before the fixture goes.
    EXPECT_TRUE(wait_for([&] { return sent("/nam/tone-packs") >= synced + 8; }));

    // A job still running when the module's pools stop (the application quitting) is stopped
    // and joined with them, as are the jobs that are still finishing: none of them runs on.
    backend::save_model_presentation(library, entry, legacy);
    const std::size_t listed = sent("/nam/tone-packs");
    stall("import");
    ASSERT_EQ(act(artwork).outcome, Outcome::accepted);
    ASSERT_TRUE(wait_for([&] { return sent("/nam/tone-packs") > listed; }));
    EXPECT_GE(orvex::stop_module_pools(), 1);
    EXPECT_EQ(account.use_count(), holders) << "an artwork job runs on after the module's pools stopped";
    stall("");
    server.release();
}

}  // namespace
}  // namespace orvex::plugin::hosted_commerce
