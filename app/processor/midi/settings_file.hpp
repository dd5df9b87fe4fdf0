#pragma once
// The MIDI settings as a file: "midi-v2.json" in the folder "Interface" of the
// application data root, read from the older "midi-v1.json" while the new file is
// entirely absent, and always written as "midi-v2.json" (the old file is never written
// or removed).
//
// A file that cannot be read or is not valid leaves the settings in force untouched and
// the file on disk as it is; a save that fails keeps the settings in memory working.
// Writes are whole: the text is staged beside the target and moved over it.
//
// Message thread only; not thread-safe.

#include <filesystem>
#include <functional>
#include <string>

#include "app/processor/midi/settings.hpp"

namespace orvex::plugin::midi {

class SettingsFile {
public:
    // ${XDG_DATA_HOME:-$HOME/.local/share}/Orvex Audio Desktop, or empty when the user
    // has no usable home folder.
    static std::filesystem::path data_root();
    // <data root>/Interface/midi-v2.json (empty without a data root).
    static std::filesystem::path default_file();

    // An empty `file` keeps the settings in memory only. `legacy_file` may be empty.
    SettingsFile(std::filesystem::path file, std::filesystem::path legacy_file);
    // The store of `default_file` and its sibling "midi-v1.json".
    static SettingsFile standard();

    // The file to read: `file` unless it is entirely absent (no file, folder or link)
    // and a legacy file is named.
    std::filesystem::path readable_file() const;
    // Reads the readable file into the settings. An absent file changes nothing; a
    // damaged one changes nothing either and sets the status text. True when the
    // settings were replaced.
    bool load();
    // Writes "midi-v2.json". True when written (or when there is no file).
    bool save();
    bool retry_save() { return save_failed_ ? save() : true; }
    // Applies `mutate` to a copy of the settings; when it changed them, installs and
    // saves the copy. True when the settings are saved.
    bool change(const std::function<void(Settings&)>& mutate);

    const Settings& settings() const noexcept { return settings_; }
    const std::string& status_text() const noexcept { return status_text_; }
    bool save_failed() const noexcept { return save_failed_; }
    const std::filesystem::path& file() const noexcept { return file_; }
    const std::filesystem::path& source_file() const noexcept { return source_file_; }
    // Modification time of the source file when last read or written (0 when none), in
    // nanoseconds; a caller polling for outside edits compares it with the file's.
    std::int64_t source_modified() const noexcept { return source_modified_; }
    static std::int64_t modified_ns(const std::filesystem::path& path) noexcept;

private:
    std::filesystem::path file_;
    std::filesystem::path legacy_file_;
    std::filesystem::path source_file_;
    std::int64_t source_modified_ = 0;
    Settings settings_;
    std::string status_text_;
    bool save_failed_ = false;
};

}  // namespace orvex::plugin::midi
