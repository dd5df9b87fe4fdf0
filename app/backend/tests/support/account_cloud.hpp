#pragma once

// The cloud's side of the customer account on the TLS stand-in: sign-in by e-mail and
// password, token refresh, and the account e-mail flows, with tokens numbered as they are
// issued on a clock the test moves. A test fixture, never shipped.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "support/cloud_server.hpp"

namespace orvex::plugin::backend::testing {

inline constexpr const char* account_password = "correct horse";

struct AccountCloud {
    std::mutex mutex;
    int issued = 0;
    std::string access;    // the access token the cloud last issued
    std::string refresh;
    std::int64_t access_lifetime = 3600;  // seconds after the test clock
    std::string refresh_email;            // e-mail the refresh reply carries (empty: the account's)
    std::string ack = R"({"count":1,"data":{}})";
    std::string password = account_password;  // the one the sign-in accepts
    std::atomic<int> refused{0};              // sign-ins refused for another password
    std::atomic<std::int64_t>* now = nullptr;
    // While set, sign-ins and refreshes wait for the server's `release()` before answering.
    std::atomic<bool> hold{false};
    // Refresh token -> the access token issued with it, the account id and e-mail.
    std::map<std::string, std::array<std::string, 3>> sessions;

    // The account id of an address: "8" for addresses starting "other", else "7".
    static std::string id_for(const std::string& email);
    // A sign-in reply for a freshly issued token pair.
    std::string reply(const std::string& id, const std::string& email);
    // Installs the account routes on `server`; they use this object while it lives.
    void serve(CloudServer& server);
};

}  // namespace orvex::plugin::backend::testing
