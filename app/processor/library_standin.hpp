#pragma once
// STAND-IN, to be replaced by the local libraries and the bounded file helpers when they
// land: the data root's effect library folder, a scan of the saved boards in the presets
// folder, and bounded whole-file reads and atomic publication. Only the processor and the
// MIDI hub call these.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvex::plugin::standin {

// "${XDG_DATA_HOME:-$HOME/.local/share}/Orvex Audio Desktop/Effects" (an absolute
// XDG_DATA_HOME only).
std::filesystem::path effect_library_root();

struct SavedBoard {
    std::filesystem::path file;
    std::string display_name;
    std::string preset_json;  // as the preset's own JSON writer rewrites it
    bool archived = false;
};

struct PresetScan {
    std::vector<SavedBoard> boards;
    std::string warning;
};

// At most 128 boards from at most 1024 entries ending ".orvexboard.json", sorted by display
// name ignoring case, then by file name. A missing folder gives none; a path that is not a
// regular folder gives none with the warning "Preset library unavailable or not a regular
// directory.".
PresetScan scan_presets(const std::filesystem::path& folder);

// Throws std::runtime_error "Cache file is missing, linked or oversized" or "Could not read
// bounded cache file".
std::vector<std::uint8_t> read_bounded(const std::filesystem::path& file, std::uint64_t limit);
// Stages beside the target (mode 0600) and renames over it; the parent becomes a 0700
// folder. Throws std::runtime_error with the reason.
void publish(const std::filesystem::path& file, const std::string& bytes);

}  // namespace orvex::plugin::standin
