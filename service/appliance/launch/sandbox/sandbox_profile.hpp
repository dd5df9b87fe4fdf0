#pragma once
// Reading a sandbox profile (the "(version 1)(deny default)(allow ...)..." rule text the
// launch plan builds) into the grants a Linux confinement can enforce.
//
// Only the rule shapes the appliance profile uses are understood; anything else is
// refused, so a profile never silently grants less confinement than it says. Rules for
// services Linux does not have (sysctl, Mach bootstrap and lookups, file metadata reads,
// which Landlock does not restrict) grant nothing.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::appliance::sandbox {

enum Access : std::uint32_t {
    read_file = 1u << 0,
    read_dir = 1u << 1,
    write_file = 1u << 2,
    execute = 1u << 3,
};

struct PathGrant {
    std::string path;
    std::uint32_t access = 0;
    bool operator==(const PathGrant&) const = default;
};

struct SandboxRules {
    std::vector<PathGrant> literals;         // exactly this file
    std::vector<PathGrant> subpaths;         // the directory and everything beneath it
    std::vector<std::string> socket_paths;   // Unix sockets the process may create and serve
    bool process_info_self = false;          // its own process information (/proc/self)
    bool unix_sockets = false;               // may create AF_UNIX sockets (and no others)
};

// Throws std::invalid_argument with the reason on a profile it cannot enforce.
SandboxRules parse_sandbox_profile(std::string_view profile);

}  // namespace orvex::appliance::sandbox
