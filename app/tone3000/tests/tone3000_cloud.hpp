// A signed-in customer account against the TLS cloud stand-in, serving our backend's
// TONE3000 endpoints from a table, and a stand-in for TONE3000's own side that signs in,
// picks a tone and returns to the application callback. The saved login lives on the
// private keyring of with_keyring.sh.
#pragma once

#include <httplib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/backend/account.hpp"
#include "app/backend/credential_store.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/library/model_library_records.hpp"
#include "app/tone3000/tone3000_workflow.hpp"
#include "support/cloud_server.hpp"

namespace orvex::tone3000_test {

using namespace orvex::plugin::backend;
using plugin::backend::testing::CloudServer;

inline std::string uuid(int n) {
    const std::string digits = std::to_string(n);
    return "00000000-0000-0000-0000-" + std::string(12 - digits.size(), '0') + digits;
}

// One tone pack of two NAM variants for a numeric tone id, the second its default.
inline ModelPack tone_pack(const std::string& tone_id) {
    ModelPack p;
    p.guid = uuid(std::stoi(tone_id));
    p.tone3000ToneId = tone_id;
    p.name = "Tone " + tone_id;
    p.author = "Ann";
    p.gearType = "amp";
    p.defaultModelGuid = "00000000-0000-0000-0000-000000000000";
    for (int n = 1; n <= 2; ++n) {
        OwnedModel m;
        m.guid = uuid(1000 + n);
        m.packGuid = p.guid;
        m.tone3000ModelId = std::to_string(500 + n);
        m.tone3000ToneId = tone_id;
        m.name = "Variant " + std::to_string(n);
        m.label = "Drive";
        m.gearType = "amp";
        m.author = "Ann";
        p.models.push_back(m);
    }
    p.defaultModelGuid = p.models.back().guid;
    return p;
}

// The pack alone as the backend answers an import: {"count": 1, "data": pack}.
inline std::string import_reply(const ModelPack& pack) {
    const std::string list = ModelInventory{{pack}, 0}.to_json();
    const json::Value parsed = json::parse(list, 16);
    json::Object reply;
    reply.emplace("count", 1);
    reply.emplace("data", parsed.asObject().at("data").asArray().at(0));
    return json::stringify(json::Value(std::move(reply)));
}

inline std::string percent(const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

// A parameter of an address, undecoded (the tests only read base64url values).
inline std::string parameter(const std::string& url, const std::string& name) {
    const std::size_t at = url.find(name + "=", url.find('?'));
    if (at == std::string::npos) return {};
    const std::size_t from = at + name.size() + 1;
    return url.substr(from, url.find('&', from) - from);
}

// What TONE3000 sends back to the application after a sign-in and pick.
inline std::string tone3000_returns(const ToneLaunch& launch, const std::string& code, const std::string& tone_id) {
    std::string url = std::string(tone3000_app_callback) + "?code=" + percent(code) +
                      "&state=" + parameter(launch.url, "state");
    if (!tone_id.empty()) url += "&tone_id=" + tone_id + "&tone_name=Clean+Amp";
    return url;
}

// The message of what the call threw, or "no refusal".
template <typename Call>
std::string refusal(Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no refusal";
}

// Distinct 32-byte draws, the same sequence in every run.
inline Tone3000Workflow::Entropy counting_entropy() {
    auto next = std::make_shared<std::atomic<int>>(0);
    return [next] {
        ToneEntropy bytes{};
        bytes.fill(static_cast<std::uint8_t>(++*next));
        return bytes;
    };
}

class Tone3000Cloud : public ::testing::Test {
public:
    // The server's port: any free one, or 443 for web views in their own namespace.
    static inline int server_port = 0;

protected:
    static void SetUpTestSuite() { shared = new CloudServer(server_port); }
    static void TearDownTestSuite() {
        delete shared;
        shared = nullptr;
    }

    struct Route {
        const char* path;
        std::function<void(const httplib::Request&, httplib::Response&)> handler;
    };

    void SetUp() override {
        server.install_settings();
        server.clear_received();
        server.rearm();
        const Route routes[] = {
            {"/Users/auth/email", [this](const httplib::Request&, httplib::Response& r) { signed_in_reply(r); }},
            {"/tone3000/status", [this](const httplib::Request&, httplib::Response& r) { answer(r, "status"); }},
            {"/tone3000/select-url", [this](const httplib::Request& q, httplib::Response& r) { select_url(q, r); }},
            {"/tone3000/oauth/exchange", [this](const httplib::Request&, httplib::Response& r) { answer(r, "exchange"); }},
            {"/nam/tone-packs", [this](const httplib::Request& q, httplib::Response& r) { import(q, r); }},
        };
        for (const Route& route : routes) server.on(route.path, route.handler);
        account = std::make_shared<CustomerAccount>(make_credential_store(), https_get);
        sign_in();
    }
    void TearDown() override {
        server.release();
        if (account) account->sign_out(nullptr);
        configure_cloud(default_cloud_settings());
    }

    void sign_in(const std::string& id = "7") {
        {
            std::lock_guard lock(mutex);
            account_id = id;
        }
        ASSERT_TRUE(account->sign_in("ann@example.com", "pw", true, nullptr, true).signed_in);
    }
    // Replaces one endpoint's answer ("status", "exchange", "select", "import").
    void serve(const std::string& endpoint, std::string body, int status = 200) {
        std::lock_guard lock(mutex);
        replies[endpoint] = {status, std::move(body)};
    }
    // Makes one endpoint wait in `hold()` until `release()`.
    void stall(const std::string& endpoint) {
        std::lock_guard lock(mutex);
        stalled = endpoint;
    }
    std::size_t sent(const std::string& path) const { return server.count(path); }
    // A variant's metadata and model file as the model library downloads them.
    void serve_variant(const OwnedModel& v, std::string payload) {
        const std::string base = "/nam/models/" + v.guid;
        const std::string detail = "{\"data\":" + v.to_json() + ",\"count\":1}";
        server.on(base, [detail](const httplib::Request&, httplib::Response& r) { r.set_content(detail, "application/json"); });
        server.on(base + "/download", [payload = std::move(payload)](const httplib::Request&, httplib::Response& r) {
            r.set_content(payload, "application/octet-stream");
        });
    }

    static inline CloudServer* shared = nullptr;
    CloudServer& server = *shared;
    std::shared_ptr<CustomerAccount> account;
    std::mutex mutex;
    std::string account_id = "7";
    int issued = 0;
    std::string stalled;
    std::vector<ModelPack> imported;  // packs added by imports, listed by the model library
    std::map<std::string, ModelPack> packs;  // tone id -> the pack its import adds (else `tone_pack`)
    std::string pack_image;                  // the cover address of every imported model, or empty
    std::map<std::string, std::pair<int, std::string>> replies = {
        {"status", {200, R"({"data":{"isLinked":true},"count":1,"status":0})"}},
        {"exchange", {200, R"({"data":{"isLinked":true},"count":1})"}},
    };

private:
    void wait_if(const std::string& endpoint) {
        bool hold;
        {
            std::lock_guard lock(mutex);
            hold = stalled == endpoint;
        }
        if (hold) server.hold();
    }

protected:
    // The stand-in's answer to a sign-in (for a test's own handler of that route).
    void signed_in_reply(httplib::Response& r) {
        std::lock_guard lock(mutex);
        ++issued;
        r.set_content(R"({"data":{"authenticationData":{"id":")" + account_id + R"(","accessToken":{"value":"access-)" +
                          std::to_string(issued) +
                          R"(.tok","expirationTime":4000000000},"refreshToken":{"value":"refresh","expirationTime":4000000000}},"authenticatedUser":{"id":)" +
                          account_id + R"(,"email":"ann@example.com"}}})",
                      "application/json");
    }
    // The answer a test gave the endpoint, if any (under the mutex).
    bool replaced(const std::string& endpoint, httplib::Response& r) {
        const auto found = replies.find(endpoint);
        if (found == replies.end()) return false;
        r.status = found->second.first;
        r.set_content(found->second.second, "application/json");
        return true;
    }
    void answer(httplib::Response& r, const std::string& endpoint) {
        wait_if(endpoint);
        std::lock_guard lock(mutex);
        replaced(endpoint, r);
    }
    // The authorize address TONE3000 would take for the request, unless a test replaced it.
    void select_url(const httplib::Request& q, httplib::Response& r) {
        wait_if("select");
        std::lock_guard lock(mutex);
        if (replaced("select", r)) return;
        std::string url = tone3000_authorize_base() + "?client_id=orvex-desktop&redirect_uri=" +
                          percent(q.get_param_value("redirectUri")) + "&response_type=code&code_challenge=" +
                          q.get_param_value("codeChallenge") + "&code_challenge_method=S256&state=" +
                          q.get_param_value("state");
        if (q.get_param_value("authOnly") == "false") {
            const std::string platform = q.get_param_value("platform");
            url += "&prompt=select_tone&platform=" + platform;
            if (platform == "nam") url += "&architecture=2";
        }
        r.set_content(R"({"data":{"selectUrl":")" + url + R"("},"count":1})", "application/json");
    }
    void import(const httplib::Request& q, httplib::Response& r) {
        wait_if("import");
        std::lock_guard lock(mutex);
        if (replaced("import", r)) return;
        if (q.method == "GET") {  // the model library's list of the account's packs
            r.set_content(ModelInventory{imported, 0}.to_json(), "application/json");
            return;
        }
        const std::string tone = json::parse(q.body, 4).asObject().at("tone3000ToneId").asString();
        const auto chosen = packs.find(tone);
        imported.push_back(chosen != packs.end() ? chosen->second : tone_pack(tone));
        if (!pack_image.empty())
            for (OwnedModel& m : imported.back().models) m.imageUrl = pack_image;
        r.set_content(import_reply(imported.back()), "application/json");
    }
};

}  // namespace orvex::tone3000_test
