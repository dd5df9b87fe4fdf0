#pragma once

// Bounded file helpers: the one way the application reads and writes the small files it
// keeps on disk (settings, records, receipts, snapshots, cached artwork, markers).
//
//   - a state file is never read through a symbolic link, never beyond the caller's size;
//   - a new version replaces the old one in a single rename, so readers see either the
//     complete old content or the complete new content, never a mixture;
//   - folders these functions create or check end owner-only (0700), files 0600.
//
// Stateless and lock-free: callers that share a file with other processes serialise
// their writers with named inter-process locks before calling `publish`.
// Every failure throws std::runtime_error (permission changes may throw the platform's
// std::filesystem::filesystem_error).

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <juce_core/juce_core.h>

namespace orvex::plugin::backend::files {

// The standard path whose UTF-8 text is the file's full path name, and back. The two are
// exact inverses for every path the application builds (UTF-8 names survive).
std::filesystem::path path(const juce::File& file);
juce::File file(const std::filesystem::path& path);

// Makes sure the folder exists as a real folder (not a link) with mode exactly 0700,
// creating it and any missing ancestors (ancestors keep the default mode).
void directory(const juce::File& folder);

// Whether the path names a folder itself, not a link to one (an error reads as no).
inline bool real_directory(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::directory;
}

// The whole content of a non-empty regular file (never a link) of at most `max_bytes`.
std::vector<std::uint8_t> read(const juce::File& file, std::uint64_t max_bytes);

// Replaces the target's content in one step through a staging sibling; the target ends
// with mode 0600. The parent folder goes through `directory`. The sibling replaces the
// target only once every byte was written and flushed to the disk: on failure (a full disk
// among them) the target keeps its previous content (or stays absent) and no staging file
// is left behind.
void publish(const juce::File& target, const std::vector<std::uint8_t>& content);

// Creates a new empty file (mode 0600) in the folder, under a name that no other file had:
// stem + "-" + 16 lower-case hex digits + extension, made with an exclusive create that
// never follows a link, so two callers at once never get the same file. The folder goes
// through `directory`. The caller deletes the file when done with it.
juce::File reserve(const juce::File& folder, std::string_view stem, std::string_view extension);

// What `publish` throws when the staging file could not be written for want of space
// (ENOSPC or EDQUOT); its text is the usual staging failure's.
class NoSpace : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Staging siblings are named ".publish-" + 16 lower-case hex digits + ".tmp" and are locked
// (flock) by the process writing them; a process killed meanwhile leaves one behind.
inline constexpr char const* staging_prefix = ".publish-";
inline constexpr char const* staging_suffix = ".tmp";
bool is_staging_name(std::string_view name) noexcept;

}  // namespace orvex::plugin::backend::files
