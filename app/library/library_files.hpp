// Small file operations of the libraries: examining a path without following links,
// bounded reads, and atomic publication of a text file in its own folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::plugin::library_files {

// The size of a regular file that is not a link, or nothing (absent, a link, a folder,
// another object, or unreadable status).
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path) noexcept;

// True when nothing at all is at the path (not even a dangling link).
bool absent(const std::filesystem::path& path) noexcept;

// True when something is there, following links (a link to an existing object counts).
bool exists_following_links(const std::filesystem::path& path) noexcept;

// Reads from `fd` into bytes [have, room) of `data` until they are filled or the file
// ends, moving `have` past every byte read and retrying interrupted reads. False when a
// read fails (`have` then counts the bytes read before it).
bool read_into(int fd, void* data, std::size_t room, std::size_t& have) noexcept;

// Reads a regular, unlinked file of `minimum` to `maximum` bytes, opened without
// following links and re-checked on the open descriptor. Reads at most maximum + 1
// bytes. Returns nothing when a rule is broken or a read fails.
std::optional<std::string> read_bounded(const std::filesystem::path& path, std::uint64_t minimum,
                                        std::uint64_t maximum) noexcept;

// Error texts of one kind of publication.
struct PublishTexts {
    std::string_view not_regular;  // the destination is a link, folder or other object
    std::string_view stage;        // the temporary file could not be written
    std::string_view replace;      // the temporary file could not replace the destination
};

// Writes `text` with every lone line feed turned into CR LF to a new temporary file in
// the destination's folder (mode 0600, flushed to disk) and renames it over the
// destination. The destination must be a regular file or absent. The temporary file is
// removed on every failure; the destination is then unchanged. Throws
// std::runtime_error with one of `texts`.
void publish_text(const std::filesystem::path& destination, std::string_view text, const PublishTexts& texts);

// The same without line-break conversion.
void publish_bytes(const std::filesystem::path& destination, std::string_view bytes, const PublishTexts& texts);

}  // namespace orvex::plugin::library_files
