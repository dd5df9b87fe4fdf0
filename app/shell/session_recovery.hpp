#pragma once
// The standalone application's recovery folder: the board the user plays is written as the
// last session whenever it changes (and once more at quit) and read back at the next start.
//
//   "last-session.orvexboard.json"      the board as last saved in this or the latest run
//   "previous-session.orvexboard.json"  the last session of the run before, copied once
//                                       by the first save of a run
//
// Files are replaced atomically (temporary file 0600, fsync, rename, folder fsync); the
// folder is a real directory set to 0700 on every save. A recovery file that does not read
// as a board is never overwritten silently: the save that would replace it first moves it
// aside under "<name>.unreadable-<UTC time>" (kept; see `kept_aside`).
//
// A plain value without a lock: copying copies the folder and both flags.

#include <string>
#include <vector>

#include <juce_core/juce_core.h>

namespace orvex::plugin {

class SessionRecovery {
public:
    static constexpr const char* last_session_name = "last-session.orvexboard.json";
    static constexpr const char* previous_session_name = "previous-session.orvexboard.json";

    struct Inspection {
        std::string board_json;  // preset JSON of the board found, empty when none
        juce::String status;     // what was found (see inspect)
    };

    SessionRecovery() = default;
    explicit SessionRecovery(juce::File directory) : directory(std::move(directory)) {}

    juce::File directory;
    bool writes_enabled = false;  // save refuses while false
    bool rotated = false;         // the previous run's last session has been dealt with

    // Throws "Recovery directory must be a regular non-symlink directory." when the folder
    // exists and is not a real directory.
    void check_directory() const;
    // Writes the board (preset JSON) as the last session; throws on any failure.
    void save(const std::string& board_json);
    // The newest valid board: the last session ("A previous session is available. Audio
    // will remain off."), else the previous one ("Latest recovery invalid; an older session
    // is available."), else none ("No valid recovery found. Use My Presets or a saved
    // file."); an absent folder gives an empty text and status. Throws only what
    // `check_directory` throws. Never writes.
    Inspection inspect() const;

    // Recovery files that did not read as a board and were moved aside by a save.
    std::vector<juce::File> kept_aside() const;
};

}  // namespace orvex::plugin
