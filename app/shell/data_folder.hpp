#pragma once
// Where the standalone application keeps its own small files: the folders "Interface"
// (device choice, window sizes) and "Recovery" (the last sessions) beside the local effect
// library, that is inside the user's data folder "Orvex Audio Desktop" which the engine
// service shares (orvex::platform::user_data_folder decides it for both).

#include <chrono>
#include <cstddef>

#include <juce_core/juce_core.h>

#include "catalog/import_staging.hpp"

namespace orvex::plugin::shell {

// The parent folder of the local effect library's folder (the data folder). Creates nothing.
juce::File library_parent_folder();
// "<library parent>/Interface". Creates nothing.
juce::File interface_folder();
// "<library parent>/Recovery". Creates nothing.
juce::File recovery_folder();

// Removes the staging files (".publish-<hex>.tmp") that saves killed midway left in the data
// folder's own small files: "Recovery", "Interface" and My Presets ("Presets" with its
// "Metadata" and "History"). As the import sweep: only files of this user that are older
// than `age` and that no process holds locked. Returns how many it removed; never throws.
std::size_t sweep_stale_saves(juce::File const& data_folder,
                              std::chrono::seconds age = orvex::appliance::stale_staging_age) noexcept;

}  // namespace orvex::plugin::shell
