/*
 * Keeps effects in a private directory as files named by the SHA-256 of their bytes plus ".so", so
 * a stored file can be checked against its own name. An import hashes the source and returns the
 * stored object if that is intact; otherwise it copies the source to a staging file, hashes the
 * copy and links it to its final name. Its answer comes from a resolve, which hashes the stored
 * bytes again. Nothing locks the directory: competing imports are settled by link, which fails on
 * an existing name, and a damaged object is replaced by an atomic rename.
 */
#include "effect_catalog.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "catalog/import_staging.hpp"
#include "catalog/sha256.hpp"
#include "platform/private_files.hpp"
#include "platform/system_paths.hpp"

namespace orvex::appliance {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Upper case is refused because identities are compared as text with lower-case digests. The check
// also rules out '/' and '.', so an identity put into a path cannot lead out of the catalog root.
bool is_identity(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The text is twice as long as the byte count: 16 bytes give 32 characters.
std::string random_hex(std::size_t bytes) {
    const std::vector<std::uint8_t> random = detail::secure_random(bytes);
    return detail::hex_lower(std::span<const std::uint8_t>(random.data(), random.size()));
}

// Rewrites a root below a system alias to its real location, because the ancestor check refuses
// every link and would refuse the alias too. With an alias "/tmp", the root "/tmp/fx" has the
// relative part "fx" and becomes "/private/tmp/fx".
fs::path normalized_catalog_root(const fs::path& path) {
    if (path.empty()) fail("effect catalog root is empty");
    fs::path root;
    try {
        root = fs::absolute(path).lexically_normal();
    } catch (const fs::filesystem_error&) {
        fail("cannot resolve effect catalog directory");
    }
    for (const platform::DirectoryAlias& alias : platform::system_directory_aliases()) {
        const fs::path base(alias.alias);
        const fs::path relative = root.lexically_relative(base).lexically_normal();
        // A first component ".." means that the root lies outside this alias. A root equal to the
        // alias gives "." and is handled below.
        if (relative.empty() || *relative.begin() == "..") continue;
        const fs::path expected = fs::path("/private") / base.filename();
        std::error_code error;
        const fs::path canonical = fs::canonical(base, error);
        // The alias is followed only to the one expected place, "/private" plus its own name; a
        // link to anywhere else ends the call.
        if (error || canonical != expected) fail("unexpected system temporary-directory alias");
        root = relative == "." ? canonical : canonical / relative;
        break;
    }
    root = root.lexically_normal();
    // "/a/b/" names the directory "/a/b"; never check or report it through a separator.
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    return root;
}

// Climbs from `path` to the top, using lstat so that a link is seen and not followed. Missing
// entries pass, which lets the check run before the directories exist. The climb ends at "/",
// which is its own parent, or where a relative path runs out.
void require_unlinked_catalog_ancestors(const fs::path& path) {
    fs::path entry = path;
    for (;;) {
        struct stat info {};
        if (::lstat(entry.c_str(), &info) != 0) {
            if (errno != ENOENT) fail("effect catalog directory has a linked or invalid ancestor");
        } else if (!S_ISDIR(info.st_mode)) {
            fail("effect catalog directory has a linked or invalid ancestor");
        }
        const fs::path parent = entry.parent_path();
        if (parent == entry || parent.empty()) break;
        entry = parent;
    }
}

// Runs in the constructor and again at the start of each resolve and import, so a root that was
// deleted comes back empty and mode 0700 is set anew.
void require_catalog_directory(const fs::path& root) {
    require_unlinked_catalog_ancestors(root);
    std::error_code error;
    fs::create_directories(root, error);
    if (error) fail("cannot create effect catalog directory");
    // Repeated because an entry that was missing in the first check may have appeared as a link
    // since, and create_directories accepts a link to a directory.
    require_unlinked_catalog_ancestors(root);
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        fail("effect catalog root must be a non-symlink directory");
    }
    // A directory of another user cannot be protected by us, even where the system
    // would let us change its mode.
    if (info.st_uid != ::geteuid() || ::chmod(root.c_str(), 0700) != 0) {
        fail("cannot protect effect catalog directory");
    }
}

// Returns the size that callers then use as the limit for hashing. Sizes from 1 to 134217728 bytes
// pass.
std::uint64_t require_regular_effect(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fail("effect cache object must be a regular non-symlink file");
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (info.st_size <= 0 || size > ContentAddressedEffectCatalog::maximum_effect_bytes) {
        fail("effect cache object is empty or exceeds 128 MiB");
    }
    return size;
}

// Detects a size change in both directions. With 1000 bytes expected, a file that grows makes the
// bounded hash throw, and one cut to 900 is caught by the size check afterwards. A rewrite of
// equal size shows only in the digest, which the caller must compare.
std::string bounded_effect_hash(const fs::path& path, std::uint64_t expected_size) {
    const auto digest = detail::sha256_file_bounded(path, expected_size);
    std::string text = detail::hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
    if (require_regular_effect(path) != expected_size) fail("effect changed while it was hashed");
    return text;
}

fs::path object_path(const fs::path& root, std::string_view identity) {
    return root / (std::string(identity) + ".so");
}

// Tells a damaged object that may be repaired from a link, a directory or a missing entry, for
// which the import passes the error on.
bool is_regular_entry(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Keeps the bytes of a damaged object under Quarantine, then puts the checked staging
// file in its place with one atomic rename.
void replace_damaged_object(const fs::path& root, const fs::path& object, std::string_view identity,
                            ImportStaging& staging) {
    const fs::path quarantine = root / "Quarantine";
    // Includes "Quarantine" itself, so a link of that name is refused before anything is put
    // there.
    require_unlinked_catalog_ancestors(quarantine);
    std::error_code error;
    fs::create_directory(quarantine, error);
    struct stat info {};
    if (error || ::lstat(quarantine.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ::chmod(quarantine.c_str(), 0700) != 0) {
        fail("cannot preserve damaged effect catalog object");
    }
    // The random part lets the same identity be quarantined more than once without a name clash.
    const fs::path kept = quarantine / (std::string(identity) + "-" + random_hex(16) + ".so");
    // A second hard link keeps the damaged bytes without copying them, and the object's name stays
    // in place until the rename. If this fails, the damaged object is left as it was.
    if (::link(object.c_str(), kept.c_str()) != 0) fail("cannot preserve damaged effect catalog object");
    if (!is_regular_entry(kept)) {
        ::unlink(kept.c_str());
        fail("cannot preserve damaged effect catalog object");
    }
    if (::rename(staging.path().c_str(), object.c_str()) != 0) fail("cannot replace damaged effect catalog object");
    // The rename took the staging name away, so the destructor has nothing left to unlink.
    staging.retire();
}

}  // namespace

ContentAddressedEffectCatalog::ContentAddressedEffectCatalog(const fs::path& root)
    : catalog_root_(normalized_catalog_root(root)) {
    require_catalog_directory(catalog_root_);
}

ResolvedEffect ContentAddressedEffectCatalog::resolve(std::string_view identity) const {
    if (!is_identity(identity)) fail("effect identity must be 64 lowercase hexadecimal characters");
    require_catalog_directory(catalog_root_);
    const fs::path object = object_path(catalog_root_, identity);
    struct stat entry {};
    // Only a missing entry gets this message; any other lstat failure is reported by the check
    // that follows.
    if (::lstat(object.c_str(), &entry) != 0 && errno == ENOENT) {
        throw std::runtime_error("effect " + std::string(identity) + " is not in the effect library");
    }
    const std::uint64_t size = require_regular_effect(object);
    if (bounded_effect_hash(object, size) != identity) {
        fail("effect catalog object does not match its SHA-256 identity");
    }
    return ResolvedEffect{std::string(identity), object, size, {}};
}

ResolvedEffect ContentAddressedEffectCatalog::import_effect(const fs::path& source) const {
    require_catalog_directory(catalog_root_);
    // Staging files of killed imports (of any process) go first.
    (void)sweep_stale_files(catalog_root_, is_import_staging_name);
    const std::uint64_t size = require_regular_effect(source);
    const std::string identity = bounded_effect_hash(source, size);
    const fs::path object = object_path(catalog_root_, identity);

    std::error_code error;
    const auto existing = fs::status(object, error);
    if (!error && existing.type() != fs::file_type::not_found) {
        // An intact object is the answer; a damaged regular file is repaired below.
        try {
            return resolve(identity);
        } catch (const std::runtime_error&) {
            if (!is_regular_entry(object)) throw;
        }
    }

    const platform::Descriptor in = open_import_source(source, "cannot read source effect");
    ImportStaging staging(catalog_root_, "cannot exclusively create staged effect");
    const fs::path& staging_path = staging.path();
    // The sizes catch a source that grew or shrank during the copy. A change of equal size is
    // caught below, where the staged copy is hashed against the identity taken from the source.
    if (staging.copy_from(in, "cannot read source effect", "cannot write staged effect") != size ||
        require_regular_effect(source) != size) {
        fail("effect changed while it was copied");
    }
    staging.finish("cannot write staged effect");
    if (::chmod(staging_path.c_str(), 0600) != 0) fail("cannot protect staged effect import");
    if (require_regular_effect(staging_path) != size || bounded_effect_hash(staging_path, size) != identity) {
        fail("effect changed while it was imported");
    }

    // A link, unlike a rename, never overwrites: if another import has created the object since
    // the check above, this fails and that object is examined.
    if (::link(staging_path.c_str(), object.c_str()) != 0) {
        // Saved first, because the status call below may change errno.
        const int link_error = errno;
        // Looks at the name itself, so a dangling link counts as existing here, although the
        // status call above reported it as not found.
        const bool exists = fs::exists(fs::symlink_status(object, error));
        if (!exists && is_no_space(link_error)) throw StorageFull();
        if (!exists) fail("cannot commit effect catalog import");
        bool intact = true;
        try {
            // Three outcomes: an intact object is kept and the staged copy dropped, a damaged
            // regular file is replaced, and anything else rethrows.
            resolve(identity);
        } catch (const std::runtime_error&) {
            intact = false;
            if (!is_regular_entry(object)) throw;
        }
        if (!intact) {
            replace_damaged_object(catalog_root_, object, identity, staging);
            return resolve(identity);
        }
        // Another import won the race.
    }
    // Retired before the unlink, so the destructor does not try the same removal again.
    staging.retire();
    if (::unlink(staging_path.c_str()) != 0) fail("cannot retire staged effect import");
    return resolve(identity);
}

}  // namespace orvex::appliance
