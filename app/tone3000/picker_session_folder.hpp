#pragma once
// The private folder (mode 0700) in the temporary folder that holds the web session the
// TONE3000 pickers of one browser partition share: "orvex-tone3000-session.XXXXXX" below
// $TMPDIR (else /tmp). The process that made it holds a lock on the folder for as long as it
// keeps it, so a folder nobody holds belongs to a run that ended without removing it (a
// killed application): the sweep at the next start removes those.

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace orvex::plugin {

inline constexpr char const* picker_session_prefix = "orvex-tone3000-session.";
// A folder is made before its lock is taken: a sweep leaves younger ones alone.
inline constexpr std::chrono::seconds picker_session_grace{30};

// The folder the session folders are made in: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path picker_session_root();

class PickerSessionFolder {
public:
    // Makes and locks a fresh folder; empty (`path()` empty) when it cannot.
    PickerSessionFolder();
    // Removes the folder with everything in it, then lets go of the lock.
    ~PickerSessionFolder();
    PickerSessionFolder(PickerSessionFolder const&) = delete;
    PickerSessionFolder& operator=(PickerSessionFolder const&) = delete;

    std::filesystem::path const& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Removes the session folders of this user in `root` that no process holds and that are
// older than `grace`, with everything in them. Returns how many; never throws.
std::size_t sweep_dead_picker_sessions(std::filesystem::path const& root = picker_session_root(),
                                       std::chrono::seconds grace = picker_session_grace) noexcept;

}  // namespace orvex::plugin
