#pragma once
// The running programs of this machine, read from the process table (/proc here; the
// workspace's running applications on a Mac).

#include <vector>

#include "app/shell/update/update_policy.hpp"

namespace orvex::plugin::platform {

std::vector<update::RunningProgram> running_programs();

}  // namespace orvex::plugin::platform
