/*
 * Exercises the content-addressed effect store through its public calls, on real files in a
 * temporary folder that each test gets anew. A test writes a source file, imports it, then checks
 * both the returned record and the directory: objects named by their SHA-256 plus ".so", staging
 * names starting with ".import-", and a Quarantine folder for displaced bytes. Refusals are
 * compared by their exact text, so rewording a message in the store breaks these tests.
 */
#include "catalog/effect_catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/sha256.hpp"
#include "platform/testing/error_of.hpp"
#include "store_faults.hpp"
#include "store_test_support.hpp"

namespace fs = std::filesystem;
using orvex::appliance::ContentAddressedEffectCatalog;
using orvex::test::digest_of;
using orvex::test::entries_starting_with;
using orvex::test::error_of;
using orvex::test::read_file;
using orvex::test::TemporaryFolder;
using orvex::test::write_file;

namespace {

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type: a regular file's 0100600 becomes 0600.
mode_t mode_of(const fs::path& path) {
    // Zeroed so that a failed lstat yields mode 0, which matches neither of the expected modes.
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class EffectCatalog : public ::testing::Test {
protected:
    // Must stay the first member: root and source are built from it.
    TemporaryFolder folder;
    // Only a path at this point; the catalog's constructor creates the directory when a test has
    // not done so.
    fs::path root = folder / "Effects";
    fs::path source = folder / "effect.so";
    // The literal is split because a hex escape takes every hex digit that follows: joined up, the
    // E of ELF would be read as part of the escape.
    const std::string bytes = "\x7f" "ELF effect bytes";
};

}  // namespace

TEST_F(EffectCatalog, makes_a_private_root_and_refuses_linked_ones) {
    fs::create_directories(root);
    // Opened to 0777 first, so the 0700 below shows that the constructor also narrows a directory
    // that already exists.
    fs::permissions(root, fs::perms::all, fs::perm_options::replace);
    ContentAddressedEffectCatalog catalog(root);
    EXPECT_EQ(catalog.root(), root);
    EXPECT_EQ(mode_of(root), 0700u);

    // The link leads to a root that was just accepted, so the refusals come from the link alone,
    // whether it is the last component or an ancestor.
    fs::create_directory_symlink(root, folder / "linked");
    EXPECT_EQ(error_of([&] { ContentAddressedEffectCatalog c(folder / "linked"); }),
              "effect catalog directory has a linked or invalid ancestor");
    EXPECT_EQ(error_of([&] { ContentAddressedEffectCatalog c(folder / "linked" / "inner"); }),
              "effect catalog directory has a linked or invalid ancestor");
    // With a trailing slash the system follows the link and sees a plain directory, so the slash
    // must not hide the link from the check.
    EXPECT_EQ(error_of([&] { ContentAddressedEffectCatalog c(folder / "linked/"); }),
              "effect catalog directory has a linked or invalid ancestor");
    // A redundant "/./" is normalised away and not refused.
    EXPECT_EQ(ContentAddressedEffectCatalog(root.string() + "/./").root(), root);
    EXPECT_EQ(error_of([&] { ContentAddressedEffectCatalog c(""); }), "effect catalog root is empty");
}

TEST_F(EffectCatalog, refuses_a_root_owned_by_another_user) {
    if (!orvex::test::running_as_root()) GTEST_SKIP() << "handing a folder to another user needs root";
    fs::create_directories(root);
    ASSERT_EQ(::chown(root.c_str(), orvex::test::foreign_uid, orvex::test::foreign_uid), 0);
    EXPECT_EQ(error_of([&] { ContentAddressedEffectCatalog c(root); }), "cannot protect effect catalog directory");
}

TEST_F(EffectCatalog, imports_once_and_resolves_with_verification) {
    write_file(source, bytes);
    ContentAddressedEffectCatalog catalog(root);
    const auto first = catalog.import_effect(source);
    EXPECT_EQ(first.sha256, digest_of(bytes));
    EXPECT_EQ(first.path, root / (first.sha256 + ".so"));
    EXPECT_EQ(first.size_bytes, bytes.size());
    EXPECT_FALSE(first.payload_source);
    EXPECT_EQ(mode_of(first.path), 0600u);
    EXPECT_EQ(read_file(first.path), bytes);

    // The same bytes give the same name, so the second import must end at the existing object and
    // clear its own staging copy.
    const auto second = catalog.import_effect(source);
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(second.sha256, first.sha256);
    EXPECT_TRUE(entries_starting_with(root, ".import-").empty());

    const auto resolved = catalog.resolve(first.sha256);
    EXPECT_EQ(resolved.path, first.path);
    // Each identity breaks one rule: upper case at the right length, then 63 characters, then 65.
    for (const std::string& identity : {std::string(64, 'A'), std::string(63, 'a'), first.sha256 + "0"}) {
        EXPECT_EQ(error_of([&] { catalog.resolve(identity); }),
                  "effect identity must be 64 lowercase hexadecimal characters");
    }
}

// An effect the library does not hold is named by its hash; an object that is there but
// is no plain file keeps the file rule's text.
TEST_F(EffectCatalog, an_effect_not_in_the_library_is_refused_with_its_hash) {
    ContentAddressedEffectCatalog catalog(root);
    const std::string unknown(64, 'c');
    EXPECT_EQ(error_of([&] { catalog.resolve(unknown); }), "effect " + unknown + " is not in the effect library");
    // A directory under the object's name: it exists, so the answer is no longer "not in the
    // library".
    fs::create_directory(root / (unknown + ".so"));
    EXPECT_EQ(error_of([&] { catalog.resolve(unknown); }), "effect cache object must be a regular non-symlink file");
}

TEST_F(EffectCatalog, refuses_linked_empty_and_oversized_sources) {
    ContentAddressedEffectCatalog catalog(root);
    write_file(source, "");
    EXPECT_EQ(error_of([&] { catalog.import_effect(source); }), "effect cache object is empty or exceeds 128 MiB");
    write_file(source, bytes);
    // Grows the file to one byte over the limit without writing 128 MiB of data.
    ASSERT_EQ(::truncate(source.c_str(), ContentAddressedEffectCatalog::maximum_effect_bytes + 1), 0);
    EXPECT_EQ(error_of([&] { catalog.import_effect(source); }), "effect cache object is empty or exceeds 128 MiB");
    // Restores an acceptable source, so the next refusal can only be due to the link.
    write_file(source, bytes);
    fs::create_symlink(source, folder / "link.so");
    EXPECT_EQ(error_of([&] { catalog.import_effect(folder / "link.so"); }),
              "effect cache object must be a regular non-symlink file");
    EXPECT_TRUE(entries_starting_with(root, ".import-").empty());
}

TEST_F(EffectCatalog, importing_the_right_file_repairs_a_damaged_object) {
    write_file(source, bytes);
    ContentAddressedEffectCatalog catalog(root);
    const auto imported = catalog.import_effect(source);
    // Overwrites the object in place while its name keeps the old hash; resolve must therefore
    // hash the content and not trust the name.
    write_file(imported.path, "damaged bytes");
    EXPECT_EQ(error_of([&] { catalog.resolve(imported.sha256); }),
              "effect catalog object does not match its SHA-256 identity");

    const auto repaired = catalog.import_effect(source);
    EXPECT_EQ(repaired.path, imported.path);
    EXPECT_EQ(read_file(repaired.path), bytes);
    EXPECT_NO_THROW(catalog.resolve(imported.sha256));
    // The damaged bytes are kept, never lost.
    const auto kept = entries_starting_with(root / "Quarantine", imported.sha256 + "-");
    ASSERT_EQ(kept.size(), 1u);
    // 64 hash digits, a dash, 32 more characters and a three-character ending: 100 in all.
    EXPECT_EQ(kept[0].size(), 64 + 1 + 32 + 3u);
    EXPECT_EQ(read_file(root / "Quarantine" / kept[0]), "damaged bytes");
    EXPECT_TRUE(entries_starting_with(root, ".import-").empty());
}

TEST_F(EffectCatalog, never_repairs_through_a_link_in_place_of_an_object) {
    write_file(source, bytes);
    write_file(folder / "elsewhere.so", "other");
    ContentAddressedEffectCatalog catalog(root);
    const fs::path object = root / (digest_of(bytes) + ".so");
    // Placed under the very name the import will compute, so the import meets the link where it
    // expects its object.
    fs::create_symlink(folder / "elsewhere.so", object);
    EXPECT_EQ(error_of([&] { catalog.import_effect(source); }),
              "effect cache object must be a regular non-symlink file");
    // Neither the link's target nor the link itself may change: a repair here would touch a file
    // outside the store.
    EXPECT_EQ(read_file(folder / "elsewhere.so"), "other");
    EXPECT_TRUE(fs::is_symlink(object));
}

// A killed import's staging copy is removed by the next import when it is old and nobody
// holds it; a recent one, or one a live import holds locked, stays.
TEST_F(EffectCatalog, an_import_removes_old_unlocked_staging_files_of_killed_imports) {
    ContentAddressedEffectCatalog catalog(root);
    // One digit repeated 32 times gives each staging file a distinct name of the store's form.
    const auto staging = [&](char digit) { return root / (".import-" + std::string(32, digit) + ".tmp"); };
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (char digit : {'1', '2', '3'}) write_file(staging(digit), "partial copy");
    // File 1 is old and unlocked, file 2 is recent, file 3 is old but locked; only the first meets
    // both conditions for removal.
    fs::last_write_time(staging('1'), old);
    fs::last_write_time(staging('3'), old);
    // A flock belongs to the open file description, so this lock also blocks an import in the same
    // process. The descriptor has to stay open until the checks are done.
    const int held = ::open(staging('3').c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    write_file(source, bytes);
    (void)catalog.import_effect(source);
    EXPECT_FALSE(fs::exists(staging('1')));
    EXPECT_TRUE(fs::exists(staging('2')));
    EXPECT_TRUE(fs::exists(staging('3')));
    ::close(held);
}

// Where the file system fails an import: a staging file that cannot be made (no other name
// is tried), a copy that cannot be written, a staging file that cannot be removed after the
// commit. The first two leave no staging file and no object.
TEST_F(EffectCatalog, file_system_failures_refuse_the_import_with_their_own_texts) {
    using orvex::test::StoreFault;
    std::string effect = bytes;
    effect.resize(3 * 4096, 'e');  // beyond the size limit of the write fault
    write_file(source, effect);
    ContentAddressedEffectCatalog catalog(root);
    // The order matters: the third case commits the object, so run earlier it would break the "no
    // object" check of the others.
    const struct {
        const char* name;
        StoreFault fault;
        std::string error;
    } cases[] = {
        {"staging file refused", StoreFault::exclusive_create_refused, "cannot exclusively create staged effect"},
        {"copy not written", StoreFault::file_size_limit, "cannot write staged effect"},
        {"staging file not removed", StoreFault::removal_refused, "cannot retire staged effect import"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The import runs in a child process, but its effects on the disk remain for the checks
        // that follow.
        EXPECT_EQ(orvex::test::error_under(c.fault, [&] { (void)catalog.import_effect(source); }), c.error);
        if (c.fault != StoreFault::removal_refused) {
            EXPECT_TRUE(entries_starting_with(root, ".import-").empty());
            EXPECT_FALSE(fs::exists(root / (digest_of(effect) + ".so")));
        }
    }
    EXPECT_NO_THROW(catalog.resolve(digest_of(effect)));  // committed before the removal failed
}
