#include "system_paths.hpp"

namespace orvex::platform {

// On Linux "/tmp" and "/var" are real directories, not links into "/private".
std::span<const DirectoryAlias> system_directory_aliases() noexcept { return {}; }

}  // namespace orvex::platform
