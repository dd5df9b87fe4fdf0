// The engine's import command imports models and impulse responses into the same library
// as the application's import: checked by what plays them, with the renderer and the
// model record, so the application lists them.

#include <gtest/gtest.h>

#include "app/library/local_effect_library.hpp"
#include "library_fixtures.hpp"
#include "pedalboard/model_renderers.hpp"
#include "platform/private_files.hpp"
#include "service/install/tests/run_program.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
namespace renderers = orvex::appliance::model_renderers;
using library_test::names_in;
using library_test::write_file;

class EngineImport : public ::testing::Test {
protected:
    void SetUp() override {
        if (!library_test::renderers_bundled()) GTEST_SKIP() << "this tree carries no renderer effects";
    }
    fs::path source(const std::string& name, const std::string& bytes) const {
        const fs::path path = data.path() / "Downloads" / name;
        write_file(path, bytes);
        return path;
    }
    // The command with the data folder's environment (inherited).
    install_test::Finished import(const std::string& kind, const std::string& slot, const fs::path& file) const {
        fs::create_directories(data.path() / "run");
        return install_test::run_program({ORVEX_ENGINE_IMPORT, "asset", kind, slot, file.string()}, {},
                                         data.path() / "run");
    }

    library_test::DataFolder data;
    LocalEffectLibrary library = data.library();
};

TEST_F(EngineImport, a_model_and_an_impulse_response_are_listed_as_the_application_imports_them) {
    const std::string nam = library_test::nam_model();
    const std::string ir = library_test::wav(0);
    const struct {
        const char* kind;
        const char* name;
        std::string bytes;
        std::string renderer;
    } cases[] = {{"nam", "Plexi.nam", nam, std::string(renderers::nam_renderer_identity())},
                 {"ir", "Mesa 4x12.WAV", ir, std::string(renderers::first_ir_renderer_identity())}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const fs::path file = source(c.name, c.bytes);
        const auto finished = import(c.kind, "0", file);
        ASSERT_EQ(finished.status, 0) << finished.err;
        const std::string hash = library_test::sha256_of(c.bytes);
        EXPECT_EQ(finished.out, hash + "  " + file.string() + "\n");
        EXPECT_TRUE(library.contains(c.renderer));

        // The application's scan lists it, from the model record the command wrote.
        const auto entries = library.entries();
        const auto found = std::find_if(entries.begin(), entries.end(),
                                        [&](const LibraryEffect& e) { return e.asset && e.asset->sha256 == hash; });
        ASSERT_NE(found, entries.end());
        EXPECT_EQ(found->id, c.renderer);
        EXPECT_EQ(found->name.toStdString(), fs::path(c.name).stem().string());
        ASSERT_TRUE(found->descriptor);
        EXPECT_TRUE(fs::is_regular_file(library.root / model_record_name(*found)));
        // The application's import of the same file finds the same record.
        EXPECT_EQ(library_identity(library.import_model(as_file(file), "", {})), library_identity(*found));
    }
    EXPECT_EQ(library.entries().size(), 2u);
}

TEST_F(EngineImport, refuses_what_cannot_play_with_the_workers_text_and_stores_nothing) {
    struct Case {
        std::string name;
        std::string kind;
        std::string bytes;
        std::string error;
    };
    std::vector<Case> cases;
    for (const auto& model : library_test::unplayable_models()) {
        cases.push_back({model.name, "nam", model.text, library_test::worker_refusal});
    }
    cases.push_back({"amp.json", "nam", library_test::nam_model(), "a nam file must be named *.nam"});
    cases.push_back({"cab.wav", "ir", library_test::wav(2048),
                     "This WAV has no usable audio in its first 1024 samples at 44.1 kHz (a long pre-delay or "
                     "silence). Choose a different impulse response."});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto finished = import(c.kind, "0", source(c.name, c.bytes));
        EXPECT_EQ(finished.status, 1);
        // The model code may log its loading steps first; the refusal is the last line.
        const std::string refusal = "orvex-engine-import: " + c.error + "\n";
        EXPECT_TRUE(finished.err.size() >= refusal.size() &&
                    finished.err.compare(finished.err.size() - refusal.size(), refusal.size(), refusal) == 0)
            << finished.err;
        EXPECT_EQ(finished.out, "");
        EXPECT_TRUE(names_in(library.assets_root()).empty());
        EXPECT_TRUE(library.entries().empty());
    }
}

TEST_F(EngineImport, a_cut_off_effect_is_refused_with_the_imports_text) {
    const std::string whole = library_test::gain_effect_bytes();
    fs::create_directories(data.path() / "run");
    const auto finished = install_test::run_program(
        {ORVEX_ENGINE_IMPORT, "effect", source("half.so", whole.substr(0, whole.size() / 2)).string()}, {},
        data.path() / "run");
    EXPECT_EQ(finished.status, 1);
    EXPECT_EQ(finished.err, "orvex-engine-import: This effect file is incomplete: it ends before the parts its header "
                            "lists. Copy or download the whole .so file again.\n");
    EXPECT_TRUE(!fs::exists(library.root) || names_in(library.root).empty());
}

// The command sweeps what killed imports (its own or the application's) left, as the
// application's import does.
TEST_F(EngineImport, sweeps_staging_files_and_folders_of_killed_imports) {
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const fs::path effect_staging = library.root / (".import-" + std::string(32, 'c') + ".tmp");
    const fs::path asset_staging = library.assets_root() / (".import-" + std::string(32, 'd') + ".tmp");
    for (const auto& file : {effect_staging, asset_staging}) {
        write_file(file, "partial copy");
        fs::last_write_time(file, old);
    }
    std::string folder = std::string(appliance::detail::private_temp_root) + "/" + import_stage_prefix + "XXXXXX";
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    write_file(fs::path(folder) / "source.nam", "partial copy");
    fs::last_write_time(folder, old);

    const auto finished = import("nam", "0", source("Plexi.nam", library_test::nam_model()));
    ASSERT_EQ(finished.status, 0) << finished.err;
    EXPECT_FALSE(fs::exists(effect_staging));
    EXPECT_FALSE(fs::exists(asset_staging));
    EXPECT_FALSE(fs::exists(folder));
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace orvex::plugin
