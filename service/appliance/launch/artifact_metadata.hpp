#pragma once
// The two metadata texts of an appliance release, read line by line: lines separated by
// LF, the last LF optional, one CR before a line's end removed. verify_artifacts uses
// these; they throw std::runtime_error with the release's fixed refusal texts.

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace orvex::appliance::detail {

// SHA256SUMS: "<64 lower-case hex>  <name>" per line; file name -> digest.
std::map<std::string, std::string, std::less<>> parse_digest_list(std::string_view text);

// appliance.lock: "KEY=VALUE" per line; key -> value.
std::map<std::string, std::string> parse_appliance_lock(std::string_view text);

}  // namespace orvex::appliance::detail
