/*
 * Saves, loads and replaces the presentation record kept beside a library effect, and checks both
 * the returned values and the JSON file on disk. The fixture gives each test its own data folder,
 * one effect entry and a filled sample record. Tests that need a broken or stale state write the
 * file directly or rearrange the folder, then go back through the backend functions. Refused saves
 * surface as an error code, while unreadable records load as a null pointer.
 */
#include <gtest/gtest.h>

#include "app/library/local_effect_library.hpp"
#include "app/library/model_presentation.hpp"
#include "library_test_support.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

using library_test::error_of;
using library_test::hash_of;
using library_test::read_file;
using library_test::write_file;
namespace fs = std::filesystem;

class ModelPresentationTest : public ::testing::Test {
protected:
    library_test::DataFolder data;
    LocalEffectLibrary library = data.library();
    LibraryEffect entry{.id = std::string(orvex::appliance::model_renderers::nam_renderer_identity()),
                        .asset = orvex::appliance::AssetReference{0, hash_of('b'), "nam", 1000}};
    // Rebuilds the record's path by hand from the entry's id, kind and asset hash. It has to match
    // the name the backend uses, since some tests plant files here and expect them to be loaded.
    fs::path file() const {
        return data.data_root() / "ModelPresentation" / (entry.id + "-nam-" + hash_of('b') + ".json");
    }
    static ModelPresentation sample() {
        ModelPresentation p;
        p.name = "Plexi";
        p.label = "Crunch";
        p.pack = "British Stacks";
        p.author = "Tone maker";
        p.gear = "amp";
        p.cover = hash_of('c');
        p.artworkReady = true;
        p.coverExpected = true;
        return p;
    }
};

TEST_F(ModelPresentationTest, a_saved_record_loads_back_and_omits_false_expectations) {
    backend::save_model_presentation(library, entry, sample());
    const auto loaded = backend::load_model_presentation(library, entry);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(*loaded, sample());
    const std::string text = read_file(file());
    EXPECT_NE(text.find("\"coverExpected\":true"), std::string::npos);
    // sample() leaves avatarExpected at its default, so the key must be absent rather than written
    // as false.
    EXPECT_EQ(text.find("avatarExpected"), std::string::npos);
    EXPECT_EQ(library_test::mode_of(file()), 0600u);

    LibraryEffect with = entry;
    with.presentation = loaded;
    // The answer depends on the attached presentation: the same entry without one needs nothing.
    EXPECT_TRUE(backend::needs_tone3000_artwork_rehydration(with));
    EXPECT_FALSE(backend::needs_tone3000_artwork_rehydration(entry));
}

TEST_F(ModelPresentationTest, refused_records_leave_the_stored_one) {
    backend::save_model_presentation(library, entry, sample());
    const std::string before = read_file(file());
    auto long_label = sample();
    long_label.label = std::string(257, 'x');
    auto tab = sample();
    tab.name = "Tab\there";
    auto upper = sample();
    upper.cover = std::string(64, 'C');
    // Each record differs from the accepted sample in one field, so a refusal can be put down to
    // that field.
    for (const auto& bad : {long_label, tab, upper}) {
        EXPECT_EQ(error_of([&] { backend::save_model_presentation(library, entry, bad); }),
                  backend::model_presentation_refused);
    }
    EXPECT_EQ(read_file(file()), before);
    // An entry without an asset cannot hold a record: saving is refused, loading yields null.
    const LibraryEffect plain{.id = hash_of('a')};
    EXPECT_EQ(error_of([&] { backend::save_model_presentation(library, plain, sample()); }),
              backend::model_presentation_refused);
    EXPECT_EQ(backend::load_model_presentation(library, plain), nullptr);
}

TEST_F(ModelPresentationTest, stored_files_that_break_a_rule_load_as_nothing) {
    const std::string identity = library_identity(entry);
    const std::string base = "\"name\":\"n\",\"label\":\"\",\"pack\":\"\",\"author\":\"\",\"gear\":\"\",\"cover\":\"\",\"avatar\":\"\"";
    const std::string minimal = "{\"version\":1,\"identity\":\"" + identity + "\"," + base + "}";
    // The smallest accepted file, with the optional members left out. It shows that the cases
    // below fail through their one change and not through the shared base.
    write_file(file(), minimal);
    const auto loaded = backend::load_model_presentation(library, entry);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->artworkSource, "");
    EXPECT_FALSE(loaded->artworkReady || loaded->tone3000 || loaded->coverExpected || loaded->avatarExpected);

    // In order: a version written as 1.0, another version, another effect's identity, a string
    // where a flag belongs, an uppercase avatar hash and an oversized padding member. For the
    // avatar, cutting two characters off base removes its empty quotes so that a new value can
    // follow the colon.
    const std::string cases[] = {
        "{\"version\":1.0,\"identity\":\"" + identity + "\"," + base + "}",
        "{\"version\":2,\"identity\":\"" + identity + "\"," + base + "}",
        "{\"version\":1,\"identity\":\"" + hash_of('e') + ":nam:" + hash_of('b') + "\"," + base + "}",
        "{\"version\":1,\"identity\":\"" + identity + "\"," + base + ",\"tone3000\":\"yes\"}",
        "{\"version\":1,\"identity\":\"" + identity + "\"," + base.substr(0, base.size() - 2) + "\"" +
            std::string(64, 'A') + "\"}",
        "{\"version\":1,\"identity\":\"" + identity + "\"," + base + ",\"pad\":\"" + std::string(16400, ' ') + "\"}",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        write_file(file(), text);
        EXPECT_EQ(backend::load_model_presentation(library, entry), nullptr);
    }
}

TEST_F(ModelPresentationTest, replace_writes_only_over_the_expected_record) {
    auto next = sample();
    next.tone3000 = true;
    // With nothing stored there is no record to match, so the replace must not create one.
    EXPECT_FALSE(backend::replace_model_presentation(library, entry, sample(), next));
    EXPECT_FALSE(fs::exists(file()));
    backend::save_model_presentation(library, entry, sample());
    auto stale = sample();
    // A single differing flag is enough to make the expected record stale.
    stale.artworkReady = false;
    EXPECT_FALSE(backend::replace_model_presentation(library, entry, stale, next));
    EXPECT_EQ(*backend::load_model_presentation(library, entry), sample());
    EXPECT_TRUE(backend::replace_model_presentation(library, entry, sample(), next));
    EXPECT_EQ(*backend::load_model_presentation(library, entry), next);
}

TEST_F(ModelPresentationTest, a_linked_folder_on_the_path_refuses_saves_and_loads) {
    backend::save_model_presentation(library, entry, sample());
    // The moved folder still holds a valid record, so the null result comes from the link and not
    // from a missing file.
    fs::rename(data.data_root() / "ModelPresentation", data.path() / "moved");
    fs::create_directory_symlink(data.path() / "moved", data.data_root() / "ModelPresentation");
    EXPECT_EQ(backend::load_model_presentation(library, entry), nullptr);
    EXPECT_EQ(error_of([&] { backend::save_model_presentation(library, entry, sample()); }),
              backend::model_presentation_refused);
}

}  // namespace
}  // namespace orvex::plugin
