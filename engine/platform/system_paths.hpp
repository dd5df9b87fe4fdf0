#pragma once
// System directories that are aliases of other paths on some hosts.

#include <span>
#include <string_view>

namespace orvex::platform {

struct DirectoryAlias {
    std::string_view alias;   // e.g. "/tmp"
    std::string_view target;  // the real directory the alias must resolve to
};

// The host's aliased system temporary directories, in the order they are checked.
// Empty where the temporary directories are real directories.
std::span<const DirectoryAlias> system_directory_aliases() noexcept;

}  // namespace orvex::platform
