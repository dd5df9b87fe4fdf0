#pragma once
// The sandbox profile of a native ARM worker, read back into the rules this platform can
// enforce. A profile is a sequence of forms over "(deny default)":
//
//   (version 1) (deny default) (deny network*) (deny process-fork)
//   (allow process-exec FILTER...)  (allow signal (target self))  (allow sysctl-read)
//   (allow file-read-metadata FILTER...)  (allow file-read-data FILTER...)
//   (allow file-read* FILTER...)  (allow file-map-executable FILTER...)
//   (allow file-write* FILTER...)
//
// with FILTER (literal "PATH") or (subpath "PATH"); strings escape a backslash and a
// double quote with a backslash. Anything else is refused, so a rule this platform cannot
// enforce never passes unnoticed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::service::native_arm::sandbox {

struct PathFilter {
    bool subpath = false;  // false: the path itself only
    std::string path;

    bool operator==(const PathFilter&) const = default;
};

struct ProfileRules {
    std::vector<PathFilter> execute;        // process-exec
    std::vector<PathFilter> read;           // file-read*
    std::vector<PathFilter> write;          // file-write*
    std::vector<PathFilter> read_metadata;  // file-read-metadata (not mediated here)
    std::vector<PathFilter> read_data;      // file-read-data (only the listed entries)
    std::vector<PathFilter> map_executable; // file-map-executable (not mediated here)
    bool signal_self = false;
    bool sysctl_read = false;
};

// Returns the rules, or nullopt with `why` set.
std::optional<ProfileRules> parse_profile(std::string_view text, std::string& why);

}  // namespace orvex::service::native_arm::sandbox
