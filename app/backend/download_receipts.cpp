/*
 * Writes small JSON receipts that tie a catalog effect to the hash of its installed binary, and
 * later checks a list of effects against those receipts and the library. Recording verifies the
 * binary first, then takes the receipts lock and publishes one file whose name is a hash of the
 * effect's identity. Reconciling looks up the same names, reads the receipts strictly and verifies
 * binaries within a count and byte budget. There a bad receipt or binary marks just its own effect
 * as failed, while a cancel ends the whole call with an exception.
 */
#include "app/backend/download_receipts.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "app/backend/platform/exclusive_named_lock.hpp"
#include "app/model/artwork_address.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxReceiptBytes = 2048;
constexpr std::uint64_t kMaxReceipts = 4096;
constexpr std::uint64_t kMaxInventory = 4096;
// 512 MiB of binaries per reconcile call, against 128 MiB for a single binary below, so four of
// the largest use up the byte budget.
constexpr std::uint64_t kMaxVerifyBytes = 536870912;
constexpr std::uint32_t kMaxVerifications = 64;
constexpr std::uint64_t kMaxBinaryBytes = 134217728;

[[noreturn]] void refuse(const char* message) { throw std::runtime_error(message); }

std::string sha256_text(const std::string& text) {
    return juce::SHA256(text.data(), text.size()).toHexString().toStdString();
}

void regular_directory(const fs::path& folder, bool may_be_missing) {
    std::error_code error;
    // symlink_status does not follow links, so a link that points to a folder is refused. The
    // not-found case is tested before the error code, because a missing path may set both.
    const fs::file_status status = fs::symlink_status(folder, error);
    if (may_be_missing && status.type() == fs::file_type::not_found) return;
    if (error || status.type() != fs::file_type::directory) refuse("Receipt directory unavailable");
}

bool plain_text(const std::string& text, std::size_t minimum) {
    if (text.size() < minimum || text.size() > 64) return false;
    for (const char c : text) {
        // Compared as unsigned so that UTF-8 bytes from 0x80 up pass; as a signed char they would
        // be negative and fall below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

struct Receipt {
    std::string sha256;
    std::string version;
    std::string guid;
};

bool present(const juce::File& file) {
    std::error_code error;
    // A dangling link counts as present here, so it goes on to the strict read instead of being
    // taken for a missing receipt.
    return fs::exists(fs::symlink_status(files::path(file), error));
}

Receipt read_receipt(const juce::File& file, const catalog::Effect& effect) {
    const auto bytes = files::read(file, kMaxReceiptBytes);
    const json::Value root = json::parse(std::string(bytes.begin(), bytes.end()), 3);
    const json::Object& members = root.asObject();
    const auto member = [&](const char* name) -> const json::Value& {
        const auto found = members.find(name);
        if (found == members.end()) refuse("Invalid receipt identity");
        return found->second;
    };
    // Exactly six members, and all six are looked up by name below, so a receipt with an extra or
    // a missing one is refused. A new field needs a change here and in record.
    if (members.size() != 6) refuse("Invalid receipt identity");
    const json::Value& schema = member("schemaVersion");
    const json::Value& id = member("effectId");
    if (!schema.hasCanonicalUnsignedIntegerSyntax() || !id.hasCanonicalUnsignedIntegerSyntax() ||
        schema.asNumber() != 1 || id.asNumber() != effect.id || member("guid").asString() != effect.guid ||
        member("source").asString() != "owned-endpoint") {
        refuse("Invalid receipt identity");
    }
    Receipt receipt{member("sha256").asString(), member("version").asString(), member("guid").asString()};
    // The version may be empty but the guid may not. Whether the version fits the effect is left
    // to the callers, since a plain receipt may name another edition.
    if (!catalog::content_hash(receipt.sha256) || !plain_text(receipt.guid, 1) || !plain_text(receipt.version, 0)) {
        refuse("Invalid receipt fields");
    }
    return receipt;
}

std::mutex& receipts_mutex() {
    static std::mutex instance;
    return instance;
}

// The process-wide mutex and the folder's inter-process lock, released in reverse order.
platform::ExclusiveNamedLock receipts_lock(const juce::File& root) {
    // Hashing the folder path gives a lock name of fixed length without separators, and processes
    // that work on different folders do not block each other.
    return platform::ExclusiveNamedLock(receipts_mutex(),
                                        "orvex-download-receipts-" + sha256_text(root.getFullPathName().toStdString()),
                                        250, "Receipt library busy");
}

}  // namespace

const char* local_state_name(LocalDownloadState state) noexcept {
    switch (state) {
        case LocalDownloadState::NoRecord: return "No download record";
        case LocalDownloadState::Verified: return "Local hash verified";
        case LocalDownloadState::DifferentVersion: return "Different local version";
        case LocalDownloadState::FileMissing: return "Recorded file missing";
        case LocalDownloadState::VerificationFailed: return "Local verification failed";
        case LocalDownloadState::Deferred: return "Local check deferred";
    }
    return "Unknown";
}

juce::File DownloadReceipts::root() const {
    // A sibling of the library folder: for a library in /data/Effects the receipts are in
    // /data/Catalog/Downloads.
    return files::file(library_.root.parent_path() / "Catalog" / "Downloads");
}

juce::File DownloadReceipts::file_for(const catalog::Effect& effect) const {
    // Id 7 with guid abc hashes "7:abc", so a newer version overwrites the same receipt, and no
    // character of the guid reaches the file name.
    return root().getChildFile(juce::String(sha256_text(std::to_string(effect.id) + ":" + effect.guid)) + ".json");
}

juce::File DownloadReceipts::exact_file_for(const catalog::Effect& effect) const {
    // With the version added, as in "7:abc:1.2", each edition keeps a receipt of its own beside
    // the plain one.
    return root().getChildFile(
        juce::String(sha256_text(std::to_string(effect.id) + ":" + effect.guid + ":" + effect.version)) + ".json");
}

void DownloadReceipts::record(const catalog::Effect& original, const std::string& sha256, bool exact) const {
    const catalog::Effect effect = catalog::Effect::from_json(original.to_json());
    if (!catalog::content_hash(sha256)) refuse("Invalid receipt hash");
    regular_directory(library_.root, false);
    library_.verify_effect(sha256);
    const juce::File folder = root();
    const auto lock = receipts_lock(folder);
    // Both levels are checked for links or other non-folders before files::directory and the write
    // go through them; either may still be missing on first use.
    regular_directory(files::path(folder.getParentDirectory()), true);
    regular_directory(files::path(folder), true);
    files::directory(folder);
    const juce::File file = exact ? exact_file_for(effect) : file_for(effect);
    if (present(file)) {
        // A receipt is replaced only after it reads as a valid one for this same effect; a damaged
        // or foreign file stops the write and stays as it is.
        const Receipt existing = read_receipt(file, effect);
        if (exact && existing.version != effect.version) refuse("Invalid exact receipt edition");
    } else {
        // Only a new file adds to the folder, so overwriting skips the count. Any directory entry
        // counts, not just receipts: with 4095 present one more is accepted, with 4096 it is
        // refused. A listing error refuses too, because the count is then unknown.
        std::error_code error;
        std::uint64_t entries = 0;
        fs::directory_iterator it(files::path(folder), error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) ++entries;
        if (error || entries >= kMaxReceipts) refuse("Receipt capacity reached");
    }
    json::Object members;
    members.emplace("effectId", json::Value(static_cast<std::uint64_t>(effect.id)));
    members.emplace("guid", json::Value(effect.guid));
    members.emplace("schemaVersion", json::Value(std::uint64_t{1}));
    members.emplace("sha256", json::Value(sha256));
    members.emplace("source", json::Value("owned-endpoint"));
    members.emplace("version", json::Value(effect.version));
    const std::string text = json::stringify(json::Value(std::move(members)));
    files::publish(file, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::map<std::string, LocalDownload> DownloadReceipts::reconcile(const std::vector<catalog::Effect>& effects,
                                                                 CancelFlag cancel, std::uint64_t byte_budget,
                                                                 std::uint32_t verification_budget) const {
    if (effects.size() > kMaxInventory) refuse("Receipt inventory limit");
    // The caller's budgets can only lower the built-in caps, not raise them.
    std::uint32_t verifications = std::min(verification_budget, kMaxVerifications);
    std::uint64_t bytes_left = std::min(byte_budget, kMaxVerifyBytes);
    std::map<std::string, LocalDownload> out;
    const juce::File folder = root();
    for (const catalog::Effect& effect : effects) {
        if (cancelled(cancel)) throw TransferError(TransferFailure::cancelled);
        LocalDownload local;
        try {
            regular_directory(files::path(folder.getParentDirectory()), true);
            regular_directory(files::path(folder), true);
            // The plain receipt wins when its version matches, then the exact one, and last the
            // plain one of another version. Say the plain receipt records 2.0 and the catalog
            // lists 1.0: an exact receipt for 1.0 can give Verified, and without it the result is
            // DifferentVersion with 2.0 recorded.
            std::optional<Receipt> receipt;
            std::optional<Receipt> plain;
            if (present(file_for(effect))) plain = read_receipt(file_for(effect), effect);
            if (plain && plain->version == effect.version) {
                receipt = plain;
            } else if (present(exact_file_for(effect))) {
                receipt = read_receipt(exact_file_for(effect), effect);
                if (receipt->version != effect.version) refuse("Invalid exact receipt edition");
            } else {
                receipt = plain;
            }
            if (receipt) {
                // Set before the binary is looked at, so the version is also reported for missing,
                // deferred and failed files.
                local.recorded_version = receipt->version;
                regular_directory(library_.root, false);
                const fs::path binary = library_.root / (receipt->sha256 + ".so");
                std::error_code error;
                const fs::file_status status = fs::symlink_status(binary, error);
                if (status.type() == fs::file_type::not_found) {
                    local.state = LocalDownloadState::FileMissing;
                } else {
                    if (error || status.type() != fs::file_type::regular) refuse("Invalid recorded binary");
                    const std::uint64_t size = fs::file_size(binary);
                    if (size < 1 || size > kMaxBinaryBytes) refuse("Invalid recorded binary");
                    if (!library_.contains(receipt->sha256) || size < 52) refuse("Invalid recorded binary");
                    // Deferring one file does not end the pass. With 100 bytes left, a 60-byte
                    // file leaves 40, a 50-byte file is then deferred, and a later 30-byte file is
                    // still verified. The budget is spent before the check, so a failing file uses
                    // it up too.
                    if (verifications == 0 || bytes_left < size) {
                        local.state = LocalDownloadState::Deferred;
                    } else {
                        --verifications;
                        bytes_left -= size;
                        library_.verify_effect(receipt->sha256);
                        if (cancelled(cancel)) throw TransferError(TransferFailure::cancelled);
                        local.state = receipt->version == effect.version ? LocalDownloadState::Verified
                                                                         : LocalDownloadState::DifferentVersion;
                        LibraryEffect installed;
                        installed.id = receipt->sha256;
                        installed.name = juce::String::fromUTF8(effect.name.c_str());
                        // Takes the version from the receipt, not from the catalog, because that
                        // is the edition on disk when the two differ.
                        installed.catalog_identity = pedalboard::CatalogIdentity{receipt->guid, receipt->version};
                        try {
                            // The binding is optional: when it is missing, belongs to another id
                            // or cannot be read, the effect is returned without it and keeps its
                            // verified state.
                            if (auto binding = library_.catalog_binding(receipt->sha256, effect.guid, receipt->version);
                                binding && binding->effect.id == effect.id) {
                                installed.binding = std::make_shared<const catalog::Binding>(std::move(*binding));
                            }
                        } catch (const std::exception&) {
                        }
                        local.effect = std::move(installed);
                    }
                }
            }
        } catch (const TransferError&) {
            // Handlers are tried in order, so this one must come first for a cancel to leave the
            // function and not be recorded as a failed verification.
            throw;
        } catch (const std::exception&) {
            local.state = LocalDownloadState::VerificationFailed;
            local.effect.reset();
        }
        // emplace keeps the first entry, so a guid that is listed twice reports the result of its
        // first effect.
        out.emplace(effect.guid, std::move(local));
    }
    return out;
}

}  // namespace orvex::plugin::backend
