#pragma once
// The one way the plug-in starts the installed standalone application. It finds the
// installed tree (the personal prefix under the home folder, then the system-wide one;
// the other way round for the update check), proves every path on the way to its program
// and metadata, approves the metadata, checks the program's digest against the pinned
// one, checks the proofs again on the message thread just before starting it, and reports
// one `CompanionOpenResult` on the message thread. One open request per process at a time.
//
// Installed tree (what `cmake --install` writes below a prefix):
//   PREFIX/bin/orvex-veltrix-native        the program
//   PREFIX/lib/veltrix-native/Info.plist   XML property list: CFBundleIdentifier,
//                                          CFBundleExecutable, OrvexBackendChannel and the
//                                          Orvex...Enabled flags

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/companion/companion_link.hpp"

namespace orvex::plugin::companion_detail {

inline constexpr const char* installed_program = "bin/orvex-veltrix-native";
inline constexpr const char* installed_metadata = "lib/veltrix-native/Info.plist";
inline constexpr const char* installed_identifier = "com.orvexaudio.desktop.effect";
inline constexpr const char* installed_executable_name = "orvex-veltrix-native";
inline constexpr const char* system_prefix = "/opt/orvex";
inline constexpr const char* user_prefix_below_home = ".local/opt/orvex";
inline constexpr const char* effect_service_argument = "--effect-account-service";

struct UserContext {
    std::uint32_t uid = 0;
    std::uint32_t euid = 0;
    std::filesystem::path home;
};

struct PathProof {
    std::filesystem::path path;
    struct stat info {};
};

bool valid_user_context(const UserContext& context);
std::vector<std::filesystem::path> installed_candidates(const UserContext& context, bool update_check);
// Throws "Unavailable installed application path" or "Untrusted installed application path".
PathProof inspect(const std::filesystem::path& path, const UserContext& context, bool directory, bool executable);
bool unchanged(const std::vector<PathProof>& proofs, const UserContext& context);

// The flags of an approved metadata file.
struct ApprovedMetadata {
    bool builder_handoff = false;
    bool model_import = false;
};
// Throws "Unapproved installed application metadata".
ApprovedMetadata approve_metadata(const std::string& bytes, bool update_check);

// Verifies and starts the application with the URL (none when empty) or, with
// `effects_service`, with the effects-service argument. An empty callback does nothing.
void open_verified_companion(std::string url, std::function<void(CompanionOpenResult)> callback,
                             bool effects_service);

// Tests only: where the two candidates are (an empty path keeps the default), the pinned
// program digest in place of the installed record, and a hook that runs on the verifying
// thread after a candidate passed, before its launch is posted.
struct LauncherTestSettings {
    std::filesystem::path user_prefix;
    std::filesystem::path system_prefix;
    std::string program_sha256;
    std::function<void()> after_verification;
};
void configure_launcher_for_tests(std::optional<LauncherTestSettings> settings);

}  // namespace orvex::plugin::companion_detail

namespace orvex::plugin::hosted_commerce::detail {

// Starts the verified standalone application in the background with its effects service.
void open_effects_service(std::function<void(CompanionOpenResult)> callback);

}  // namespace orvex::plugin::hosted_commerce::detail
