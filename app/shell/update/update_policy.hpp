#pragma once
// The rules of the update module, free of any window or network: whether the application's
// update configuration is complete, which installer addresses are acceptable, which checks
// and updates the policy allows, and which running programs block an installation.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::plugin::update {

inline constexpr const char* error_domain = "OrvexAudio.NativeUpdater";
inline constexpr int error_check_not_user_initiated = 1;
inline constexpr int error_unsupported_installer = 2;
inline constexpr const char* check_refused_text = "Use Check for Updates to check for a new version.";
inline constexpr const char* installer_refused_text = "This update is not a supported Veltrix Native installer.";
inline constexpr const char* feed_path = "/desktop-updates/appcast.xml";

struct Error {
    std::string domain = error_domain;
    int code = 0;
    std::string description;
    bool operator==(const Error&) const = default;
};

// The update configuration: the application's own values (the built-in ones) and the
// deployment's (what the installed application carries).
struct Configuration {
    bool enabled = false;
    std::string feed_url;               // https://<update server>/desktop-updates/appcast.xml
    std::string public_key;             // Ed25519 public key, 32 bytes in base64 (44 characters)
    bool require_signed_feed = false;
    bool verify_before_extraction = false;
    std::string trusted_ca_file;        // empty: the system's trust store
    std::string current_version;        // the running application's version, e.g. "1.2.0"
};

enum class ConfigurationState { complete, not_configured, disabled, mismatch };
// "not configured" when no appcast address is set; then, in order, the enabled flag, the
// feed address and key equal to the built-in ones, and both signing flags.
ConfigurationState configured_bundle(const Configuration& installed, const Configuration& built_in);
const char* describe(ConfigurationState state);

// The installer address rule: https, the feed's host (any case) and port (443 when none),
// no user, password, query or fragment, path extension "pkg" (any case).
bool supported_package_url(std::string_view url, std::string_view feed_url);

enum class CheckKind { user_initiated = 0, background = 1, information_only = 2 };
// May the updater run this check: only user-initiated checks on the message thread.
std::optional<Error> may_check(CheckKind kind, bool on_message_thread);
// Should this update proceed: user-initiated, a "package" installation and an acceptable
// installer address.
std::optional<Error> should_proceed(CheckKind kind, std::string_view installation_type, std::string_view url,
                                    std::string_view feed_url);

// A running program as the process table shows it.
struct RunningProgram {
    int pid = 0;
    std::string bundle_identifier;  // empty where the platform has none
    std::string executable_name;    // last path component of the executable
    std::string display_name;       // the name shown to the user
    bool terminated = false;
};
// Whether a program blocks installation (its lower-cased bundle identifier or executable
// name is a known audio host's).
bool blocks_installation(const RunningProgram& program);
// The display names of the blocking programs in order, each once ("Audio plugin host" for a
// program without a name), skipping terminated ones and `own_pid`.
std::vector<std::string> blocking_audio_applications(const std::vector<RunningProgram>& programs, int own_pid);
// "Save your project and quit <names>. The update will continue automatically when your
// audio apps are closed.\n\nYour projects and audio apps will not be closed for you."
std::string waiting_message(const std::vector<std::string>& names);

}  // namespace orvex::plugin::update
