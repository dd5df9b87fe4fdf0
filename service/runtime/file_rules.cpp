// Installed path and file rules, and the native ARM sysroot manifest.

#include "service/runtime/file_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <stdexcept>

#include "catalog/sha256.hpp"
#include "service/refusal.hpp"
#include "service/runtime/installed_runtime.hpp"

namespace orvex::service {

namespace installed {

void invalid(std::string detail) {
    if (detail.empty()) throw std::runtime_error(std::string(kInstalledEngineInvalid));
    throw DetailedRuntimeError(std::string(kInstalledEngineInvalid), std::move(detail));
}

bool safe_path(std::string_view path) noexcept {
    if (path.empty() || path.size() > 240 || path.front() == '/' || path.back() == '/') return false;
    if (path.find("//") != std::string_view::npos) return false;
    const bool sysroot = path.starts_with("NativeArmSysroot/");
    for (const char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '.' || c == '_' || c == '-';
        if (!plain && !(sysroot && c == '+')) return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

bool arm_path(std::string_view path) noexcept {
    return path == "NativeArmSysroot" || path == "NativeArmSysroot/lib" || path == "NativeArmSysroot/usr" ||
           path == "NativeArmSysroot/work" || path == "NativeArmSysroot/orvex-runtime" ||
           path.starts_with("NativeArmSysroot/lib/") || path.starts_with("NativeArmSysroot/usr/") ||
           path.starts_with("NativeArmSysroot/orvex-runtime/");
}

bool safe_object(const std::filesystem::path& path, ObjectKind kind, std::uint64_t* size) noexcept {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    const bool right_kind = kind == ObjectKind::directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    if (!right_kind || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return false;
    if (size != nullptr) *size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

std::string unsafe_reason(const std::filesystem::path& path, ObjectKind kind) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "missing or unreadable";
    if (S_ISLNK(info.st_mode)) return "a symbolic link";
    const bool right_kind = kind == ObjectKind::directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
    if (!right_kind) return kind == ObjectKind::directory ? "not a directory" : "not a regular file";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::string("writable by its group or others (mode ") + mode + ")";
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        return "owned by user id " + std::to_string(info.st_uid) + ", neither root nor the running user " +
               std::to_string(::geteuid());
    }
    return "unsafe";
}

void require_safe_object(const std::filesystem::path& path, ObjectKind kind, std::uint64_t* size) {
    if (!safe_object(path, kind, size)) invalid(path.string() + ": " + unsafe_reason(path, kind));
}

std::string read_exact_file(const std::filesystem::path& path, std::uint64_t size) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) invalid(path.string() + ": cannot be opened");
    std::string bytes(size, '\0');
    std::size_t done = 0;
    bool exact = true;
    while (done < size) {
        const ssize_t got = ::read(descriptor, bytes.data() + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            exact = false;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    if (exact) {
        char extra;
        ssize_t got;
        do {
            got = ::read(descriptor, &extra, 1);
        } while (got < 0 && errno == EINTR);
        exact = got == 0;
    }
    ::close(descriptor);
    if (!exact) invalid(path.string() + ": changed size while it was read");
    return bytes;
}

bool is_lower_hex64(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string bounded_file_digest(const std::filesystem::path& path, std::uint64_t bytes) {
    try {
        return appliance::detail::hex_lower(appliance::detail::sha256_file_bounded(path, bytes));
    } catch (const std::filesystem::filesystem_error&) {
        throw;
    } catch (const std::exception&) {
        invalid();
    }
}

std::string relative_text(const std::filesystem::path& entry, const std::filesystem::path& root) {
    return entry.lexically_relative(root).generic_string();
}

}  // namespace installed

using namespace installed;

namespace {

constexpr std::uint64_t kSysrootManifestLimit = 65536;
constexpr std::uint64_t kSysrootBytesLimit = 536870912;
constexpr std::size_t kSysrootEntryLimit = 512;
constexpr std::string_view kSysrootManifestName = "orvex-runtime/files.sha256";

struct SysrootEntry {
    bool directory = false;
    std::string digest;
};

}  // namespace

std::string verify_native_arm_sysroot(const std::filesystem::path& sysroot, std::string_view manifest_sha256) {
    if (!sysroot.is_absolute() || !is_lower_hex64(manifest_sha256)) {
        invalid(sysroot.string() + ": the sysroot must be absolute and its manifest digest 64 hex digits");
    }
    const std::filesystem::path manifest = sysroot / "orvex-runtime" / "files.sha256";
    std::uint64_t size = 0;
    require_safe_object(sysroot, ObjectKind::directory);
    require_safe_object(sysroot / "orvex-runtime", ObjectKind::directory);
    require_safe_object(manifest, ObjectKind::file, &size);
    if (size < 1 || size > kSysrootManifestLimit) invalid(manifest.string() + ": must hold 1 to 65536 bytes");
    const std::string text = read_exact_file(manifest, size);
    const auto bad_line = [&](std::string_view why) { invalid(manifest.string() + ": " + std::string(why)); };
    if (text.back() != '\n') bad_line("does not end with a line feed");
    if (appliance::detail::hex_lower(appliance::detail::sha256_bytes(text)) != manifest_sha256) {
        bad_line("SHA-256 differs from the one runtime.json lists");
    }

    std::map<std::string, SysrootEntry, std::less<>> entries;
    std::size_t at = text.find('\n');
    if (std::string_view(text).substr(0, at) != "orvex-runtime-manifest-v2") bad_line("first line is not the format name");
    ++at;
    std::string previous;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line = std::string_view(text).substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find('\t');
        const std::size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
        if (second == std::string_view::npos || first == 0 || second == first + 1 || second + 1 >= line.size()) {
            bad_line("a line is not kind, digest and path separated by tabs");
        }
        const std::string_view kind = line.substr(0, first);
        const std::string_view digest = line.substr(first + 1, second - first - 1);
        const std::string path(line.substr(second + 1));
        const std::string full = "NativeArmSysroot/" + path;
        if (!(safe_path(full) && arm_path(full)) && full != "NativeArmSysroot/work/fxguest") {
            bad_line("lists " + path + ", which the sysroot path rules refuse");
        }
        if (path == kSysrootManifestName) bad_line("lists itself");
        if (!previous.empty() && !(previous < path)) bad_line("lists " + path + " out of byte order or twice");
        if (entries.size() >= kSysrootEntryLimit) bad_line("lists more than 512 entries");
        SysrootEntry entry;
        if (kind == "directory") {
            if (digest != "-") bad_line("directory " + path + " carries a digest");
            entry.directory = true;
        } else if (kind == "file") {
            if (!is_lower_hex64(digest)) bad_line("file " + path + " lacks a 64-digit digest");
            entry.digest = std::string(digest);
        } else {
            bad_line("entry " + path + " is neither a directory nor a file");
        }
        entries.emplace(path, std::move(entry));
        previous = path;
    }
    const auto guest = entries.find(std::string_view("work/fxguest"));
    if (guest == entries.end() || guest->second.directory) bad_line("does not list the file work/fxguest");
    const std::string result = guest->second.digest;

    std::uint64_t total = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(sysroot);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string relative = relative_text(it->path(), sysroot);
        if (relative == kSysrootManifestName) continue;
        const auto found = entries.find(relative);
        if (found == entries.end()) invalid(it->path().string() + ": not listed in the sysroot manifest");
        if (found->second.directory) {
            require_safe_object(it->path(), ObjectKind::directory);
        } else {
            std::uint64_t bytes = 0;
            require_safe_object(it->path(), ObjectKind::file, &bytes);
            if (bytes < 1) invalid(it->path().string() + ": empty");
            total += bytes;
            if (total > kSysrootBytesLimit) invalid(it->path().string() + ": the sysroot exceeds 512 MiB");
            if (bounded_file_digest(it->path(), bytes) != found->second.digest) {
                invalid(it->path().string() + ": SHA-256 differs from the sysroot manifest");
            }
        }
        entries.erase(found);
    }
    if (!entries.empty()) invalid((sysroot / entries.begin()->first).string() + ": listed but missing");
    return result;
}

}  // namespace orvex::service
