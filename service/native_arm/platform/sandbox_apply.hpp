#pragma once
// Confines the calling process, for the rest of its life and the programs it executes, to
// a worker profile's rules.

#include <string>
#include <vector>

#include "native_arm/sandbox/profile.hpp"

namespace orvex::service::native_arm::platform {

// `also_execute` names programs beyond the profile's process-exec rules that may be
// executed and read (the user-mode emulator that runs the helper on a foreign host).
// Returns false with `why` set; the process may then be partly confined.
bool apply_sandbox(const sandbox::ProfileRules& rules, const std::vector<std::string>& also_execute, std::string& why);

}  // namespace orvex::service::native_arm::platform
