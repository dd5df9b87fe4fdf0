#pragma once
// The worker's sandbox: a profile text of allow rules on top of "(deny default)", applied to
// the calling process for the rest of its life.
//
// On Linux the profile's file rules become a Landlock ruleset; everything else the profile
// does not allow (sockets, new processes, program execution, tracing) is refused by a
// seccomp filter; PR_SET_NO_NEW_PRIVS is set first. The process keeps its open descriptors.
#include <cstdint>
#include <string>

namespace orvex::model_worker::platform {

// The profile that allows reading the staged asset and writing (and so removing) the asset
// and its directory:
// (version 1)(deny default)(allow file-read* (literal "A"))(allow file-write* (literal "A")
// (literal "D"))(allow sysctl-read)
std::string staged_asset_profile(const std::string& asset_path, const std::string& directory_path);

// Applies the profile with no flags. Returns 0 on success; otherwise non-zero and, when
// `error` is not null, an error text to release with sandbox_free_error.
int sandbox_init(const char* profile, std::uint64_t flags, char** error);
void sandbox_free_error(char* error);

}  // namespace orvex::model_worker::platform
