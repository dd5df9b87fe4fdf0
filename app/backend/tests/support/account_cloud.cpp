#include "support/account_cloud.hpp"

#include <httplib.h>

#include <utility>
#include <vector>

#include "engine/json/json.hpp"

namespace orvex::plugin::backend::testing {

std::string AccountCloud::id_for(const std::string& email) { return email.rfind("other", 0) == 0 ? "8" : "7"; }

std::string AccountCloud::reply(const std::string& id, const std::string& email) {
    ++issued;
    access = "access-" + std::to_string(issued) + ".tok_" + id;
    refresh = "refresh-" + std::to_string(issued);
    const std::int64_t t = now->load();
    sessions[refresh] = {access, id, email};
    return R"({"data":{"authenticationData":{"id":")" + id + R"(","accessToken":{"value":")" + access +
           R"(","expirationTime":)" + std::to_string(t + access_lifetime) + R"(},"refreshToken":{"value":")" + refresh +
           R"(","expirationTime":)" + std::to_string(t + 86400) + R"(}},"authenticatedUser":{"id":)" + id +
           R"(,"email":")" + email + "\"}}}";
}

void AccountCloud::serve(CloudServer& server) {
    const Handler sign_in = [this, &server](const httplib::Request& q, httplib::Response& r) {
        if (hold) server.hold();
        const json::Value body = json::parse(q.body, 4);
        const std::string email = body.asObject().at("email").asString();
        std::lock_guard lock(mutex);
        if (body.asObject().at("password").asString() != password) {
            ++refused;
            r.status = 401;
            r.set_content("{}", "application/json");
            return;
        }
        r.set_content(reply(id_for(email), email), "application/json");
    };
    const Handler refresh_token = [this, &server](const httplib::Request& q, httplib::Response& r) {
        if (hold) server.hold();
        std::lock_guard lock(mutex);
        const json::Value body = json::parse(q.body, 4);
        const auto found = sessions.find(body.asObject().at("refreshToken").asString());
        if (found == sessions.end() || q.get_header_value("Authorization") != "Bearer " + found->second[0]) {
            r.status = 401;
            return;
        }
        const auto [token, id, email] = found->second;
        sessions.erase(found);
        r.set_content(reply(id, refresh_email.empty() ? email : refresh_email), "application/json");
    };
    const Handler acknowledge = [this](const httplib::Request&, httplib::Response& r) {
        std::lock_guard lock(mutex);
        r.set_content(ack, "application/json");
    };
    const std::vector<std::pair<const char*, Handler>> routes = {
        {"/Users/auth/email", sign_in},
        {"/Users/refresh", refresh_token},
        {"/Users/register/email/code", acknowledge},
        {"/Users/reset/verification/request/code", acknowledge},
        {"/Users/verify/code", acknowledge},
        {"/Users/set/password", acknowledge},
        {"/Users/register/email", acknowledge},
        {"/Users/reset/password/request", acknowledge},
    };
    for (auto const& [path, handler] : routes) server.on(path, handler);
}

}  // namespace orvex::plugin::backend::testing
