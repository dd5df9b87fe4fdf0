/*
 * Drives the asset catalog with real files in a temporary folder and pins its error texts, the
 * names and modes of stored objects, and what is left on disk after a refusal. Wav builds small
 * files field by field, so a case can break one thing at a time. The fixture writes such bytes as
 * a source and returns the import's error text, empty on success. Other tests call the catalog
 * directly, damage stored objects between calls, change the source from inside the cancel check,
 * or inject file system faults. Most texts are compared whole, so rewording one in the catalog
 * means changing it here.
 */
#include "catalog/asset_catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "catalog/sha256.hpp"
#include "platform/testing/error_of.hpp"
#include "store_faults.hpp"
#include "store_test_support.hpp"

namespace fs = std::filesystem;
using orvex::appliance::AssetReference;
using orvex::appliance::ContentAddressedAssetCatalog;
using orvex::appliance::ExistingAsset;
using orvex::appliance::ImpulseResponseUnavailable;
using orvex::test::digest_of;
using orvex::test::entries_starting_with;
using orvex::test::error_of;
using orvex::test::read_file;
using orvex::test::TemporaryFolder;
using orvex::test::write_file;

namespace {

void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
// Least significant byte first, as RIFF stores numbers: 44100, or 0xAC44, becomes 44 AC 00 00.
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The defaults make an acceptable one-frame mono 16-bit PCM file. A case changes only the fields
// it is about, and bytes() derives the sizes and rates from them, so the rest stays consistent.
struct Wav {
    std::uint16_t format = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    // The explicit length keeps the zero byte, at which a plain literal would end. The sample is
    // little-endian 0x0010, or 16.
    std::string data = std::string("\x10\x00", 2);  // one loud 16-bit frame
    // Goes in exactly as given: the case itself must supply the chunk's id, size and any pad byte.
    std::string before_data;                         // raw chunks placed between "fmt " and "data"

    // The body is built first because the RIFF size counts everything after itself. With the
    // defaults that is 4 for "WAVE", 24 for the fmt chunk and 10 for the data chunk, so 38, in a
    // file of 46 bytes.
    std::string bytes() const {
        std::string fmt;
        put16(fmt, format);
        put16(fmt, channels);
        put32(fmt, rate);
        put32(fmt, rate * channels * bits / 8);
        put16(fmt, static_cast<std::uint16_t>(channels * bits / 8));
        put16(fmt, bits);
        std::string body = "WAVE";
        body += "fmt ";
        put32(body, static_cast<std::uint32_t>(fmt.size()));
        body += fmt;
        body += before_data;
        body += "data";
        // No pad byte follows the data, so a case with an odd data length would also be missing
        // its pad.
        put32(body, static_cast<std::uint32_t>(data.size()));
        body += data;
        std::string riff = "RIFF";
        put32(riff, static_cast<std::uint32_t>(body.size()));
        return riff + body;
    }
};

// One text covers missing and changed objects alike. It shows the first 12 digits of the digest,
// not the whole.
std::string verification_message(const std::string& kind, const std::string& sha256, int slot) {
    return "Cannot verify " + kind + " asset " + sha256.substr(0, 12) + " (slot " + std::to_string(slot) +
           "): missing, changed, unreadable, or unsupported; re-import the exact original file";
}

// Members are initialized in order of declaration, so folder must precede root and root must
// precede catalog. Constructing the catalog does not create the root; some tests rely on that to
// show that a refused import wrote nothing.
class AssetCatalog : public ::testing::Test {
protected:
    TemporaryFolder folder;
    fs::path root = folder / "Assets";
    ContentAddressedAssetCatalog catalog{root};

    // The source has no extension ("sourceir"), so the kind argument alone states its type. It is
    // rewritten on every call, while objects stored by earlier cases of the same test stay in the
    // root.
    std::string import(const std::string& bytes, const std::string& kind,
                       ExistingAsset existing = ExistingAsset::user_file) {
        write_file(folder / ("source" + kind), bytes);
        return error_of([&] { catalog.import_asset(folder / ("source" + kind), kind, 0, existing, {}); });
    }
};

}  // namespace

TEST(AssetCatalogRoot, refuses_relative_linked_and_foreign_roots) {
    EXPECT_EQ(error_of([] { ContentAddressedAssetCatalog c("relative/Assets"); }),
              "Asset catalog needs an absolute root");
    TemporaryFolder folder;
    fs::create_directory(folder / "real");
    // The link is the parent of the root asked for, not the root itself, so this covers links
    // further up the path.
    fs::create_directory_symlink(folder / "real", folder / "link");
    EXPECT_EQ(error_of([&] { ContentAddressedAssetCatalog c(folder / "link" / "Assets"); }),
              "Linked or invalid asset catalog directory");
    // Placed after the first two checks so that they also run for an ordinary user, even though
    // the test is then reported as skipped.
    if (!orvex::test::running_as_root()) GTEST_SKIP() << "handing a folder to another user needs root";
    ASSERT_EQ(::chown((folder / "real").c_str(), orvex::test::foreign_uid, orvex::test::foreign_uid), 0);
    EXPECT_EQ(error_of([&] { ContentAddressedAssetCatalog c(folder / "real"); }),
              "Linked or invalid asset catalog directory");
}

TEST_F(AssetCatalog, checks_impulse_responses_as_complete_audible_wavs) {
    const std::string invalid = "Use a complete PCM or 32-bit float WAV for this impulse response.";
    const std::string silent =
        "This WAV has no usable audio at the start of its first channel. Choose a different impulse response.";
    Wav loud_second_channel;
    loud_second_channel.channels = 2;
    loud_second_channel.data.clear();
    // Frames 0 to 8191 are zero in the first channel and 0x4000 in the second; frame 8192 is the
    // first one loud in both. The expected refusal shows that neither the second channel nor that
    // late frame counts.
    for (int frame = 0; frame < 8192; ++frame) loud_second_channel.data += std::string("\0\0\x00\x40", 4);
    loud_second_channel.data += std::string("\x00\x40\x00\x40", 4);  // audible only after 8192 frames
    Wav padded;
    // The chunk states 3 bytes, and RIFF pads odd chunks to an even length: 8 + 3 + 1 = 12. The
    // literal is split before "abc" because those letters are hex digits and would be read as part
    // of the \x00 escape.
    padded.before_data = std::string("LIST\x03\x00\x00\x00" "abc" "\x00", 12);
    Wav unpadded;
    // Without the pad, a reader that skips one lands a byte late and sees "ata" plus a size byte
    // instead of "data".
    unpadded.before_data = std::string("LIST\x03\x00\x00\x00" "abc", 11);
    Wav low_rate;
    low_rate.rate = 7999;
    Wav nine_channels;
    nine_channels.channels = 9;
    // One whole frame, nine samples of two bytes, and not silent, so the channel count is the only
    // thing out of line.
    nine_channels.data = std::string(18, '\x01');
    Wav floating;
    // Format tag 3 is IEEE float in a WAV, and it goes with 32 bits per sample here.
    floating.format = 3;
    floating.bits = 32;
    floating.data = std::string("\x00\x00\x80\x3f", 4);  // 1.0f
    Wav float_zero = floating;
    // Only the sign bit is set, so the bytes are not all zero although the value is; silence has
    // to be judged by value.
    float_zero.data = std::string("\x00\x00\x00\x80", 4);  // -0.0f
    Wav eight_bit_silence;
    eight_bit_silence.bits = 8;
    // 8-bit WAV samples are unsigned with their midpoint at 128, so silence is 0x80 and not zero.
    eight_bit_silence.data = std::string(4, '\x80');

    // An empty error means the import must succeed. The last case swaps just the first four bytes
    // and leaves the rest a good file.
    const struct {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"one loud frame", Wav{}.bytes(), ""},
        {"empty file", "", "This WAV is empty. Choose a WAV file with audio."},
        {"loud only in the second channel", loud_second_channel.bytes(), silent},
        {"padded odd chunk", padded.bytes(), ""},
        {"odd chunk without pad", unpadded.bytes(), invalid},
        {"7999 Hz", low_rate.bytes(), invalid},
        {"nine channels", nine_channels.bytes(), invalid},
        {"32-bit float", floating.bytes(), ""},
        {"negative zero float", float_zero.bytes(), silent},
        {"8-bit midpoint", eight_bit_silence.bytes(), silent},
        {"not RIFF", "RIFX" + Wav{}.bytes().substr(4), invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import(c.bytes, "ir"), c.error);
    }
    // Holds for the accepted and the refused cases together: neither kind may leave a staging
    // file.
    EXPECT_TRUE(entries_starting_with(root, ".import-").empty());
}

TEST_F(AssetCatalog, checks_user_model_files_for_completeness) {
    // The first case shows that a byte order mark and a space may precede the opening brace and a
    // line feed may follow the closing one. The long one keeps its braces 9000 bytes apart, so the
    // end has to be looked for at the end of the file, not near its start.
    const struct {
        const char* name;
        std::string bytes;
        std::string kind;
        std::string error;
    } cases[] = {
        {"nam ending in a line feed", "\xEF\xBB\xBF {\"version\":1}\n", "nam", ""},
        {"nam not starting with a brace", "x{}", "nam", "Choose a complete .nam model file."},
        {"nam cut short", "{\"weights\":[1,2", "nam", "Choose a complete .nam model file."},
        {"long nam", "{" + std::string(9000, ' ') + "}", "nam", ""},
        {"empty nam", "", "nam", "Asset size is outside its type budget"},
        {"namb of 79 bytes", std::string(79, '\0'), "namb", "Choose a complete .namb model file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(import(c.bytes, c.kind), c.error);
    }
    // The last four bytes, read little-endian, are 0x50 = 80, the same as the length the file is
    // resized to below. Change the two together.
    std::string namb("BMAN\x01\x00\x00\x00\x50\x00\x00\x00", 12);
    namb.resize(80, '\0');
    EXPECT_EQ(import(namb, "namb"), "");
    // Downloads are not format-checked.
    EXPECT_EQ(import("x{}", "nam", ExistingAsset::intact), "");
}

TEST_F(AssetCatalog, imports_and_resolves_with_verification_every_time) {
    const std::string wav = Wav{}.bytes();
    write_file(folder / "cab.wav", wav);
    const auto first = catalog.import_asset(folder / "cab.wav", "ir", 0, ExistingAsset::user_file, {});
    // The object already exists by now, so this takes the path for a duplicate and must report the
    // same result.
    const auto second = catalog.import_asset(folder / "cab.wav", "ir", 0, ExistingAsset::user_file, {});
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.sha256, digest_of(wav));
    EXPECT_EQ(first.path, root / (first.sha256 + ".wav"));
    EXPECT_TRUE(entries_starting_with(root, ".import-").empty());
    struct stat info {};
    ASSERT_EQ(::lstat(first.path.c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const AssetReference reference{0, first.sha256, "ir", first.size_bytes};
    EXPECT_EQ(catalog.resolve(reference), first);

    std::string changed = wav;
    // Only the last sample byte changes, from 0x00 to 0x11: the size is the same and the WAV still
    // well formed and audible, so only the digest can give it away.
    changed.back() = '\x11';
    write_file(first.path, changed);
    EXPECT_THROW(catalog.resolve(reference), ImpulseResponseUnavailable);
    EXPECT_EQ(error_of([&] { catalog.resolve(reference); }), verification_message("ir", first.sha256, 0));
}

TEST_F(AssetCatalog, missing_objects_fail_with_the_verification_message) {
    // Has the length of a real digest, but nothing is stored under it.
    const std::string sha(64, 'a');
    const AssetReference ir{0, sha, "ir", 100};
    EXPECT_THROW(catalog.resolve(ir), ImpulseResponseUnavailable);
    EXPECT_EQ(error_of([&] { catalog.resolve(ir); }), verification_message("ir", sha, 0));
    const AssetReference nam{2, sha, "nam", 100};
    // Handlers are tried in order, so the narrower type is listed first. Expecting
    // std::runtime_error with EXPECT_THROW would also pass for a type derived from it and could
    // not tell the two apart.
    try {
        catalog.resolve(nam);
        FAIL() << "expected a refusal";
    } catch (const ImpulseResponseUnavailable&) {
        FAIL() << "only impulse responses are reported as unavailable";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), verification_message("nam", sha, 2));
    }
}

TEST_F(AssetCatalog, refuses_linked_and_oversized_sources) {
    write_file(folder / "model.nam", "{}");
    fs::create_symlink(folder / "model.nam", folder / "link.nam");
    EXPECT_EQ(error_of([&] { catalog.import_asset(folder / "link.nam", "nam", 0, ExistingAsset::user_file, {}); }),
              "Asset must be a regular non-linked file");
    write_file(folder / "big.wav", Wav{}.bytes());
    // 8 MiB is 8388608 bytes, so this is one byte more. truncate fills the new part with zeros and
    // keeps the good header, and the expected error is about size, not format.
    ASSERT_EQ(::truncate((folder / "big.wav").c_str(), 8388609), 0);
    EXPECT_EQ(error_of([&] { catalog.import_asset(folder / "big.wav", "ir", 0, ExistingAsset::user_file, {}); }),
              "Asset size is outside its type budget");
    EXPECT_FALSE(fs::exists(root));  // nothing was written
}

TEST_F(AssetCatalog, cancel_check_runs_before_anything_is_written) {
    write_file(folder / "model.nam", "{}");
    int calls = 0;
    EXPECT_EQ(error_of([&] {
                  catalog.import_asset(folder / "model.nam", "nam", 0, ExistingAsset::user_file, [&] {
                      ++calls;
                      throw std::runtime_error("canceled");
                  });
              }),
              "canceled");
    // The throw ends the import at the first check, so this says nothing about how often a
    // successful import calls it.
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(AssetCatalog, repairs_a_damaged_user_model_into_quarantine) {
    const std::string model = "{\"version\":\"0.5.4\"}";
    write_file(folder / "model.nam", model);
    const auto imported = catalog.import_asset(folder / "model.nam", "nam", 0, ExistingAsset::user_file, {});
    // Same length as the original, with one character changed, so a comparison of sizes would miss
    // it.
    write_file(imported.path, "{\"version\":\"0.5.X\"}");

    // A download must not replace what it cannot verify.
    EXPECT_EQ(error_of([&] { catalog.import_asset(folder / "model.nam", "nam", 0, ExistingAsset::intact, {}); }),
              verification_message("nam", imported.sha256, 0));
    // repair_ir does not extend to a nam. Both refused calls must also leave the damaged object
    // alone, as its bytes are expected in quarantine below.
    EXPECT_EQ(error_of([&] { catalog.import_asset(folder / "model.nam", "nam", 0, ExistingAsset::repair_ir, {}); }),
              verification_message("nam", imported.sha256, 0));

    const auto repaired = catalog.import_asset(folder / "model.nam", "nam", 0, ExistingAsset::user_file, {});
    EXPECT_EQ(repaired, imported);
    EXPECT_EQ(read_file(repaired.path), model);
    const auto kept = entries_starting_with(root / "Quarantine", imported.sha256 + "-");
    ASSERT_EQ(kept.size(), 1u);
    // The digest, a hyphen, 32 more characters and the extension: 101 in all.
    EXPECT_EQ(kept[0].size(), 64 + 1 + 32 + std::strlen(".nam"));
    EXPECT_EQ(kept[0].substr(kept[0].size() - 4), ".nam");
    // The damaged bytes are moved aside, not lost, when the good copy takes their place.
    EXPECT_EQ(read_file(root / "Quarantine" / kept[0]), "{\"version\":\"0.5.X\"}");
    EXPECT_TRUE(entries_starting_with(root, ".import-").empty());
}

TEST_F(AssetCatalog, an_import_removes_old_staging_files_of_killed_imports) {
    // No import has run yet, so the root has to be made by hand before files can be planted in it.
    fs::create_directories(root);
    const fs::path killed = root / (".import-" + std::string(32, 'a') + ".tmp");
    const fs::path recent = root / (".import-" + std::string(32, 'b') + ".tmp");
    write_file(killed, "partial copy");
    write_file(recent, "partial copy");
    // Must follow the write, which would set the time to now again. An hour is old enough and a
    // moment is not; the limit between them is not pinned here.
    fs::last_write_time(killed, fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(import(Wav{}.bytes(), "ir"), "");
    // The recent file could belong to an import still running, so it must survive. The exact list
    // also shows that this import left none of its own.
    EXPECT_EQ(entries_starting_with(root, ".import-"), (std::vector<std::string>{recent.filename().string()}));
}

// Where the file system fails an import: a staging file that cannot be made, written or
// flushed, and a staging file that cannot be removed after the commit, each the file
// system's own error (no staging file and no object left before the commit).
TEST_F(AssetCatalog, file_system_failures_refuse_the_import) {
    using orvex::test::StoreFault;
    // 12290 bytes, with both braces so that it passes the model check. It must stay larger than
    // the limit file_size_limit sets, or that write would not fail.
    const std::string model = "{" + std::string(3 * 4096, ' ') + "}";
    write_file(folder / "model.nam", model);
    const auto import_model = [&] {
        (void)catalog.import_asset(folder / "model.nam", "nam", 0, ExistingAsset::user_file, {});
    };
    // Worked out from the digest beforehand, because a failed import returns no path.
    const fs::path object = root / (digest_of(model) + ".nam");
    const struct {
        StoreFault fault;
        const char* operation;
        int error;
    } copy_faults[] = {
        {StoreFault::exclusive_create_refused, "cannot create staging file", EACCES},
        {StoreFault::file_size_limit, "cannot write staging file", EFBIG},
        {StoreFault::sync_refused, "cannot flush staging file", EIO},
    };
    for (const auto& c : copy_faults) {
        SCOPED_TRACE(c.operation);
        const std::string error = orvex::test::error_under(c.fault, import_model);
        // rfind from position 0 can match only at the very start, so a result of 0 means the text
        // begins with this prefix. The path that follows is checked on its own.
        EXPECT_EQ(error.rfind(std::string("filesystem error: ") + c.operation + ": " + std::strerror(c.error), 0), 0u)
            << error;
        EXPECT_NE(error.find(root.string() + "/.import-"), std::string::npos) << error;
        EXPECT_TRUE(entries_starting_with(root, ".import-").empty());
        EXPECT_FALSE(fs::exists(object));
    }
    // Must come after the loop: this import leaves the object in place, and the loop expects it to
    // be absent.
    const std::string removal = orvex::test::error_under(StoreFault::removal_refused, import_model);
    EXPECT_EQ(removal.rfind("filesystem error: cannot remove", 0), 0u) << removal;
    EXPECT_NE(removal.find(std::strerror(EPERM)), std::string::npos) << removal;
    EXPECT_EQ(read_file(object), model);  // committed before the removal failed
}

// A copy that reports nothing copied (the source emptied after it was checked) is "Cannot
// stage asset", a source that cannot be opened any more (a link put in its place) the file
// system's error; an object gets mode 0600 whatever the umask lets a new file have.
TEST_F(AssetCatalog, the_staged_copy_is_whole_and_private) {
    const std::string model = "{\"version\":1}";
    write_file(folder / "model.nam", model);
    // Passed as the cancel check, which runs between the check of the source and the copy, so the
    // file changes in exactly that gap.
    const auto emptied = [&] { fs::resize_file(folder / "model.nam", 0); };
    EXPECT_EQ(error_of([&] { catalog.import_asset(folder / "model.nam", "nam", 0, ExistingAsset::user_file, emptied); }),
              "Cannot stage asset");
    EXPECT_TRUE(entries_starting_with(root, ".import-").empty());
    EXPECT_FALSE(fs::exists(root / (digest_of(model) + ".nam")));

    write_file(folder / "model.nam", model);
    write_file(folder / "other.nam", model);
    const auto linked = [&] {
        // The link leads to the same bytes, so the content cannot be the reason for the refusal.
        fs::remove(folder / "model.nam");
        fs::create_symlink(folder / "other.nam", folder / "model.nam");
    };
    const std::string unopened =
        error_of([&] { catalog.import_asset(folder / "model.nam", "nam", 0, ExistingAsset::user_file, linked); });
    // ELOOP is what open reports for a link it was told not to follow, so the refusal comes from
    // the open itself.
    EXPECT_EQ(unopened.rfind(std::string("filesystem error: cannot open import source: ") + std::strerror(ELOOP), 0), 0u)
        << unopened;
    EXPECT_TRUE(entries_starting_with(root, ".import-").empty());
    // Removes the link first; otherwise the write below could go through it to other.nam and leave
    // the source a link.
    fs::remove(folder / "model.nam");

    write_file(folder / "model.nam", model);
    // This umask takes away the owner's write bit as well: 0600 & ~0277 = 0400. Mode 0600 can then
    // come only from setting it explicitly after creation.
    const mode_t umask_before = ::umask(0277);
    std::string error;
    orvex::appliance::ResolvedAsset imported{};
    // The umask belongs to the whole process. Catching the error here lets it be restored before
    // an assertion can leave the test.
    error = error_of([&] { imported = catalog.import_asset(folder / "model.nam", "nam", 0, ExistingAsset::user_file, {}); });
    ::umask(umask_before);
    ASSERT_EQ(error, "");
    struct stat info {};
    ASSERT_EQ(::lstat(imported.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}
