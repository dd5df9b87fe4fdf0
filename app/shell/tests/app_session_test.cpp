// The standalone application end to end, as a user meets it: a real window on a virtual
// display, a clocked audio device (JACK's dummy back end) fed by a guitar clip of ours, the
// real engine service and its model worker. Each case runs as the engine user (an
// unprivileged user of the run's own when the tests run as root), which the service needs;
// that is why each case starts its own display, JACK server and service inside that user.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/library/local_effect_library.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/host/engine_place.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "app/shell/tests/app_process.hpp"
#include "client/location.hpp"
#include "catalog/asset_catalog.hpp"
#include "pedalboard/model_renderers.hpp"
#include "pedalboard/snapshot.hpp"
#include "service/native_model/tests/wavenet_gen.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvex;
using namespace orvex::plugin::host;
using orvex::plugin::app_test::Child;
using orvex::plugin::app_test::eventually;
using orvex::plugin::app_test::field;
using orvex::plugin::LibraryEffect;
using orvex::plugin::LocalEffectLibrary;
using orvex::plugin::as_file;
using orvex::plugin::model_record_name;
using orvex::plugin::new_effect_node;

namespace {

// Failures inside a case that runs in the engine user's child process: printed, counted,
// and turned into the child's exit status.
struct Checks {
    int failures = 0;
    bool operator()(bool ok, std::string const& what) {
        if (!ok) {
            ++failures;
            std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
        }
        return ok;
    }
};

void write_file(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The folders one run of the application sees as its user's home.
struct UserFolders {
    explicit UserFolders(fs::path root) : root(std::move(root)) {
        for (auto const& f : {home(), data(), runtime()}) {
            fs::create_directories(f);
            fs::permissions(f, fs::perms(0700));
        }
    }
    fs::path home() const { return root / "home"; }
    fs::path data() const { return root / "data"; }
    fs::path runtime() const { return root / "runtime"; }
    fs::path app_data() const { return data() / "Orvex Audio Desktop"; }
    fs::path recovery() const { return app_data() / "Recovery"; }
    std::map<std::string, std::string> env(std::string const& display, std::string const& jack = {}) const {
        return {{"DISPLAY", display},
                {"HOME", home().string()},
                {"XDG_DATA_HOME", data().string()},
                {"XDG_RUNTIME_DIR", runtime().string()},
                {"XDG_CONFIG_HOME", (home() / ".config").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
                {"JACK_DEFAULT_SERVER", jack},
                {"JACK_NO_AUDIO_RESERVATION", "1"}};
    }
    fs::path root;
};

// The programs a case runs as the engine user, copied into its place: the build tree may
// sit below a folder that only its owner may enter.
fs::path g_programs;
std::string program_copy(char const* built) { return (g_programs / fs::path(built).filename()).string(); }
std::string driver() { return program_copy(ORVEX_APP_DRIVER); }
std::string jack_clip() { return program_copy(ORVEX_JACK_CLIP); }
std::string app_program() { return program_copy(ORVEX_APP_PROGRAM); }

pedalboard::Preset one_node_board(std::string const& effect, std::string const& name,
                                  std::vector<appliance::AssetReference> assets = {}, std::string profile = {}) {
    pedalboard::Node node;
    node.id = "amp";
    node.effectSha256 = effect;
    node.abi = "direct-v2";
    if (!profile.empty()) node.runtimeProfile = profile;
    node.assets = std::move(assets);
    pedalboard::Preset::Slots slots{};
    slots[0] = node.id;
    return pedalboard::Preset::create(pedalboard::Snapshot::create({node}, 1, 256), slots, name, 0.0f, 0.0f);
}

// Runs `body` as the engine user in a place of its own (made below `preferred` when that is
// safe) with the engine's files copied in; the case fails when the body does.
void run_case(std::string const& name, std::function<int(fs::path const&)> const& body) {
    BuiltFiles const built = BuiltFiles::from_build();
    ASSERT_EQ(built.missing(), "");
    fs::path const place = make_safe_directory(fs::path(ORVEX_APP_TEST_DIR), engine_uid(), name);
    EnginePlace::copy_in(built, place);
    g_programs = place / "programs";
    fs::create_directories(g_programs);
    for (char const* program : {ORVEX_APP_DRIVER, ORVEX_JACK_CLIP, ORVEX_APP_PROGRAM})
        fs::copy_file(program, program_copy(program), fs::copy_options::overwrite_existing);
    fs::permissions(g_programs, fs::perms(0755));
    std::fflush(nullptr);
    fs::create_directories(place / "keep");
    int const status = run_as_engine_user(place, [&] { return body(place); });
    // Pictures the case kept go to the build tree.
    std::error_code ignored;
    for (auto const& kept : fs::directory_iterator(place / "keep", ignored))
        fs::copy_file(kept.path(), fs::path(ORVEX_APP_SHOTS) / kept.path().filename(),
                      fs::copy_options::overwrite_existing, ignored);
    fs::remove_all(place, ignored);
    EXPECT_EQ(status, 0) << "see the CHECK FAILED lines above";
}

double number(std::string const& text) { return text.empty() ? 0.0 : std::atof(text.c_str()); }

// Waits for the start-up restore (or inspection) to finish.
bool restore_finished(Child& app) {
    return eventually([&] { return field(app.ask("status", "status").value_or(""), "restored") == "1"; }, 20s);
}

// The close button's quit is accepted and the program exits with status 0.
bool quits(Child& app) {
    return app.ask("quit", "").value_or("") == "quitting" && app.wait(15s).value_or(-1) == 0;
}

// Waits until the board equals the last saved session.
bool autosaved(Child& app) {
    return eventually([&] { return app.ask("saved", "saved").value_or("") == "saved 1"; }, 20s);
}

// A board of one model playing live: the engine's place and service, a display, JACK's
// dummy server with the test's clip playing into it, the device the user chose last time
// (the clip as input, JACK's system ports out), and the board's file.
struct LiveBoard {
    explicit LiveBoard(fs::path const& root)
        : root(root),
          place(root),
          model(place.import_asset("amp.nam", native_model_test::small_wavenet(5), "nam")),
          location(service::default_location()),
          service(place, location.endpoint, location.token_file),
          jack(48000, 256),
          user(root / "user") {}

    // Starts the clip (`clip_options` after its file) and writes the device's file and the
    // board, named `name`, to `root / file`.
    bool start(Checks& check, std::vector<std::string> const& clip_options, std::string const& name,
               std::string const& file) {
        if (!check(jack.running(), "the JACK dummy server runs")) return false;
        write_file(root / "clip.wav", wav_bytes(guitar_clip(48000.0, 2.0, 2048), 48000));
        std::vector<std::string> argv{jack_clip(), (root / "clip.wav").string()};
        argv.insert(argv.end(), clip_options.begin(), clip_options.end());
        clip.emplace(argv, env());
        if (!check(clip->line(20s).value_or("").rfind("ready", 0) == 0, "the clip plays into JACK")) return false;
        write_file(user.app_data() / "Interface/audio-device-v1.json",
                   R"({"bufferSize":256,"deviceType":"JACK","input":"orvex-clip","inputChannels":"1",)"
                   R"("output":"system","outputChannels":"11","sampleRate":48000,"schemaVersion":1})");
        auto const board = one_node_board(place.nam_renderer(), name, {{0, model.sha256, "nam", model.size_bytes}},
                                          "native-nam-required-v1");
        write_file(root / file, board.to_json());
        return true;
    }
    std::map<std::string, std::string> env() const { return user.env(display.name(), jack.name()); }

    fs::path root;
    EnginePlace place;
    EnginePlace::Asset model;
    service::Location location;
    ServiceProcess service;
    orvex::plugin::app_test::VirtualDisplay display;
    orvex::plugin::app_test::JackServer jack;
    UserFolders user;
    std::optional<Child> clip;
};

}  // namespace

// Opens at its size, plays a board live through the engine, shows it, and quits cleanly.
TEST(AppSession, PlaysABoardLiveThroughTheEngineAndQuitsCleanly) {
    run_case("app-live", [](fs::path const& root) {
        Checks check;
        LiveBoard live(root);
        if (!live.start(check, {}, "Live Rig", "live-rig.orvexboard.json")) return 1;
        auto& service = live.service;
        auto& user = live.user;
        auto& clip = *live.clip;

        Child app({driver()}, live.env(), root / "app.log");
        if (!check(app.line(60s).value_or("") == "ready", "the application starts")) return 1;
        check(app.ask("size", "size").value_or("") == "size 990 700 990 700", "the window opens at 990 by 700");
        check(app.ask("import " + (root / "live-rig.orvexboard.json").string(), "").value_or("") == "ok",
              "the board loads");
        check(app.ask("start-audio", "ok").has_value(), "audio starts");

        // The engine connects and both meters move: the input with the clip, the output with
        // the processed board.
        std::string status;
        double first_in = -1.0;
        bool moving = false;
        bool const playing = eventually(
            [&] {
                status = app.ask("status", "status").value_or("");
                double const in = number(field(status, "in")), out = number(field(status, "out"));
                if (field(status, "connected") == "1" && in > 0.01 && out > 0.001) {
                    if (first_in >= 0.0 && in != first_in) moving = true;
                    first_in = in;
                }
                return moving;
            },
            90s);
        check(playing, "the engine connects and the meters move: " + status);
        check(field(status, "audio") == "1", "audio runs");
        check(!service.descendants("orvex-native-mo").empty(), "the model worker plays the board");

        // Pictures: the board page (its notice and the footer's meters), then the audio
        // drawer's meters. The pause only lets the meters' own timers draw what plays.
        ::usleep(800000);
        check(app.ask("shot " + (root / "keep/app-live-board.png").string(), "").value_or("") == "ok",
              "the board screenshot is written");
        app.ask("drawer", "ok");
        ::usleep(800000);
        check(app.ask("shot " + (root / "keep/app-live-meters.png").string(), "").value_or("") == "ok",
              "the meters screenshot is written");
        auto const notice = app.ask("notice", "notice").value_or("");
        check(notice == "notice Pedalboard ready", "the stage notice says the board is ready: " + notice);

        // Quit through the close button: the board was loaded and is saved first.
        auto const asked = std::chrono::steady_clock::now();
        check(app.ask("quit", "").value_or("") == "quitting", "the quit is accepted");
        auto const exited = app.wait(15s);
        auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        check(exited.has_value() && *exited == 0, "the application exits with status 0");
        check(took < 5000ms + 2000ms, "it quits within the save limit: " + std::to_string(took.count()) + " ms");
        std::printf("quit took %lld ms\n", static_cast<long long>(took.count()));
        check(!app.group_alive(), "nothing of the application is left running");
        check(eventually([&] { return service.descendants("orvex-native-mo").empty(); }, 20s),
              "the service ends the board's workers once the application has gone");
        check(fs::exists(user.recovery() / "last-session.orvexboard.json"), "the session was saved at quit");
        clip.close_input();
        clip.wait(10s);
        std::printf("%s\n", status.c_str());
        return check.failures;
    });
}

// The tuner's mute on a board that plays through the engine, on a busy machine: busy threads
// of the test's own keep the engine's workers and the device off the processor, so that
// JACK takes blocks the device has not finished ("client was not finished"). A listener of
// the test's own on the application's outputs hears every sample zero while the mute is on
// (before the device wrote its outputs only once finished, it heard whole blocks of the dry
// input), and the board again once the mute is off.
TEST(AppSession, TheTunersMuteSilencesEverySampleOfAnEngineBoardOnABusyMachine) {
    run_case("app-tuner-mute", [](fs::path const& root) {
        Checks check;
        LiveBoard live(root);
        if (!live.start(check, {"--hear"}, "Tuning Rig", "tuning-rig.orvexboard.json")) return 1;
        auto& service = live.service;
        auto& clip = *live.clip;

        Child app({driver()}, live.env(), root / "app.log");
        if (!check(app.line(60s).value_or("") == "ready", "the application starts")) return 1;
        if (!check(app.ask("import " + (root / "tuning-rig.orvexboard.json").string(), "").value_or("") == "ok",
                   "the board loads"))
            return 1;
        check(app.ask("start-audio", "ok").has_value(), "audio starts");
        std::string status;
        auto const refresh = [&] { return !(status = app.ask("status", "status").value_or("")).empty(); };
        if (!check(eventually([&] { return refresh() && field(status, "connected") == "1" &&
                                           number(field(status, "out")) > 0.001; }, 90s),
                   "the engine connects and the board plays: " + status))
            return 1;
        check(!service.descendants("orvex-native-mo").empty(), "the model worker plays the board");

        // The listener hears the application's outputs.
        std::string heard;
        auto const listen = [&] { return !(heard = clip.ask("heard", "heard").value_or("")).empty(); };
        auto const count = [&](char const* key) { return std::atol(field(heard, key).c_str()); };
        int resets = 0;
        auto const reset = [&] {
            ++resets;
            return clip.ask("reset", "ok").has_value() &&
                   eventually([&] { return listen() && count("reset") == resets; }, 20s);
        };
        auto const connected = [&] {
            return std::atoi(field(clip.ask("connect", "connected").value_or(""), "ports").c_str());
        };
        if (!check(eventually([&] { return connected() >= 2; }, 20s), "the listener hears the application's two outputs"))
            return 1;

        // The tuner open and muted.
        auto const muted = [&](char const* state) {
            return eventually([&] { return refresh() && field(status, "muted") == state; }, 20s);
        };
        if (!check(app.ask("click show-tuner", "").value_or("") == "ok", "the tuner opens")) return 1;
        if (refresh() && field(status, "muted") == "0")
            check(app.ask("click tuner-mute", "").value_or("") == "ok", "the mute is clicked");
        if (!check(muted("1"), "the tuner mutes the output: " + status)) return 1;

        // The busy machine, until the listener has heard twenty seconds of periods and the
        // server has counted overruns (or a minute of periods has passed without them).
        std::atomic<bool> busy{true};
        std::vector<std::thread> spinners;
        cpu_set_t usable;
        int const processors = ::sched_getaffinity(0, sizeof(usable), &usable) == 0 ? CPU_COUNT(&usable) : 2;
        // One per processor, at most four: the suites that run beside this one keep theirs.
        for (int i = 0; i < std::clamp(processors, 2, 4); ++i)
            spinners.emplace_back([&busy] {
                while (busy.load(std::memory_order_relaxed)) {
                }
            });
        // The blocks that started before the mute have played once the listener has heard
        // a few periods; the counts start after them.
        check(reset() && eventually([&] { return listen() && count("cycles") >= 8; }, 60s),
              "the listener hears periods");
        check(reset(), "the listener starts its counts");
        long const xruns_before = count("xruns");
        constexpr long seconds = 48000 / 256;
        bool const heard_enough = eventually(
            [&] {
                return listen() && ((count("cycles") >= 20 * seconds && count("xruns") - xruns_before >= 8) ||
                                    count("cycles") >= 60 * seconds);
            },
            900s);
        check(refresh() && field(status, "muted") == "1", "the mute held: " + status);
        busy = false;
        for (auto& spinner : spinners) spinner.join();
        check(heard_enough, "the listener hears the muted output: " + heard);
        std::printf("muted, busy: %s (overruns %ld)\n", heard.c_str(), count("xruns") - xruns_before);
        check(count("nonzero") == 0 && count("blocks") == 0, "every sample heard while muted is zero: " + heard);

        // The control: with the mute off, the listener hears the board.
        check(app.ask("click tuner-mute", "").value_or("") == "ok", "the mute is clicked off");
        check(muted("0"), "the tuner no longer mutes: " + status);
        check(reset(), "the listener starts again");
        check(eventually([&] { return listen() && count("nonzero") > 0; }, 60s),
              "the board is heard unmuted: " + heard);
        std::printf("unmuted: %s\n", heard.c_str());

        check(quits(app), "the application quits cleanly");
        clip.close_input();
        clip.wait(10s);
        return check.failures;
    });
}

// The first open of a device ticks no input (no microphone into the speakers): while audio
// runs so, the notice over the board says it and offers Device settings.
TEST(AppSession, AudioWithNoInputChannelSaysSoAndOffersDeviceSettings) {
    run_case("app-no-input", [](fs::path const& root) {
        Checks check;
        orvex::plugin::app_test::VirtualDisplay display;
        orvex::plugin::app_test::JackServer jack(48000, 256);
        if (!check(jack.running(), "the JACK dummy server runs")) return 1;
        UserFolders user(root / "user");
        write_file(user.app_data() / "Interface/audio-device-v1.json",
                   R"({"bufferSize":256,"deviceType":"JACK","input":"system","inputChannels":"0",)"
                   R"("output":"system","outputChannels":"11","sampleRate":48000,"schemaVersion":1})");
        Child app({driver()}, user.env(display.name(), jack.name()), root / "app.log");
        if (!check(app.line(60s).value_or("") == "ready", "the application starts")) return 1;
        check(restore_finished(app), "the start-up inspection finishes");
        check(app.ask("start-audio", "ok").has_value(), "audio starts");
        std::string notice;
        check(eventually(
                  [&] {
                      notice = app.ask("notice", "notice").value_or("");
                      return notice == "notice No input selected. The board hears silence.";
                  },
                  20s),
              "the notice says that no input is active");
        check(field(app.ask("status", "status").value_or(""), "audio") == "1", "audio runs");
        check(app.ask("shot " + (root / "keep/app-no-input.png").string(), "").value_or("") == "ok",
              "the board is pictured");
        check(quits(app), "the application quits through the close button and exits");
        return check.failures;
    });
}

// An input channel chosen but nothing connected to it (its JACK port disconnected): the
// notice says the input is silent, not that none is selected; connected again, it goes.
TEST(AppSession, AChosenInputThatNothingFeedsIsSaidToBeSilent) {
    run_case("app-silent-input", [](fs::path const& root) {
        Checks check;
        orvex::plugin::app_test::VirtualDisplay display;
        orvex::plugin::app_test::JackServer jack(48000, 256);
        if (!check(jack.running(), "the JACK dummy server runs")) return 1;
        UserFolders user(root / "user");
        write_file(user.app_data() / "Interface/audio-device-v1.json",
                   R"({"bufferSize":256,"deviceType":"JACK","input":"system","inputChannels":"1",)"
                   R"("output":"system","outputChannels":"11","sampleRate":48000,"schemaVersion":1})");
        Child app({driver()}, user.env(display.name(), jack.name()), root / "app.log");
        if (!check(app.line(60s).value_or("") == "ready", "the application starts")) return 1;
        check(restore_finished(app), "the start-up inspection finishes");
        check(app.ask("start-audio", "ok").has_value(), "audio starts");
        auto const notice = [&] { return app.ask("notice", "notice").value_or(""); };
        auto const ports = [&](char const* tool) {
            Child run({std::string("/usr/bin/") + tool, "system:capture_1", "Veltrix Native:in_1"},
                      {{"JACK_DEFAULT_SERVER", jack.name()}}, "/dev/null");
            auto const status = run.wait(10s);
            return status && *status == 0;
        };
        check(eventually([&] { return ports("jack_disconnect"); }, 20s), "the input port is disconnected");
        std::string said;
        bool const silent = eventually(
            [&] {
                said = notice();
                return said == "notice Nothing is connected to the selected input. The board hears silence.";
            },
            20s);
        check(silent, "the notice says the chosen input is silent (" + said + ")");
        check(ports("jack_connect"), "the input port is connected again");
        check(eventually([&] { return notice().find("input") == std::string::npos; }, 20s),
              "the notice about the input goes");
        check(quits(app), "the application quits through the close button and exits");
        return check.failures;
    });
}

// Killed mid-edit, the next start restores the board exactly; a damaged recovery file is
// refused with its text and kept aside, never deleted.
TEST(AppSession, RestoresTheBoardAfterACrashAndKeepsADamagedFile) {
    run_case("app-crash", [](fs::path const& root) {
        Checks check;
        EnginePlace place(root);
        orvex::plugin::app_test::VirtualDisplay display;
        UserFolders user(root / "user");
        auto const board = one_node_board(place.gain_effect(), "Crash Rig");
        write_file(root / "crash-rig.orvexboard.json", board.to_json());

        std::string edited;
        {
            Child app({driver()}, user.env(display.name()), root / "app-1.log");
            if (!check(app.line(60s).value_or("") == "ready", "the application starts")) return 1;
            check(app.ask("import " + (root / "crash-rig.orvexboard.json").string(), "").value_or("") == "ok",
                  "the board loads");
            check(app.ask("rename Crash Rig, edited", "").value_or("") == "ok", "the board is renamed");
            edited = app.ask("board", "board ").value_or("board ").substr(6);
            check(autosaved(app),
                  "the edit is autosaved");
            app.signal(SIGKILL);
            check(app.wait(10s).value_or(0) == 128 + SIGKILL, "the application is killed");
        }
        check(edited.find("Crash Rig, edited") != std::string::npos, "the edit is in the board");

        {
            Child app({driver()}, user.env(display.name()), root / "app-2.log");
            if (!check(app.line(60s).value_or("") == "ready", "the application starts again")) return 1;
            check(restore_finished(app),
                  "the start-up restore finishes");
            check(app.ask("board", "board ").value_or("") == "board " + edited, "the board is restored exactly");
            // The window's size is remembered once resizing rests, and at quit.
            check(app.ask("resize 1200 800", "ok").has_value(), "the window is resized");
            auto const size_file = user.app_data() / "Interface/window-v1.json";
            check(eventually([&] { return read_file(size_file).find("1200") != std::string::npos; }, 10s),
                  "the size is saved after the resize");
            std::string const size_text = read_file(size_file);
            check(size_text.find("\"width\": 1200") != std::string::npos &&
                          size_text.find("\"height\": 800") != std::string::npos && size_text.find("\r\n") != std::string::npos,
                  "the size file holds 1200 by 800 with CR LF line ends: " + size_text);
            check(app.ask("strip", "strip").value_or("") == "strip A previous session is available. Audio will remain off.",
                  "the restore is offered in the status strip");
            check(app.ask("quit", "").value_or("") == "quitting", "an unchanged restored board quits at once");
            check(app.wait(15s).value_or(-1) == 0, "the application exits");
        }

        // A truncated last session: refused, reported, and kept aside by the next save.
        auto const last = user.recovery() / "last-session.orvexboard.json";
        std::string const whole = read_file(last);
        write_file(last, whole.substr(0, whole.size() / 2));
        {
            Child app({driver()}, user.env(display.name()), root / "app-3.log");
            if (!check(app.line(60s).value_or("") == "ready", "the application starts a third time")) return 1;
            check(app.ask("size", "size").value_or("").rfind("size 1200 800 1200 ", 0) == 0,
                  "it opens at the remembered size");
            check(restore_finished(app),
                  "the start-up inspection finishes");
            auto const strip = app.ask("strip", "strip").value_or("");
            check(strip == "strip No valid recovery found. Use My Presets or a saved file." ||
                      strip == "strip Latest recovery invalid; an older session is available.",
                  "the damaged file is refused with its text: " + strip);
            check(fs::exists(last) && read_file(last) == whole.substr(0, whole.size() / 2),
                  "the damaged file is left as it was");
            check(app.ask("import " + (root / "crash-rig.orvexboard.json").string(), "").value_or("") == "ok",
                  "a board loads");
            check(autosaved(app),
                  "the new board is autosaved");
            bool kept = false;
            for (auto const& e : fs::directory_iterator(user.recovery()))
                if (e.path().filename().string().find("unreadable") != std::string::npos &&
                    read_file(e.path()) == whole.substr(0, whole.size() / 2))
                    kept = true;
            check(kept, "the damaged file is kept aside, not deleted");
            check(app.ask("quit", "").value_or("") == "quitting", "the application quits");
            app.wait(15s);
        }
        return check.failures;
    });
}

// The user's library as the application finds it: a model on the NAM renderer, its file in
// the asset store and its record; the renderer file only has to be there for the scan.
LibraryEffect library_model(UserFolders const& user, fs::path const& source, std::string const& name) {
    LocalEffectLibrary library{user.app_data() / "Effects"};
    fs::create_directories(library.root);
    std::string const renderer(appliance::model_renderers::nam_renderer_identity());
    write_file(library.root / (renderer + ".so"), "renderer");
    appliance::ContentAddressedAssetCatalog store(library.assets_root());
    auto const resolved = store.import_asset(source, "nam", 0, appliance::ExistingAsset::intact, {});
    LibraryEffect model;
    model.id = renderer;
    model.name = juce::String(name);
    model.asset = appliance::AssetReference{resolved.slot, resolved.sha256, resolved.kind, resolved.size_bytes};
    auto node = new_effect_node(model);
    node.id = "amp";
    pedalboard::Preset::Slots slots{};
    slots[0] = node.id;
    LocalEffectLibrary::save_preset(as_file(library.root / model_record_name(model)),
                                    pedalboard::Preset::create(pedalboard::Snapshot::create({node}, 1, 256), slots,
                                                               name, 0.0f, 0.0f));
    return model;
}

// The share of pixels that differ between two pictures of one size (1 when the sizes differ).
double differing_share(fs::path const& a, fs::path const& b) {
    auto const one = juce::ImageFileFormat::loadFrom(juce::File(a.string()));
    auto const two = juce::ImageFileFormat::loadFrom(juce::File(b.string()));
    if (!one.isValid() || one.getBounds() != two.getBounds()) return 1.0;
    std::int64_t differing = 0;
    for (int y = 0; y < one.getHeight(); ++y)
        for (int x = 0; x < one.getWidth(); ++x) {
            auto const p = one.getPixelAt(x, y), q = two.getPixelAt(x, y);
            if (std::abs(p.getRed() - q.getRed()) > 8 || std::abs(p.getGreen() - q.getGreen()) > 8 ||
                std::abs(p.getBlue() - q.getBlue()) > 8)
                ++differing;
        }
    return static_cast<double>(differing) / (static_cast<double>(one.getWidth()) * one.getHeight());
}

// A model pedal looks and opens as it did before a restart: the session restored at start-up
// comes after the library's first scan, and the board's model faces are drawn again.
TEST(AppSession, ARestartRestoresTheModelPedalsFacesAsTheyWere) {
    run_case("app-faces", [](fs::path const& root) {
        Checks check;
        EnginePlace place(root);
        orvex::plugin::app_test::VirtualDisplay display;
        UserFolders user(root / "user");
        write_file(root / "Plexi.nam", native_model_test::small_wavenet(5));
        auto const model = library_model(user, root / "Plexi.nam", "Plexi Lead");
        auto node = new_effect_node(model);
        node.id = "amp";
        pedalboard::Preset::Slots slots{};
        slots[0] = node.id;
        write_file(root / "plexi.orvexboard.json",
                   pedalboard::Preset::create(pedalboard::Snapshot::create({node}, 1, 256), slots, "Plexi Rig", 0.0f, 0.0f)
                       .to_json());
        auto const before = root / "keep/app-faces-before.png", after = root / "keep/app-faces-after.png";
        {
            Child app({driver()}, user.env(display.name()), root / "app-1.log");
            if (!check(app.line(60s).value_or("") == "ready", "the application starts")) return 1;
            check(app.ask("import " + (root / "plexi.orvexboard.json").string(), "").value_or("") == "ok",
                  "the board loads");
            check(eventually([&] { return app.ask("faces", "faces").value_or("") == "faces 1 1"; }, 30s),
                  "the model pedal shows its face");
            check(autosaved(app),
                  "the board is autosaved");
            check(app.ask("shot-board " + before.string(), "").value_or("") == "ok", "the board is pictured");
            check(quits(app), "the application quits through the close button and exits");
        }
        {
            Child app({driver()}, user.env(display.name()), root / "app-2.log");
            if (!check(app.line(60s).value_or("") == "ready", "the application starts again")) return 1;
            check(restore_finished(app),
                  "the start-up restore finishes");
            check(eventually([&] { return app.ask("faces", "faces").value_or("") == "faces 1 1"; }, 30s),
                  "the restored model pedal shows its face: " + app.ask("faces", "faces").value_or(""));
            // The status strip offers the restored session until the next save, and takes room
            // from the board: an edit saves, and the board has its first run's room again.
            check(app.ask("rename Plexi Rig, again", "").value_or("") == "ok", "the board is renamed");
            check(autosaved(app),
                  "the edit is autosaved");
            check(eventually([&] { return app.ask("strip", "strip").value_or("") == "strip "; }, 10s),
                  "the strip has gone: " + app.ask("strip", "strip").value_or(""));
            check(app.ask("shot-board " + after.string(), "").value_or("") == "ok", "the board is pictured again");
            double const share = differing_share(before, after);
            check(share < 0.01, "the board looks as before the restart (" + std::to_string(share * 100) + "% differ)");
            check(app.ask("page 0", "ok").has_value(), "the board page shows");
            check(app.ask("open amp", "").value_or("") == "page 5", "a click on the pedal opens its detail page");
            check(quits(app), "the application quits through the close button and exits");
        }
        return check.failures;
    });
}

// SIGTERM (what the desktop session sends at log-out) and SIGINT quit as the close button
// does: an edit made just before the signal is in the saved session.
TEST(AppSession, TermAndInterruptSaveTheLastEditAndQuit) {
    run_case("app-signal", [](fs::path const& root) {
        Checks check;
        EnginePlace place(root);
        orvex::plugin::app_test::VirtualDisplay display;
        UserFolders user(root / "user");
        auto const board = one_node_board(place.gain_effect(), "Signal Rig");
        write_file(root / "signal-rig.orvexboard.json", board.to_json());
        auto const last = user.recovery() / "last-session.orvexboard.json";
        for (int const number : {SIGTERM, SIGINT}) {
            std::string const name = std::string("Renamed before ") + (number == SIGTERM ? "SIGTERM" : "SIGINT");
            Child app({driver()}, user.env(display.name()), root / ("app-" + std::to_string(number) + ".log"));
            if (!check(app.line(60s).value_or("") == "ready", "the application starts")) return 1;
            check(restore_finished(app),
                  "the start-up restore finishes");
            check(app.ask("import " + (root / "signal-rig.orvexboard.json").string(), "").value_or("") == "ok",
                  "the board loads");
            check(autosaved(app),
                  "the board is autosaved");
            check(app.ask("rename " + name, "").value_or("") == "ok", "the board is renamed");
            app.signal(number);
            check(app.wait(20s).value_or(-1) == 0, name + ": the application exits with status 0");
            check(!app.group_alive(), "nothing of the application is left running");
            check(read_file(last).find(name) != std::string::npos, name + ": the rename is in the saved session");
        }
        return check.failures;
    });
}

// A pedal card dragged by its body with the pointer (not by its grip) reorders the board as
// the grip does; the status line stays clear and one card keeps the ring.
TEST(AppSession, APedalDraggedByItsBodyReordersTheBoard) {
    run_case("app-drag", [](fs::path const& root) {
        Checks check;
        EnginePlace place(root);
        orvex::plugin::app_test::VirtualDisplay display;
        UserFolders user(root / "user");
        std::vector<pedalboard::Node> nodes(2);
        pedalboard::Preset::Slots slots{};
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            nodes[i].id = i == 0 ? "first" : "second";
            nodes[i].effectSha256 = place.gain_effect();
            slots[i] = nodes[i].id;
        }
        write_file(root / "two.orvexboard.json",
                   pedalboard::Preset::create(pedalboard::Snapshot::create(nodes, 1, 256), slots, "Two", 0.0f, 0.0f)
                       .to_json());
        auto const env = user.env(display.name());
        Child app({driver()}, env, root / "app.log");
        if (!check(app.line(60s).value_or("") == "ready", "the application starts")) return 1;
        check(restore_finished(app), "the start-up inspection finishes");
        check(app.ask("import " + (root / "two.orvexboard.json").string(), "").value_or("") == "ok", "the board loads");
        auto point = [&](std::string const& id) {
            auto const at = app.ask("card-at " + id, "at ").value_or("at 0 0");
            int x = 0, y = 0;
            std::sscanf(at.c_str(), "at %d %d", &x, &y);
            return std::make_pair(x, y);
        };
        auto const [fx, fy] = point("first");
        auto const [sx, sy] = point("second");
        check(sx > fx && fy == sy, "the cards stand side by side");
        // The pointer presses the second card's body, moves over the first and lets go there.
        auto const move = [](int x, int y) { return "mousemove " + std::to_string(x) + " " + std::to_string(y); };
        std::string const gesture = move(sx, sy) + " sleep 0.2 mousedown 1 sleep 0.1 " + move(sx - 12, sy) + " sleep 0.1 " +
                                    move((sx + fx) / 2, fy) + " sleep 0.1 " + move(fx + 2, fy) + " sleep 0.1 " +
                                    move(fx, fy) + " sleep 0.3 mouseup 1";
        Child drag({"/usr/bin/env", "sh", "-c", "exec xdotool " + gesture}, env, root / "xdotool.log");
        check(drag.wait(20s).value_or(-1) == 0, "the pointer moves");
        bool const reordered = eventually(
            [&] {
                auto const board = app.ask("board", "board ").value_or("");
                return board.find("\"id\":\"second\"") < board.find("\"id\":\"first\"");
            },
            10s);
        check(reordered, "the dragged pedal stands first: " + app.ask("board", "board ").value_or(""));
        check(app.ask("status-line", "status-line").value_or("") == "status-line ",
              "the status line stays clear: " + app.ask("status-line", "status-line").value_or(""));
        check(eventually([&] { return app.ask("ringed", "ringed").value_or("") == "ringed second"; }, 5s),
              "one card keeps the ring: " + app.ask("ringed", "ringed").value_or(""));
        check(app.ask("shot " + (root / "keep/app-drag.png").string(), "").value_or("") == "ok", "the board is pictured");
        check(quits(app), "the application quits through the close button and exits");
        return check.failures;
    });
}

// One instance: a second start hands its link to the first and ends; the effects-service
// start shows no window until the program comes to the front.
TEST(AppSession, ASecondStartHandsItsLinkToTheFirstAndEnds) {
    run_case("app-instance", [](fs::path const& root) {
        Checks check;
        orvex::plugin::app_test::VirtualDisplay display;
        UserFolders user(root / "user");
        auto const env = user.env(display.name());
        Child first({driver()}, env, root / "first.log");
        if (!check(first.line(60s).value_or("") == "ready", "the first instance starts")) return 1;
        check(first.ask("which-page", "page").value_or("") == "page 0", "the board page shows first");

        for (auto const& program : {app_program(), driver()}) {
            Child second({program, "orvexaudio-desktop://commerce/production/account"}, env, root / "second.log");
            auto const status = second.wait(20s);
            check(status.has_value() && *status == 0, program + ": the second start ends by itself");
            check(!second.group_alive(), "the second start leaves nothing running");
            check(first.line(10s).value_or("") == "another orvexaudio-desktop://commerce/production/account",
                  "the first instance receives the link");
            check(first.ask("which-page", "page").value_or("") == "page 6", "the link opens the account page");
            first.ask("page 0", "ok");
        }
        {
            Child second({driver(), "orvexaudio-desktop://files/production/import-preset/"}, env, root / "third.log");
            check(second.wait(20s).value_or(-1) == 0, "a second start with an unknown link ends too");
            check(first.line(10s).value_or("").rfind("another ", 0) == 0, "the first instance hears of it");
            check(first.ask("which-page", "page").value_or("") == "page 0", "an unknown link changes nothing");
        }
        check(first.ask("quit", "").value_or("") == "quitting", "the first instance quits");
        check(first.wait(15s).value_or(-1) == 0, "and exits");

        // The plug-ins' effects-service start: no window.
        Child service_only({driver(), "--effect-account-service"}, env, root / "service.log");
        check(service_only.line(60s).value_or("") == "ready", "the effects-service start runs");
        check(service_only.ask("which-page", "").value_or("") == "no-window", "it shows no window");
        {
            Child again({driver(), "--effect-account-service"}, env, root / "again.log");
            check(again.wait(20s).value_or(-1) == 0, "a second effects-service start ends");
            check(service_only.line(10s).value_or("") == "another --effect-account-service", "and is handed over");
            check(service_only.ask("which-page", "").value_or("") == "no-window", "still without a window");
        }
        {
            Child plain({driver()}, env, root / "plain.log");
            check(plain.wait(20s).value_or(-1) == 0, "a plain second start ends");
            check(service_only.line(10s).value_or("") == "another", "and is handed over");
            check(service_only.ask("which-page", "").value_or("") == "page 0", "the window opens for it");
        }
        check(service_only.ask("quit", "").value_or("") == "quitting", "the instance quits");
        check(service_only.wait(15s).value_or(-1) == 0, "and exits");
        return check.failures;
    });
}
