// Runs under with_keyring.sh: a private D-Bus session with an unlocked keyring.
#include "app/backend/credential_store.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "app/backend/files.hpp"
#include "app/backend/tests/support/failure.hpp"
#include "platform/data_folder.hpp"

using namespace orvex::plugin::backend;
using orvex::plugin::backend::testing::failure;
namespace fs = std::filesystem;

namespace {

std::string slot_name(const char* role) {
    return std::string("test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + role;
}

class BackendCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("orvex-credentials-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        selection = folder / "Session" / "selected-session-v2";
        legacy = make_keyring_store(slot_name("legacy"));
        selected = make_keyring_store(slot_name("selected"));
        store = make_selected_login_store(legacy, selected, selection);
    }
    void TearDown() override {
        fs::remove_all(folder);
    }
    std::string selection_text() const {
        std::ifstream in(selection, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write_selection(const std::string& text) const {
        fs::create_directories(selection.parent_path());
        std::ofstream(selection, std::ios::binary) << text;
    }

    fs::path folder, selection;
    std::shared_ptr<CredentialStore> legacy, selected, store;
};

TEST_F(BackendCredentials, a_keyring_slot_saves_replaces_and_erases_one_record) {
    EXPECT_EQ(legacy->load(), std::nullopt);
    legacy->save("first");
    legacy->save("second");
    EXPECT_EQ(legacy->load(), "second");
    EXPECT_EQ(selected->load(), std::nullopt) << "slots are separate";
    EXPECT_TRUE(legacy->replace("not the saved one", "third")) << "a plain slot always replaces";
    EXPECT_EQ(legacy->load(), "third");
    legacy->erase();
    EXPECT_EQ(legacy->load(), std::nullopt);
    legacy->erase();

    EXPECT_EQ(failure([&] { legacy->save(""); }), kCredentialStorageFailure);
    EXPECT_EQ(failure([&] { legacy->save(std::string(65537, 'x')); }), kCredentialStorageFailure);
    legacy->save(std::string(65536, 'x'));
    EXPECT_EQ(legacy->load()->size(), 65536u);
    legacy->erase();
}

TEST_F(BackendCredentials, the_legacy_slot_is_read_only_until_a_selection_exists) {
    legacy->save("old login");
    EXPECT_EQ(store->load(), "old login");
    EXPECT_FALSE(fs::exists(selection));

    store->save("new login");
    EXPECT_EQ(store->load(), "new login");
    EXPECT_EQ(legacy->load(), "old login") << "the legacy slot is left alone";
    EXPECT_EQ(selection_text().size(), 64u);
    EXPECT_EQ(files::read(files::file(selection), 64).size(), 64u);
    EXPECT_EQ(fs::status(selection).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    selected->erase();
    EXPECT_EQ(store->load(), std::nullopt) << "the legacy record came back";
    legacy->erase();
}

TEST_F(BackendCredentials, the_selection_decides_what_loads) {
    selected->save("kept");
    write_selection("signed-out");
    EXPECT_EQ(store->load(), std::nullopt);
    write_selection(std::string(64, 'a'));
    EXPECT_EQ(store->load(), std::nullopt) << "a record of another fingerprint";

    const struct {
        const char* name;
        std::string text;
        const char* message;
    } bad[] = {
        {"upper-case digits", std::string(64, 'A'), kCredentialStorageFailure},
        {"63 digits", std::string(63, 'a'), kCredentialStorageFailure},
        {"line end", std::string(64, 'a') + "\n", "Cache file is missing, linked or oversized"},
        {"empty", "", "Cache file is missing, linked or oversized"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.name);
        write_selection(c.text);
        EXPECT_EQ(failure([&] { store->load(); }), c.message);
    }
    fs::remove(selection);
    std::ofstream(folder / "elsewhere") << "signed-out";
    fs::create_symlink(folder / "elsewhere", selection);
    EXPECT_EQ(failure([&] { store->load(); }), "Cache file is missing, linked or oversized");
    selected->erase();
}

TEST_F(BackendCredentials, erase_signs_out_first_and_removes_the_right_slot) {
    legacy->save("old login");
    store->erase();
    EXPECT_EQ(selection_text(), "signed-out");
    EXPECT_EQ(legacy->load(), std::nullopt);

    store->save("new login");
    legacy->save("untouched");
    store->erase();
    EXPECT_EQ(selection_text(), "signed-out");
    EXPECT_EQ(selected->load(), std::nullopt);
    EXPECT_EQ(legacy->load(), "untouched") << "with a selection the legacy slot is not erased";
    legacy->erase();

    fs::remove_all(folder);
    store->erase();  // nothing anywhere
    EXPECT_EQ(selection_text(), "signed-out");
}

TEST_F(BackendCredentials, replace_compares_before_it_writes) {
    store->save("mine");
    const std::string before = selection_text();
    EXPECT_FALSE(store->replace("someone else's", "next"));
    EXPECT_EQ(selection_text(), before);
    EXPECT_EQ(selected->load(), "mine");

    EXPECT_TRUE(store->replace("mine", "next"));
    EXPECT_EQ(store->load(), "next");
    EXPECT_NE(selection_text(), before);

    store->erase();
    EXPECT_FALSE(store->replace("next", "again")) << "nothing saved";

    // A legacy record is carried over into the selected slot by the first replace.
    fs::remove_all(folder);
    legacy->save("legacy");
    EXPECT_TRUE(store->replace("legacy", "carried"));
    EXPECT_EQ(selected->load(), "carried");
    EXPECT_EQ(store->load(), "carried");
    legacy->erase();
    selected->erase();
}

std::string text_of(const fs::path& path) {
    const std::vector<std::uint8_t> bytes = files::read(files::file(path), 64);
    return {bytes.begin(), bytes.end()};
}

class MemoryStore final : public CredentialStore {
public:
    std::optional<std::string> load() override { return record; }
    void save(const std::string& next) override { record = next; }
    void erase() override { record.reset(); }
    std::optional<std::string> record;
};

TEST(BackendCredentialsSelection, lives_in_the_data_folder_and_reads_the_earlier_one_until_it_publishes) {
    EXPECT_EQ(default_selection_file(), orvex::platform::user_data_folder() / "Session" / "selected-session-v2");
    const fs::path earlier_folder = orvex::platform::earlier_user_data_folder();
    EXPECT_EQ(earlier_selection_file(),
              earlier_folder.empty() ? fs::path() : earlier_folder / "Session" / "selected-session-v2");

    const fs::path folder = fs::temp_directory_path() / ("orvex-selection-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    const fs::path now = folder / "now" / "Session" / "selected-session-v2";
    const fs::path earlier = folder / "before" / "Session" / "selected-session-v2";
    const auto legacy = std::make_shared<MemoryStore>();
    const auto selected = std::make_shared<MemoryStore>();
    make_selected_login_store(legacy, selected, earlier)->save("signed in before");
    const std::string published = text_of(earlier);
    legacy->record = "legacy record";

    const auto store = make_selected_login_store(legacy, selected, now, earlier);
    EXPECT_EQ(store->load(), "signed in before");  // the earlier selection decides
    EXPECT_FALSE(fs::exists(now));
    store->erase();
    EXPECT_EQ(text_of(now), "signed-out");
    EXPECT_EQ(store->load(), std::nullopt);
    EXPECT_EQ(text_of(earlier), published);  // never written
    fs::remove_all(folder);
}

// Last in this program: locks the keyring for good.
TEST_F(BackendCredentials, zz_a_locked_keyring_fails_and_writes_no_plain_copy) {
    selected->save("saved before the lock");
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_NE(collection, nullptr);
    GList* objects = g_list_append(nullptr, collection);
    ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    const std::string secret = "locked-keyring-secret-token";
    EXPECT_EQ(failure([&] { selected->save(secret); }), kCredentialStorageFailure);
    EXPECT_EQ(failure([&] { selected->load(); }), kCredentialStorageFailure);
    EXPECT_EQ(failure([&] { selected->erase(); }), kCredentialStorageFailure);
    EXPECT_EQ(failure([&] { legacy->save(secret); }), kCredentialStorageFailure);

    for (const fs::path& root : {fs::path(std::getenv("HOME")), folder}) {
        if (!fs::exists(root)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string content{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
        }
    }
}

TEST(BackendCredentialsNoKeyring, every_operation_fails_with_the_storage_text) {
    const auto slot = make_keyring_store("test.absent");
    EXPECT_EQ(failure([&] { slot->load(); }), kCredentialStorageFailure);
    EXPECT_EQ(failure([&] { slot->save("record"); }), kCredentialStorageFailure);
    EXPECT_EQ(failure([&] { slot->erase(); }), kCredentialStorageFailure);
}

}  // namespace
