#pragma once

// The saved login: one saved-login record that survives a restart when the user chose to
// be remembered, kept in the user's keyring (the Secret Service) and never anywhere else.
// When the keyring cannot be used, every operation fails with
// "Secure session storage is unavailable or locked. No plaintext fallback was used."
//
// The production store wraps two keyring slots with a selection file holding the
// fingerprint (SHA-256) of the record last published, or "signed-out", so several
// processes of the user that share the keyring items never pick up a record that is not
// the one last published. The selection is always published before the keyring changes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orvex::plugin::backend {

inline constexpr const char* kCredentialStorageFailure =
    "Secure session storage is unavailable or locked. No plaintext fallback was used.";
inline constexpr const char* kCredentialService = "com.orvexaudio.desktop.customer-session.v1";

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The saved record, or nothing when none is saved.
    virtual std::optional<std::string> load() = 0;
    // Stores the record (1 to 65536 bytes), replacing any saved one.
    virtual void save(const std::string& record) = 0;
    // Stores `next` only when the saved record equals `expected`; true when stored.
    virtual bool replace(const std::string& expected, const std::string& next);
    // Removes the saved record; succeeds when there is none.
    virtual void erase() = 0;
};

// The keyring item of one slot (service kCredentialService, account = slot).
std::shared_ptr<CredentialStore> make_keyring_store(std::string slot);
// The selecting wrapper; an empty selection path means the default one (and the earlier
// default one as `earlier_selection_file`). While there is no selection file at all, the
// earlier selection file, when named, is read in its place; a selection is only ever
// published to the selection file.
std::shared_ptr<CredentialStore> make_selected_login_store(std::shared_ptr<CredentialStore> legacy,
                                                           std::shared_ptr<CredentialStore> selected,
                                                           std::filesystem::path selection_file = {},
                                                           std::filesystem::path earlier_selection_file = {});
// The production store: slot "production" read while no selection exists, every write to
// slot "production.selected-session.v2", with the default selection file.
std::shared_ptr<CredentialStore> make_credential_store();

// <data folder>/Session/selected-session-v2 with the data folder of
// orvex::platform::user_data_folder. Throws the storage failure when there is none.
std::filesystem::path default_selection_file();
// The same file in orvex::platform::earlier_user_data_folder, where earlier versions kept
// it; empty when there is no such folder.
std::filesystem::path earlier_selection_file();

}  // namespace orvex::plugin::backend
