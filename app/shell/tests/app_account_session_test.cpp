// The account in the standalone application under a virtual display, on the test keyring
// against the TLS stand-in, driven by clicks and typing as a user would: sign in through the
// form, open My effects (it synchronises), download two effects and add one to the board;
// then open Cloud presets from My Presets, copy one shared board into My Presets and load
// another into the board. Pictures of the signed-in hub, My effects with its download report
// and Cloud presets go to app-screenshots/.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "account_session_cloud.hpp"
#include "app/shell/tests/app_process.hpp"
#include "app/tone3000/tests/process_memory.hpp"
#include "support/account_cloud.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::plugin::app_test::after;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;


TEST(AppAccountSession, SignsInDownloadsAddsToTheBoardAndUsesCloudPresets) {
    orvex::plugin::backend::testing::CloudServer server;
    std::atomic<std::int64_t> clock{static_cast<std::int64_t>(std::time(nullptr))};
    orvex::plugin::backend::testing::AccountCloud cloud;
    cloud.now = &clock;
    cloud.serve(server);
    orvex::plugin::account_test::AccountSessionCloud session_cloud;
    session_cloud.serve(server);
    auto const& effects = session_cloud.effects;

    orvex::plugin::app_test::SessionFolders session("app-account");
    orvex::plugin::app_test::VirtualDisplay display;
    // The keyring's session bus stays the one this program runs on.
    Child app({ORVEX_APP_DRIVER}, session.env(display.name(), {}, true), session.root / "app.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    auto text = [&](std::string const& id) { return after(app.ask("text " + id, "").value_or(""), "text "); };
    auto rows = [&](std::string const& id) { return after(app.ask("rows " + id, "").value_or(""), "rows "); };
    auto enabled = [&](std::string const& id) { return app.ask("enabled " + id, "").value_or("") == "enabled 1"; };
    auto page = [&] { return after(app.ask("which-page", "page").value_or(""), "page "); };
    auto pedals = [&] { return after(app.ask("pedals", "pedals").value_or(""), "pedals "); };
    auto shot = [&](char const* name) {
        EXPECT_TRUE(eventually([&] { return app.ask("animating", "animating").value_or("") == "animating 0"; }, 10s));
        return ok("shot " + (fs::path(ORVEX_APP_SHOTS) / name).string());
    };
    // The row of a list or grid whose name starts with `name`, or -1.
    auto row_named = [&](std::string const& id, std::string const& name) {
        int const count = std::atoi(rows(id).c_str());
        for (int r = 0; r < count; ++r)
            if (after(app.ask("row-text " + id + " " + std::to_string(r), "").value_or(""), "row-text ").rfind(name, 0) == 0)
                return r;
        return -1;
    };

    ASSERT_TRUE(ok("cloud " + server.base() + " " + server.ca_file()));

    // Settings, My account, and the sign-in form.
    ASSERT_TRUE(ok("click show-settings"));
    ASSERT_TRUE(eventually([&] { return ok("click show-customer-account"); }, 10s));
    ASSERT_TRUE(eventually([&] { return page() == "6"; }, 10s)) << page();
    ASSERT_TRUE(eventually([&] { return ok("type account-email ann@example.com"); }, 10s));
    ASSERT_TRUE(ok("type account-password " + std::string(orvex::plugin::backend::testing::account_password)));
    // The form waits while the saved login is looked up; a click lands once it is enabled.
    ASSERT_TRUE(eventually([&] { return ok("click account-remember"); }, 30s));
    ASSERT_TRUE(eventually(
        [&] {
            if (server.count("/Users/auth/email") == 0 && enabled("account-sign-in")) ok("click account-sign-in");
            return server.count("/Users/auth/email") >= 1;
        },
        30s));
    std::string status;
    ASSERT_TRUE(eventually([&] { return (status = text("account-status")).rfind("Signed in as ann@example.com", 0) == 0; },
                           30s))
        << status;
    EXPECT_TRUE(shot("app-account-hub.png"));

    // My effects: it synchronises on opening.
    ASSERT_TRUE(ok("click account-open-effects"));
    ASSERT_TRUE(eventually([&] { return page() == "8" && rows("owned-effects-list") == "4"; }, 30s))
        << page() << " " << rows("owned-effects-list");
    // Two downloads, one at a time: Copper Fuzz, then Blue Delay (the shared boards use both).
    for (auto const* name : {"Copper Fuzz", "Blue Delay"}) {
        SCOPED_TRACE(name);
        int const row = row_named("owned-effects-list", name);
        ASSERT_GE(row, 0);
        ASSERT_TRUE(ok("select-row owned-effects-list " + std::to_string(row)));
        ASSERT_TRUE(eventually([&] { return enabled("owned-download"); }, 10s));
        ASSERT_TRUE(ok("click owned-download"));
        // Downloaded and installed: the selected effect can go on the board.
        ASSERT_TRUE(eventually([&] { return enabled("owned-add-to-board"); }, 60s));
    }
    EXPECT_EQ(text("account-download-report"), "Download report");
    ASSERT_TRUE(ok("click account-download-report"));
    ASSERT_TRUE(eventually([&] { return !text("account-report-text").empty(); }, 10s));
    EXPECT_TRUE(shot("app-my-effects-report.png"));
    ASSERT_TRUE(ok("click account-download-report"));  // back to the list
    ASSERT_TRUE(eventually([&] { return text("account-report-text").empty(); }, 10s));

    // Copper Fuzz onto the board.
    int const copper = row_named("owned-effects-list", "Copper Fuzz");
    ASSERT_GE(copper, 0);
    ASSERT_TRUE(ok("select-row owned-effects-list " + std::to_string(copper)));
    ASSERT_TRUE(eventually([&] { return enabled("owned-add-to-board"); }, 10s));
    ASSERT_TRUE(ok("click owned-add-to-board"));
    ASSERT_TRUE(eventually([&] { return page() == "0" && pedals() == "1"; }, 20s)) << page() << " " << pedals();
    EXPECT_TRUE(fs::exists(session.app_data() / "Effects"));

    // Cloud presets, from My Presets.
    ASSERT_TRUE(ok("click show-my-presets"));
    // The tab does nothing while the page is busy with the scan that opening it started.
    ASSERT_TRUE(eventually([&] { return ok("click presets-cloud-tab") && page() == "12"; }, 30s)) << page();
    ASSERT_TRUE(eventually([&] { return page() == "12" && rows("cloud-results") == "3"; }, 30s))
        << page() << " " << rows("cloud-results");
    int const crunch = row_named("cloud-results", session_cloud.boards[0].name);
    int const swell = row_named("cloud-results", session_cloud.boards[1].name);
    ASSERT_GE(crunch, 0);
    ASSERT_GE(swell, 0);
    ASSERT_TRUE(ok("select-row cloud-results " + std::to_string(crunch)));
    ASSERT_TRUE(eventually([&] { return enabled("cloud-import"); }, 10s));
    ASSERT_TRUE(ok("click cloud-import"));
    ASSERT_TRUE(eventually([&] { return text("cloud-note") == "Added to My Presets."; }, 30s)) << text("cloud-note");
    std::error_code ignored;
    EXPECT_FALSE(fs::is_empty(session.app_data() / "Presets", ignored));
    EXPECT_TRUE(shot("app-cloud-presets.png"));

    ASSERT_TRUE(ok("select-row cloud-results " + std::to_string(swell)));
    ASSERT_TRUE(eventually([&] { return enabled("cloud-load"); }, 10s));
    ASSERT_TRUE(ok("click cloud-load"));
    // The board holds the unsaved Copper Fuzz: loading asks first.
    ASSERT_TRUE(eventually([&] { return ok("click editor-confirm-accept"); }, 30s));
    ASSERT_TRUE(eventually([&] { return pedals() == "2"; }, 30s)) << pedals();
    EXPECT_NE(app.ask("board", "board").value_or("").find("cloud-" + session_cloud.boards[1].id), std::string::npos);
    EXPECT_EQ(effects.size(), 4u);

    app.close_input();
    app.signal(SIGTERM);
    app.wait(20s);
}

// Started by a link to My account while a login is saved (a plug-in's "Open Veltrix Native"
// does this): the login restored at start keeps My account open, as the same link does for
// the running application, instead of going on to the page the link left.
TEST(AppAccountSession, ALinkToMyAccountAtStartStaysThereWhenTheSavedLoginComesBack) {
    orvex::plugin::backend::testing::CloudServer server;
    std::atomic<std::int64_t> clock{static_cast<std::int64_t>(std::time(nullptr))};
    orvex::plugin::backend::testing::AccountCloud cloud;
    cloud.now = &clock;
    cloud.serve(server);
    orvex::plugin::app_test::SessionFolders session("app-account-link");
    orvex::plugin::app_test::VirtualDisplay display;
    auto env = session.env(display.name(), {}, true);
    env["ORVEX_DRIVER_CLOUD"] = server.base();
    env["ORVEX_DRIVER_CLOUD_CA"] = server.ca_file();
    auto asks = [](Child& app) {
        return std::pair{[&app](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; },
                         [&app] { return after(app.ask("which-page", "page").value_or(""), "page "); }};
    };
    {
        Child app({ORVEX_APP_DRIVER}, env, session.root / "first.log");
        ASSERT_EQ(app.line(60s).value_or(""), "ready");
        auto [ok, page] = asks(app);
        ASSERT_TRUE(ok("click show-settings"));
        ASSERT_TRUE(eventually([&] { return ok("click show-customer-account"); }, 10s));
        ASSERT_TRUE(eventually([&] { return page() == "6"; }, 10s)) << page();
        ASSERT_TRUE(eventually([&] { return ok("type account-email ann@example.com"); }, 10s));
        ASSERT_TRUE(ok("type account-password " + std::string(orvex::plugin::backend::testing::account_password)));
        ASSERT_TRUE(eventually([&] { return ok("click account-remember"); }, 30s));
        ASSERT_TRUE(eventually(
            [&] {
                if (server.count("/Users/auth/email") == 0 && app.ask("enabled account-sign-in", "").value_or("") == "enabled 1")
                    ok("click account-sign-in");
                return app.ask("signed-in", "signed-in").value_or("") == "signed-in 1";
            },
            30s));
        ASSERT_EQ(app.ask("quit", "").value_or(""), "quitting");
        ASSERT_EQ(app.wait(20s).value_or(-1), 0);
    }
    Child app({ORVEX_APP_DRIVER, "orvexaudio-desktop://commerce/production/account"}, env, session.root / "second.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto [ok, page] = asks(app);
    EXPECT_EQ(page(), "6") << "the link did not open My account";
    ASSERT_TRUE(eventually([&] { return app.ask("signed-in", "signed-in").value_or("") == "signed-in 1"; }, 30s))
        << "the saved login did not come back";
    EXPECT_EQ(page(), "6");
    // Back still leaves for the page the link found.
    ASSERT_TRUE(ok("click account-back"));
    EXPECT_TRUE(eventually([&] { return page() == "0"; }, 10s)) << page();
    ASSERT_EQ(app.ask("quit", "").value_or(""), "quitting");
    EXPECT_EQ(app.wait(20s).value_or(-1), 0);
}

// The secrets a user types into the account page, with real key events from the display into
// the application's window: after a sign-in, a sign-out, and a password reset with its
// e-mailed code and the new password typed twice, no copy of the password, the new password
// or the code stays anywhere in the application's writable memory (read through
// /proc/<pid>/mem, as a core dump would see it). The secrets are drawn at random for the run.
TEST(AppAccountSession, TypedSecretsLeaveNoCopyInTheApplicationsMemory) {
    using orvex::tone3000_test::copies_in_memory;
    using orvex::tone3000_test::Needle;
    std::random_device random;
    auto drawn = [&](std::size_t length, std::string_view alphabet) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        return text;
    };
    std::string const letters = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string const password = drawn(12, letters), renewed = drawn(14, letters), code = drawn(5, "0123456789");

    orvex::plugin::backend::testing::CloudServer server;
    std::atomic<std::int64_t> clock{static_cast<std::int64_t>(std::time(nullptr))};
    orvex::plugin::backend::testing::AccountCloud cloud;
    cloud.now = &clock;
    cloud.password = password;
    cloud.serve(server);
    orvex::plugin::app_test::SessionFolders session("app-account-secrets");
    orvex::plugin::app_test::VirtualDisplay display;
    Child app({ORVEX_APP_DRIVER}, session.env(display.name(), {}, true), session.root / "app.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    auto text = [&](std::string const& id) { return after(app.ask("text " + id, "").value_or(""), "text "); };
    auto enabled = [&](std::string const& id) { return app.ask("enabled " + id, "").value_or("") == "enabled 1"; };
    auto page = [&] { return after(app.ask("which-page", "page").value_or(""), "page "); };
    // A click into the field, then the keys from the display, one by one, then Tab. The form
    // takes no keys while it is busy (looking up the saved login as it opens, say): keys that
    // went nowhere are typed again into the emptied field.
    auto length = [&](std::string const& id) { return after(app.ask("length " + id, "length").value_or(""), "length "); };
    auto type_keys = [&](std::string const& id, std::string const& keys) {
        std::string const x = "DISPLAY=" + display.name() + " xdotool ";
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!eventually([&] { return enabled(id); }, 30s) || !ok("type " + id + " ")) return false;
            // The window takes the display's focus first: its activation may move the keyboard
            // focus, so the field is focused once the window is active and still is afterwards.
            if (std::system((x + "search --name '^Veltrix Native$' windowfocus --sync >/dev/null 2>&1").c_str()) != 0 ||
                !eventually([&] { return ok("focus " + id) && app.ask("focused", "focused").value_or("") == "focused " + id; },
                            10s) ||
                std::system((x + "type --delay 15 '" + keys + "' >/dev/null 2>&1").c_str()) != 0)
                return false;
            // Tab then takes the focus on to the next control, as a user leaving the field does.
            if (eventually([&] { return length(id) == std::to_string(keys.size()); }, 5s))
                return std::system((x + "key Tab >/dev/null 2>&1").c_str()) == 0 &&
                       eventually([&] { return app.ask("focused", "focused").value_or("") != "focused " + id; }, 10s);
        }
        return false;
    };
    // A click with the display's mouse on the form's button (the field loses the focus to
    // it, as it does for a user), once the button is enabled, until the cloud has the request.
    auto submit = [&](char const* path, std::string const& button) {
        std::size_t const sent = server.count(path);
        return eventually(
            [&] {
                if (server.count(path) == sent && enabled("account-sign-in")) {
                    int x = -1, y = -1;
                    std::sscanf(app.ask("button-at " + button, "").value_or("").c_str(), "at %d %d", &x, &y);
                    if (x >= 0)
                        (void)std::system(("DISPLAY=" + display.name() + " xdotool mousemove --sync " + std::to_string(x) +
                                           " " + std::to_string(y) + " click 1 >/dev/null 2>&1")
                                              .c_str());
                }
                return server.count(path) > sent;
            },
            30s);
    };
    auto signed_in = [&] {
        return eventually([&] { return text("account-status").rfind("Signed in as ann@example.com", 0) == 0; }, 30s);
    };
    auto signed_out = [&] {
        return eventually([&] { return ok("click account-sign-out") || enabled("account-reset-password"); }, 10s) &&
               eventually([&] { return enabled("account-reset-password"); }, 30s);
    };
    std::vector<Needle> const secrets = {Needle::plain(password), Needle::plain(renewed), Needle::plain(code)};
    auto count = [&] { return copies_in_memory(std::to_string(app.pid()), secrets); };
    std::vector<int> const none = {0, 0, 0};

    ASSERT_TRUE(ok("cloud " + server.base() + " " + server.ca_file()));
    ASSERT_TRUE(ok("click show-settings"));
    ASSERT_TRUE(eventually([&] { return ok("click show-customer-account"); }, 10s));
    ASSERT_TRUE(eventually([&] { return page() == "6"; }, 10s)) << page();
    ASSERT_TRUE(eventually([&] { return ok("type account-email ann@example.com"); }, 10s));
    // The keys come from the display: when the cloud saw another password than the one typed
    // (a key the display delivered otherwise), the user's retyping is what follows.
    for (int attempt = 0;; ++attempt) {
        int const refused = cloud.refused;
        ASSERT_TRUE(type_keys("account-password", password));
        ASSERT_TRUE(submit("/Users/auth/email", "Sign in"));
        ASSERT_TRUE(eventually(
            [&] {
                std::string const status = text("account-status");
                return status.rfind("Signed in as ann@example.com", 0) == 0 || status.rfind("Sign-in failed", 0) == 0;
            },
            30s))
            << text("account-status");
        if (cloud.refused == refused || attempt == 2) break;
        std::fprintf(stderr, "the cloud refused the password typed from the display; typing it again\n");
    }
    ASSERT_TRUE(signed_in()) << text("account-status") << " (sign-ins refused for another password: " << cloud.refused
                             << ")";
    EXPECT_EQ(count(), none) << "copies of the password, the new password and the code after the sign-in";
    ASSERT_TRUE(signed_out());
    EXPECT_EQ(count(), none) << "after the sign-out";

    // "Forgot password?": the e-mailed code, then the new password twice.
    ASSERT_TRUE(ok("click account-reset-password"));
    ASSERT_TRUE(eventually([&] { return ok("type account-email ann@example.com"); }, 10s));
    ASSERT_TRUE(submit("/Users/reset/verification/request/code", "Send reset code"));
    ASSERT_TRUE(type_keys("account-email-code", code));
    ASSERT_TRUE(submit("/Users/verify/code", "Verify email code"));
    ASSERT_TRUE(type_keys("account-password", renewed));
    ASSERT_TRUE(type_keys("account-confirm-password", renewed));
    {
        std::lock_guard lock(cloud.mutex);
        cloud.password = renewed;
    }
    ASSERT_TRUE(submit("/Users/set/password", "Set password and sign in"));
    ASSERT_TRUE(signed_in()) << text("account-status");
    EXPECT_EQ(count(), none) << "after the reset's sign-in";
    ASSERT_TRUE(signed_out());
    EXPECT_EQ(count(), none) << "after signing out again";

    app.close_input();
    app.signal(SIGTERM);
    app.wait(20s);
}
