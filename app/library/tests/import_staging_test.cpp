// Imports on a full disk, and the sweep of what killed imports left behind: staging copies
// in the Effects and Assets folders, model-record staging files and private folders in the
// system temporary folder, removed only when old and unlocked.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "app/library/local_effect_library.hpp"
#include "app/library/playback_checks.hpp"
#include "catalog/import_staging.hpp"
#include "full_disk.hpp"
#include "library_fixtures.hpp"
#include "platform/private_files.hpp"

namespace orvex::plugin {
namespace {

namespace fs = std::filesystem;
using library_test::error_of;
using library_test::names_in;
using library_test::write_file;

constexpr auto an_hour_ago = [] { return fs::file_time_type::clock::now() - std::chrono::hours(1); };

void age(const fs::path& path) { fs::last_write_time(path, an_hour_ago()); }

// A file held locked as a live importer holds its staging file.
class Held {
public:
    explicit Held(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) { ::flock(fd_, LOCK_EX); }
    ~Held() { ::close(fd_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    int fd_;
};

class ImportStagingSweep : public ::testing::Test {
protected:
    library_test::DataFolder data;
    LocalEffectLibrary library = data.library();
    std::vector<fs::path> temp_folders;

    void TearDown() override {
        for (const auto& folder : temp_folders) {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }
    // A folder in the system temporary folder named `prefix` + a unique tail, holding `file`.
    fs::path temp_folder(const std::string& prefix, const std::string& file) {
        std::string pattern = std::string(appliance::detail::private_temp_root) + "/" + prefix + "XXXXXX";
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        temp_folders.emplace_back(pattern);
        if (!file.empty()) write_file(temp_folders.back() / file, "staged bytes");
        return temp_folders.back();
    }
};

TEST_F(ImportStagingSweep, a_scan_removes_only_old_unlocked_staging_of_killed_imports) {
    const fs::path effects = library.root, assets = library.assets_root();
    fs::create_directories(effects);
    fs::create_directories(assets);
    const std::string hex32(32, 'a'), hex16(16, 'b');
    struct Case {
        fs::path path;
        bool old;
        bool locked;
        bool removed;
    };
    std::vector<Case> cases = {
        {effects / (".import-" + hex32 + ".tmp"), true, false, true},   // an effect import killed midway
        {assets / (".import-" + hex32 + ".tmp"), true, false, true},    // a model import killed midway
        {effects / (".publish-" + hex16 + ".tmp"), true, false, true},  // a record or name being published
        {effects / ((std::string(64, 'c') + "-nam-" + std::string(64, 'd') + ".orvexmodel_temp3f9a0c.json")), true, false,
         true},                                                        // an earlier version's record staging
        {effects / (".import-" + std::string(32, '1') + ".tmp"), false, false, false},  // too recent to judge
        {assets / (".import-" + std::string(32, '2') + ".tmp"), true, true, false},     // a live import holds it
        {effects / (std::string(64, 'e') + ".so"), true, false, false},                 // a real effect
        {effects / "notes.orvexmodel_temp.json", true, false, false},                   // not a staging name
    };
    for (const auto& c : cases) {
        write_file(c.path, "partial copy");
        if (c.old) age(c.path);
    }
    // A link under a staging name is not a staging file of ours.
    const fs::path link = effects / (".import-" + std::string(32, '3') + ".tmp");
    fs::create_symlink(cases.back().path, link);
    std::vector<std::unique_ptr<Held>> held;
    for (const auto& c : cases)
        if (c.locked) held.push_back(std::make_unique<Held>(c.path));

    // Private folders of imports in the system temporary folder.
    const fs::path killed = temp_folder(import_stage_prefix, "source.nam");
    const fs::path running = temp_folder(import_stage_prefix, "source.wav");
    const fs::path fresh = temp_folder(import_stage_prefix, "source.nam");
    const fs::path earlier = temp_folder("orvex-engine-", "source.namb");  // an earlier version's
    const fs::path session = temp_folder("orvex-engine-", "kova.sock");   // not an import's folder
    for (const auto& folder : {killed, running, earlier, session}) age(folder);
    const Held live(running);

    (void)library.entries();  // a library scan
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), !c.removed);
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_TRUE(fs::exists(running / "source.wav"));
    EXPECT_TRUE(fs::exists(fresh / "source.nam"));
    EXPECT_TRUE(fs::exists(session / "kova.sock"));
}

TEST_F(ImportStagingSweep, an_import_sweeps_first_and_leaves_no_staging_of_its_own) {
    const fs::path stale = library.root / (".import-" + std::string(32, 'f') + ".tmp");
    write_file(stale, "partial copy");
    age(stale);
    const fs::path killed = temp_folder(import_stage_prefix, "source.wav");
    age(killed);
    const std::string bytes = library_test::gain_effect_bytes();
    write_file(data.path() / "gain.so", bytes);
    const std::string hash = library.import_effect(as_file(data.path() / "gain.so"), {}).id;
    EXPECT_EQ(names_in(library.root), (std::vector<std::string>{hash + ".name", hash + ".so"}));
    EXPECT_FALSE(fs::exists(killed));

    if (!playback_checks::available() || !library_test::renderers_bundled()) return;
    const fs::path stale_asset = library.assets_root() / (".import-" + std::string(32, 'e') + ".tmp");
    write_file(stale_asset, "partial copy");
    age(stale_asset);
    const std::string nam = library_test::nam_model();
    write_file(data.path() / "amp.nam", nam);
    const LibraryEffect amp = library.import_model(as_file(data.path() / "amp.nam"), "", {});
    EXPECT_EQ(names_in(library.assets_root()), (std::vector<std::string>{amp.asset->sha256 + ".nam"}));
    for (const auto& name : names_in(library.root)) EXPECT_NE(name[0], '.') << name;
}

// The data folder on a small file system that is full: an import says so in its own words
// and leaves no partial copy, record or staging file behind; what was there stays.
TEST(ImportOnAFullDisk, says_there_is_not_enough_space_and_leaves_nothing) {
    library_test::DataFolder data;
    library_test::FullDisk disk(data.data_root(), 16 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const LocalEffectLibrary library = data.library();
    const std::string effect = library_test::gain_effect_bytes();
    write_file(data.path() / "gain.so", effect);
    ASSERT_TRUE(disk.full());
    EXPECT_EQ(error_of([&] { library.import_effect(as_file(data.path() / "gain.so"), {}); }), appliance::storage_full_text);
    EXPECT_TRUE(names_in(library.root).empty());
    EXPECT_EQ(disk.names(), (std::vector<std::string>{"Effects"}));

    if (!playback_checks::available() || !library_test::renderers_bundled()) return;
    // With room, a first model installs its renderer and record; then the disk fills up.
    disk.empty();
    write_file(data.path() / "first.nam", library_test::nam_model(1));
    write_file(data.path() / "second.nam", library_test::nam_model(2));
    const LibraryEffect first = library.import_model(as_file(data.path() / "first.nam"), "", {});
    const auto effects_before = names_in(library.root);
    disk.fill();
    ASSERT_TRUE(disk.full());
    EXPECT_EQ(error_of([&] { library.import_model(as_file(data.path() / "second.nam"), "", {}); }),
              appliance::storage_full_text);
    EXPECT_EQ(names_in(library.root), effects_before);
    EXPECT_EQ(names_in(library.assets_root()), (std::vector<std::string>{first.asset->sha256 + ".nam"}));
    // And once there is room again, the same file imports.
    disk.empty();
    EXPECT_TRUE(library.import_model(as_file(data.path() / "second.nam"), "", {}).asset);
}

}  // namespace
}  // namespace orvex::plugin
