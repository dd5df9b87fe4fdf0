// The Preset Builder end to end in the standalone application under a virtual display,
// driven as a user would. As root the test installs the engine into a fresh prefix, puts the
// test driver beside the installed programs (so that the application finds the installed
// engine as the shipped one does), imports a model and a cabinet as an ordinary user it
// creates (the application lists them, the engine plays them) and starts the installed
// service as that user; then it runs this program again as the user in a private keyring
// session. There the driver signs in to the TLS stand-in with its scripted preset builder,
// the user types a description, gets three proposals, tries one, confirms replacing the
// board, and the board plays it live: a guitar clip through JACK's dummy back end, the
// engine connected and both meters moving. Screenshots go to the build tree.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app/plugin/host/plugin_host.hpp"
#include "app/preset_builder/tests/support/gain_fixture.hpp"
#include "app/preset_builder/tests/support/installed_engine.hpp"
#include "app/preset_builder/tests/support/preset_service.hpp"
#include "app/shell/tests/app_process.hpp"
#include "app/shell/tests/app_sign_in.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

using namespace std::chrono_literals;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;
using orvex::plugin::app_test::field;

constexpr char const* kDriver = "ORVEX_PRESET_APP_DRIVER";
constexpr char const* kHome = "ORVEX_PRESET_APP_HOME";
constexpr char const* kShots = "ORVEX_PRESET_APP_SHOTS";
constexpr char const* kModels = "ORVEX_PRESET_APP_MODELS";  // "<amp sha256> <cabinet sha256>"
constexpr char const* kJackClip = "ORVEX_PRESET_APP_JACK_CLIP";

std::string after(std::string const& line, std::string const& prefix) {
    return line.rfind(prefix, 0) == 0 ? line.substr(prefix.size()) : std::string();
}

using PresetBuilderApp = InstalledEngineTest;

TEST_F(PresetBuilderApp, a_described_board_is_proposed_tried_and_played) {
    if (std::getenv(kDriver) != nullptr) GTEST_SKIP() << "the user's run";
    ASSERT_TRUE(install());
    fs::copy_file(ORVEX_APP_DRIVER, prefix / "bin/orvex-app-driver");
    ::chmod((prefix / "bin/orvex-app-driver").c_str(), 0755);
    ASSERT_EQ(run({CHECK_NAM_GEN_MODEL, "a2_nano", (work / "amp.namb").string()}), 0);
    write(work / "cabinet.wav", test::impulse_response_wav());
    ::chmod((work / "amp.namb").c_str(), 0644);
    auto const amp = import({"asset", "namb", "0", (work / "amp.namb").string()});
    auto const cabinet = import({"asset", "ir", "0", (work / "cabinet.wav").string()});
    ASSERT_EQ(amp.size(), 64u);
    ASSERT_EQ(cabinet.size(), 64u);
    ASSERT_TRUE(start());
    fs::create_directories(work / "shots");
    ::chown((work / "shots").c_str(), user.uid, user.gid);
    std::string out;
    int const status =
        run(as_user({"/usr/bin/env", std::string(kDriver) + "=" + (prefix / "bin/orvex-app-driver").string(),
                     std::string(kHome) + "=" + user.home.string(), std::string(kShots) + "=" + (work / "shots").string(),
                     std::string(kModels) + "=" + amp + " " + cabinet,
                     std::string(kJackClip) + "=" + reachable(ORVEX_JACK_CLIP).string(), "/bin/sh",
                     reachable(CHECK_WITH_KEYRING).string(), reachable(fs::read_symlink("/proc/self/exe")).string(),
                     "--gtest_filter=PresetBuilderAppUser.*"}),
            &out);
    std::cout << out;
    EXPECT_EQ(status, 0) << "service log:\n" << engine_service->err();
    std::error_code ignored;
    fs::create_directories(ORVEX_PRESET_APP_SHOTS_DIR, ignored);
    for (auto const& shot : fs::directory_iterator(work / "shots", ignored))
        fs::copy_file(shot.path(), fs::path(ORVEX_PRESET_APP_SHOTS_DIR) / shot.path().filename(),
                      fs::copy_options::overwrite_existing, ignored);
}

// The user's part.
TEST(PresetBuilderAppUser, a_described_board_is_proposed_tried_and_played) {
    if (std::getenv(kDriver) == nullptr) GTEST_SKIP() << "runs as the engine's user, started by PresetBuilderApp";
    std::string const models = std::getenv(kModels);
    ModelReference const amp{uid(2, 'b'), "t-2", "m-2", models.substr(0, 64), "wavenet", "amp"};
    ModelReference const cab{uid(3, 'b'), "t-3", "m-3", models.substr(65, 64), "ir-wav-1024", "cab"};

    plugin::backend::testing::CloudServer server;
    server.on("/Users/auth/email", [](httplib::Request const&, httplib::Response& r) {
        r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access-1.tok_secret","expirationTime":4000000000},"refreshToken":{"value":"refresh-secret","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":"player@example.com"}}})",
                      "application/json");
    });
    PresetService service(server);
    at(service.capabilities(), "planningRuntime/manifest/assets") = Array{model_entry(amp, "Amp"), model_entry(cab, "Cabinet")};
    service.shape_version = [&](Value& version) {
        auto const pedal = [](std::uint32_t n, ModelReference const& m) {
            Array controls;
            for (auto const& a : model_settings(m.architecture == "ir-wav-1024"))
                controls.push_back(Object{{"controlId", a.control_id}, {"value", a.value}});
            return Value(Object{{"assetId", m.library_model_id}, {"assetVersion", "1.0.0"}, {"controls", std::move(controls)},
                                {"enabled", true}, {"instanceId", uid(n, 'c')}, {"nam", model_reference_json(m)}});
        };
        std::vector<std::pair<char const*, Array>> const plans = {
            {"Warm stack", {pedal(1, amp), pedal(2, cab)}},
            {"Amp alone", {pedal(3, amp)}},
            {"Cabinet alone", {pedal(4, cab)}},
        };
        auto& options = at(version, "options").asArray();
        for (std::size_t i = 0; i < options.size() && i < plans.size(); ++i) {
            at(options[i], "plan/chain") = plans[i].second;
            at(options[i], "plan/name") = plans[i].first;
            at(options[i], "name") = plans[i].first;
        }
    };

    orvex::plugin::app_test::VirtualDisplay display;
    orvex::plugin::app_test::JackServer jack(48000, 256);
    ASSERT_TRUE(jack.running());
    fs::path const shots = std::getenv(kShots);
    fs::path const home = std::getenv(kHome);
    std::map<std::string, std::string> const env{{"DISPLAY", display.name()},
                                                 {"HOME", home.string()},
                                                 {"XDG_DATA_HOME", ""},
                                                 {"XDG_CONFIG_HOME", ""},
                                                 {"JACK_DEFAULT_SERVER", jack.name()},
                                                 {"JACK_NO_AUDIO_RESERVATION", "1"}};
    // A guitar clip plays into JACK; the device the user chose last time takes it as input.
    auto const clip_file = shots / "clip.wav";
    {
        std::ofstream(clip_file, std::ios::binary) << host::wav_bytes(host::guitar_clip(48000.0, 2.0, 2048), 48000);
        auto const device = home / ".local/share/Orvex Audio Desktop/Interface/audio-device-v1.json";
        fs::create_directories(device.parent_path());
        std::ofstream(device) << R"({"bufferSize":256,"deviceType":"JACK","input":"orvex-clip","inputChannels":"1",)"
                              << R"("output":"system","outputChannels":"11","sampleRate":48000,"schemaVersion":1})";
    }
    Child clip({std::getenv(kJackClip), clip_file.string()}, env, shots / "clip.log");
    ASSERT_EQ(clip.line(20s).value_or("").rfind("ready", 0), 0u);
    Child app({std::getenv(kDriver)}, env, shots / "app.log");
    ASSERT_EQ(app.line(60s).value_or(""), "ready");
    auto ok = [&](std::string const& command) { return app.ask(command, "").value_or("") == "ok"; };
    auto text = [&](std::string const& id) { return after(app.ask("text " + id, "text").value_or(""), "text "); };
    auto shot = [&](char const* name) { return ok("shot " + (shots / name).string()); };

    // A board of the user's own, not saved: trying a proposal asks before replacing it.
    ASSERT_TRUE(ok("add-effect My drive"));
    ASSERT_TRUE(orvex::plugin::app_test::sign_in_on_the_account_page(app, server));

    ASSERT_TRUE(ok("page 19"));
    ASSERT_TRUE(eventually([&] { return ok("type preset-builder-prompt A warm crunch with a big cabinet"); }, 30s));
    // Send is enabled once the page has its chats: a click lands then.
    ASSERT_TRUE(eventually(
        [&] {
            if (service.request_ids().empty()) ok("click preset-builder-create");
            return !service.request_ids().empty();
        },
        30s))
        << text("preset-builder-status");
    service.complete(service.request_ids().front(), 3);
    // The page's progress timer brings the proposals.
    ASSERT_TRUE(eventually([&] { return text("preset-builder-card-try-3") == "Try"; }, 60s)) << text("preset-builder-status");
    EXPECT_TRUE(shot("preset-builder-app-proposals.png"));

    // Checked on the installed engine, then the question. A machine too busy for the check
    // (its headroom or its smoke check's blocks in time) says so and asks for a retry, as a
    // user would be asked: the test retries, as long as the machine stays that busy (a check
    // takes a second or two; the guard is for a check that never ends).
    auto const no_headroom = [&] {
        return text("preset-builder-status").find("retry while the engine is less busy") != std::string::npos;
    };
    bool asked = false;
    int attempts = 0;
    auto const give_up = std::chrono::steady_clock::now() + 6min;
    for (int attempt = 0; !asked && std::chrono::steady_clock::now() < give_up; ++attempt) {
        attempts = attempt + 1;
        ASSERT_TRUE(ok("click preset-builder-card-try-1"));
        // A retry first takes the last check's answer away (or the next poll sees it again).
        if (attempt > 0) eventually([&] { return !no_headroom(); }, 30s);
        ASSERT_TRUE(eventually(
            [&] {
                asked = !text("editor-confirm-accept").empty();
                return asked || no_headroom();
            },
            90s))
            << text("preset-builder-status");
    }
    ASSERT_TRUE(asked) << text("preset-builder-status") << " (" << attempts << " checks)";
    std::printf("the proposal passed its check at attempt %d\n", attempts);
    EXPECT_EQ(text("editor-confirm-accept"), "Try Pedalboard");
    EXPECT_TRUE(shot("preset-builder-app-confirm.png"));
    ASSERT_TRUE(ok("click editor-confirm-accept"));
    ASSERT_TRUE(eventually([&] { return after(app.ask("pedals", "pedals").value_or(""), "pedals ") == "2"; }, 60s))
        << text("preset-builder-status");
    EXPECT_EQ(app.ask("which-page", "page").value_or(""), "page 0");
    auto const board = after(app.ask("board", "board").value_or(""), "board ");
    EXPECT_NE(board.find(amp.sha256), std::string::npos);
    EXPECT_NE(board.find(cab.sha256), std::string::npos);

    // It plays: the engine connects, the input meter follows the clip and the output moves.
    ASSERT_TRUE(ok("start-audio"));
    std::string status;
    double first_in = -1.0;
    bool moving = false;
    EXPECT_TRUE(eventually(
        [&] {
            status = app.ask("status", "status").value_or("");
            double const in = std::atof(field(status, "in").c_str()), out = std::atof(field(status, "out").c_str());
            if (field(status, "connected") == "1" && in > 0.01 && out > 0.001) {
                if (first_in >= 0.0 && in != first_in) moving = true;
                first_in = in;
            }
            return moving;
        },
        90s))
        << status;
    std::cout << status << '\n';
    ::usleep(800000);  // lets the meters' own timers draw what plays
    EXPECT_TRUE(shot("preset-builder-app-board.png"));
    app.close_input();
    app.signal(SIGTERM);
    app.wait(20s);
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
