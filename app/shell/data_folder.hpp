#pragma once
// Where the standalone application keeps its own small files: the folders "Interface"
// (device choice, window sizes) and "Recovery" (the last sessions) beside the local effect
// library, that is inside the user's data folder "Orvex Audio Desktop" which the engine
// service shares (orvex::platform::user_data_folder decides it for both).

#include <juce_core/juce_core.h>

namespace orvex::plugin::shell {

// The parent folder of the local effect library's folder (the data folder). Creates nothing.
juce::File library_parent_folder();
// "<library parent>/Interface". Creates nothing.
juce::File interface_folder();
// "<library parent>/Recovery". Creates nothing.
juce::File recovery_folder();

}  // namespace orvex::plugin::shell
