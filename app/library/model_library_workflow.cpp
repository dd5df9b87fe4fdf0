/*
 * Lists the account's model packs, downloads variants into the local effect library and finds them
 * again later through receipts. sync produces a view stamped with the account key and session
 * epoch, and later calls refuse a view whose stamp no longer fits the session. Network replies
 * pass through request, which checks the session before and after the transfer. A download
 * compares metadata, fetches the payload, compares metadata again, then imports the file and
 * writes a receipt into the account's folder under "ModelLibrary". Writes to that folder run
 * inside publish_if_current, so they are tied to the session that started the work.
 */
#include "app/library/model_library_workflow.hpp"

#include <filesystem>
#include <system_error>

#include <juce_cryptography/juce_cryptography.h>

#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "app/backend/settings.hpp"
#include "app/backend/transport.hpp"
#include "app/library/model_library_records.hpp"
#include "app/library/model_payloads.hpp"
#include "app/library/model_presentation.hpp"
#include "app/model/artwork_address.hpp"

namespace orvex::plugin::backend {
namespace {

namespace fs = std::filesystem;
namespace json = orvex::json;

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string sha256_hex(const void* data, std::size_t size) {
    return juce::SHA256(data, size).toHexString().toStdString();
}

bool known_format(const std::string& format) { return format == "nam" || format == "namb" || format == "ir"; }

// Turns away a request that cannot be met before the session or network is touched: "ir" must go
// with an impulse-response variant, and "nam" or "namb" with any other.
void check_exact(const OwnedModel& variant, const std::string& sha256, const std::string& format) {
    if (!orvex::catalog::content_hash(sha256) || !known_format(format) || (format == "ir") != variant.ir()) refuse_model_library();
}

const char* extension_for(const std::string& kind) {
    if (kind == "ir") return ".wav";
    if (kind == "namb") return ".namb";
    return ".nam";
}

}  // namespace

// A fingerprint of what the pictures depend on. The line breaks keep neighbouring fields apart, so
// "1" and "23" differ from "12" and "3"; fields read by model() cannot contain one. The name is
// left out, so a rename keeps the artwork.
std::string model_artwork_source(const OwnedModel& variant, const std::string& account_key) {
    const std::string text = account_key + "\n" + variant.guid + "\n" + variant.tone3000ModelId + "\n" +
                             variant.tone3000ToneId + "\n" + variant.imageUrl + "\n" + variant.authorAvatarUrl;
    return sha256_hex(text.data(), text.size());
}

ModelPresentation model_presentation_of(const OwnedModel& variant, const ModelLibraryView& view,
                                        const std::shared_ptr<const ModelPresentation>& stored) {
    ModelPresentation p;
    p.name = variant.name;
    p.label = variant.label;
    p.author = variant.author;
    p.gear = variant.gearType;
    // When the view has no pack with this guid, the pack name simply stays unset.
    for (const ModelPack& pack : view.inventory.packs) {
        if (pack.guid == variant.packGuid) {
            p.pack = pack.name;
            break;
        }
    }
    p.tone3000 = variant.is_tone3000();
    p.coverExpected = model_image_kept(variant, variant.imageUrl);
    p.avatarExpected = model_image_kept(variant, variant.authorAvatarUrl);
    p.artworkSource = model_artwork_source(variant, view.account_key);
    // Stored pictures carry over only while account, ids and both addresses are unchanged. After a
    // changed avatar address, for example, cover and avatar both start afresh.
    if (stored && stored->artworkSource == p.artworkSource) {
        p.cover = stored->cover;
        p.avatar = stored->avatar;
        p.artworkReady = stored->artworkReady;
    }
    return p;
}

// The hash serves as folder name and as the mark of a view's owner, which keeps the account id
// itself out of paths.
std::string model_account_key(const CustomerSession& session) {
    return sha256_hex(session.account_id.data(), session.account_id.size());
}

// The label is added only where it says something new: name "Plexi" with label "Crunch" gives
// "Plexi / Crunch", with label "Plexi" just "Plexi".
juce::String model_download_name(const OwnedModel& variant) {
    std::string name = variant.name;
    if (!variant.label.empty() && variant.label != variant.name) name += " / " + variant.label;
    // Shortened by whole characters until it fits 128 UTF-8 bytes; cutting the byte string instead
    // could split a multi-byte character.
    juce::String text = juce::String::fromUTF8(name.c_str(), static_cast<int>(name.size()));
    while (text.getNumBytesAsUTF8() > 128) text = text.dropLastCharacters(1);
    return text;
}

ModelLibraryWorkflow::ModelLibraryWorkflow(std::shared_ptr<CustomerAccount> account, LocalEffectLibrary library)
    : account_(std::move(account)), library_(std::move(library)) {
    if (!account_) refuse_model_library();
    // Only the location is set here; sync and download prepare the folder when they have something
    // to write.
    models_ = files::file(library_.data_root() / "ModelLibrary");
}

// The key becomes part of a path, so it is checked first: getChildFile would follow ".." or an
// absolute path.
juce::File ModelLibraryWorkflow::folder(const std::string& account_key) const {
    if (!orvex::catalog::content_hash(account_key)) refuse_model_library();
    return models_.getChildFile(juce::String(account_key));
}

// Throws instead of returning false, so callers use it as a plain statement. It is repeated after
// slow steps because the user may cancel or sign out while they run.
bool ModelLibraryWorkflow::active(const CustomerSession& session, const CancelFlag& cancel) const {
    if (cancelled(cancel) || !account_->session_is_current(session)) refuse_model_library();
    return true;
}

// Ties a view and a variant to the session. The variant must equal a listed one in every field,
// image addresses included, so a copy from an older list is refused once a picture address has
// changed.
void ModelLibraryWorkflow::selected(const ModelLibraryView& view, const OwnedModel& variant,
                                    const CustomerSession& session) const {
    if (view.account_key != model_account_key(session) || view.epoch != session.epoch) refuse_model_library();
    for (const ModelPack& pack : view.inventory.packs) {
        for (const OwnedModel& candidate : pack.models) {
            if (candidate == variant) return;
        }
    }
    refuse_model_library();
}

std::string ModelLibraryWorkflow::request(Resource kind, const std::string& path, std::uint64_t limit,
                                          const CustomerSession& session, const CancelFlag& cancel,
                                          const ProgressCallback& progress) const {
    active(session, cancel);
    CustomerSession fresh = account_->session_snapshot(cancel);
    // Checked again because the account may have changed while the snapshot was taken; stopping
    // here means no token is attached to a request for the earlier session.
    active(session, cancel);
    Request r;
    r.resource = kind;
    r.url = cloud_settings()->api_base + path;
    r.max_bytes = limit;
    // Taken from the new snapshot, since the caller's session may be older. This copy is cleared
    // on all three ways out below.
    r.bearer = fresh.access_token;
    r.cancel = cancel;
    r.progress = progress;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = fetch_checked(account_->fetch, r);
    } catch (const HttpFailure& failure) {
        clear_secret(r.bearer);
        // A 401 means this token was refused, so the session that supplied it is reported before
        // the failure goes on to the caller.
        if (failure.status == 401) account_->reject_if_current(fresh);
        throw;
    } catch (...) {
        clear_secret(r.bearer);
        throw;
    }
    clear_secret(r.bearer);
    // A reply that arrives after a sign-out or cancel is dropped here and does not reach the
    // caller.
    active(session, cancel);
    return text_of(bytes);
}

// Prefers the cloud's list and falls back to the last one saved for this account. The cached text
// goes through the same parser, so an unusable cache ends in an error, not an empty library.
ModelLibraryView ModelLibraryWorkflow::sync(const CancelFlag& cancel) const {
    CustomerSession session = account_->session_snapshot(cancel);
    ModelLibraryView view;
    view.account_key = model_account_key(session);
    view.epoch = session.epoch;
    const juce::File account_folder = folder(view.account_key);
    const juce::File cache = account_folder.getChildFile("packs-v1.json");
    try {
        view.inventory =
            parse_model_inventory(request(Resource::model_packs, "/nam/tone-packs", max_pack_list_bytes, session, cancel, {}));
    } catch (const HttpFailure& failure) {
        // The server has refused the account itself, so the cached list must not stand in for its
        // answer.
        if (failure.status == 401 || failure.status == 403) throw;
        active(session, cancel);
        view.inventory = parse_model_inventory(text_of(files::read(cache, max_pack_list_bytes)));
        view.offline = true;
    } catch (...) {
        // Also reached when a reply arrived but the parser refused it. The check comes first so
        // that a cancel or sign-out ends the call instead of passing for offline mode.
        active(session, cancel);
        view.inventory = parse_model_inventory(text_of(files::read(cache, max_pack_list_bytes)));
        view.offline = true;
    }
    active(session, cancel);
    // Only a list from the cloud is saved. It is written from the parsed records, so omitted packs
    // and image addresses that were not kept do not enter the cache.
    if (!view.offline) {
        const std::vector<std::uint8_t> text = bytes_of(view.inventory.to_json());
        account_->publish_if_current(
            session,
            [&] {
                // The parent comes before the account folder, and both before the file inside
                // them.
                files::directory(models_);
                files::directory(account_folder);
                files::publish(cache, text);
            },
            cancel);
    }
    view.status = view.offline ? model_sync_offline_status : model_sync_online_status;
    // With two packs skipped, the status gains " 2 unsupported packs omitted."
    if (view.inventory.omitted != 0) {
        view.status += " " + std::to_string(view.inventory.omitted) + " unsupported packs omitted.";
    }
    return view;
}

// False means the cloud answered and the variant is not held or differs; a network failure or a
// refused reply throws, so callers can tell "no" from "unknown".
bool ModelLibraryWorkflow::owns_exact_variant(const CustomerSession& session, const std::string& guid,
                                              const std::string& tone_id, const std::string& model_id, bool ir,
                                              const CancelFlag& cancel) const {
    std::optional<OwnedModel> detail;
    try {
        detail = owned_model_detail(request(Resource::model_metadata, "/nam/models/" + guid, max_model_detail_bytes,
                                            session, cancel, {}));
    } catch (const HttpFailure& failure) {
        // A 404 and a reply with a count of 0 both count as not held.
        if (failure.status != 404) throw;
        active(session, cancel);
        return false;
    }
    active(session, cancel);
    if (!detail) return false;
    // The reply must be about the guid asked for and agree on both ids and the kind. Name, label
    // and pictures are not compared.
    return detail->guid == guid && detail->tone3000ToneId == tone_id && detail->tone3000ModelId == model_id &&
           detail->ir() == ir;
}


LibraryEffect ModelLibraryWorkflow::download(const ModelLibraryView& view, const OwnedModel& variant,
                                             const CancelFlag& cancel, const ProgressCallback& progress) const {
    // The empty hash means that no particular bytes are demanded; the later hash checks are then
    // skipped.
    return download_format(view, variant, {}, variant.ir() ? "ir" : "nam", cancel, progress);
}

LibraryEffect ModelLibraryWorkflow::download_exact(const ModelLibraryView& view, const OwnedModel& variant,
                                                   const std::string& sha256, const std::string& format,
                                                   const CancelFlag& cancel, const ProgressCallback& progress) const {
    check_exact(variant, sha256, format);
    return download_format(view, variant, sha256, format, cancel, progress);
}

LibraryEffect ModelLibraryWorkflow::download_format(const ModelLibraryView& view, const OwnedModel& variant,
                                                    const std::string& sha256, const std::string& format,
                                                    const CancelFlag& cancel, const ProgressCallback& progress) const {
    CustomerSession session = account_->session_snapshot(cancel);
    selected(view, variant, session);
    const std::string path = "/nam/models/" + variant.guid;
    // Run before and after the payload transfer. If the variant was replaced in between, the bytes
    // could belong to either record, so the download is refused; changed picture addresses do not
    // matter.
    const auto same_metadata = [&] {
        const OwnedModel detail =
            parse_model_detail(request(Resource::model_metadata, path, max_model_detail_bytes, session, cancel, {}));
        if (!detail.same_download_identity(variant)) refuse_model_library();
    };
    same_metadata();
    // Only "namb" is asked for by name; an impulse response is requested with format=nam too and
    // differs in its size limit.
    const std::string payload =
        request(Resource::model_download, path + "/download?format=" + (format == "namb" ? "namb" : "nam"),
                variant.ir() ? max_ir_payload_bytes : max_model_payload_bytes, session, cancel, progress);
    const std::string kind = exact_model_payload_kind(payload, format);
    // Compared over the bytes as received, before anything is written to disk.
    if (!sha256.empty() && sha256_hex(payload.data(), payload.size()) != sha256) refuse_model_library();
    same_metadata();
    if (cancelled(cancel) || !account_->session_is_current(session)) refuse_model_library();

    const juce::File account_folder = folder(view.account_key);
    const juce::String name = model_download_name(variant);
    LibraryEffect entry;
    account_->publish_if_current(
        session,
        [&] {
            files::directory(models_);
            files::directory(account_folder);
            // TemporaryFile picks an unused name beside the target and keeps its extension, so an
            // impulse response is staged as ".wav".
            juce::TemporaryFile staging(account_folder.getChildFile(juce::String("model-stage") + extension_for(kind)));
            files::publish(staging.getFile(), bytes_of(payload));
            try {
                // Needs the staged file complete on disk; the file is removed whether the import
                // succeeds or throws.
                entry = library_.import_model(staging.getFile(), name, orvex::appliance::ExistingAsset::intact);
            } catch (...) {
                staging.getFile().deleteFile();
                throw;
            }
            staging.getFile().deleteFile();
            // Stands before the receipt so that no new receipt is written for an asset whose kind
            // or hash differs from what was checked above.
            if (!entry.asset || entry.asset->kind != kind || (!sha256.empty() && entry.asset->sha256 != sha256)) refuse_model_library();
            // Named after the variant's guid, which is how receipt() finds it later.
            files::publish(account_folder.getChildFile(juce::String(receipt_name(variant.guid))),
                           bytes_of(receipt_text(variant, entry)));
            // Names and pictures are extras: failing to save them must not undo a finished import.
            // The previously stored presentation is passed in so that matching artwork survives a
            // repeated download.
            try {
                save_model_presentation(library_, entry, model_presentation_of(variant, view, load_model_presentation(library_, entry)));
            } catch (...) {
            }
            // Loaded again instead of reusing the value just built, so the entry carries what was
            // stored even if the save failed.
            entry.presentation = load_model_presentation(library_, entry);
        },
        cancel);
    return entry;
}

json::Value ModelLibraryWorkflow::receipt(const std::string& account_key, const OwnedModel& variant) const {
    const auto bytes = files::read(folder(account_key).getChildFile(juce::String(receipt_name(variant.guid))),
                                   max_receipt_bytes);
    json::Value parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), 16);
    // The receipt must still describe the listed variant apart from its pictures. After a rename
    // in the cloud it no longer matches, and the variant has to be downloaded again.
    if (!model(parsed.asObject().at("model")).same_download_identity(variant)) refuse_model_library();
    return parsed;
}

// Resolves a variant through its receipt without asking the cloud about it, so an offline view is
// accepted too. The null argument means there is no pedalboard node to match.
LibraryEffect ModelLibraryWorkflow::local(const ModelLibraryView& view, const OwnedModel& variant,
                                          const CancelFlag& cancel) const {
    CustomerSession session = account_->session_snapshot(cancel);
    selected(view, variant, session);
    active(session, cancel);
    LibraryEffect entry = receipt_model(receipt(view.account_key, variant), variant.ir(), library_, nullptr);
    active(session, cancel);
    return entry;
}

LibraryEffect ModelLibraryWorkflow::local_exact(const ModelLibraryView& view, const OwnedModel& variant,
                                                const std::string& sha256, const std::string& format,
                                                const CancelFlag& cancel) const {
    check_exact(variant, sha256, format);
    LibraryEffect entry = local(view, variant, cancel);
    // The kind must match as well as the hash: a stored "nam" does not satisfy a request for
    // "namb".
    if (!entry.asset || entry.asset->sha256 != sha256 || entry.asset->kind != format) refuse_model_library();
    return entry;
}

// Searches the receipts of the listed variants for the one that fits the node's single asset.
// Empty means none fits; more than one is an error, because the export could not tell which model
// is meant.
std::optional<OwnedModel> ModelLibraryWorkflow::mobile_export_variant(const ModelLibraryView& view,
                                                                      const orvex::pedalboard::Node& node,
                                                                      const CustomerSession& session,
                                                                      const CancelFlag& cancel) const {
    active(session, cancel);
    // An offline view is refused because ownership has to come from the cloud's current list.
    if (view.offline || view.account_key != model_account_key(session) || view.epoch != session.epoch ||
        node.assets.size() != 1) {
        refuse_model_library();
    }
    // Without these folders there are no receipts to search, which counts as no match and not as a
    // failure.
    if (!files::real_directory(files::path(models_)) || !files::real_directory(files::path(folder(view.account_key)))) return std::nullopt;
    const bool ir = node.assets[0].kind == "ir";
    std::optional<OwnedModel> match;
    for (const ModelPack& pack : view.inventory.packs) {
        for (const OwnedModel& candidate : pack.models) {
            // Checked for each candidate, since reading receipts for a large library takes time
            // and a sign-out should end the search.
            active(session, cancel);
            if (candidate.ir() != ir || !candidate.is_tone3000()) continue;
            try {
                // A throw is the normal answer for a candidate that does not fit, such as one
                // without a receipt, so it moves on to the next.
                receipt_model(receipt(view.account_key, candidate), ir, library_, &node);
            } catch (...) {
                continue;
            }
            if (match) {
                throw std::runtime_error(
                    "More than one TONE3000 model matches these bytes. Remove the ambiguity in My Models before exporting.");
            }
            match = candidate;
        }
    }
    if (match) {
        // The search above sees only variants with a fitting receipt; this counts the whole list.
        // The match counts itself, so 1 is right, and a second entry with the same tone and model
        // ids gives 2 even if it was never downloaded.
        std::size_t same = 0;
        for (const ModelPack& pack : view.inventory.packs) {
            for (const OwnedModel& candidate : pack.models) {
                same += candidate.tone3000ToneId == match->tone3000ToneId && candidate.tone3000ModelId == match->tone3000ModelId;
            }
        }
        if (same != 1) {
            throw std::runtime_error(
                "This account has multiple models with the same TONE3000 identity. Refresh My Models before exporting.");
        }
    }
    active(session, cancel);
    return match;
}

}  // namespace orvex::plugin::backend
