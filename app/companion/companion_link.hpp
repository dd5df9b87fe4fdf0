#pragma once
// The link from a plug-in in a DAW to the installed standalone application: the deep-link
// destinations, the open results and the openers. Each opener verifies the installed
// application (app/companion/companion_launcher.hpp) and starts it; its one result arrives
// later on the message thread.

#include <cstdint>
#include <functional>
#include <string_view>

namespace orvex::plugin {

// What the opened application is asked to show. The numbers are shared with the
// standalone side's URL parser; any other value opens the application plainly.
enum class CompanionCommerce : int {
    none = 0,
    account = 4,
    import_preset = 6,
    builder_effect = 7,
    builder_preset = 8,
    import_model = 9,
    // The names the editor's pages use.
    OpenOnly = none,
    Account = account,
    ImportPreset = import_preset,
    BuildEffect = builder_effect,
    BuildPreset = builder_preset,
    ImportModel = import_model,
};

// 0 opened; 1 no installed application; 2 installed but not verified (or the open
// failed); 3 the hand-off page's own "follow the steps" result; 4 another open of this
// process is in flight.
enum class CompanionOpenResult : int {
    opened = 0,
    not_installed = 1,
    not_verified = 2,
    follow_steps = 3,
    busy = 4,
    // The names the editor's pages use.
    Opened = opened,
    NotInstalled = not_installed,
    Unverified = not_verified,
    Failed = follow_steps,
    AlreadyOpening = busy,
};

// The deep link of a destination; empty for none and for any value not listed.
std::string_view companion_commerce_url(CompanionCommerce destination) noexcept;
inline constexpr std::string_view companion_update_url = "orvexaudio-desktop://updates/production/check";

// What the hand-off page asks the standalone application to continue with.
enum class CompanionDestination : std::uint8_t {
    EffectLibrary = 0,
    Account = 1,
    FxBuilder = 2,
    CloudPreset = 4,
    ModelsAndIrs = 5,
    PresetBuilder = 7,
    Tone3000 = 8,
};

// Opens the verified standalone application plainly.
void open_installed_companion(std::function<void(CompanionOpenResult)> reply);
// Opens the verified standalone application at the destination.
void open_installed_companion_for_commerce(CompanionCommerce destination,
                                           std::function<void(CompanionOpenResult)> reply);
// Asks the installed standalone application to check for updates.
void open_installed_companion_for_update(std::function<void(CompanionOpenResult)> reply);

}  // namespace orvex::plugin
