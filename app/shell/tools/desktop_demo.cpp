// The desktop demo: starts the real engine service and its workers in a private place (as
// the board demo does), then opens the standalone application with a demo board of its own
// (a neural amp model) restored as its last session, in a data folder of the demo's own, so
// the user's own library and settings are left alone. "Start audio" plays the board live
// through the default audio device. Ends with the application.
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
#include <string>
#include <vector>

#include "app/model/preset.hpp"
#include "app/plugin/host/engine_place.hpp"
#include "client/location.hpp"
#include "pedalboard/snapshot.hpp"

namespace fs = std::filesystem;
using namespace orvex;
using namespace orvex::plugin::host;

namespace {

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

    pedalboard::Node amp;
    amp.id = "amp";
    amp.effectSha256 = place.nam_renderer();
    amp.abi = "direct-v2";
    amp.runtimeProfile = "native-nam-required-v1";
    amp.assets.push_back({0, model.sha256, "nam", model.size_bytes});
    pedalboard::Preset::Slots slots{};
    slots[0] = amp.id;
    const auto board = pedalboard::Preset::create(pedalboard::Snapshot::create({amp}, 1, 256), slots, "Demo Rig", 0.0f, 0.0f);

    const fs::path home = place_root / "home", data = place_root / "data", runtime = place_root / "runtime";
    for (const auto& f : {home, data, runtime}) {
        fs::create_directories(f);
        fs::permissions(f, fs::perms(0700));
    }
    const fs::path recovery = data / "Orvex Audio Desktop/Recovery";
    write_file(recovery / "last-session.orvexboard.json", board.to_json());
    fs::permissions(recovery, fs::perms(0700));
    fs::permissions(recovery / "last-session.orvexboard.json", fs::perms(0600));

    std::printf("Opening Veltrix Native with the board \"%s\"; press \"Start audio\" to play it.\n", board.name().c_str());
    std::fflush(stdout);
    const pid_t app = ::fork();
    if (app == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::execl(ORVEX_DESKTOP_PROGRAM, ORVEX_DESKTOP_PROGRAM, static_cast<char*>(nullptr));
        std::perror("cannot start the application");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(app, &status, 0) < 0 && errno == EINTR) {
    }
    service.stop();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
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
