#include "app/tone3000/picker_session_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/import_staging.hpp"

namespace orvex::plugin {

namespace fs = std::filesystem;

fs::path picker_session_root() {
    char const* tmp = std::getenv("TMPDIR");
    return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
}

PickerSessionFolder::PickerSessionFolder() {
    std::string const pattern = (picker_session_root() / (std::string(picker_session_prefix) + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return;
    path_ = name.data();
    // Not inherited by the web view's child: the lock ends with this process.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX | LOCK_NB);
}

PickerSessionFolder::~PickerSessionFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
    if (fd_ >= 0) ::close(fd_);
}

std::size_t sweep_dead_picker_sessions(fs::path const& root, std::chrono::seconds grace) noexcept {
    return orvex::appliance::sweep_stale_folders(
        root, [](fs::path const& folder) { return folder.filename().string().starts_with(picker_session_prefix); },
        grace);
}

}  // namespace orvex::plugin
