/*
 * Holds the update rules as functions of their arguments, with no state kept between calls.
 * Configuration, check and download rules each return a verdict or an error, and the download rule
 * relies on split_url to compare a package address with the feed's. The process rules filter a
 * list of running programs down to display names, which waiting_message joins into the text shown
 * to the user. Names, schemes and hosts are lowercased before comparison, so the tables here must
 * stay lowercase.
 */
#include "app/shell/update/update_policy.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

namespace orvex::plugin::update {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The parts of an absolute URL that the installer rule looks at.
struct UrlParts {
    std::string scheme;
    std::string user_info;  // with the '@' when present
    bool has_user_info = false;
    std::string host;
    std::string port;  // digits, empty when none
    std::string path;
    bool has_query = false;
    bool has_fragment = false;
};

std::optional<UrlParts> split_url(std::string_view url) {
    UrlParts parts;
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    parts.scheme = lower(url.substr(0, colon));
    for (const char c : parts.scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    // The last '@' ends the user information, so "a@b@host" yields "host" and the earlier text
    // cannot pass for the host.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.has_user_info = true;
        authority.remove_prefix(at + 1);
    }
    // A bracketed IPv6 host contains colons of its own, so it is cut at ']' before a port is
    // looked for: "[::1]:8443" gives host "[::1]" and port "8443".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        parts.host = lower(authority.substr(0, close + 1));
        authority.remove_prefix(close + 1);
        if (!authority.empty()) {
            if (authority.front() != ':') return std::nullopt;
            parts.port = std::string(authority.substr(1));
        }
    } else if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
        parts.host = lower(authority.substr(0, port));
        parts.port = std::string(authority.substr(port + 1));
    } else {
        parts.host = lower(authority);
    }
    for (const char c : parts.port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    // At most five digits keeps std::stoi in port_of within int range.
    if (parts.port.size() > 5) return std::nullopt;
    const std::size_t query = rest.find('?');
    const std::size_t fragment = rest.find('#');
    parts.has_fragment = fragment != std::string_view::npos;
    // A '?' after '#' belongs to the fragment: in "/a#b?c" the query is at 4 and the fragment at
    // 2, so has_query stays false.
    parts.has_query = query != std::string_view::npos && (!parts.has_fragment || query < fragment);
    // npos is the largest size_t, so min picks whichever mark exists, and with neither the whole
    // rest is the path.
    parts.path = std::string(rest.substr(0, std::min(query, fragment)));
    return parts;
}

int port_of(const UrlParts& parts) {
    // A missing port counts as 443, so "host" and "host:443" compare equal.
    if (parts.port.empty()) return 443;
    return std::stoi(parts.port);
}

// Matched in full, unlike the prefixes below, which also accept longer identifiers such as
// "com.steinberg.cubase13".
constexpr std::array<const char*, 8> kBundleIdentifiers = {
    "com.apple.garageband10", "com.apple.logic10",       "com.cockos.reaper",      "com.ableton.live",
    "com.presonus.studioone", "com.bitwig.bitwigstudio", "com.avid.protools",      "com.image-line.flstudio"};
constexpr std::array<const char*, 4> kBundlePrefixes = {"com.steinberg.cubase", "com.steinberg.nuendo",
                                                        "com.ableton.live", "com.apple.audio.auhostingservice"};
constexpr std::array<const char*, 11> kExecutables = {"garageband", "logic pro",    "reaper",    "ableton live",
                                                      "studio one", "bitwig studio", "pro tools", "cubase",
                                                      "nuendo",     "fl studio",     "auhostingservicexpc_arrow"};
// The same hosts' executables as Linux names them (and Ardour, the common host here).
constexpr std::array<const char*, 6> kLinuxExecutables = {"bitwig-studio", "studioone", "ardour",
                                                          "ardour8",       "ardour7",   "carla"};

}  // namespace

// The order of the tests decides the state: an empty feed address on either side wins over
// disabled, and disabled wins over a mismatch.
ConfigurationState configured_bundle(const Configuration& installed, const Configuration& built_in) {
    if (installed.feed_url.empty() || built_in.feed_url.empty()) return ConfigurationState::not_configured;
    if (!installed.enabled) return ConfigurationState::disabled;
    if (installed.feed_url != built_in.feed_url || installed.public_key != built_in.public_key ||
        !installed.require_signed_feed || !installed.verify_before_extraction) {
        return ConfigurationState::mismatch;
    }
    return ConfigurationState::complete;
}

const char* describe(ConfigurationState state) {
    switch (state) {
        case ConfigurationState::complete:
            return "configured";
        case ConfigurationState::not_configured:
            return "not configured";
        case ConfigurationState::disabled:
            return "updates disabled";
        case ConfigurationState::mismatch:
            return "update configuration does not match";
    }
    return "not configured";
}

// Accepts an https address on the feed's host and port, with no user information, query or
// fragment, whose last path segment ends in ".pkg" in any letter case.
bool supported_package_url(std::string_view url, std::string_view feed_url) {
    const auto installer = split_url(url);
    const auto feed = split_url(feed_url);
    if (!installer || !feed) return false;
    if (installer->scheme != "https") return false;
    if (installer->host.empty() || installer->host != feed->host) return false;
    if (port_of(*installer) != port_of(*feed)) return false;
    if (installer->has_user_info || installer->has_query || installer->has_fragment) return false;
    const std::size_t slash = installer->path.rfind('/');
    const std::string last = installer->path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = last.rfind('.');
    // The last dot counts, so "VeltrixNative-1.4.0.pkg" passes. A bare ".pkg" has its dot at 0 and
    // fails, as does a path ending in '/', whose last segment is empty.
    return dot != std::string::npos && dot > 0 && lower(last.substr(dot + 1)) == "pkg";
}

std::optional<Error> may_check(CheckKind kind, bool on_message_thread) {
    if (kind == CheckKind::user_initiated && on_message_thread) return std::nullopt;
    return Error{error_domain, error_check_not_user_initiated, check_refused_text};
}

std::optional<Error> should_proceed(CheckKind kind, std::string_view installation_type, std::string_view url,
                                    std::string_view feed_url) {
    // The installation type is compared exactly, so "Package" or an empty value is refused. All
    // refusals here share one error.
    if (kind == CheckKind::user_initiated && installation_type == "package" && supported_package_url(url, feed_url)) {
        return std::nullopt;
    }
    return Error{error_domain, error_unsupported_installer, installer_refused_text};
}

// Either match is enough. Empty fields are skipped, so a program known only by its executable name
// can still block.
bool blocks_installation(const RunningProgram& program) {
    const std::string bundle = lower(program.bundle_identifier);
    const std::string executable = lower(program.executable_name);
    if (!bundle.empty()) {
        for (const char* id : kBundleIdentifiers) {
            if (bundle == id) return true;
        }
        for (const char* prefix : kBundlePrefixes) {
            // Searching backwards from position 0 can only match at the start, which makes this a
            // prefix test.
            if (bundle.rfind(prefix, 0) == 0) return true;
        }
    }
    if (!executable.empty()) {
        for (const char* name : kExecutables) {
            if (executable == name) return true;
        }
        for (const char* name : kLinuxExecutables) {
            if (executable == name) return true;
        }
    }
    return false;
}

std::vector<std::string> blocking_audio_applications(const std::vector<RunningProgram>& programs, int own_pid) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const RunningProgram& program : programs) {
        // The updating application itself must not count, or its own entry could hold up the
        // install for as long as it runs.
        if (program.terminated || program.pid == own_pid) continue;
        if (!blocks_installation(program)) continue;
        const std::string name = program.display_name.empty() ? "Audio plugin host" : program.display_name;
        // Each name is listed once, in order of first appearance; two hosts without a display name
        // give a single "Audio plugin host".
        if (seen.insert(name).second) names.push_back(name);
    }
    return names;
}

// Expects at least one name, which the polling code ensures. "REAPER" and "Ardour" become "Save
// your project and quit REAPER, Ardour." followed by the fixed text.
std::string waiting_message(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return "Save your project and quit " + joined +
           ". The update will continue automatically when your audio apps are closed.\n\nYour projects and audio apps "
           "will not be closed for you.";
}

}  // namespace orvex::plugin::update
