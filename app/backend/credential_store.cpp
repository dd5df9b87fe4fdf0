/*
 * Picks the current login out of two keyring slots with the help of a small selection file: a
 * record from the selected slot is handed out only when its SHA-256 equals the fingerprint stored
 * there. With no selection file in either place, loads go to the legacy slot; the first save
 * publishes a fingerprint, and from then on the selected slot is read. Since writers change the
 * selection first and the keyring second, a stop between the two steps reads as no login, not as a
 * stale one.
 */
#include "app/backend/credential_store.hpp"

#include <stdexcept>
#include <system_error>

#include "app/backend/auth.hpp"
#include "app/backend/files.hpp"
#include "engine/catalog/sha256.hpp"
#include "platform/data_folder.hpp"

namespace orvex::plugin::backend {
namespace fs = std::filesystem;

bool CredentialStore::replace(const std::string&, const std::string& next) {
    save(next);
    return true;
}

namespace {

constexpr std::string_view kSignedOut = "signed-out";

[[noreturn]] void unavailable() { throw std::runtime_error(kCredentialStorageFailure); }

std::string fingerprint(const std::string& record) {
    using namespace orvex::appliance::detail;
    const auto digest = sha256_bytes(std::string_view(record));
    return hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

bool lower_hex_64(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

class SelectedLoginStore final : public CredentialStore {
public:
    SelectedLoginStore(std::shared_ptr<CredentialStore> legacy, std::shared_ptr<CredentialStore> selected,
                       fs::path selection_file, fs::path earlier_selection_file)
        : legacy_(std::move(legacy)),
          selected_(std::move(selected)),
          selection_file_(std::move(selection_file)),
          earlier_selection_file_(std::move(earlier_selection_file)) {}

    std::optional<std::string> load() override {
        const std::optional<std::string> selection = read_selection();
        if (!selection) return legacy_->load();
        // Signed out is an answer of its own and does not fall back to the legacy slot, where an
        // old record could otherwise bring the login back.
        if (*selection == kSignedOut) return std::nullopt;
        std::optional<std::string> record = selected_->load();
        if (!record) return std::nullopt;
        // A mismatch means the slot holds some record other than the one last published, for
        // example while another process is between publishing and saving. It counts as no login,
        // not as an error.
        if (fingerprint(*record) == *selection) return record;
        clear_secret(*record);
        return std::nullopt;
    }

    void save(const std::string& record) override {
        // If the keyring save then throws, the new fingerprint stays published, so load finds no
        // matching record until a later save succeeds.
        publish_selection(fingerprint(record));
        selected_->save(record);
    }

    bool replace(const std::string& expected, const std::string& next) override {
        std::optional<std::string> current = load();
        if (!current) return false;
        const bool same = *current == expected;
        clear_secret(*current);
        if (!same) return false;
        publish_selection(fingerprint(next));
        selected_->save(next);
        return true;
    }

    void erase() override {
        // Must be read before publishing, which itself creates a selection and would make this
        // true in both cases. An invalid selection text throws here, before anything has changed.
        const bool existed = read_selection().has_value();
        publish_selection(std::string(kSignedOut));
        if (existed) {
            selected_->erase();
        } else {
            legacy_->erase();
        }
    }

private:
    // The default is looked up on each call, not at construction, so a missing data folder fails
    // the operation that needs it.
    fs::path path() const { return selection_file_.empty() ? default_selection_file() : selection_file_; }

    fs::path earlier_path() const {
        return selection_file_.empty() ? earlier_selection_file() : earlier_selection_file_;
    }

    static bool absent(const fs::path& where) {
        std::error_code error;
        // Only a definite not-found counts as absent. After another status error the file is still
        // read, instead of quietly falling back to the legacy slot.
        return fs::symlink_status(where, error).type() == fs::file_type::not_found;
    }

    std::optional<std::string> read_selection() const {
        fs::path where = path();
        if (absent(where)) {
            // Kept where an earlier version published it, until a selection is published here.
            where = earlier_path();
            if (where.empty() || absent(where)) return std::nullopt;
        }
        // Both valid texts fit the limit: a fingerprint has 64 characters, the signed-out mark 10.
        // A trailing newline would make either one invalid.
        const std::vector<std::uint8_t> bytes = files::read(files::file(where), 64);
        std::string text(bytes.begin(), bytes.end());
        if (text != kSignedOut && !lower_hex_64(text)) unavailable();
        return text;
    }

    void publish_selection(const std::string& text) const {
        files::publish(files::file(path()), std::vector<std::uint8_t>(text.begin(), text.end()));
    }

    std::shared_ptr<CredentialStore> legacy_;
    std::shared_ptr<CredentialStore> selected_;
    fs::path selection_file_;
    fs::path earlier_selection_file_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_selected_login_store(std::shared_ptr<CredentialStore> legacy,
                                                           std::shared_ptr<CredentialStore> selected,
                                                           fs::path selection_file, fs::path earlier_selection_file) {
    return std::make_shared<SelectedLoginStore>(std::move(legacy), std::move(selected), std::move(selection_file),
                                                std::move(earlier_selection_file));
}

std::shared_ptr<CredentialStore> make_credential_store() {
    return make_selected_login_store(make_keyring_store("production"),
                                     make_keyring_store("production.selected-session.v2"));
}

fs::path default_selection_file() {
    const fs::path data = orvex::platform::user_data_folder();
    if (data.empty()) unavailable();
    return data / "Session" / "selected-session-v2";
}

fs::path earlier_selection_file() {
    const fs::path data = orvex::platform::earlier_user_data_folder();
    // Empty tells read_selection to skip this place; only the default folder, which publishing
    // needs, is required to exist.
    if (data.empty()) return {};
    return data / "Session" / "selected-session-v2";
}

}  // namespace orvex::plugin::backend
