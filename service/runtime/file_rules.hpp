#pragma once
// Rules for installed paths and files, shared by the runtime manifest and the sysroot
// manifest checks.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::service::installed {

// Throws the installed-engine error; `detail` (for the log) names the path and the rule
// that failed.
[[noreturn]] void invalid(std::string detail = {});

// 1 to 240 bytes; no leading or trailing "/", no "//", no "." or ".." component;
// A-Z a-z 0-9 / . _ - only, and "+" as well under "NativeArmSysroot/".
bool safe_path(std::string_view path) noexcept;
// NativeArmSysroot itself, its lib, usr, work and orvex-runtime directories, and
// anything below lib/, usr/ and orvex-runtime/.
bool arm_path(std::string_view path) noexcept;

enum class ObjectKind : std::uint8_t { directory, file };
// The path itself (links not followed) is a directory or regular file as asked, grants
// no group or other write access, and belongs to root or the effective user. Fills
// `size` (regular files) when given.
bool safe_object(const std::filesystem::path& path, ObjectKind kind, std::uint64_t* size = nullptr) noexcept;
// Why `path` is not a safe object of that kind, for the log ("missing", "a symbolic
// link", "writable by its group or others (mode 0775)", "owned by user id 1001").
std::string unsafe_reason(const std::filesystem::path& path, ObjectKind kind);
// Refuses, naming the path and the reason, unless `path` is a safe object of that kind.
void require_safe_object(const std::filesystem::path& path, ObjectKind kind, std::uint64_t* size = nullptr);

// Reads exactly `size` bytes of a regular file (no link followed); refuses a short read
// or any byte beyond them.
std::string read_exact_file(const std::filesystem::path& path, std::uint64_t size);

// Lower-case hex SHA-256 of the first `bytes` bytes of a file that holds no more; a file
// that cannot be hashed or grew is refused (filesystem errors pass through).
std::string bounded_file_digest(const std::filesystem::path& path, std::uint64_t bytes);

bool is_lower_hex64(std::string_view text) noexcept;

// The relative path of `entry` below `root` as generic text.
std::string relative_text(const std::filesystem::path& entry, const std::filesystem::path& root);

}  // namespace orvex::service::installed
