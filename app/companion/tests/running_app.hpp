#pragma once
// The standalone application as the companion suites meet it: the app driver on a virtual
// display of its own, started for a plug-in (--effect-account-service), its cloud the
// loopback TLS stand-in, which serves a sign-in and the account's owned effects. Run as an
// ordinary user inside a keyring session (as_test_user.sh); the driver is found beside the
// running program.

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/companion/platform/installed_application.hpp"
#include "app/model/catalog_effect.hpp"
#include "app/shell/tests/app_process.hpp"
#include "json/json.hpp"
#include "support/cloud_server.hpp"

namespace orvex::plugin::hosted_commerce::testing {

namespace fs = std::filesystem;
namespace json = orvex::json;
using namespace std::chrono_literals;

inline fs::path beside_self(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

inline constexpr const char* password = "correct horse";

// Admits a plug-in host program to the effects service of the data folder below
// `data_home` (an XDG_DATA_HOME), as a user does: its path in the owner-only file of
// admitted hosts.
inline void admit_host(const fs::path& data_home, const fs::path& program) {
    const fs::path folder = data_home / "Orvex Audio Desktop";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path file = folder / "companion-admitted-hosts";
    {
        std::ofstream out(file, std::ios::app);
        out << program.string() << "\n";
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

inline catalog::Effect owned_effect(std::uint32_t id) {
    catalog::Effect effect;
    effect.id = id;
    const std::string digits = std::to_string(id);
    effect.guid = "11111111-2222-3333-4444-" + std::string(12 - digits.size(), '0') + digits;
    effect.name = "Effect " + digits;
    effect.author = "Maker";
    effect.version = "1.0.0";
    effect.category = "Drive";
    return effect;
}

// The loopback cloud: a sign-in with the one password and the account's owned effects.
struct TestCloud {
    explicit TestCloud(std::uint32_t owned_count) : owned(owned_count) {
        server.on("/Users/auth/email", [this](const httplib::Request& q, httplib::Response& r) {
            const json::Value body = json::parse(q.body, 4);
            if (body.asObject().at("password").asString() != password) {
                r.status = 401;
                r.set_content("{}", "application/json");
                return;
            }
            const std::string email = body.asObject().at("email").asString();
            r.set_content(R"({"data":{"authenticationData":{"id":"7","accessToken":{"value":"access-7","expirationTime":4000000000},"refreshToken":{"value":"refresh-7","expirationTime":4000000000}},"authenticatedUser":{"id":7,"email":")" +
                              email + "\"}}}",
                          "application/json");
        });
        server.on("/Purchases/desktop/effects", [this](const httplib::Request&, httplib::Response& r) {
            json::Array data;
            for (std::uint32_t id = 1; id <= owned; ++id)
                data.push_back(json::Object{
                    {"purchasedEffect", json::Object{{"item", json::parse(owned_effect(id).to_json(), 64)}}}});
            r.set_content(json::stringify(json::Value(json::Object{{"data", data}, {"count", owned}})),
                          "application/json");
        });
    }
    std::uint32_t owned;
    backend::testing::CloudServer server;
};

struct RunningApplication {
    explicit RunningApplication(std::uint32_t owned_count = 100) : cloud(owned_count) {
        root = fs::temp_directory_path() / ("orvex-client-app-" + std::to_string(::getpid()));
        fs::create_directories(root / "home");
        fs::create_directories(root / "data");
        const fs::path driver = beside_self("orvex_app_driver");
        // This program stands in for the plug-in's host.
        admit_host(root / "data", fs::read_symlink("/proc/self/exe"));
        requirement = "sha256 " + companion_detail::platform::file_sha256(driver);
        app.emplace(std::vector<std::string>{driver.string(), "--effect-account-service"},
                    std::map<std::string, std::string>{{"HOME", (root / "home").string()},
                                                       {"XDG_DATA_HOME", (root / "data").string()},
                                                       {"DISPLAY", display.name()},
                                                       {"ORVEX_DRIVER_CLOUD", server.base()},
                                                       {"ORVEX_DRIVER_CLOUD_CA", server.ca_file()}},
                    root / "app.log");
        ready = app->line(120s).value_or("") == "ready";
    }
    ~RunningApplication() {
        // Started for a plug-in, the application has no window to close: it quits on
        // SIGTERM as on a session's end.
        if (app) {
            app->signal(SIGTERM);
            app->wait(60s);
    }
        app.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    TestCloud cloud;
    backend::testing::CloudServer& server = cloud.server;
    app_test::VirtualDisplay display;
    fs::path root;
    std::string requirement;
    std::optional<app_test::Child> app;
    bool ready = false;
};

}  // namespace orvex::plugin::hosted_commerce::testing
