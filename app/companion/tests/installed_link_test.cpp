// The link from end to end as a user meets it in a DAW, run as an ordinary user with a home
// folder of its own (as_test_user.sh --installed): the standalone application (the app
// driver) and the VST3 plug-in are installed in the user's personal prefix, the
// application is not running. The plug-in's bundle is loaded in our own host, which opens
// its editor in a window; the test build of the bundle carries the plug-in driver, through
// which the test's clicks and looks reach the editor. The picker's Sign in shows the
// account panel, which finds the link down, has the launcher start the installed program
// with its effects service, retries, shows the sign-in form and signs in through the link;
// the picker then lists exactly the account's owned effects, and an owned effect is
// installed by the standalone application and added to the plug-in's board. The cloud sees
// only the standalone application's bearer.
#include <juce_gui_basics/juce_gui_basics.h>
#include <dlfcn.h>
#include <signal.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/companion/companion_launcher.hpp"
#include "app/companion/link_transport.hpp"
#include "app/companion/platform/installed_application.hpp"
#include "app/companion/platform/peer_identity.hpp"
#include "app/editor/editor.hpp"
#include "app/juce/testing/test_application.hpp"
#include "app/plugin/host/plugin_host.hpp"
#include "catalog/sha256.hpp"
#include "running_app.hpp"

namespace juce {
bool dispatchNextMessageOnSystemQueue(bool return_if_no_pending_messages);
}

namespace orvex::plugin::hosted_commerce {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orvex::testing::pump_until;

bool check(bool ok, const std::string& what);

// The plug-in's driver in the loaded bundle, called on the message thread.
using Drive = int (*)(const char*, char*, std::size_t);
Drive drive_entry = nullptr;

std::string drive(const std::string& command) {
    char reply[65536];
    if (drive_entry == nullptr || drive_entry(command.c_str(), reply, sizeof reply) != 0) return "no editor";
    return reply;
}

// Pumps until the driver's answer to `command` satisfies `ok`; the last answer.
std::string drive_until(const std::string& command, const std::function<bool(const std::string&)>& ok,
                        std::chrono::seconds bound) {
    std::string answer;
    pump_until(
        [&] {
            answer = drive(command);
            return ok(answer);
        },
        bound);
    return answer;
}

// A picture of the editor as the plug-in draws it, into the folder "out" beside the test.
void save_shot(const std::string& name) {
    const fs::path folder = testing::beside_self("out");
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    check(drive("shot " + (folder / (name + ".png")).string()) == "ok", "the picture " + name);
}

// The whole virtual screen, the host's window with the plug-in's view embedded in it.
void save_screen(const std::string& name) {
    const fs::path file = testing::beside_self("out") / (name + ".png");
    const std::string command = "import -window root '" + file.string() + "' >/dev/null 2>&1";
    check(std::system(command.c_str()) == 0, "the screen picture " + name);
}

// The owned effect 42 as the cloud serves it to an install: its record, its components and
// a signed download of the tree's ARM gain effect. Returns the effect's SHA-256.
std::string serve_effect_42(backend::testing::CloudServer& server) {
    std::ifstream in(testing::beside_self("fx_gain.so"), std::ios::binary);
    const std::string binary{std::istreambuf_iterator<char>(in), {}};
    const std::string digest = appliance::detail::hex_lower(appliance::detail::sha256_bytes(binary));
    const catalog::Effect effect = testing::owned_effect(42);
    const std::string record = "{\"data\":" + effect.to_json() + "}";
    const std::string owned_record = "{\"data\":{\"purchasedEffect\":{\"item\":" + effect.to_json() + "}}}";
    server.on("/Effects/v2/42", [record](const httplib::Request&, httplib::Response& r) {
        r.set_content(record, "application/json");
    });
    for (const char* path : {"/Purchases/effects/42", "/Purchases/desktop/effects/42"})
        server.on(path, [owned_record](const httplib::Request&, httplib::Response& r) {
            r.set_content(owned_record, "application/json");
        });
    server.on("/Effects/v2/42/components", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("{\"data\":[]}", "application/json");
    });
    const std::string link = "{\"data\":{\"assetUrl\":\"" + server.base() + "/orvex-audio-effect-files-v2/e42.so\",\"size\":" +
                             std::to_string(binary.size()) + ",\"sha256\":\"" + digest + "\"}}";
    for (const char* path : {"/Purchases/effects/42/download", "/Purchases/desktop/effects/42/download",
                             "/Purchases/effects/42/versions/1.0.0/download",
                             "/Purchases/desktop/effects/42/versions/1.0.0/download"})
        server.on(path, [link](const httplib::Request&, httplib::Response& r) { r.set_content(link, "application/json"); });
    server.on("/orvex-audio-effect-files-v2/e42.so", [binary](const httplib::Request&, httplib::Response& r) {
        r.set_content(binary, "application/octet-stream");
    });
    return digest;
}

// The process that serves the user's effects socket, if any.
pid_t service_process() {
    try {
        Socket connection = connect_to(address(false));
        const auto peer = platform::peer_credentials(connection.get());
        return peer ? peer->pid : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

int failures = 0;
// The virtual display, ended with the application (JUCE's main may not return to ours).
std::optional<app_test::VirtualDisplay> display;

bool check(bool ok, const std::string& what) {
    if (!ok) {
        std::cerr << "CHECK FAILED: " << what << "\n";
        ++failures;
    }
    return ok;
}

// The command line of a process, its arguments joined by spaces.
std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

void run() {
    // The virtual display's pointer starts over the window; park it so no tooltip shows.
    juce::Desktop::setMousePosition({0, 0});
    const auto home = companion_detail::platform::password_home(::getuid());
    if (!check(home.has_value(), "the user has a home folder")) return;
    testing::TestCloud cloud(100);
    const std::string installed_digest = serve_effect_42(cloud.server);

    // The personal install: the program (the app driver), its metadata, and the plug-in's
    // bundle pinning that program, as `cmake --install` lays them out.
    const fs::path prefix = *home / companion_detail::user_prefix_below_home;
    const fs::path bundle = prefix / "lib/vst3/Veltrix Native.vst3";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "lib/veltrix-native");
    fs::create_directories(bundle.parent_path());
    for (fs::path at = prefix; at != *home; at = at.parent_path()) fs::permissions(at, fs::perms(0755));
    for (const char* folder : {"lib", "lib/veltrix-native", "lib/vst3"}) fs::permissions(prefix / folder, fs::perms(0755));
    const fs::path program = prefix / companion_detail::installed_program;
    fs::copy_file(testing::beside_self("orvex_app_driver"), program);
    fs::permissions(program, fs::perms(0755));
    fs::copy_file(testing::beside_self("Info.plist"), prefix / companion_detail::installed_metadata);
    fs::permissions(prefix / companion_detail::installed_metadata, fs::perms(0644));
    fs::copy(testing::beside_self("Veltrix Native.vst3"), bundle, fs::copy_options::recursive);
    const std::string program_digest = companion_detail::platform::file_sha256(program);
    std::ofstream(bundle / "Contents/Resources" / companion_detail::standalone_digest_file) << program_digest << "\n";
    std::ofstream(*home / ".orvex-driver-cloud") << cloud.server.base() << "\n" << cloud.server.ca_file() << "\n";
    // This program is the plug-in's host: the user admits it to the application's service.
    testing::admit_host(*home / ".local/share", fs::read_symlink("/proc/self/exe"));
    if (!check(service_process() == 0, "no effects service runs for this user yet")) return;

    {
        // The bundle in our host, its editor in a window of the host; the plug-in's own
        // (public) requests go to the loopback cloud too.
        ::setenv("ORVEX_PLUGIN_DRIVER_CLOUD", cloud.server.base().c_str(), 1);
        ::setenv("ORVEX_PLUGIN_DRIVER_CLOUD_CA", cloud.server.ca_file().c_str(), 1);
        orvex::plugin::host::Host host;
        juce::String error;
        if (!check(host.scan(bundle.parent_path(), error), "the host finds the plug-in: " + error.toStdString())) return;
        auto plugin = host.instantiate(48000.0, 256, error);
        if (!check(plugin != nullptr, "the host loads the plug-in: " + error.toStdString())) return;
        const fs::path module = bundle / "Contents/x86_64-linux/Veltrix Native.so";
        void* loaded = ::dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!check(loaded != nullptr, "the plug-in's module is the installed one")) return;
        drive_entry = reinterpret_cast<Drive>(::dlsym(loaded, "orvex_plugin_drive"));
        if (!check(drive_entry != nullptr, "the bundle carries the plug-in driver")) return;
        auto window = std::make_unique<orvex::plugin::host::EditorWindow>(*plugin);
        if (!check(window->editor() != nullptr, "the plug-in has an editor")) return;
        if (!check(drive_until("page", [](const std::string& a) { return a.rfind("page ", 0) == 0; }, 60s) != "no editor",
                   "the plug-in's editor opens in the host's window"))
            return;

        // The picker's Sign in shows the account panel; the link is down, so the panel has
        // the launcher start the installed program and retries until its service answers (on
        // a slow machine the retries may run out first, and Connect starts them again).
        drive("show-page " + std::to_string(EditorPage::add_effect));
        const std::string clicked =
            drive_until("click picker-sign-in", [](const std::string& a) { return a == "ok"; }, 60s);
        if (!check(clicked == "ok", "the picker offers Sign in: " + clicked)) return;
        const std::string form = drive_until(
            "panel",
            [](const std::string& a) {
                if (a.find("form=1") != std::string::npos) return true;
                if (a.find("busy=0 launching=0") != std::string::npos) drive("click hosted-checkout-connect");
                return false;
            },
            180s);
        if (!check(form.find("form=1") != std::string::npos, "the sign-in form after the launch: " + form)) return;
        check(form.ends_with("Your owned effects appear in Add effect when you sign in."), "the form's status: " + form);
        const pid_t started = service_process();
        check(started != 0, "the installed application serves the link");
        check(fs::read_symlink("/proc/" + std::to_string(started) + "/exe") == program,
              "the service runs the installed program");
        check(command_line(started) == program.string() + " --effect-account-service ",
              "started for a plug-in: " + command_line(started));

        check(drive("type hosted-checkout-email ann@example.com") == "ok", "the e-mail field");
        // A change of the e-mail clears the password once the panel handles its message: the
        // password is typed (again) until the field keeps it.
        const std::string password = std::string("text ") + testing::password;
        check(drive_until("text hosted-checkout-password",
                          [&](const std::string& answer) {
                              if (answer == password) return true;
                              drive(std::string("type hosted-checkout-password ") + testing::password);
                              return false;
                          },
                          30s) == password,
              "the password field");
        pump_until([] { return false; }, 1s);  // let the panel paint
        save_shot("hosted-account-panel-in-editor");
        check(drive("click hosted-checkout-sign-in") == "ok", "Sign in is enabled");
        // Signed in: the panel goes and the picker asks for the owned effects.
        if (!check(drive_until("panel", [](const std::string& a) { return a == "panel none"; }, 60s) == "panel none",
                   "the panel closes"))
            return;
        std::string expected = "owned 100 ";
        for (std::uint32_t i = 1; i <= 100; ++i) expected += (i == 1 ? "" : ",") + testing::owned_effect(i).guid;
        const std::string owned = drive_until("owned", [&](const std::string& a) { return a == expected; }, 60s);
        check(owned == expected, "the picker lists exactly the account's 100 owned effects: " + owned.substr(0, 40));
        pump_until([] { return false; }, 1s);  // let the list paint
        save_shot("hosted-picker-owned-list");
        save_screen("hosted-plugin-in-host");

        // An owned effect installed through the standalone application lands on the board.
        check(drive("install-owned 42") == "ok", "effect 42 is among the owned effects");
        const std::string pedals =
            drive_until("pedals", [&](const std::string& a) { return a == "pedals " + installed_digest; }, 60s);
        check(pedals == "pedals " + installed_digest, "the installed effect is on the board: " + pedals);
        check(drive("page") == "page " + std::to_string(EditorPage::board), "the board is shown");
        const fs::path data = *home / ".local/share/Orvex Audio Desktop";
        check(LocalEffectLibrary{data / "Effects"}.contains(installed_digest), "the shared library holds it");
        pump_until([] { return false; }, 1s);
        save_shot("hosted-board-after-install");

        window.reset();
        drive_entry = nullptr;
        ::dlclose(loaded);
        plugin.reset();
    }

    // Only the standalone application spoke to the cloud, with its own bearer.
    for (const auto& received : cloud.server.received())
        if (received.has_header("Authorization"))
            check(received.header("Authorization") == "Bearer access-7", "the bearer of " + received.path);
    check(cloud.server.count("/Purchases/desktop/effects") >= 1, "the owned list was asked for");
    check(cloud.server.count("/Effects/v2?page=") >= 1, "the plug-in's own catalog request, without a bearer");

    // Started for a plug-in, the application quits on SIGTERM.
    const pid_t app = service_process();
    if (!check(app != 0, "the application still runs")) return;
    ::kill(app, SIGTERM);
    check(pump_until([&] { return ::kill(app, 0) != 0; }, 60s), "the application quits");
}

// The flow's status: 0 when every check held.
int run_checked() {
    try {
        run();
    } catch (const std::exception& e) {
        check(false, std::string("exception: ") + e.what());
    }
    std::cout << "failures " << failures << std::endl;
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace orvex::plugin::hosted_commerce

int main(int argc, char* argv[]) {
    // A display of its own, named before the toolkit opens one; the plug-in's library is the
    // one the standalone application installs into (the user's own data folder).
    auto& display = orvex::plugin::hosted_commerce::display;
    display.emplace();
    ::setenv("DISPLAY", display->name().c_str(), 1);
    if (const auto home = orvex::plugin::companion_detail::platform::password_home(::getuid()))
        ::setenv("HOME", home->c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    const int status = orvex::testing::run_in_application(argc, argv, "orvex-installed-link-test",
                                                          &orvex::plugin::hosted_commerce::run_checked);
    display.reset();
    return status;
}
