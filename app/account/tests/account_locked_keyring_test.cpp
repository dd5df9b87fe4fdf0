// The account page when the saved-login store cannot be used: run once with a keyring daemon
// whose default collection this program locks (after a login was saved in it), and once with
// no session bus at all. Either way the page signs in for this run only, shows the account's
// own keychain texts, and no password or token goes to a file.

#include <libsecret/secret.h>

#include <fstream>

#include "app/account/account_texts.hpp"
#include "page_fixture.hpp"

namespace orvex::plugin::account_test {
namespace {

using backend::testing::account_password;

// Locks the default collection of the session's Secret Service; false when there is none
// to reach (no session bus, no daemon).
bool lock_default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error != nullptr || service == nullptr) {
        if (error != nullptr) g_error_free(error);
        if (service != nullptr) g_object_unref(service);
        return false;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    bool locked = false;
    if (error == nullptr && collection != nullptr) {
        GList* objects = g_list_append(nullptr, collection);
        secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
        g_list_free(objects);
        locked = error == nullptr && secret_collection_get_locked(collection);
    }
    if (error != nullptr) g_error_free(error);
    if (collection != nullptr) g_object_unref(collection);
    g_object_unref(service);
    return locked;
}

bool secret_service_reachable() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    bool const reachable = error == nullptr && service != nullptr;
    if (error != nullptr) g_error_free(error);
    if (service != nullptr) g_object_unref(service);
    return reachable;
}

std::string contents(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class LockedKeyring : public PageFixture {
protected:
    void SetUp() override {
        PageFixture::SetUp();
        if (secret_service_reachable()) {
            // A login saved while the keyring was open, then the keyring locked.
            ASSERT_TRUE(sign_in("ann@example.com", true).signed_in);
            ASSERT_TRUE(store->load().has_value());
            ASSERT_TRUE(lock_default_collection());
            account = std::make_shared<backend::CustomerAccount>(store, backend::https_get, [this] { return now.load(); });
        }
        try {
            store->load();
            FAIL() << "the store still reads";
        } catch (std::exception const& failure) {
            ASSERT_STREQ(failure.what(), backend::kCredentialStorageFailure);
        }
    }
    std::vector<std::string> secrets() const { return {account_password, cloud.access, cloud.refresh}; }
};

TEST_F(LockedKeyring, the_page_signs_in_for_this_run_only_and_no_secret_reaches_a_file) {
    auto& p = make();
    p.restore_saved_login_on_startup();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(p.view.signed_in);
    EXPECT_EQ(shown(), "Saved login could not be restored. Unlock Keychain or sign in again; expired access tokens "
                       "require fresh sign-in.");

    type_sign_in("ann@example.com", account_password);
    p.remember.setToggleState(true, juce::dontSendNotification);
    p.submit_form();
    ASSERT_TRUE(idle());
    ASSERT_TRUE(p.view.signed_in);
    EXPECT_EQ(shown(), "Signed in as ann@example.com\n\nSigned in for this app session. To remember this account, "
                       "unlock Keychain and sign in again with Remember me selected.");

    p.sign_out_button.onClick();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(p.view.signed_in);
    EXPECT_EQ(shown(), "Signed out of memory, but the saved login could not be removed. Unlock Keychain and retry "
                       "Sign out / forget saved login.");

    // Nothing of the login went to a file: the only file the store keeps is its selection
    // (a fingerprint or "signed-out"), and no file holds the password or a token.
    std::error_code error;
    for (auto const& entry : fs::recursive_directory_iterator(data.path(), error)) {
        if (!entry.is_regular_file()) continue;
        auto const text = contents(entry.path());
        for (auto const& secret : secrets()) {
            ASSERT_FALSE(secret.empty());
            EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
        }
        if (entry.path().parent_path() == folder) {
            EXPECT_EQ(entry.path().filename(), "selected-session-v2");
            EXPECT_TRUE(text == "signed-out" || text.size() == 64) << text;
        }
    }

    // A new start still finds nothing to restore.
    page.reset();
    account = std::make_shared<backend::CustomerAccount>(store, backend::https_get, [this] { return now.load(); });
    auto& again = make();
    again.restore_saved_login_on_startup();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(again.view.signed_in);
}

}  // namespace
}  // namespace orvex::plugin::account_test
