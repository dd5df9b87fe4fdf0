#pragma once
// Staging files of the content-addressed stores, and the sweep of those that a killed
// importer left behind.
//
// An import copies its source into a staging file beside the store's objects, checks the
// copy, then links it into place. The staging file is created exclusively, locked (flock)
// by the importing process for as long as it exists and flushed to the disk before it is
// committed. A process killed meanwhile leaves the file unlocked: the next import (or a
// library scan) removes every staging file that is both unlocked and older than
// `stale_staging_age`, so a live import of any process is never touched.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/descriptor.hpp"

namespace orvex::appliance {

// The text of an import that ran out of disk space (ENOSPC or EDQUOT) while writing.
inline constexpr const char* storage_full_text =
    "Not enough free disk space to import this file. Free some space and try again.";

// Thrown (with `storage_full_text`) when a store's write fails for want of space.
class StorageFull : public std::runtime_error {
public:
    StorageFull() : std::runtime_error(storage_full_text) {}
};

// True for the error numbers of a full disk or an exhausted quota.
bool is_no_space(int error) noexcept;

// Staging files are older than this before a sweep may remove them.
inline constexpr std::chrono::seconds stale_staging_age{15 * 60};

// ".import-" followed by lower-case hex digits and ".tmp".
bool is_import_staging_name(std::string_view name) noexcept;

// Every `failure` text below may be null: the call then throws the file system's own error
// instead (std::filesystem::filesystem_error with the system's reason and the file).

// The source of an import, opened for reading (a regular file, never through a link)
// before its staging file is made. Throws std::runtime_error(`failure`) when it cannot be.
platform::Descriptor open_import_source(const std::filesystem::path& source, const char* failure);

// A staging file of one import: ".import-<32 hex>.tmp" in `folder`, created exclusively with
// mode 0600 (never through a link; set on the file, whatever the umask) and locked until it
// is destroyed. Removed by the destructor unless `retire` was called. A file that cannot be
// created (an existing name included: it is never taken over or tried under another name)
// throws StorageFull for a full disk, else std::runtime_error(`failure`).
class ImportStaging {
public:
    ImportStaging(const std::filesystem::path& folder, const char* failure);
    ~ImportStaging();
    ImportStaging(const ImportStaging&) = delete;
    ImportStaging& operator=(const ImportStaging&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    // Appends bytes; throws StorageFull for a full disk, else std::runtime_error(`failure`).
    void write(const void* bytes, std::size_t count, const char* failure);
    // Copies what is left of `source` (from open_import_source); returns the bytes copied.
    // A failed read throws std::runtime_error(`read_failure`), a failed write as `write`
    // with `write_failure`.
    std::uint64_t copy_from(const platform::Descriptor& source, const char* read_failure, const char* write_failure);
    // Flushes the bytes to the disk (the file stays open and locked). Throws as `write`.
    void finish(const char* failure);
    // The file was committed or removed by the caller; the destructor leaves it alone.
    void retire() noexcept { retired_ = true; }
    // Removes the file now (after its commit) and retires it; a failed removal throws the
    // file system's error (std::filesystem::filesystem_error).
    void remove();

private:
    std::filesystem::path path_;
    int fd_ = -1;
    bool retired_ = false;
};

// Removes, from `folder`, every regular file (never a link) of the effective user whose
// name `matches`, that is older than `age` and that no process holds locked. Reports how
// many it removed; ignores every error (a sweep never fails an import).
std::size_t sweep_stale_files(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& matches,
                              std::chrono::seconds age = stale_staging_age) noexcept;

// The same for folders (removed with everything in them): a folder counts as unlocked when
// a lock on the folder itself can be taken.
std::size_t sweep_stale_folders(const std::filesystem::path& folder,
                                const std::function<bool(const std::filesystem::path&)>& matches,
                                std::chrono::seconds age = stale_staging_age) noexcept;

}  // namespace orvex::appliance
