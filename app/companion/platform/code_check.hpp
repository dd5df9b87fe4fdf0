#pragma once
// Which program a peer process runs, and whether it is one the link may talk to.
//
// There is no code signing here. A requirement text is one of:
//   "host"            a plug-in host: a regular program file owned by root or by us and
//                     writable by no one else; when the owner-only file of admitted host
//                     digests exists in the data folder and is not empty, only the
//                     programs listed there;
//   "sha256 <hex64>"  exactly the program with that SHA-256 digest (the standalone
//                     application as installed).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::plugin::hosted_commerce::platform {

inline constexpr const char* host_requirement_text = "host";
// Name of the admitted-hosts file in the data folder: one lower-case SHA-256 per line.
inline constexpr const char* admitted_hosts_file_name = "companion-admitted-hosts";

struct AdmittedProgram {
    std::string path;
    std::string sha256;
};

// Checks the program of the process the token was made from against the requirement,
// and that the process is still the one the token names after hashing. Nothing on any
// refusal.
std::optional<AdmittedProgram> check_peer_program(const std::array<std::uint8_t, 32>& token,
                                                  std::string_view requirement);

// Where the admitted-hosts file is looked for (the data folder by default; tests point
// it elsewhere). An empty path means the data folder's.
void set_admitted_hosts_file(std::filesystem::path path);

// The digest of this process's own program.
std::string own_program_sha256();

}  // namespace orvex::plugin::hosted_commerce::platform
