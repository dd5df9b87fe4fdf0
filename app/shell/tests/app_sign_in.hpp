#pragma once
// Signs the application a test driver runs in to the loopback TLS stand-in, as a user does:
// the cloud pointed at the stand-in, then e-mail and password typed on the account page
// and Sign in clicked once the form takes it.

#include <chrono>
#include <string>

#include "app/shell/tests/app_process.hpp"
#include "support/cloud_server.hpp"

namespace orvex::plugin::app_test {

inline bool sign_in_on_the_account_page(Child& app, plugin::backend::testing::CloudServer& server) {
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    if (!ok("cloud " + server.base() + " " + server.ca_file()) || !ok("page 6") ||
        !ok("type account-email player@example.com") || !ok("type account-password correct horse"))
        return false;
    // The form stays disabled while the saved session is looked up; a click lands once it is
    // enabled, and further clicks meet a busy form or a signed-in page.
    if (!eventually(
            [&] {
                if (server.count("/Users/auth/email") == 0) ok("click account-sign-in");
                return server.count("/Users/auth/email") >= 1;
            },
            std::chrono::seconds(30)))
        return false;
    // Done once the page says so: by then the page has told every account-bound page of the
    // new account, which resets them (a page opened before that would be reset under the test).
    return eventually(
        [&] { return after(app.ask("text account-status", "text").value_or(""), "text ").rfind("Signed in as", 0) == 0; },
        std::chrono::seconds(60));
}

}  // namespace orvex::plugin::app_test
