#pragma once
// The link from a plug-in in a DAW to the installed standalone application: the deep-link
// destinations, the open results and the openers the editor uses by default. On a machine
// without the installed application bundle the openers answer "not installed" at once.

#include <cstdint>
#include <functional>

namespace orvex::plugin {

// What the opened application is asked to show; OpenOnly opens it without a deep link.
enum class CompanionCommerce : std::uint8_t { Account, ImportPreset, ImportModel, BuildEffect, BuildPreset, OpenOnly };

// 0 opened, 4 already opening, any other value a failure.
enum class CompanionOpenResult : std::uint8_t { Opened = 0, NotInstalled = 1, Unverified = 2, Failed = 3,
                                                AlreadyOpening = 4 };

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

// Opens the verified standalone application at the destination; the reply runs on the
// message thread.
void open_installed_companion_for_commerce(CompanionCommerce destination,
                                           std::function<void(CompanionOpenResult)> reply);
// Asks the installed standalone application to check for updates.
void open_installed_companion_for_update(std::function<void(CompanionOpenResult)> reply);

}  // namespace orvex::plugin
