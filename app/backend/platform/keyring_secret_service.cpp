// The keyring slot on the Secret Service through libsecret. Locked items are never
// unlocked here (that could prompt): a locked or missing keyring fails instead.

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/backend/auth.hpp"
#include "app/backend/credential_store.hpp"

namespace orvex::plugin::backend {
namespace {

// Upper bound in bytes, applied on both load and save so that a saved record is never too long to
// read back.
constexpr std::size_t kMaxRecord = 65536;
constexpr const char* kLabel = "Orvex Audio Desktop customer session";

// Every failure in the store ends in this one exception, so callers cannot tell a locked keyring
// from a refused write.
[[noreturn]] void keyring_unavailable() { throw std::runtime_error(kCredentialStorageFailure); }

// Static because libsecret keeps using the pointer; the entry with a null name ends the attribute
// list.
const SecretSchema* schema() {
    static const SecretSchema s = {kCredentialService,
                                   SECRET_SCHEMA_NONE,
                                   {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// These holders release libsecret and GLib results on every way out, including the throw in
// keyring_unavailable. They can be copied, and a copy would release the same pointer twice, so
// keep each one in its own scope.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
};
template <typename T>
struct GObjectHolder {
    T* object = nullptr;
    ~GObjectHolder() {
        if (object) g_object_unref(object);
    }
};
struct ListHolder {
    GList* list = nullptr;
    ~ListHolder() { g_list_free_full(list, g_object_unref); }
};
struct TableHolder {
    GHashTable* table = nullptr;
    ~TableHolder() {
        if (table) g_hash_table_unref(table);
    }
};

// Holds nothing but the slot name; each operation gets its own service reference and searches
// afresh.
class KeyringStore final : public CredentialStore {
public:
    explicit KeyringStore(std::string slot) : slot_(std::move(slot)) {}

    std::optional<std::string> load() override {
        GObjectHolder<SecretService> service{connect()};
        ListHolder items{search(service.object, SECRET_SEARCH_LOAD_SECRETS)};
        if (!items.list) {
            // Nothing found; a locked keyring might only be hiding it.
            GErrorHolder error;
            GObjectHolder<SecretCollection> collection{secret_collection_for_alias_sync(
                service.object, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error)};
            // Only a lookup without error and a collection that is not locked count as "no
            // record". A default collection that does not exist also gives an empty result here,
            // whereas save fails on it.
            if (error.error || (collection.object && secret_collection_get_locked(collection.object))) keyring_unavailable();
            return std::nullopt;
        }
        // Only the first match is read, even when the search returns several.
        auto* item = static_cast<SecretItem*>(items.list->data);
        if (secret_item_get_locked(item)) keyring_unavailable();
        SecretValue* value = secret_item_get_secret(item);
        if (!value) keyring_unavailable();
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Checked before copying; the value has no holder, so it is released by hand before the
        // throw.
        if (!bytes || length == 0 || length > kMaxRecord) {
            secret_value_unref(value);
            keyring_unavailable();
        }
        // Copied by length, which keeps embedded zero bytes, and before the release below, since
        // bytes points into the value.
        std::string record(bytes, length);
        secret_value_unref(value);  // libsecret wipes the secret memory it owns
        return record;
    }

    void save(const std::string& record) override {
        if (record.empty() || record.size() > kMaxRecord) keyring_unavailable();
        GObjectHolder<SecretService> service{connect()};
        GErrorHolder error;
        GObjectHolder<SecretCollection> collection{secret_collection_for_alias_sync(
            service.object, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.error)};
        // Tested before creating the item, because writing to a locked collection could prompt.
        if (error.error || !collection.object || secret_collection_get_locked(collection.object)) keyring_unavailable();
        TableHolder attributes{attributes_table()};
        SecretValue* value = secret_value_new(record.data(), static_cast<gssize>(record.size()), "text/plain");
        // With the replace flag, an item having the same attributes is overwritten, so repeated
        // saves do not pile up duplicates.
        GObjectHolder<SecretItem> item{secret_item_create_sync(collection.object, schema(), attributes.table, kLabel,
                                                               value, SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                               &error.error)};
        secret_value_unref(value);
        if (error.error || !item.object) keyring_unavailable();
    }

    void erase() override {
        GObjectHolder<SecretService> service{connect()};
        ListHolder items{search(service.object, SECRET_SEARCH_NONE)};
        // An empty list counts as success. A failure stops the loop without undoing earlier
        // deletions: with three items and the second locked, the first is gone and the third
        // remains.
        for (GList* at = items.list; at; at = at->next) {
            auto* item = static_cast<SecretItem*>(at->data);
            if (secret_item_get_locked(item)) keyring_unavailable();
            // Fresh for each item, since GLib expects the error pointer to be null on entry.
            GErrorHolder error;
            if (!secret_item_delete_sync(item, nullptr, &error.error) || error.error) keyring_unavailable();
        }
    }

private:
    // The caller owns the returned reference and puts it in a holder.
    static SecretService* connect() {
        GErrorHolder error;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error.error);
        if (error.error || !service) {
            if (service) g_object_unref(service);
            keyring_unavailable();
        }
        return service;
    }

    GHashTable* attributes_table() const {
        GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
        // The table borrows both strings and frees neither, so it must not outlive this object or
        // a change to slot_.
        g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(slot_.c_str()));
        return table;
    }

    // Every item of this slot, locked ones included (never unlocked).
    GList* search(SecretService* service, SecretSearchFlags load) const {
        TableHolder attributes{attributes_table()};
        GErrorHolder error;
        // Without the ALL flag libsecret returns at most one match, and erase would leave the
        // others behind.
        GList* items = secret_service_search_sync(
            service, schema(), attributes.table, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | load), nullptr,
            &error.error);
        if (error.error) {
            // No holder owns the list yet, so it is freed here before throwing.
            g_list_free_full(items, g_object_unref);
            keyring_unavailable();
        }
        return items;
    }

    std::string slot_;
};

}  // namespace

// Does not contact the service; an unavailable keyring shows up at the first load, save or erase.
std::shared_ptr<CredentialStore> make_keyring_store(std::string slot) {
    return std::make_shared<KeyringStore>(std::move(slot));
}

}  // namespace orvex::plugin::backend
