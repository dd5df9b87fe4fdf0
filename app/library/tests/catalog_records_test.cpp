#include <gtest/gtest.h>

#include "app/library/local_effect_library.hpp"
#include "library_fixtures.hpp"

namespace orvex::plugin {
namespace {

using library_test::error_of;
using library_test::read_file;
using library_test::write_file;
namespace fs = std::filesystem;

class CatalogRecords : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string bytes = library_test::gain_effect_bytes();
        write_file(data.path() / "gain.so", bytes);
        hash = library.import_effect(as_file(data.path() / "gain.so")).id;
    }
    fs::path default_record() const { return library.root / (hash + ".orvexcatalog.json"); }

    library_test::DataFolder data;
    LocalEffectLibrary library = data.library();
    std::string hash;
};

TEST_F(CatalogRecords, the_first_catalog_effect_bound_stays_the_default) {
    const auto v1 = library_test::binding_for(hash, 7, "1.0");
    auto v2 = v1;
    v2.effect.version = "2.0";
    v2.effect.name = "Gain Two";

    const LibraryEffect first = library.bind_catalog(v1);
    EXPECT_TRUE(first.default_binding);
    EXPECT_EQ(first.name, juce::String(v1.effect.name));
    ASSERT_TRUE(first.binding);
    EXPECT_EQ(*first.binding, v1);
    const LibraryEffect second = library.bind_catalog(v2);
    EXPECT_FALSE(second.default_binding);
    EXPECT_EQ(LocalEffectLibrary::read_catalog_binding(as_file(default_record())), v1);
    EXPECT_EQ(library.catalog_binding(hash, v1.effect.guid, "1.0"), v1);
    EXPECT_EQ(library.catalog_binding(hash, v1.effect.guid, "2.0"), v2);
    EXPECT_EQ(library.catalog_binding(hash, v1.effect.guid, "3.0"), std::nullopt);
    EXPECT_EQ(library_test::mode_of(library.root / catalog_record_name(v2)), 0600u);

    // The same catalog effect and version again rewrites both records.
    auto v1_renamed = v1;
    v1_renamed.effect.description = "Updated text";
    EXPECT_TRUE(library.bind_catalog(v1_renamed).default_binding);
    EXPECT_EQ(LocalEffectLibrary::read_catalog_binding(as_file(default_record())), v1_renamed);
}

TEST_F(CatalogRecords, nothing_is_written_for_an_effect_that_is_absent_or_changed) {
    const auto other = library_test::binding_for(std::string(64, 'c'), 3, "1");
    EXPECT_EQ(error_of([&] { library.bind_catalog(other); }), "Import the exact .so before associating its presentation");
    write_file(library.root / (hash + ".so"), "tampered bytes that no longer match");
    EXPECT_NE(error_of([&] { library.bind_catalog(library_test::binding_for(hash, 3, "1")); }), "");
    EXPECT_FALSE(fs::exists(default_record()));
    EXPECT_EQ(library_test::names_in(library.root).size(), 2u);  // the .so and its .name
}

TEST_F(CatalogRecords, a_linked_default_record_is_neither_read_nor_replaced) {
    write_file(data.path() / "elsewhere.json", "kept");
    fs::create_symlink(data.path() / "elsewhere.json", default_record());
    const LibraryEffect entry = library.bind_catalog(library_test::binding_for(hash, 5, "1"));
    EXPECT_FALSE(entry.default_binding);
    EXPECT_TRUE(fs::is_symlink(default_record()));
    EXPECT_EQ(read_file(data.path() / "elsewhere.json"), "kept");
}

TEST_F(CatalogRecords, lookups_refuse_malformed_identities) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "1"}, {std::string(65, 'g'), "1"}, {"guid", std::string(65, '1')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + "/" + c.second);
        EXPECT_THROW(library.catalog_binding(hash, c.first, c.second), std::invalid_argument);
    }
    EXPECT_THROW(library.catalog_binding("ABC", "guid", "1"), std::invalid_argument);
    EXPECT_EQ(library.catalog_binding(hash, std::string(64, 'g'), std::string(64, '1')), std::nullopt);
}

}  // namespace
}  // namespace orvex::plugin
