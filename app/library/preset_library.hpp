// The user's saved boards ("My Presets"): one ".orvexboard.json" file per board in the
// data root's "Presets" folder, two flags per board (favourite, archived) in "Metadata",
// and the previous versions of updated boards in "History".
//
// The standalone application and plug-ins in DAWs share the folder: every change runs
// under a process-wide mutex and a named inter-process lock, and first re-reads the board
// and refuses when it differs from the caller's record. Failures are std::runtime_error
// whose message is the text the caller shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <juce_core/juce_core.h>

#include "app/model/preset.hpp"

namespace orvex::plugin {

struct LocalEffectLibrary;

struct SavedBoard {
    juce::File file;
    juce::String name;
    std::int32_t pedal_count = 0;
    std::string json;    // Preset::to_json of the parsed file (not its raw bytes)
    std::string sha256;  // of `json`, lower-case hex
    juce::Time modified;
    bool favorite = false;
    bool archived = false;
    bool manageable = true;  // false: its metadata was invalid; load only, never change
};

struct PresetScan {
    std::vector<SavedBoard> boards;  // by name (case-insensitive), then file name
    juce::String note;
};

enum class PresetSort : int { name = 0, recently_changed = 1 };

class PresetLibrary {
public:
    explicit PresetLibrary(juce::File folder) : folder_(std::move(folder)) {}
    // The "Presets" folder beside the effect library's folder.
    static PresetLibrary beside(const LocalEffectLibrary& library);
    // The "Presets" folder of the default effect library.
    static PresetLibrary standard();

    const juce::File& folder() const noexcept { return folder_; }

    PresetScan scan() const;
    SavedBoard checked(const SavedBoard& board) const;
    juce::File save_copy(const orvex::pedalboard::Preset& preset) const;
    juce::File duplicate(const SavedBoard& board) const;
    void rename(const SavedBoard& board, const std::string& name) const;
    juce::File update(const SavedBoard& board, const orvex::pedalboard::Preset& current) const;
    void set_favorite(const SavedBoard& board, bool favorite) const;
    void set_archived(const SavedBoard& board, bool archived) const;
    void store_flags(const SavedBoard& board) const;

    static std::vector<std::size_t> filter(const PresetScan& scan, const juce::String& search, bool favorites_only,
                                           bool archived, PresetSort sort);

private:
    juce::File folder_;
};

}  // namespace orvex::plugin
