/*
 * Checks an appliance release from the outside in and hands back its paths and identities only
 * when every step has passed. The directory's entries are compared with a fixed set first, then
 * each artifact is hashed against SHA256SUMS, and only then is appliance.lock interpreted. The
 * lock's values are in turn compared with the two identity digest files and the host's
 * architecture. Any mismatch leaves through fail as an exception, so a caller does not receive a
 * partly filled result. The name tables are the only shared data and do not change once built.
 */
#include "artifacts.hpp"
#include "artifact_metadata.hpp"

#include "catalog/sha256.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace orvex::appliance {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMetadataLimit = 4096;
// 64 hex digits and one LF.
constexpr std::uint64_t kDigestFileBytes = 65;

// Processing order of the seven release artifacts (every entry except SHA256SUMS).
constexpr std::array<std::string_view, 7> kHashedArtifacts{
    "appliance.lock",         "arm-host.sha256",    "initramfs.cpio.gz", "native-packages.lock",
    "runtime-content.sha256", "step1-runtime.lock", "vmlinuz",
};

// The seven hashed artifacts plus SHA256SUMS, which cannot list its own digest: eight names. The
// set is built on first use, and the language makes that initialisation thread-safe. The
// std::less<> comparison permits lookups by string_view without building a string.
const std::set<std::string, std::less<>>& directory_entries() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> all(kHashedArtifacts.begin(), kHashedArtifacts.end());
        all.insert("SHA256SUMS");
        return all;
    }();
    return names;
}

// The complete key set of appliance.lock. verify_artifacts demands the same count and membership,
// so adding a key here makes it mandatory in every release.
const std::set<std::string, std::less<>>& lock_keys() {
    static const std::set<std::string, std::less<>> keys{
        "ARM_HOST_SHA256",        "ORVEX_APPLIANCE_FORMAT", "KERNEL_VERSION",
        "RUNTIME_CONTENT_SHA256", "SOURCE_DATE_EPOCH",      "TARGET_ARCH",
    };
    return keys;
}

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Reads a whole file while bounding memory and noticing size changes: the size is taken before and
// after, and both must equal the number of bytes read.
std::string read_small_text_file(const fs::path& path, std::uint64_t limit) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > limit) fail("invalid metadata file size: " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) fail("cannot open metadata file: " + path.string());
    // The extra byte exposes growth past the limit. With a limit of 65 the buffer holds 66, so a
    // file that has grown to 70 bytes yields 66 and is refused.
    std::string buffer(static_cast<std::size_t>(limit) + 1, '\0');
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::uint64_t>(in.gcount());
    // Reaching the end of the file early sets eof and fail but not bad, so a normal short read
    // passes here and the byte count decides.
    if (in.bad() || got > limit || got != size) fail("metadata file exceeded its bound or changed: " + path.string());
    const std::uintmax_t again = fs::file_size(path, ec);
    if (ec || again != size) fail("metadata file changed while being read: " + path.string());
    buffer.resize(static_cast<std::size_t>(size));
    return buffer;
}

// symlink_status describes the link itself; status would follow it and report the target as a
// regular file.
void require_regular_nonsymlink(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() != fs::file_type::regular) {
        fail("artifact must be a regular non-symlink file: " + path.string());
    }
}

using LockValues = std::map<std::string, std::string>;

// The returned reference points into the map, so the lock must outlive it.
const std::string& required_value(const LockValues& lock, const std::string& key) {
    const auto found = lock.find(key);
    if (found == lock.end()) fail("appliance.lock is missing " + key);
    return found->second;
}

// Lines separated by LF; the last may lack its LF; one CR right before a line's end goes.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text and must not outlive it; both parsers copy what they
    // keep. "a\n\nb\n" gives "a", "" and "b": blank lines are kept for the parsers to refuse,
    // while the final LF adds no extra line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

// True for empty text, so callers establish the length of 64 themselves.
bool is_lower_hex(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts upper-case letters, underscores and, after the first character, digits: "A1" passes,
// "1A" does not.
bool valid_key(std::string_view key) noexcept {
    if (key.empty()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool upper = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        if (!(upper || c == '_' || (i > 0 && digit))) return false;
    }
    return true;
}

// Refuses control characters, DEL, spaces and quotes. The cast matters where char is signed: bytes
// from 0x80 up would otherwise be negative and count as control characters. An empty value passes
// here and is refused by the parser beforehand.
bool valid_value(std::string_view value) noexcept {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F || c == ' ' || c == '"' || c == '\'';
    });
}

// Reads one 65-byte digest file and checks it against the lock's value for it.
std::string checked_digest_file(const fs::path& directory, const std::string& name, const std::string& expected) {
    // The limit refuses longer files and the size test below refuses shorter ones, so exactly 65
    // bytes remain possible. A CR LF ending makes 66 and fails.
    const std::string text = read_small_text_file(directory / name, kDigestFileBytes);
    if (text.size() != kDigestFileBytes || text.back() != '\n') fail(name + " must contain one canonical SHA-256 value");
    std::string digest = text.substr(0, 64);
    if (!is_lower_hex(digest) || digest != expected) fail(name + " does not agree with appliance.lock");
    return digest;
}

// Shows that the directory holds exactly the expected names: each entry must be known, regular and
// new, and the final count must match. With no strangers and no duplicates, eight entries can only
// be the eight expected ones.
void scan_directory(const fs::path& directory) {
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec) fail("cannot enumerate appliance artifact directory");
    std::set<std::string, std::less<>> seen;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!directory_entries().contains(name)) fail("appliance artifact directory contains an unexpected entry");
        std::error_code status_error;
        const fs::file_status status = it->symlink_status(status_error);
        if (status_error || status.type() != fs::file_type::regular) {
            fail("appliance artifact entry must be a regular non-symlink file: " + name);
        }
        if (!seen.insert(name).second) fail("appliance artifact directory contains a duplicate entry");
        // increment() reports through ec below.
        ec.clear();
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished. Testing ec before the count keeps a read error from being reported as an
    // incomplete directory.
    if (ec) fail("failed while enumerating appliance artifact directory");
    if (seen.size() != directory_entries().size()) fail("appliance artifact directory is incomplete");
}

}  // namespace

namespace detail {

std::map<std::string, std::string, std::less<>> parse_digest_list(std::string_view text) {
    std::map<std::string, std::string, std::less<>> digests;
    for (const std::string_view line : split_lines(text)) {
        // 64 digits, two spaces and a name of at least one character make 67. The name therefore
        // starts at offset 66, and an empty line is refused here as well.
        if (line.size() < 67 || line[64] != ' ' || line[65] != ' ') fail("SHA256SUMS contains a non-canonical line");
        const std::string_view digest = line.substr(0, 64);
        const std::string_view name = line.substr(66);
        // Names are limited to a single path component, so an entry cannot point outside the
        // release directory.
        if (!is_lower_hex(digest) || name.find_first_of("/\\") != std::string_view::npos || name == "." ||
            name == "..") {
            fail("SHA256SUMS contains an unsafe entry");
        }
        if (!digests.emplace(std::string(name), std::string(digest)).second) {
            fail("SHA256SUMS contains a duplicate entry");
        }
    }
    return digests;
}

std::map<std::string, std::string> parse_appliance_lock(std::string_view text) {
    std::map<std::string, std::string> lock;
    for (const std::string_view line : split_lines(text)) {
        if (line.empty()) fail("appliance.lock contains an empty line");
        // Only the first "=" separates, so "A=b=c" gives key "A" and value "b=c". An empty key or
        // an empty value is refused.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == line.size()) {
            fail("appliance.lock contains a malformed line");
        }
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (!valid_key(key)) fail("appliance.lock contains an invalid key");
        if (!valid_value(value)) fail("appliance.lock contains an invalid value");
        if (!lock.emplace(std::string(key), std::string(value)).second) fail("appliance.lock contains a duplicate key");
    }
    return lock;
}

}  // namespace detail

HostPlatform detect_host_platform() noexcept { return HostPlatform::macos_arm64; }

std::string_view platform_name(HostPlatform platform) noexcept {
    switch (platform) {
        case HostPlatform::macos_arm64: return "macOS arm64";
        case HostPlatform::macos_x86_64: return "macOS x86_64";
        case HostPlatform::windows_x86_64: return "Windows x86_64";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

std::string expected_artifact_arch(HostPlatform platform) {
    switch (platform) {
        case HostPlatform::macos_arm64: return "arm64";
        case HostPlatform::macos_x86_64:
        case HostPlatform::windows_x86_64: return "amd64";
    }
    fail("unknown host platform");
}

ArtifactSet verify_artifacts(const fs::path& given, HostPlatform platform) {
    std::error_code ec;
    // Resolves symbolic links in the given path once, so the later checks and the returned paths
    // share one absolute directory. The directory may itself be reached through a link; its
    // entries may not be links.
    const fs::path directory = fs::canonical(given, ec);
    if (ec || !fs::is_directory(directory, ec)) {
        fail("appliance artifact directory does not exist: " + given.string());
    }
    scan_directory(directory);

    // The two metadata files have their type checked again right before use, although the scan has
    // already looked at them.
    require_regular_nonsymlink(directory / "SHA256SUMS");
    require_regular_nonsymlink(directory / "appliance.lock");
    const auto digests = detail::parse_digest_list(read_small_text_file(directory / "SHA256SUMS", kMetadataLimit));
    // Seven entries, together with the loop finding each of the seven names, leave no room for an
    // additional name in the list.
    if (digests.size() != kHashedArtifacts.size()) fail("SHA256SUMS must contain exactly the seven release artifacts");
    for (const std::string_view name : kHashedArtifacts) {
        const auto listed = digests.find(name);
        if (listed == digests.end()) fail("SHA256SUMS is missing " + std::string(name));
        const fs::path file = directory / name;
        require_regular_nonsymlink(file);
        if (detail::hex_lower(detail::sha256_file(file)) != listed->second) {
            fail("artifact hash mismatch: " + std::string(name));
        }
    }

    // Interpreted only after its hash has matched, so a damaged lock is reported as a hash
    // mismatch and not as a parse error.
    const LockValues lock = detail::parse_appliance_lock(read_small_text_file(directory / "appliance.lock", kMetadataLimit));
    // Map keys are unique, so the right count plus only known keys means that all six are present.
    if (lock.size() != lock_keys().size()) fail("appliance.lock contains unexpected keys");
    for (const auto& [key, value] : lock) {
        if (!lock_keys().contains(key)) fail("appliance.lock contains an unsupported key: " + key);
    }
    if (required_value(lock, "ORVEX_APPLIANCE_FORMAT") != "1") fail("unsupported appliance artifact format");

    ArtifactSet result;
    // Each identity must agree in two places: the digest file's content and the lock's value, both
    // already covered by SHA256SUMS.
    result.runtime_content_sha256 =
        checked_digest_file(directory, "runtime-content.sha256", required_value(lock, "RUNTIME_CONTENT_SHA256"));
    result.arm_host_sha256 = checked_digest_file(directory, "arm-host.sha256", required_value(lock, "ARM_HOST_SHA256"));

    // Checked last, so an intact release for the other architecture gets the message naming the
    // mismatch.
    const std::string& target_arch = required_value(lock, "TARGET_ARCH");
    if (target_arch != expected_artifact_arch(platform)) {
        fail("appliance architecture " + target_arch + " does not match " + std::string(platform_name(platform)));
    }

    result.directory = directory;
    result.kernel = directory / "vmlinuz";
    result.initrd = directory / "initramfs.cpio.gz";
    result.native_packages_lock = directory / "native-packages.lock";
    result.target_arch = target_arch;
    result.kernel_version = required_value(lock, "KERNEL_VERSION");
    return result;
}

}  // namespace orvex::appliance
