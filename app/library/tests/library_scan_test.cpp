#include <gtest/gtest.h>

#include "app/library/local_effect_library.hpp"
#include "app/library/playback_checks.hpp"
#include "library_fixtures.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using library_test::hash_of;
using library_test::write_file;
namespace fs = std::filesystem;
using orvex::appliance::AssetReference;

constexpr const char* labels_note = "Some local labels were invalid; those effects retain generic controls.";
constexpr const char* model_note =
    "Some local models are missing their exact renderer or asset. Reimport to repair; existing boards are retained.";
constexpr const char* invalid_model_note =
    "Some local model records were invalid. Existing boards and files are retained.";

class LibraryScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        gain = library_test::gain_effect_bytes();
    }
    // Imports the gain effect with `padding` bytes appended under `name`.
    std::string effect(const std::string& name, std::size_t padding) {
        const fs::path path = data.path() / "Downloads" / (name + ".so");
        write_file(path, gain + std::string(padding, '\0'));
        return library.import_effect(as_file(path)).id;
    }
    LibraryEffect model(const std::string& file, const std::string& bytes, const juce::String& name = {}) {
        const fs::path path = data.path() / "Downloads" / file;
        write_file(path, bytes);
        return library.import_model(as_file(path), name, {});
    }
    fs::path asset_file(const LibraryEffect& entry) const {
        return library.assets_root() / (entry.asset->sha256 + orvex::appliance::asset_extension(entry.asset->kind));
    }
    std::vector<juce::String> names(const LibraryScan& scan) const {
        std::vector<juce::String> out;
        for (const auto& entry : scan.effects) out.push_back(entry.name);
        return out;
    }

    library_test::DataFolder data;
    LocalEffectLibrary library = data.library();
    std::string gain;
};

TEST_F(LibraryScanTest, an_imported_library_scans_sorted_with_what_is_missing) {
    if (!playback_checks::available() || !library_test::renderers_bundled()) {
        GTEST_SKIP() << "this tree carries no renderers or renderer checks";
    }
    const std::string fuzz = effect("fuzz", 1);
    const std::string drive = effect("Drive", 2);
    const std::string delay = effect("Delay", 3);
    const std::string gone = effect("Old Chorus", 4);
    // Labels rename the drive; catalog records present the delay in two versions.
    write_file(data.path() / "drive.orvexeffect.json", library_test::descriptor_for(drive, "Blues Drive").to_json());
    library.import_descriptor(as_file(data.path() / "drive.orvexeffect.json"));
    auto v1 = library_test::binding_for(delay, 11, "1");
    v1.effect.name = "Echo One";
    auto v2 = v1;
    v2.effect.version = "2";
    v2.effect.name = "echo two";
    library.bind_catalog(v1);
    library.bind_catalog(v2);
    // The chorus was removed but its name stays behind.
    fs::remove(library.root / (gone + ".so"));

    const LibraryEffect cabinet = model("Cab.wav", library_test::wav(10));
    const LibraryEffect amp = model("Amp.nam", library_test::nam_model(), "Lost Amp");
    const LibraryEffect nano = model("Nano.namb", library_test::namb_model());
    fs::remove(asset_file(amp));

    const AssetReference elsewhere{0, hash_of('9'), "ir", 44};
    const AssetReference board_assets[] = {elsewhere, *cabinet.asset, elsewhere, {0, hash_of('8'), "asset", 4}};
    const LibraryScan scan = library.scan(16384, board_assets);

    EXPECT_EQ(names(scan), (std::vector<juce::String>{"Blues Drive", "Cab", "Echo One", "echo two", "fuzz", "Nano"}));
    EXPECT_FALSE(scan.partial);
    EXPECT_EQ(scan.note, model_note);
    EXPECT_EQ(scan.missing_assets, (std::vector<AssetReference>{elsewhere, *amp.asset}));
    ASSERT_EQ(scan.missing_models.size(), 1u);
    EXPECT_EQ(scan.missing_models[0].name, "Lost Amp");
    EXPECT_EQ(scan.missing_models[0].effect, amp.id);
    EXPECT_EQ(scan.missing_effect_names, (std::map<std::string, juce::String>{{gone, "Old Chorus"}}));

    const auto& drive_entry = scan.effects[0];
    ASSERT_TRUE(drive_entry.descriptor);
    EXPECT_EQ(drive_entry.descriptor->knob_labels[0], "Gain");
    const auto& echo_one = scan.effects[2];
    EXPECT_TRUE(echo_one.default_binding);
    EXPECT_EQ(echo_one.binding->effect.version, "1");
    EXPECT_FALSE(scan.effects[3].default_binding);
    EXPECT_EQ(scan.effects[1].asset, cabinet.asset);
    EXPECT_EQ(scan.effects[5].asset, nano.asset);
    EXPECT_EQ(scan.effects[4].id, fuzz);

    // Every listed entry makes a node the graph accepts, and matches it.
    std::vector<orvex::pedalboard::Node> nodes;
    for (const auto& entry : scan.effects) {
        nodes.push_back(new_effect_node(entry));
        nodes.back().id = "n" + std::to_string(nodes.size());
        EXPECT_TRUE(matches_node(entry, nodes.back())) << entry.name;
    }
    EXPECT_NO_THROW(orvex::pedalboard::Snapshot::create(nodes, 1, 256));
    orvex::pedalboard::Node lost = new_effect_node(amp);
    EXPECT_EQ(scan.missing_model_name(lost), "Lost Amp");
}

TEST_F(LibraryScanTest, catalog_records_replace_the_unbound_copy_of_an_effect) {
    const std::string delay = effect("Delay", 0);
    auto v1 = library_test::binding_for(delay, 11, "1");
    library.bind_catalog(v1);
    fs::remove(library.root / (delay + ".orvexcatalog.json"));
    LibraryScan scan = library.scan(16384, {});
    ASSERT_EQ(scan.effects.size(), 1u);
    EXPECT_TRUE(scan.effects[0].binding);
    EXPECT_FALSE(scan.effects[0].default_binding);

    // A per-identity record of an effect that is not installed is noted and skipped.
    fs::remove(library.root / (delay + ".so"));
    scan = library.scan(16384, {});
    EXPECT_TRUE(scan.effects.empty());
    EXPECT_EQ(scan.note, "Some catalog associations were invalid; existing effects and files are retained.");
}

TEST_F(LibraryScanTest, single_problems_are_absorbed_with_their_note) {
    const std::string id = effect("Gain", 0);
    struct Case {
        const char* what;
        std::function<void()> damage;
        const char* note;
        std::size_t listed;
    } cases[] = {
        {"labels of another effect",
         [&] { write_file(library.root / (id + ".orvexeffect.json"), library_test::descriptor_for(hash_of('f'), "x").to_json()); },
         labels_note, 1},
        {"damaged default record", [&] { write_file(library.root / (id + ".orvexcatalog.json"), "{"); },
         "Some catalog associations were invalid; generic presentation is retained for those effects.", 1},
        {"renamed model record",
         [&] {
             const auto preset = library_test::board("x");
             LocalEffectLibrary::save_preset(as_file(library.root / "mine.orvexmodel.json"), preset);
         },
         invalid_model_note, 1},
        {"linked labels",
         [&] {
             write_file(data.path() / "labels.json", library_test::descriptor_for(id, "Linked").to_json());
             fs::create_symlink(data.path() / "labels.json", library.root / (id + ".orvexeffect.json"));
         },
         labels_note, 1},
        {"linked effect file",
         [&] { fs::create_symlink(library.root / (id + ".so"), library.root / (hash_of('9') + ".so")); }, "", 1},
        {"name with a line break", [&] { write_file(library.root / (hash_of('e') + ".name"), "Two\nLines"); }, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.damage();
        const LibraryScan scan = library.scan(16384, {});
        EXPECT_EQ(scan.note, c.note);
        EXPECT_EQ(scan.effects.size(), c.listed);
        EXPECT_TRUE(scan.missing_effect_names.empty());
        for (const auto& entry : fs::directory_iterator(library.root)) {
            const std::string name = entry.path().filename().string();
            if (name.find(id) != 0) fs::remove(entry.path());
        }
        fs::remove(library.root / (id + ".orvexeffect.json"));
        fs::remove(library.root / (id + ".orvexcatalog.json"));
    }
}

TEST_F(LibraryScanTest, a_model_whose_file_shrank_is_not_listed_and_not_labelled) {
    if (!playback_checks::available() || !library_test::renderers_bundled()) {
        GTEST_SKIP() << "this tree carries no renderers or renderer checks";
    }
    const LibraryEffect cabinet = model("Cab.wav", library_test::wav(10));
    const std::string bytes = library_test::read_file(asset_file(cabinet));
    write_file(asset_file(cabinet), bytes.substr(0, bytes.size() - 1));
    const LibraryScan scan = library.scan(16384, {});
    EXPECT_TRUE(scan.effects.empty());
    EXPECT_EQ(scan.note, model_note);
    EXPECT_TRUE(scan.missing_models.empty());
    EXPECT_TRUE(scan.missing_assets.empty());
}

TEST(LibraryScanFolder, missing_linked_and_limited_folders) {
    library_test::DataFolder data;
    const LocalEffectLibrary library = data.library();
    const AssetReference refs[] = {{0, hash_of('1'), "ir", 10}, {0, hash_of('2'), "nam", 10}};
    LibraryScan scan = library.scan(16384, refs);
    EXPECT_TRUE(scan.effects.empty());
    EXPECT_EQ(scan.missing_assets.size(), 2u);
    EXPECT_EQ(scan.note, "");
    EXPECT_FALSE(scan.partial);
    const AssetReference invalid[] = {{9, hash_of('1'), "ir", 10}};
    EXPECT_THROW(library.scan(16384, invalid), std::runtime_error);

    // Many entries (any bytes: a scan sizes effect files, never reads them).
    fs::create_directories(library.root);
    char hex[65] = {};
    for (int i = 0; i < 4097; ++i) {
        std::snprintf(hex, sizeof hex, "%064x", i + 1);
        write_file(library.root / (std::string(hex) + ".so"), "x");
    }
    scan = library.scan(0, {});
    EXPECT_TRUE(scan.effects.empty());
    EXPECT_TRUE(scan.partial);
    scan = library.scan(16384, {});
    EXPECT_EQ(scan.effects.size(), 4096u);
    EXPECT_TRUE(scan.partial);
    EXPECT_EQ(scan.note, "");
    // Equal names up to case are ordered by identity.
    EXPECT_EQ(scan.effects[0].name.substring(0, 7), "Effect ");

    fs::rename(library.root, data.path() / "real");
    fs::create_directory_symlink(data.path() / "real", library.root);
    scan = library.scan(16384, {});
    EXPECT_TRUE(scan.effects.empty());
    EXPECT_EQ(scan.note, "Local library is unavailable or is not a regular directory.");
}

}  // namespace
}  // namespace orvex::plugin
