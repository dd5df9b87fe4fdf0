// STAND-IN for the local libraries and the bounded file helpers (see the header).

#include "app/processor/library_standin.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "app/model/preset.hpp"

namespace orvex::plugin::standin {
namespace fs = std::filesystem;

fs::path effect_library_root() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home != nullptr ? home : "/") / ".local/share";
    }
    return base / "Orvex Audio Desktop" / "Effects";
}

PresetScan scan_presets(const fs::path& folder) {
    PresetScan scan;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (ec || status.type() == fs::file_type::not_found) return scan;
    if (status.type() != fs::file_type::directory) {
        scan.warning = "Preset library unavailable or not a regular directory.";
        return scan;
    }
    const std::string suffix = ".orvexboard.json";
    int entries = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (++entries > 1024 || scan.boards.size() >= 128) break;
        const std::string name = entry.path().filename().string();
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        try {
            const std::vector<std::uint8_t> bytes = read_bounded(entry.path(), 262144);
            const pedalboard::Preset preset =
                pedalboard::Preset::from_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            scan.boards.push_back({entry.path(), preset.name(), preset.to_json(), false});
        } catch (const std::exception&) {
            // An unreadable board is not listed.
        }
    }
    const auto lower = [](std::string s) {
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    };
    std::sort(scan.boards.begin(), scan.boards.end(), [&](const SavedBoard& a, const SavedBoard& b) {
        const std::string la = lower(a.display_name), lb = lower(b.display_name);
        if (la != lb) return la < lb;
        return a.file.filename() < b.file.filename();
    });
    return scan;
}

std::vector<std::uint8_t> read_bounded(const fs::path& file, std::uint64_t limit) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > limit)
        throw std::runtime_error("Cache file is missing, linked or oversized");
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Could not read bounded cache file");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(limit) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("Could not read bounded cache file");
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > limit) throw std::runtime_error("Could not read bounded cache file");
    bytes.resize(got);
    return bytes;
}

void publish(const fs::path& file, const std::string& bytes) {
    const fs::path parent = file.parent_path();
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(parent, ec);
    if (status.type() == fs::file_type::not_found) {
        fs::create_directories(parent, ec);
        if (ec) throw std::runtime_error("Cannot create cache directory");
        ::chmod(parent.c_str(), 0700);
    } else if (status.type() != fs::file_type::directory) {
        throw std::runtime_error("Cache directory is not a regular directory");
    }
    const fs::file_status target = fs::symlink_status(file, ec);
    if (target.type() != fs::file_type::not_found && target.type() != fs::file_type::regular)
        throw std::runtime_error("Cache destination is not a regular file");
    std::string staged = (parent / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(staged.data());
    if (fd < 0) throw std::runtime_error("Could not stage cache file");
    std::size_t put = 0;
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && put < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else put += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(staged.c_str());
        throw std::runtime_error("Could not stage cache file");
    }
    if (::rename(staged.c_str(), file.c_str()) != 0) {
        ::unlink(staged.c_str());
        throw std::runtime_error("Could not publish cache file");
    }
}

}  // namespace orvex::plugin::standin
