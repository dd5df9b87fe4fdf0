/*
 * Keeps boards as files in one folder, with the favourite and archived flags of each in a small
 * JSON file under Metadata and replaced versions under History. A scan reads the folder without
 * the library lock and reports unreadable boards or folders as a note; the filter then turns that
 * scan into a sorted list of indices. Changes run under the lock, and those that start from a
 * listed board first read it again and refuse if it no longer matches the caller's snapshot. After
 * a change that alters a board, the caller therefore needs a new scan before changing that board
 * again.
 */
#include "app/library/preset_library.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "app/library/library_files.hpp"
#include "app/library/local_effect_library.hpp"
#include "app/backend/platform/exclusive_named_lock.hpp"
#include "app/backend/files.hpp"
#include "catalog/import_staging.hpp"
#include "catalog/sha256.hpp"
#include "json/json.hpp"

namespace orvex::plugin {

using backend::platform::ExclusiveNamedLock;
namespace {

namespace fs = std::filesystem;

// Listing accepts this ending in any letter case; new files get exactly this spelling.
constexpr const char* board_suffix = ".orvexboard.json";
// Counts every directory entry the scan visits, including the Metadata and History folders and
// unrelated files, while the next limit counts only boards that could be read.
constexpr std::size_t scan_entry_limit = 1024;
constexpr std::size_t scan_board_limit = 128;
constexpr std::size_t history_limit = 128;
constexpr std::uint64_t metadata_limit = 2048;

constexpr const char* directory_unavailable = "Preset directory is unavailable or linked.";
constexpr const char* changed_elsewhere = "Preset changed in another window. Refresh and try again.";
constexpr const char* invalid_metadata = "Invalid preset library metadata.";

std::string sha256_hex(std::string_view bytes) {
    return orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_bytes(bytes));
}

std::string utf8(const juce::String& text) { return text.toStdString(); }

bool library_files_absent(const juce::File& file) { return library_files::absent(as_path(file)); }

bool is_board_name(const juce::String& name) { return name.endsWithIgnoreCase(board_suffix); }

// Passes for a real folder, or a missing one when that is allowed.
void require_directory(const juce::File& folder, bool allow_missing) {
    struct stat info {};
    const fs::path path = as_path(folder);
    // lstat does not follow a link at the end of the path, so a link to a folder fails the
    // directory test below instead of leading the library elsewhere.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT && allow_missing) return;
        throw std::runtime_error(directory_unavailable);
    }
    if (!S_ISDIR(info.st_mode)) throw std::runtime_error(directory_unavailable);
}

// The hash covers the JSON the parsed preset writes out, not the bytes on disk, and the same text
// later serves to rebuild the preset. The flags are not read here; read_flags fills them in.
// Throws when the board cannot be read.
SavedBoard snapshot(const juce::File& file) {
    const orvex::pedalboard::Preset preset = LocalEffectLibrary::read_preset(file);
    SavedBoard board;
    board.file = file;
    board.json = preset.to_json();
    board.sha256 = sha256_hex(board.json);
    board.name = juce::String::fromUTF8(preset.name().data(), static_cast<int>(preset.name().size()));
    board.pedal_count = static_cast<std::int32_t>(preset.graph()->nodes().size());
    board.modified = file.getLastModificationTime();
    return board;
}

// The name depends only on the board's file name, hashed to 64 hex digits. Moving a board to
// another file name therefore detaches its flags, which is why rename leaves the file name alone.
juce::File metadata_file(const juce::File& board) {
    return board.getParentDirectory()
        .getChildFile("Metadata")
        .getChildFile(juce::String(sha256_hex(utf8(board.getFileName()))) + ".json");
}

// A board without a metadata file keeps the flags it came with. Metadata that exists but breaks a
// rule throws, and the caller decides: the scan still lists the board, while checked() lets the
// error through.
void read_flags(SavedBoard& board) {
    require_directory(board.file.getParentDirectory().getChildFile("Metadata"), true);
    const juce::File file = metadata_file(board.file);
    if (library_files_absent(file)) return;
    const std::vector<std::uint8_t> bytes = backend::files::read(file, metadata_limit);
    const orvex::json::Value value =
        orvex::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 3);
    const auto& object = value.asObject();
    // Exactly four members, together with the four lookups by name below, leave no room for an
    // unknown key.
    if (object.size() != 4) throw std::runtime_error(invalid_metadata);
    const auto& version = object.at("schemaVersion");
    if (!version.hasCanonicalUnsignedIntegerSyntax() || version.asNumber() != 1.0) {
        throw std::runtime_error(invalid_metadata);
    }
    // Flags count only for the file they were written for, so metadata copied to the place of
    // another board's is refused.
    if (object.at("fileName").asString() != utf8(board.file.getFileName())) throw std::runtime_error(invalid_metadata);
    board.favorite = object.at("favorite").asBool();
    board.archived = object.at("archived").asBool();
}

// One mutex serves every library folder in the process; the named lock is what tells folders
// apart. Being a local static, it is created on first use, even when several threads arrive
// together.
std::mutex& process_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Serialises changes among the threads of this process, then among processes.
ExclusiveNamedLock library_lock(const juce::File& folder) {
    return ExclusiveNamedLock(process_mutex(), "orvex-presets-" + sha256_hex(utf8(folder.getFullPathName())),
                              250, "Preset library is busy in another app. Refresh and retry.");
}

// Used for the library and for its History folder alike; callers already hold the library lock.
// The folder is checked before creation, so that an existing link is refused, and again
// afterwards, when it must exist.
juce::File fresh_copy(const juce::File& folder, const orvex::pedalboard::Preset& preset) {
    require_directory(folder, true);
    const fs::path path = as_path(folder);
    std::error_code error;
    const bool created = fs::create_directories(path, error);
    if (error) throw std::runtime_error(directory_unavailable);
    // Only a folder created here is narrowed to its owner; an existing one keeps its permissions.
    if (created) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
    require_directory(folder, false);

    const juce::String name = juce::String::fromUTF8(preset.name().data(), static_cast<int>(preset.name().size()));
    // The stem is only a help to people reading the folder, since the listed name comes from the
    // board itself. At 48 characters of up to 4 bytes, plus 1 for the dash, 32 for the identifier
    // and 16 for the ending, a file name stays within 241 bytes, below the usual limit of 255.
    const juce::String stem = juce::File::createLegalFileName(name).substring(0, 48);
    const juce::File file = folder.getChildFile(stem + "-" + juce::Uuid().toString() + board_suffix);
    if (!library_files_absent(file)) throw std::runtime_error("New preset identity already exists; retry.");
    LocalEffectLibrary::save_preset(file, preset);
    return file;
}

orvex::pedalboard::Preset parsed(const SavedBoard& board) { return orvex::pedalboard::Preset::from_json(board.json); }

// Drops whole characters from the end until the UTF-8 form has at most `bytes` bytes.
std::string cut_utf8(std::string text, std::size_t bytes) {
    // With a limit of 3, "abé" (4 bytes) loses the continuation byte of "é" and then its first
    // byte, leaving "ab" at 2 bytes. The result can thus be shorter than the limit but never ends
    // in half a character.
    while (text.size() > bytes) {
        // The last character: its continuation bytes, then its first byte.
        while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
        if (!text.empty()) text.pop_back();
    }
    return text;
}

// The file name breaks ties between boards of the same name, so the order does not depend on how
// the directory happens to list them.
bool name_less(const SavedBoard& a, const SavedBoard& b) {
    const int order = a.name.compareIgnoreCase(b.name);
    if (order != 0) return order < 0;
    return a.file.getFileName() < b.file.getFileName();
}

}  // namespace

PresetLibrary PresetLibrary::beside(const LocalEffectLibrary& library) {
    return PresetLibrary(as_file(library.root.parent_path() / "Presets"));
}

PresetLibrary PresetLibrary::standard() { return beside(LocalEffectLibrary{LocalEffectLibrary::default_root()}); }

PresetScan PresetLibrary::scan() const {
    PresetScan result;
    const fs::path path = as_path(folder_);
    struct stat info {};
    // A missing folder is simply an empty library and gets no note; any other failure does.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) result.note = "Preset library unavailable or not a regular directory.";
        return result;
    }
    if (!S_ISDIR(info.st_mode)) {
        result.note = "Preset library unavailable or not a regular directory.";
        return result;
    }
    // What saves killed midway left goes first (never listed, never fails the scan), whichever
    // process left it: only staging files that are old enough and that nobody holds.
    for (const fs::path& staged_in : {path, path / "Metadata", path / "History"})
        (void)orvex::appliance::sweep_stale_files(staged_in, backend::files::is_staging_name);
    std::error_code error;
    fs::directory_iterator it(path, error);
    std::size_t visited = 0;
    bool stopped_early = false;
    bool invalid_files = false;
    bool invalid_flags = false;
    // The end is tested before the limits, so a folder with exactly 128 boards and nothing after
    // them counts as complete, not partial.
    while (true) {
        if (error || it == fs::directory_iterator()) break;
        if (visited >= scan_entry_limit || result.boards.size() >= scan_board_limit) {
            stopped_early = true;
            break;
        }
        ++visited;
        const juce::File file = as_file(it->path());
        if (is_board_name(file.getFileName())) {
            // Two levels of failure: a board that cannot be read is left out, while one with bad
            // metadata stays listed but unmanageable, so checked() refuses to change it.
            try {
                SavedBoard board = snapshot(file);
                try {
                    read_flags(board);
                } catch (...) {
                    board.manageable = false;
                    invalid_flags = true;
                }
                result.boards.push_back(std::move(board));
            } catch (...) {
                invalid_files = true;
            }
        }
        // This form reports failure through the error code, which the top of the loop tests;
        // boards read so far are kept.
        it.increment(error);
    }
    // Only one note fits, so the causes that may hide boards come first: a failed or shortened
    // scan masks any message about invalid files.
    if (error) result.note = "Preset scan could not finish.";
    else if (stopped_early) result.note = "Partial preset list. Open Import presets from the menu to load an unlisted file.";
    else if (invalid_files && invalid_flags) {
        result.note = "Invalid presets were skipped. Presets with invalid metadata can still be loaded.";
    } else if (invalid_files) result.note = "Some invalid preset files were skipped.";
    else if (invalid_flags) {
        result.note = "Some library metadata is invalid. Those presets are read-only; original boards are retained.";
    }
    std::sort(result.boards.begin(), result.boards.end(), name_less);
    return result;
}

// Call with the library lock held, or the answer may be outdated before it is used. It compares
// the content hash and both flags, not the modification time, and returns the newly read board for
// the caller to work on.
SavedBoard PresetLibrary::checked(const SavedBoard& board) const {
    require_directory(folder_, false);
    // The parent must be the library folder itself, so a board inside History is refused too.
    if (board.file.getParentDirectory() != folder_ || !is_board_name(board.file.getFileName())) {
        throw std::runtime_error("Preset is outside this library.");
    }
    SavedBoard fresh = snapshot(board.file);
    read_flags(fresh);
    if (!board.manageable || fresh.sha256 != board.sha256 || fresh.favorite != board.favorite ||
        fresh.archived != board.archived) {
        throw std::runtime_error(changed_elsewhere);
    }
    return fresh;
}

// Writes exactly the four members and the version that read_flags insists on; the two have to
// change together.
void PresetLibrary::store_flags(const SavedBoard& board) const {
    orvex::json::Object object;
    object.emplace("schemaVersion", orvex::json::Value(1));
    object.emplace("fileName", orvex::json::Value(utf8(board.file.getFileName())));
    object.emplace("favorite", orvex::json::Value(board.favorite));
    object.emplace("archived", orvex::json::Value(board.archived));
    const std::string text = orvex::json::stringify(orvex::json::Value(std::move(object)));
    backend::files::publish(metadata_file(board.file), std::vector<std::uint8_t>(text.begin(), text.end()));
}

void PresetLibrary::set_favorite(const SavedBoard& board, bool favorite) const {
    const ExclusiveNamedLock lock = library_lock(folder_);
    SavedBoard fresh = checked(board);
    // Both flags are stored together, so the change is made on the fresh copy and the archived
    // flag is written back as it stands on disk.
    fresh.favorite = favorite;
    store_flags(fresh);
}

void PresetLibrary::set_archived(const SavedBoard& board, bool archived) const {
    const ExclusiveNamedLock lock = library_lock(folder_);
    SavedBoard fresh = checked(board);
    fresh.archived = archived;
    store_flags(fresh);
}

juce::File PresetLibrary::save_copy(const orvex::pedalboard::Preset& preset) const {
    const ExclusiveNamedLock lock = library_lock(folder_);
    return fresh_copy(folder_, preset);
}

juce::File PresetLibrary::duplicate(const SavedBoard& board) const {
    const ExclusiveNamedLock lock = library_lock(folder_);
    const SavedBoard fresh = checked(board);
    const orvex::pedalboard::Preset old = parsed(fresh);
    // The name is cut to 121 bytes because " (copy)" adds 7, giving at most 128. A plain
    // 125-letter name loses its last 4 letters. No metadata is written for the copy, so it does
    // not inherit the favourite or archived flag.
    const auto copy = orvex::pedalboard::Preset::create(old.graph(), old.automation_slots(),
                                                        cut_utf8(old.name(), 121) + " (copy)", old.input_trim_db(),
                                                        old.output_trim_db());
    return fresh_copy(folder_, copy);
}

// Changes the name stored inside the board and saves to the same file. The metadata, found through
// the file name, stays attached, and the file name keeps its old stem.
void PresetLibrary::rename(const SavedBoard& board, const std::string& name) const {
    const ExclusiveNamedLock lock = library_lock(folder_);
    const SavedBoard fresh = checked(board);
    const orvex::pedalboard::Preset old = parsed(fresh);
    const std::string trimmed = utf8(juce::String::fromUTF8(name.data(), static_cast<int>(name.size())).trim());
    const auto renamed = orvex::pedalboard::Preset::create(old.graph(), old.automation_slots(), trimmed,
                                                           old.input_trim_db(), old.output_trim_db());
    LocalEffectLibrary::save_preset(fresh.file, renamed);
}

juce::File PresetLibrary::update(const SavedBoard& board, const orvex::pedalboard::Preset& current) const {
    const ExclusiveNamedLock lock = library_lock(folder_);
    const SavedBoard fresh = checked(board);
    if (fresh.archived) throw std::runtime_error("Restore an archived preset before updating it.");
    const orvex::pedalboard::Preset old = parsed(fresh);
    // Everything but the name comes from the current board.
    const auto replacement = orvex::pedalboard::Preset::create(current.graph(), current.automation_slots(), old.name(),
                                                               current.input_trim_db(), current.output_trim_db());
    const juce::File history = folder_.getChildFile("History");
    require_directory(history, true);
    constexpr const char* history_full =
        "Previous-version storage is full or unavailable. Export/organize History before updating.";
    if (!library_files_absent(history)) {
        std::error_code error;
        fs::directory_iterator it(as_path(history), error);
        std::size_t count = 0;
        // Counting stops at the limit. With 127 entries in History the update still goes ahead and
        // writes the 128th; the next one is refused. A missing History folder counts as empty and
        // is created by fresh_copy.
        while (!error && it != fs::directory_iterator() && count < history_limit) {
            ++count;
            it.increment(error);
        }
        if (error || count >= history_limit) throw std::runtime_error(history_full);
    }
    // The old version is stored before the board is touched, so a failure here leaves the board as
    // it was.
    const juce::File previous = fresh_copy(history, old);
    (void)checked(board);
    // Reached only if the board still matches after the history write; a program that ignores the
    // lock could have changed it meanwhile. If that check throws, the board is not overwritten and
    // the history copy remains.
    LocalEffectLibrary::save_preset(fresh.file, replacement);
    return previous;
}

// Returns positions in scan.boards, not boards, so the result is valid only with the scan it was
// made from.
std::vector<std::size_t> PresetLibrary::filter(const PresetScan& scan, const juce::String& search, bool favorites_only,
                                               bool archived, PresetSort sort) {
    const juce::String needle = search.trim();
    std::vector<std::size_t> kept;
    for (std::size_t j = 0; j < scan.boards.size(); ++j) {
        const SavedBoard& board = scan.boards[j];
        // The archived switch selects one group or the other: turned on, it shows archived boards
        // alone rather than adding them to the rest.
        if (board.archived != archived) continue;
        if (favorites_only && !board.favorite) continue;
        if (needle.isNotEmpty() && !board.name.containsIgnoreCase(needle)) continue;
        kept.push_back(j);
    }
    const auto by_name = [&](std::size_t a, std::size_t b) {
        const SavedBoard& x = scan.boards[a];
        const SavedBoard& y = scan.boards[b];
        const int order = x.name.compareIgnoreCase(y.name);
        if (order != 0) return order < 0;
        return x.file.getFullPathName() < y.file.getFullPathName();
    };
    if (sort == PresetSort::recently_changed) {
        // Newest first; boards with equal times fall back to name order, then to the full path.
        std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
            const auto& x = scan.boards[a].modified;
            const auto& y = scan.boards[b].modified;
            if (x != y) return x > y;
            return by_name(a, b);
        });
    } else {
        std::stable_sort(kept.begin(), kept.end(), by_name);
    }
    return kept;
}

}  // namespace orvex::plugin
