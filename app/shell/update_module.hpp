#pragma once
// The standalone application's update check: the one entry point the rest of the
// application uses. Checks run only when the user asks; see update/updater.hpp for the
// updater behind it (signed appcast over HTTPS, nothing automatic).

namespace orvex::plugin {

// Outcome of an update check, shared with the editor: Done (1) = the update interface is
// active (a check started or the running update session was brought to the front, and the
// updater shows its own result), Failed (4) = the check could not be started ("Could not
// check for updates. Try again shortly.").
enum class NativeUpdateResult : int { Done = 1, Failed = 4 };
inline constexpr NativeUpdateResult native_update_active = NativeUpdateResult::Done;
inline constexpr NativeUpdateResult native_update_not_started = NativeUpdateResult::Failed;

// Always true in the standalone application.
bool native_update_available();
// Message thread only. True when a user-initiated check was started or the running update
// session was brought to the front; false off the message thread, when the update
// configuration is missing or does not match the built-in one (no appcast address set: "not
// configured"), or when the updater cannot start.
bool check_for_native_update();

}  // namespace orvex::plugin
