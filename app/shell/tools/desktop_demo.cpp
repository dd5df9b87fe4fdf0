// The desktop demo: starts the real engine service and its workers in a private place (as
// the board demo does), then opens the standalone application with a demo board of its own
// (a neural amp model, imported into the application's library there as the user's import
// puts it) restored as its last session, in a data folder of the demo's own, so the user's
// own library and settings are left alone. "Start audio" plays the board live
// through the default audio device. Ends with the application. Started as root, the service
// and the application run as an ordinary user of the run's own, so what they run is staged
// in the place, never run from the build tree (a clone below a private folder, such as
// root's home, is out of that user's reach).
//
//   orvex-desktop-demo

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/library/local_effect_library.hpp"
#include "app/model/preset.hpp"
#include "app/plugin/host/engine_place.hpp"
#include "client/location.hpp"
#include "pedalboard/snapshot.hpp"

namespace fs = std::filesystem;
using namespace orvex;
using namespace orvex::plugin::host;

namespace {

// Ctrl-C in the terminal or a SIGTERM ends the demo through the application, which quits as
// its close button does; the demo then stops the service and removes its place. Before the
// application runs, the request only keeps it from starting.
volatile sig_atomic_t application_pid = 0;
volatile sig_atomic_t quit_requested = 0;

void pass_on(int signal) {
    quit_requested = 1;
    const pid_t to = application_pid > 0 ? static_cast<pid_t>(application_pid) : engine_user_child();
    if (to > 0) ::kill(to, signal);
}

void pass_on_quit_signals() {
    struct sigaction action {};
    action.sa_handler = pass_on;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

// The application's program in the place, with its digest record beside it (the identity
// the effects service of the application shows to plug-ins).
fs::path application_program(const fs::path& place_root) { return place_root / "bin/orvex-veltrix-native"; }

void stage_application(const fs::path& place_root) {
    const fs::path built = ORVEX_DESKTOP_PROGRAM;
    const fs::path program = application_program(place_root);
    fs::create_directories(program.parent_path());
    fs::copy_file(built, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    const fs::path digest = built.parent_path() / "orvex-standalone.sha256";
    if (fs::exists(digest)) {
        fs::copy_file(digest, program.parent_path() / digest.filename(), fs::copy_options::overwrite_existing);
        fs::permissions(program.parent_path() / digest.filename(), fs::perms(0644));
    }
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int run(const fs::path& place_root) {
    EnginePlace place(place_root);
    const EnginePlace::Asset model = place.import_demo_amp();
    const service::Location location = service::default_location();
    ServiceProcess service(place, location.endpoint, location.token_file);
    std::printf("Engine service: %s\n", location.endpoint.c_str());

    const fs::path home = place_root / "home", data = place_root / "data", runtime = place_root / "runtime";
    for (const auto& f : {home, data, runtime}) {
        fs::create_directories(f);
        fs::permissions(f, fs::perms(0700));
    }
    // The amp in the application's library, as the user's import of the file puts it there
    // (the model, its renderer and its record): the board's card then shows the model, its
    // name and face, as on a user's board. The service plays the same files from its own
    // stores.
    const plugin::LocalEffectLibrary library{data / "Orvex Audio Desktop/Effects"};
    const plugin::LibraryEffect entry = library.import_model(plugin::as_file(place_root / "incoming/demo-amp.nam"), {},
                                                             appliance::ExistingAsset::user_file);
    if (entry.id != place.nam_renderer() || !entry.asset || entry.asset->sha256 != model.sha256)
        throw std::runtime_error("the application's library holds another amp or renderer than the engine service");
    pedalboard::Node amp = plugin::new_effect_node(entry);
    amp.id = "amp";
    pedalboard::Preset::Slots slots{};
    slots[0] = amp.id;
    const auto board = pedalboard::Preset::create(pedalboard::Snapshot::create({amp}, 1, 256), slots, "Demo Rig", 0.0f, 0.0f);
    const fs::path recovery = data / "Orvex Audio Desktop/Recovery";
    write_file(recovery / "last-session.orvexboard.json", board.to_json());
    fs::permissions(recovery, fs::perms(0700));
    fs::permissions(recovery / "last-session.orvexboard.json", fs::perms(0600));

    std::printf("Opening Veltrix Native with the board \"%s\"; press \"Start audio\" to play it.\n", board.name().c_str());
    std::fflush(stdout);
    if (quit_requested) return 130;
    const pid_t app = ::fork();
    if (app > 0) application_pid = app;
    if (app == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        // The clone may be out of this user's reach: the program's copy in the place runs,
        // from a folder of its own.
        const std::string program = application_program(place_root).string();
        if (::chdir(home.c_str()) != 0) std::perror("cannot enter the demo's home folder");
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        std::perror("cannot start the application");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(app, &status, 0) < 0 && errno == EINTR) {
    }
    application_pid = 0;
    service.stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    pass_on_quit_signals();
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
        std::fprintf(stderr, "no display\n");
        return 2;
    }
    const BuiltFiles built = BuiltFiles::from_build();
    if (const std::string missing = built.missing(); !missing.empty()) {
        std::fprintf(stderr, "not built: %s\n", missing.c_str());
        return 1;
    }
    const fs::path place = make_safe_directory(fs::path(ORVEX_DESKTOP_DEMO_DIR), engine_uid(), "desktop-demo");
    EnginePlace::copy_in(built, place);
    stage_application(place);
    std::printf("Demo files: %s (removed at the end)\n", place.c_str());
    // Started as root, the application runs as the engine's user: it is given the display's
    // cookie (the place is handed over to that user).
    if (::geteuid() == 0) {
        const char* cookie = std::getenv("XAUTHORITY");
        const fs::path from = cookie != nullptr ? fs::path(cookie) : fs::path(std::getenv("HOME") ? std::getenv("HOME") : "/root") / ".Xauthority";
        std::error_code e;
        if (fs::copy_file(from, place / "xauthority", fs::copy_options::overwrite_existing, e))
            ::setenv("XAUTHORITY", (place / "xauthority").c_str(), 1);
    }
    std::fflush(stdout);
    const int status = run_as_engine_user(place, [&] { return run(place); });
    std::error_code ignored;
    fs::remove_all(place, ignored);
    return status;
}
