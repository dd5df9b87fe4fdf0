#pragma once
// The MIDI settings as a file: "midi-v2.json" in the folder "Interface" of the
// application data root, read from the older "midi-v1.json" while the new file is
// entirely absent, and always written as "midi-v2.json" (the old file is never written
// or removed). While neither exists, the two files of the same folder in the data folder
// that earlier versions derived from HOME (orvex::platform::earlier_user_data_folder)
// are read in their place.
//
// A file that cannot be read or is not valid leaves the settings in force untouched and
// the file on disk as it is; a save that fails keeps the settings in memory working.
// Writes are whole: the text is staged beside the target and moved over it.
//
// Message thread only; not thread-safe.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/processor/midi/settings.hpp"

namespace orvex::plugin::midi {

class SettingsFile {
public:
    // orvex::platform::user_data_folder, or empty when the user has no usable home folder.
    static std::filesystem::path data_root();
    // <data root>/Interface/midi-v2.json (empty without a data root).
    static std::filesystem::path default_file();

    // An empty `file` keeps the settings in memory only. `legacy_file` may be empty.
    SettingsFile(std::filesystem::path file, std::filesystem::path legacy_file);
    // `earlier_files` are read, the first present one, while neither `file` nor
    // `legacy_file` is present; they are never written.
    SettingsFile(std::filesystem::path file, std::filesystem::path legacy_file,
                 std::vector<std::filesystem::path> earlier_files);
    // The store of `default_file` and its sibling "midi-v1.json", with the same two files
    // of the earlier data folder.
    static SettingsFile standard();

    // The file to read: the first of `file`, the legacy file and the earlier files that
    // is present at all (a file, folder or link); with none present, the legacy file
    // when one is named, else `file`.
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
    std::vector<std::filesystem::path> earlier_files_;
    std::filesystem::path source_file_;
    std::int64_t source_modified_ = 0;
    Settings settings_;
    std::string status_text_;
    bool save_failed_ = false;
};

}  // namespace orvex::plugin::midi
