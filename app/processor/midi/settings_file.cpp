// MIDI settings file: where it lives, reading it strictly and writing it whole.

#include "app/processor/midi/settings_file.hpp"

#include "platform/data_folder.hpp"
#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orvex::plugin::midi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReadStillUsing = "Could not read MIDI settings. Still using the previous settings.";
constexpr const char* kReadMidiOff = "Could not read MIDI settings. MIDI control is off.";
constexpr const char* kSaveFailed = "MIDI settings could not be saved. Changes still apply for this session.";

using orvex::platform::Descriptor;

[[noreturn]] void fail_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A regular file, not a link, of 1 to `limit` bytes.
std::string read_small_file(const fs::path& path, std::size_t limit) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) fail_errno("open");
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail_errno("fstat");
    if (!S_ISREG(info.st_mode)) throw std::runtime_error("not a regular file");
    if (info.st_size < 1 || static_cast<std::uint64_t>(info.st_size) > limit)
        throw std::runtime_error("file size out of range");
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_errno("read");
        if (n == 0) throw std::runtime_error("file shrank while read");
        done += static_cast<std::size_t>(n);
    }
    char extra = 0;
    ssize_t more;
    do more = ::read(fd.get(), &extra, 1);
    while (more < 0 && errno == EINTR);
    if (more != 0) throw std::runtime_error("file grew while read");
    return text;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_errno("write");
        done += static_cast<std::size_t>(n);
    }
}

// Stages `bytes` beside `target` and moves them over it. The target must be a regular
// file or absent; the parent folder is created when missing.
void publish(const fs::path& target, const std::string& bytes) {
    const fs::path folder = target.parent_path();
    if (!folder.empty()) fs::create_directories(folder);
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) throw std::runtime_error("settings target is not a regular file");
    } else if (errno != ENOENT) {
        fail_errno("lstat");
    }
    std::string staged_name = target.filename().string() + ".staged-" + std::to_string(::getpid());
    const fs::path staged = folder / staged_name;
    ::unlink(staged.c_str());
    Descriptor fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail_errno("open staged settings");
    try {
        write_all(fd.get(), bytes);
        if (::fsync(fd.get()) != 0) fail_errno("fsync");
        if (::close(fd.release()) != 0) fail_errno("close");
        if (::rename(staged.c_str(), target.c_str()) != 0) fail_errno("rename");
    } catch (...) {
        ::unlink(staged.c_str());
        throw;
    }
    Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) (void)::fsync(dir.get());
}

bool exists_at_all(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

fs::path SettingsFile::data_root() { return orvex::platform::user_data_folder(); }

fs::path SettingsFile::default_file() {
    const fs::path root = data_root();
    if (root.empty()) return {};
    return root / "Interface" / "midi-v2.json";
}

SettingsFile::SettingsFile(fs::path file, fs::path legacy_file)
    : file_(std::move(file)), legacy_file_(std::move(legacy_file)) {}

SettingsFile::SettingsFile(fs::path file, fs::path legacy_file, std::vector<fs::path> earlier_files)
    : file_(std::move(file)), legacy_file_(std::move(legacy_file)), earlier_files_(std::move(earlier_files)) {}

SettingsFile SettingsFile::standard() {
    const fs::path file = default_file();
    if (file.empty()) return SettingsFile({}, {});
    std::vector<fs::path> earlier;
    if (const fs::path root = orvex::platform::earlier_user_data_folder(); !root.empty()) {
        earlier = {root / "Interface" / "midi-v2.json", root / "Interface" / "midi-v1.json"};
    }
    return SettingsFile(file, file.parent_path() / "midi-v1.json", std::move(earlier));
}

std::int64_t SettingsFile::modified_ns(const fs::path& path) noexcept {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

fs::path SettingsFile::readable_file() const {
    if (exists_at_all(file_)) return file_;
    if (!legacy_file_.empty() && exists_at_all(legacy_file_)) return legacy_file_;
    for (const fs::path& earlier : earlier_files_)
        if (exists_at_all(earlier)) return earlier;
    return legacy_file_.empty() ? file_ : legacy_file_;
}

bool SettingsFile::load() {
    status_text_.clear();
    if (file_.empty()) return false;
    source_file_ = readable_file();
    struct stat info {};
    if (::stat(source_file_.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        source_modified_ = 0;
        return false;
    }
    source_modified_ = modified_ns(source_file_);
    try {
        Settings next = Settings::parse(read_small_file(source_file_, Settings::kMaximumText));
        settings_ = std::move(next);
        return true;
    } catch (...) {
        status_text_ = settings_.enabled ? kReadStillUsing : kReadMidiOff;
        return false;
    }
}

bool SettingsFile::save() {
    if (file_.empty()) return true;
    try {
        publish(file_, settings_.to_json());
        source_file_ = file_;
        source_modified_ = modified_ns(file_);
        save_failed_ = false;
        status_text_.clear();
    } catch (...) {
        save_failed_ = true;
        status_text_ = kSaveFailed;
    }
    return !save_failed_;
}

bool SettingsFile::change(const std::function<void(Settings&)>& mutate) {
    Settings copy = settings_;
    mutate(copy);
    // One chosen input replaces the list of accepted names (a file holding both is refused).
    if (copy.selected_input) copy.inputs.clear();
    if (copy == settings_) return !save_failed_;
    settings_ = std::move(copy);
    return save();
}

}  // namespace orvex::plugin::midi
