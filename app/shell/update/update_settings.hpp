#pragma once
// The update configuration in force: the values built into the application and the ones the
// installed application carries (on a Mac its bundle's Info.plist; here the same build
// settings). Fixed at start-up; tests install their own before any check.

#include "app/shell/update/update_policy.hpp"
#include "app/shell/update/updater.hpp"

namespace orvex::plugin::update { class OrvexStandalonePellionDriver; }

namespace orvex::plugin::update {

struct UpdateSettings {
    Configuration installed;
    Configuration built_in;
    juce::File download_folder;  // empty: "<data folder>/Updates"
    PackageInstaller installer;  // empty: keep the verified package where it was checked
};

UpdateSettings default_update_settings();
// Replaces the settings and forgets an updater made with the old ones. Message thread.
void configure_updates(UpdateSettings settings);
// Why a check would not start now (configured_bundle over the settings in force).
ConfigurationState update_configuration_state();

// The module's driver once the updater exists (null before), for tests and the application.
OrvexStandalonePellionDriver* update_driver();

}  // namespace orvex::plugin::update
