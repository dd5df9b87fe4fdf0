// Favourite keys of records and installed entries, and the favourites file: its strict
// format, its locked read-modify-write and the refusals that leave it as it was.

#include <filesystem>
#include <fstream>

#include "app/account/effect_favorites.hpp"
#include "picker_support.hpp"

namespace orvex::plugin {
namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST(PickersFavoriteKeys, one_key_per_effect_across_lists) {
    auto const fuzz = record(42, "Fuzz");
    EXPECT_EQ(EffectFavorites::key(fuzz), "catalog:42:guid-42");
    // Keys follow the catalog record's id and guid, so an installed copy and its catalog row are
    // marked as favourites together.
    EXPECT_EQ(EffectFavorites::key(bound(1, "copy", fuzz)), "catalog:42:guid-42");  // shares the catalog row's key
    // With the last argument false the binding does not count for the key, and the entry falls
    // back to its own hash.
    EXPECT_EQ(EffectFavorites::key(bound(1, "linked", fuzz, false)), "sha256:" + hash_of(1));
    auto amp = model(2, "Amp", "nam");
    // The binding would give "catalog:42:guid-42" if it were looked at first, so this pins the
    // order: model, then binding, then hash.
    amp.binding = bound(2, "x", fuzz).binding;  // a model keeps its model key
    EXPECT_EQ(EffectFavorites::key(amp), "model:nam:" + hash_of(1002));
    EXPECT_EQ(EffectFavorites::key(local(3, "Plain")), "sha256:" + hash_of(3));
}

TEST(PickersFavoriteKeys, the_store_accepts_exactly_the_three_shapes) {
    std::string const hex(64, 'a');
    // A hash is 64 lower-case hex digits, a catalog id has 1 to 10 digits, and the guid is not
    // empty and takes letters, digits, "-" and "_". The whole key may be 128 bytes: "catalog:1:"
    // is 10, so 118 more fit and 119 do not.
    struct Case {
        std::string key;
        bool valid;
    } const cases[] = {
        {"sha256:" + hex, true},
        {"sha256:" + std::string(64, 'A'), false},
        {"sha256:" + hex.substr(1), false},
        {"catalog:1:abc-DEF_9", true},
        {"catalog:1234567890:x", true},
        {"catalog:12345678901:x", false},
        {"catalog::x", false},
        {"catalog:1:", false},
        {"catalog:1:a.b", false},
        {"catalog:1:" + std::string(118, 'g'), true},  // 128 bytes
        {"catalog:1:" + std::string(119, 'g'), false},
        {"model:ir:" + hex, true},
        {"model:namb:" + hex, true},
        {"model:wav:" + hex, false},
        {"", false},
    };
    for (auto const& c : cases) EXPECT_EQ(EffectFavorites::valid_key(c.key), c.valid) << c.key;
}

class PickersFavoritesStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep runs in parallel apart. The folder is cleared first
        // because an interrupted run may have left one of the same name.
        base = fs::temp_directory_path() / ("orvex-pickers-favorites-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        fs::create_directories(base);
        fs::permissions(base, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(base); }
    // Reads the raw bytes, so tests compare the exact file and not a parsed form. A file that
    // cannot be opened reads as an empty string.
    std::string text(fs::path const& p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path base;
};

TEST_F(PickersFavoritesStore, set_adds_and_removes_in_sorted_order_and_read_returns_it) {
    // The store gets a folder that does not exist yet: read() treats that as no favourites, and
    // the first set() creates it.
    EffectFavorites const store(juce::File(juce::String((base / "Favorites").string())));
    EXPECT_TRUE(store.read().empty());  // no folder yet
    // The names are in reverse of the sort order: "catalog" comes before "sha256", so b is written
    // first although a was added first.
    std::string const a = "sha256:" + std::string(64, 'b'), b = "catalog:7:guid";
    store.set(a, true);
    auto const both = store.set(b, true);
    EXPECT_EQ(both, (std::set<std::string>{a, b}));
    EXPECT_EQ(text(base / "Favorites" / "effects-v1.json"), "{\"keys\":[\"catalog:7:guid\",\"" + a + "\"],\"schemaVersion\":1}");
    EXPECT_EQ(store.read(), both);
    EXPECT_EQ(store.set(b, false), std::set<std::string>{a});
    // The bad key is refused before anything is written, as the unchanged read below shows.
    EXPECT_THROW(store.set("sha256:nope", true), std::runtime_error);
    EXPECT_EQ(store.read(), std::set<std::string>{a});
}

TEST_F(PickersFavoritesStore, refuses_bad_files_and_linked_folders_and_keeps_the_file) {
    auto const folder = base / "Favorites";
    fs::create_directories(folder);
    EffectFavorites const store(juce::File(juce::String(folder.string())));
    std::string const key = "catalog:1:x";
    // Each entry breaks one rule: another version, a version that is not an integer, a repeated
    // key, a malformed key, an extra member, deep nesting, and text that is not JSON.
    char const* bad[] = {
        "{\"keys\":[],\"schemaVersion\":2}",
        "{\"keys\":[],\"schemaVersion\":1.0}",
        "{\"keys\":[\"catalog:1:x\",\"catalog:1:x\"],\"schemaVersion\":1}",
        "{\"keys\":[\"bad\"],\"schemaVersion\":1}",
        "{\"keys\":[],\"schemaVersion\":1,\"more\":0}",
        "{\"keys\":[[[[[]]]]],\"schemaVersion\":1}",
        "not json",
    };
    for (auto const* content : bad) {
        SCOPED_TRACE(content);
        { std::ofstream(folder / "effects-v1.json") << content; }
        EXPECT_THROW(store.read(), std::runtime_error);
        // set() reads the file before changing it, so it refuses a bad file instead of replacing
        // it with a fresh list.
        EXPECT_THROW(store.set(key, true), std::runtime_error);
        EXPECT_EQ(text(folder / "effects-v1.json"), content);
    }
    fs::remove_all(folder);
    // The link's target is an existing empty folder, so the refusal comes from the link itself and
    // not from a missing folder or a bad file.
    fs::create_directories(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", folder);
    EXPECT_THROW(store.read(), std::runtime_error);
    EXPECT_THROW(store.set(key, true), std::runtime_error);
    EXPECT_FALSE(fs::exists(base / "elsewhere" / "effects-v1.json"));
}

}  // namespace
}  // namespace orvex::plugin
