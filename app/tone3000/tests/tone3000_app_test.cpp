// TONE3000 end to end in the standalone application under a virtual display, driven as a
// user would against the TLS stand-in and TONE3000's pages on it (inside the namespaces of
// in_web_namespace.sh, where the application's web views reach them by name): sign in,
// open the TONE3000 page, Link TONE3000 in the sign-in window, Choose NAM model, "Add
// selected tone to My models", see the pack in My models, then from Add effect pick the
// tone in the inline picker and get its NAM variant onto the board. Screenshots of the
// sign-in window, the linked page and the variant list go to the build tree. After the link
// and after the direct add, the application's memory holds no copy of the authorization
// code TONE3000 returned (its web view child's messages carried it to the application).

// The model files first: Eigen's parameter names must not meet <resolv.h>'s macros.
#include "library_fixtures.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <source_location>
#include <string>

#include "app/shell/tests/app_process.hpp"
#include "case_watchdog.hpp"
#include "process_memory.hpp"
#include "tone3000_cloud.hpp"
#include "tone3000_web.hpp"
#include "web_namespace.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;

namespace orvex::tone3000_test {
namespace {

std::string after(const std::string& line, const std::string& prefix) {
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

class Tone3000AppTest : public Tone3000Cloud {
protected:
    static void SetUpTestSuite() {
        if (web_namespace_missing().empty()) server_port = 443;
        Tone3000Cloud::SetUpTestSuite();
        skipped = mount_web_files(*shared);
    }
    void SetUp() override {
        if (!skipped.empty()) GTEST_SKIP() << skipped;
        Tone3000Cloud::SetUp();
        web.serve(server);
    }
    void TearDown() override {
        if (skipped.empty()) Tone3000Cloud::TearDown();
    }
    static inline std::string skipped;
    Tone3000Web web;
};

TEST_F(Tone3000AppTest, links_imports_and_adds_a_tone3000_model_to_the_board) {
    const ModelPack pack = tone_pack("41");
    // The preferred variant's model file waits until the variant list has been looked at.
    const std::string detail = "{\"data\":" + pack.models[1].to_json() + ",\"count\":1}";
    server.on("/nam/models/" + pack.models[1].guid,
              [detail](const httplib::Request&, httplib::Response& r) { r.set_content(detail, "application/json"); });
    server.on("/nam/models/" + pack.models[1].guid + "/download",
              [this, model = library_test::nam_model()](const httplib::Request&, httplib::Response& r) {
                  server.hold();
                  r.set_content(model, "application/octet-stream");
              });

    const orvex::plugin::app_test::SessionFolders home("tone3000");
    const fs::path root = home.root;
    const fs::path shots = fs::current_path() / "screenshots";
    fs::create_directories(shots);
    orvex::plugin::app_test::VirtualDisplay display;
    const std::map<std::string, std::string> env = home.env(display.name(), {}, true);
    const auto screen = [&](const char* name) {
        const std::string command =
            "DISPLAY=" + display.name() + " timeout -k 2 20 import -window root '" + (shots / name).string() + "'";
        return std::system(command.c_str()) == 0;
    };
    Child app({ORVEX_APP_DRIVER}, env, root / "app.log");
    test_watch::Watchdog::watch(app.pid());
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    // An application that stops answering is a failure here, with where its threads are.
    bool reported_stuck = false;
    const auto answer = [&](const std::string& command, const std::string& prefix, std::source_location at) {
        test_watch::Watchdog::step(command, at);
        auto reply = app.ask(command, prefix);
        if (!reply && !reported_stuck) {
            reported_stuck = true;
            ADD_FAILURE_AT(at.file_name(), static_cast<int>(at.line()))
                << "the application gave no answer to \"" << command << "\"\n" << test_watch::stacks(app.pid());
        }
        return reply.value_or("");
    };
    const auto ok = [&](const std::string& command, std::source_location at = std::source_location::current()) {
        return answer(command, "", at) == "ok";
    };
    const auto text = [&](const std::string& id, std::source_location at = std::source_location::current()) {
        return after(answer("text " + id, "text", at), "text ");
    };
    const auto status = [&] { return text("tone3000-status"); };
    // The authorize page is showing once it has asked what to do.
    const auto page_up = [&](int polls) { return eventually([&] { return web.polls() > polls; }, 60s); };

    ASSERT_TRUE(ok("cloud " + server.base() + " " + server.ca_file()));
    ASSERT_TRUE(ok("page 6"));
    ASSERT_TRUE(ok("type account-email ann@example.com"));
    ASSERT_TRUE(ok("type account-password correct horse"));
    const std::size_t sign_ins = server.count("/Users/auth/email");
    ASSERT_TRUE(eventually(
        [&] {
            if (server.count("/Users/auth/email") == sign_ins) ok("click account-sign-in");
            return server.count("/Users/auth/email") > sign_ins;
        },
        30s));
    // Signed in once the page says so: by then every account-bound page has been told of the
    // new sign-in and reset (a link started before that is reset under the test).
    ASSERT_TRUE(eventually([&] { return text("account-status").rfind("Signed in as", 0) == 0; }, 60s))
        << text("account-status");

    // Link TONE3000 in the sign-in window.
    ASSERT_TRUE(ok("page 20"));
    ASSERT_TRUE(eventually([&] { return ok("click tone3000-link"); }, 20s));
    ASSERT_TRUE(page_up(0)) << status();
    int polls = web.polls();
    eventually([&] { return web.polls() >= polls + 3; }, 10s);
    EXPECT_TRUE(screen("tone3000-app-sign-in-window.png"));
    web.steer("go");
    ASSERT_TRUE(eventually([&] { return status() == tone3000_messages::link_confirmed; }, 60s)) << status();
    EXPECT_TRUE(ok("shot " + (shots / "tone3000-app-linked.png").string()));
    const auto codes_left = [&] {
        return copies_in_memory(std::to_string(app.pid()), {Needle::plain(tone3000_web_code)}).at(0);
    };
    EXPECT_EQ(codes_left(), 0) << "copies of the authorization code after the link";

    // Choose NAM model: the same window, now with TONE3000's tone picker.
    polls = web.polls();
    ASSERT_TRUE(ok("click tone3000-browse"));
    ASSERT_TRUE(page_up(polls)) << status();
    web.steer("go");
    ASSERT_TRUE(eventually([&] { return status() == tone3000_messages::selected; }, 60s)) << status();
    ASSERT_TRUE(ok("click tone3000-import"));
    ASSERT_TRUE(eventually([&] { return status() == tone3000_messages::imported; }, 60s)) << status();
    ASSERT_TRUE(ok("click tone3000-library"));
    EXPECT_EQ(app.ask("which-page", "page").value_or(""), "page 13");
    ASSERT_TRUE(eventually([&] { return after(app.ask("rows models-packs", "rows").value_or(""), "rows ") == "1"; }, 60s));

    // Direct add from Add effect: the inline picker, the variants, the preferred one downloaded.
    ASSERT_TRUE(ok("page 4"));
    polls = web.polls();
    ASSERT_TRUE(eventually([&] { return ok("click discover-tone3000"); }, 20s));
    ASSERT_TRUE(page_up(polls)) << status();
    web.steer("go");
    ASSERT_TRUE(eventually([&] { return status() == "Getting your model ready..."; }, 60s)) << status();
    EXPECT_TRUE(ok("shot " + (shots / "tone3000-app-variants.png").string()));
    server.release();
    ASSERT_TRUE(eventually([&] { return after(app.ask("pedals", "pedals").value_or(""), "pedals ") == "1"; }, 60s))
        << status();
    EXPECT_EQ(app.ask("which-page", "page").value_or(""), "page 0");
    const std::string board = app.ask("board", "board").value_or("");
    EXPECT_NE(board.find("\"nam\""), std::string::npos) << board.substr(0, 400);
    EXPECT_EQ(codes_left(), 0) << "copies of the authorization code after the choice and the direct add";

    // TONE3000's picker open once more, and the application quits under it as the desktop
    // asks an application to: the picker's web view settles at shutdown and the web views'
    // processes end with the application.
    ASSERT_TRUE(ok("page 4"));
    polls = web.polls();
    ASSERT_TRUE(eventually([&] { return ok("click discover-tone3000"); }, 20s));
    ASSERT_TRUE(page_up(polls)) << status();
    test_watch::Watchdog::step("quitting");
    app.close_input();
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait(30s).has_value()) << test_watch::stacks(app.pid());
    std::ifstream log(root / "app.log");
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(logged.find("did not settle"), std::string::npos) << logged.substr(0, 2000);
    // WebKit's own helper processes end once their parent has gone.
    EXPECT_TRUE(eventually([&] { return !app.group_alive(); }, 20s));
}

}  // namespace
}  // namespace orvex::tone3000_test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Every wait of the case is bounded; the watchdog also bounds the case as a whole.
    orvex::test_watch::Watchdog::install({std::chrono::seconds(300), std::chrono::seconds(300)});
    return RUN_ALL_TESTS();
}
