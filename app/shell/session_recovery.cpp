/*
 * Keeps the played board in two files, the last session and the one before it, and reads them back
 * newest first. The first successful save of a run rotates the old last session into the previous
 * slot before writing; later saves replace only the last one. A file that exists but does not
 * parse is moved aside first, and a failure there stops the save. Writing must be enabled by the
 * owner beforehand.
 */
#include "app/shell/session_recovery.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "app/backend/files.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/model/preset.hpp"

namespace orvex::plugin {
namespace {
namespace fs = std::filesystem;

constexpr const char* kNotADirectory = "Recovery directory must be a regular non-symlink directory.";
constexpr const char* kWritesDisabled = "Recovery writes have not been enabled.";
constexpr const char* kCannotCreate = "Cannot create recovery directory.";
constexpr const char* kLastAvailable = "A previous session is available. Audio will remain off.";
constexpr const char* kOlderAvailable = "Latest recovery invalid; an older session is available.";
constexpr const char* kNothingValid = "No valid recovery found. Use My Presets or a saved file.";
constexpr const char* kKeptAsideMarker = ".unreadable-";

// A missing file and a damaged one both give nullopt; callers that must tell them apart also ask
// present().
std::optional<pedalboard::Preset> read_board(const juce::File& file) {
    try {
        return LocalEffectLibrary::read_preset(file);
    } catch (...) {
        return std::nullopt;
    }
}

// Something is there (a file, a link, anything) without following links.
bool present(const juce::File& file) {
    struct stat info {};
    return ::lstat(backend::files::path(file).c_str(), &info) == 0;
}

// The fixed width, as in 20250102T030405Z, makes names with the same beginning sort by time.
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts {};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Moves an unreadable recovery file out of the way under a name of its own, so that the
// write that follows never destroys what may still be the user's only copy of a board.
void keep_aside(const juce::File& file) {
    const fs::path from = backend::files::path(file);
    const std::string base = from.filename().string() + kKeptAsideMarker + utc_stamp();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // The first try uses the plain stamp, the following ones add "-1" up to "-999", so several
        // files set aside within one second keep separate names.
        const fs::path to = from.parent_path() / (attempt == 0 ? base : base + "-" + std::to_string(attempt));
        struct stat info {};
        // Only a definite "does not exist" counts as a free name; any other answer moves on to the
        // next suffix.
        if (::lstat(to.c_str(), &info) == 0 || errno != ENOENT) continue;
        // Nothing is replaced: a name taken meanwhile is tried again with the next suffix.
        if (::link(from.c_str(), to.c_str()) == 0) {
            // Linking before unlinking means the content has a name at every moment. If the old
            // name cannot be removed, the exception keeps save from writing over it.
            if (::unlink(from.c_str()) != 0) throw std::runtime_error("Cannot keep the unreadable recovery file.");
            return;
        }
        if (errno == EEXIST) continue;
        // Links not possible (another kind of file, a file system without them): rename,
        // having checked that the name was free.
        if (::rename(from.c_str(), to.c_str()) == 0) return;
        throw std::runtime_error("Cannot keep the unreadable recovery file.");
    }
    throw std::runtime_error("Cannot keep the unreadable recovery file.");
}

}  // namespace

// Links are not followed, so a link to a real directory is refused too. An absent folder passes,
// because save creates it.
void SessionRecovery::check_directory() const {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(backend::files::path(directory), error);
    if (status.type() == fs::file_type::not_found) return;
    if (status.type() == fs::file_type::directory && !error) return;
    throw std::runtime_error(kNotADirectory);
}

void SessionRecovery::save(const std::string& board_json) {
    if (!writes_enabled) throw std::runtime_error(kWritesDisabled);
    // Parsing comes before anything on disk is touched, so invalid JSON throws and leaves the
    // folder and both files unchanged.
    const pedalboard::Preset board = pedalboard::Preset::from_json(board_json);
    check_directory();

    const fs::path folder = backend::files::path(directory);
    std::error_code error;
    fs::create_directories(folder, error);
    // The type is looked up again after creation, since the path may have changed after
    // check_directory.
    if (error || fs::symlink_status(folder, error).type() != fs::file_type::directory) {
        throw std::runtime_error(kCannotCreate);
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);  // throws the system's error

    const juce::File last = directory.getChildFile(last_session_name);
    const juce::File previous = directory.getChildFile(previous_session_name);
    // With A as last and B as previous, saving C leaves previous A and last C; saving D then
    // changes only last. The flag is set after the moves have succeeded, so a save that threw here
    // rotates again next time.
    if (!rotated) {
        if (const auto old = read_board(last)) {
            // A readable previous session is simply replaced; only one that does not parse is kept
            // aside.
            if (present(previous) && !read_board(previous)) keep_aside(previous);
            LocalEffectLibrary::save_preset(previous, *old);
        } else if (present(last)) {
            // The previous file stays as it is here, so the older board remains available.
            keep_aside(last);
        }
        rotated = true;
    }
    LocalEffectLibrary::save_preset(last, board);
}

SessionRecovery::Inspection SessionRecovery::inspect() const {
    if (!present(directory)) return {};
    check_directory();
    for (const char* name : {last_session_name, previous_session_name}) {
        // The text returned is the parsed board written out again, not the file's own bytes.
        if (const auto board = read_board(directory.getChildFile(name))) {
            const bool older = juce::String(name).startsWith("previous");
            return {board->to_json(), older ? kOlderAvailable : kLastAvailable};
        }
    }
    return {{}, kNothingValid};
}

std::vector<juce::File> SessionRecovery::kept_aside() const {
    std::vector<juce::File> found;
    if (!directory.isDirectory()) return found;
    for (const auto& entry : juce::RangedDirectoryIterator(directory, false, "*", juce::File::findFiles)) {
        if (entry.getFile().getFileName().contains(kKeptAsideMarker)) found.push_back(entry.getFile());
    }
    // Directory iteration has no defined order; sorting by name groups the files by session and
    // then by time stamp.
    std::sort(found.begin(), found.end(),
              [](const juce::File& a, const juce::File& b) { return a.getFileName() < b.getFileName(); });
    return found;
}

}  // namespace orvex::plugin
