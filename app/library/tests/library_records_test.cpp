#include <gtest/gtest.h>

#include "app/library/local_effect_library.hpp"
#include "library_test_support.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using library_test::hash_of;
namespace renderers = orvex::appliance::model_renderers;

orvex::appliance::AssetReference asset(const std::string& kind, char digit = 'b', std::uint64_t size = 100) {
    return {0, hash_of(digit), kind, size};
}

std::shared_ptr<const orvex::catalog::Binding> binding(const std::string& effect, const std::string& guid,
                                                       const std::string& version) {
    auto result = std::make_shared<orvex::catalog::Binding>();
    result->effect_sha256 = effect;
    result->effect.guid = guid;
    result->effect.version = version;
    return result;
}

TEST(LibraryRecords, default_root_lies_in_the_shared_data_folder) {
    library_test::DataFolder folder;
    EXPECT_EQ(LocalEffectLibrary::default_root(), folder.path() / "Orvex Audio Desktop" / "Effects");
    const LocalEffectLibrary library{LocalEffectLibrary::default_root()};
    EXPECT_EQ(library.assets_root(), folder.path() / "Orvex Audio Desktop" / "Assets");
}

TEST(LibraryRecords, identities_follow_asset_then_binding_then_catalog_identity) {
    const std::string id = hash_of('a');
    LibraryEffect plain{.id = id};
    EXPECT_EQ(library_identity(plain), id);

    LibraryEffect nam{.id = id, .asset = asset("nam")};
    LibraryEffect namb{.id = id, .asset = asset("namb")};
    EXPECT_EQ(library_identity(namb), id + ":namb:" + hash_of('b'));
    EXPECT_NE(library_identity(nam), library_identity(namb));

    LibraryEffect bound{.id = id, .binding = binding(id, "guid-1", "2"),
                        .catalog_identity = orvex::pedalboard::CatalogIdentity{"other", "9"}};
    EXPECT_EQ(library_identity(bound), id + ":catalog:" + catalog_suffix("guid-1", "2"));
    LibraryEffect standing{.id = id, .catalog_identity = orvex::pedalboard::CatalogIdentity{"other", "9"}};
    EXPECT_EQ(library_identity(standing), id + ":catalog:" + catalog_suffix("other", "9"));

    // SHA-256 of "guid-1", a line feed and "2".
    EXPECT_EQ(catalog_suffix("guid-1", "2"), "d439e4d786e114ba983bc501d25fe5b8e8bcc6c51a5bb2529f607dcfe2dba623");
    EXPECT_EQ(catalog_record_name(*bound.binding), id + "-" + catalog_suffix("guid-1", "2") + ".orvexcatalog.json");
    EXPECT_EQ(model_record_name(namb), id + "-namb-" + hash_of('b') + ".orvexmodel.json");
}

TEST(LibraryRecords, display_names_fall_back_for_empty_long_or_control_text) {
    const std::string hash = "0123456789" + std::string(54, 'f');
    const juce::String fallback = "Effect 01234567";
    const std::string exactly_128 = std::string(126, 'x') + "\xc3\xa9";  // 128 UTF-8 bytes
    struct Case {
        juce::String candidate;
        juce::String expected;
    } cases[] = {
        {"  Fuzz Face \n", "Fuzz Face"},
        {juce::String::fromUTF8(exactly_128.c_str()), juce::String::fromUTF8(exactly_128.c_str())},
        {juce::String::fromUTF8((exactly_128 + "y").c_str()), fallback},
        {"Tab\there", fallback},
        {juce::String("Del") + juce::String::charToString(127) + "x", fallback},
        {"   ", fallback},
        {"", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate.toStdString());
        EXPECT_EQ(safe_display_name(c.candidate, hash), c.expected);
    }
}

TEST(LibraryRecords, missing_model_name_needs_one_matching_asset) {
    const std::string nam = std::string(renderers::nam_renderer_identity());
    const std::string ir = std::string(renderers::first_ir_renderer_identity());
    LibraryScan scan;
    scan.missing_models.push_back({nam, asset("nam", 'b'), "Plexi"});
    scan.missing_assets = {asset("nam", 'b'), asset("ir", 'c'), asset("nam", 'd')};

    orvex::pedalboard::Node node = library_test::plain_node("m", nam);
    node.assets = {asset("nam", 'b')};
    EXPECT_EQ(scan.missing_model_name(node), "Plexi");
    node.assets.push_back(asset("ir", 'c', 5));
    node.assets.back().slot = 1;
    EXPECT_EQ(scan.missing_model_name(node), "");  // two assets: never a name

    node.assets = {asset("nam", 'd')};
    EXPECT_EQ(scan.missing_model_name(node), "NAM model");
    node.effectSha256 = ir;
    node.assets = {asset("ir", 'c')};
    EXPECT_EQ(scan.missing_model_name(node), "Cabinet IR");
    node.effectSha256 = hash_of('e');  // not a renderer
    EXPECT_EQ(scan.missing_model_name(node), "");
    node.effectSha256 = ir;
    node.assets = {asset("ir", 'c', 6)};  // another size: another file
    EXPECT_EQ(scan.missing_model_name(node), "");
}

TEST(LibraryRecords, missing_local_effect_name_only_for_plain_nodes_of_a_clean_scan) {
    LibraryScan scan;
    scan.missing_effect_names[hash_of('a')] = "Old Fuzz";
    const orvex::pedalboard::Node node = library_test::plain_node("p");
    EXPECT_EQ(scan.missing_local_effect_name(node), "Old Fuzz");

    auto with_note = scan;
    with_note.note = "Some local labels were invalid; those effects retain generic controls.";
    EXPECT_EQ(with_note.missing_local_effect_name(node), "");
    auto partial = scan;
    partial.partial = true;
    EXPECT_EQ(partial.missing_local_effect_name(node), "");

    auto identified = node;
    identified.catalogPresentation = orvex::pedalboard::CatalogIdentity{"g", "1"};
    EXPECT_EQ(scan.missing_local_effect_name(identified), "");
    auto ranged = node;
    ranged.controlMapping.mode = orvex::appliance::ControlMappingMode::catalog_ranges;
    EXPECT_EQ(scan.missing_local_effect_name(ranged), "");
    auto other = node;
    other.effectSha256 = hash_of('c');
    EXPECT_EQ(scan.missing_local_effect_name(other), "");
}

}  // namespace
}  // namespace orvex::plugin
