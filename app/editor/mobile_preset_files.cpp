// The mobile preset exchange: the file's objects, the reader with the restore of exact
// effects and models, the writer, and the private transfer folder between a plug-in copy
// and the standalone application.
#include "app/editor/mobile_preset_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <juce_cryptography/juce_cryptography.h>

#include "app/account/owned_inventory.hpp"
#include "app/backend/acquisition.hpp"
#include "app/backend/errors.hpp"
#include "app/backend/files.hpp"
#include "app/editor/board/veltrix_compatibility.hpp"
#include "app/library/model_library_workflow.hpp"
#include "app/library/model_payloads.hpp"
#include "app/model/artwork_address.hpp"
#include "app/tone3000/tone3000_client.hpp"
#include "json/json.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin {
namespace {

namespace json = orvex::json;
using backend::CancelFlag;
using backend::CustomerAccount;
using backend::CustomerSession;
using backend::HttpFailure;
using orvex::pedalboard::Node;
using orvex::pedalboard::Preset;

// The texts of this unit.
namespace text {
constexpr const char* too_large_file =
    "This mobile preset file is larger than 8 MiB. Export fewer presets from Orvex Audio, then try again.";
constexpr const char* invalid_json =
    "This mobile preset file contains invalid JSON. Export it again from Orvex Audio, then retry.";
constexpr const char* not_array = "A mobile preset file must contain a JSON array of presets.";
constexpr const char* preset_count = "A mobile preset file must contain between 1 and 128 presets.";
constexpr const char* import_canceled = "Preset import was canceled. Try again.";
constexpr const char* invalid_identity = "The mobile preset has an invalid name or identity.";
constexpr const char* pedal_limit = "This preset exceeds the desktop pedal limit.";
constexpr const char* needs_descriptor = "NAM and IR presets need a shared mobile model descriptor.";
constexpr const char* invalid_integer = "A mobile effect ID, position or switch state is invalid.";
constexpr const char* invalid_family = "The mobile effect has an invalid family ID.";
constexpr const char* controls_differ = "The mobile controls do not match the installed effect version.";
constexpr const char* duplicated_position = "A mobile control position is duplicated.";
constexpr const char* knob_differs = "A mobile knob value or range does not match the installed effect version.";
constexpr const char* switch_unavailable = "A mobile switch state is unavailable for this effect version.";
constexpr const char* private_model = "Private NAM and IR files are stored separately. Import the original model file.";
constexpr const char* needs_variant =
    "Models from NAM and IR presets must include an exact TONE3000 variant. Export it again from Orvex Audio.";
constexpr const char* model_controls = "The mobile model controls do not match the installed model.";
constexpr const char* model_knob = "A mobile model knob value or range is invalid.";
constexpr const char* unsupported_data = "invalid or unsupported mobile preset data.";

constexpr const char* library_too_large =
    "The local effect library is too large to identify all preset dependencies safely.";
constexpr const char* ambiguous = "More than one local file matches this version. Download the exact effect again in My effects.";
constexpr const char* verification =
    "An installed effect file failed verification. Download it again before transferring this preset.";

constexpr const char* select_presets = "Select between 1 and 128 presets to export for mobile.";
constexpr const char* export_canceled = "Preset export was canceled. Try again.";
constexpr const char* export_too_large = "The mobile preset export exceeds 8 MiB.";
constexpr const char* stomp = "A desktop stomp automation state cannot be represented in a mobile preset.";
constexpr const char* no_identity = "This board uses a local effect without a mobile catalog identity.";
constexpr const char* unverified_effect =
    "This board needs a verified copy of the shared catalog effect to export for mobile.";
constexpr const char* frozen_controls = "The board's frozen controls do not match the mobile effect version.";
constexpr const char* inactive_control = "An inactive desktop-only control cannot be represented in a mobile preset.";
constexpr const char* legacy_range = "A legacy knob value is outside the mobile effect's physical range.";
constexpr const char* re_add = "Re-add this effect from the catalog to export its exact controls for mobile.";
constexpr const char* switch_state = "A desktop switch state is unavailable for this mobile effect version.";
constexpr const char* file_dependency = "This desktop file dependency cannot be exported for mobile.";
constexpr const char* model_desktop_controls =
    "This model uses desktop-only controls. Reset them before exporting for mobile.";
constexpr const char* standalone_only =
    "To export a preset with TONE3000 models, open Veltrix Native, sign in and export from the standalone app.";
constexpr const char* sign_in_export = "Sign in to Orvex Audio to export a preset with TONE3000 models.";
constexpr const char* account_changed = "The Orvex Audio account changed. Retry export.";
constexpr const char* connect_verify = "Connect to Orvex Audio to verify the exact models before exporting.";
constexpr const char* connect_same =
    "Connect to Orvex Audio with the same account to verify the exact models before exporting.";
constexpr const char* needs_public_variant =
    "Export for mobile requires the exact public TONE3000 model downloaded in My Models on this account. Re-download "
    "it and try again.";
constexpr const char* pack_changed = "This model pack has changed. Download the model again in My Models.";
constexpr const char* model_knob_range = "A model knob is outside the mobile range.";
constexpr const char* json_name = "Use a .json filename for mobile preset exports.";
constexpr const char* folder_unavailable = "The export folder is unavailable.";
constexpr const char* regular_destination = "The export destination must be a regular file.";
constexpr const char* write_failed = "Could not write the mobile preset export.";
constexpr const char* save_failed = "Could not save the mobile preset export.";

constexpr const char* export_unverified = "Could not verify the preset export. Try again.";
constexpr const char* link_unavailable = "Local commerce connection unavailable";
constexpr const char* open_to_connect = "Open Veltrix Native to connect your Orvex Audio account, then retry export.";
constexpr const char* verify_originals =
    "Connect to Orvex Audio and verify the original TONE3000 models in My Models, then retry export.";
}  // namespace text

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool printable(std::string_view value) noexcept {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

std::string new_uuid() { return juce::Uuid().toDashedString().toStdString(); }

std::string transfer_hash(std::string_view bytes) {
    return juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString();
}

// ---------------------------------------------------------------------------------------
// Small readers of the file's values.

const json::Value* find(const json::Value& value, const char* key) {
    const json::Object& object = value.asObject();
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &found->second;
}

const json::Value& field(const json::Value& value, const char* key) {
    const json::Value* found = find(value, key);
    if (found == nullptr) fail(std::string("Required mobile preset field ") + key + " is missing.");
    return *found;
}

std::string label(const json::Value& value, std::size_t maximum) {
    if (!value.isString()) fail(text::invalid_identity);
    const std::string& s = value.asString();
    if (s.empty() || s.size() > maximum || !printable(s)) fail(text::invalid_identity);
    return s;
}

std::uint32_t integer(const json::Value& value, std::uint32_t maximum) {
    if (!value.isNumber() || !value.hasCanonicalUnsignedIntegerSyntax() || value.asNumber() > maximum)
        fail(text::invalid_integer);
    return static_cast<std::uint32_t>(value.asNumber());
}

bool ordinary_effect(const std::string& category) {
    const juce::String trimmed = juce::String::fromUTF8(category.c_str()).trim();
    return !(trimmed.equalsIgnoreCase("NAM") || trimmed.startsWithIgnoreCase("NAM ") ||
             trimmed.containsIgnoreCase("Impulse") || trimmed.equalsIgnoreCase("IR"));
}

// Mobile numbers equal their reference within a relative 1e-9, floored at 1.
bool same_number(double mobile, double reference) {
    if (!std::isfinite(mobile) || !std::isfinite(reference)) return false;
    return std::fabs(mobile - reference) <= std::fmax(std::fmax(std::fabs(mobile), 1.0), std::fabs(reference)) * 1e-9;
}

enum class EffectKind { ordinary, nam, ir };

EffectKind classify(const json::Value& effect) {
    const json::Value* category = find(effect, "Category");
    if (category == nullptr || category->isNull()) return EffectKind::ordinary;
    const juce::String trimmed = juce::String::fromUTF8(category->asString().c_str()).trim();
    if (trimmed.equalsIgnoreCase("Impulse Responses") || trimmed.equalsIgnoreCase("IR")) return EffectKind::ir;
    if (trimmed.equalsIgnoreCase("NAM AMP MODELS") || trimmed.equalsIgnoreCase("NAM")) return EffectKind::nam;
    return EffectKind::ordinary;
}

// 1 to 20 ASCII digits, the first not "0"; anything else reads as empty.
std::string tone_id(const json::Value* value) {
    if (value == nullptr || value->isNull()) return {};
    const std::string& s = value->asString();
    if (s.empty() || s.size() > 20 || s.front() == '0') return {};
    for (const char c : s)
        if (c < '0' || c > '9') return {};
    return s;
}

// ---------------------------------------------------------------------------------------
// The context of one import, restore or export.

using EffectKey = std::tuple<std::uint32_t, std::string, std::string>;
using ModelKey = std::tuple<std::string, std::string, bool>;  // tone id, model id, impulse response
using AssetKey = std::tuple<std::string, std::string, std::uint64_t>;

struct MobileModelExport {
    backend::OwnedModel variant;
    std::string pack_name;
};

std::string sign_in_to_restore(const std::string& x) {
    return "Sign in to Orvex Audio in Veltrix Native, then retry this import to download " + x + ".";
}

std::string describe_model(const ModelKey& key, const std::string& name) {
    std::string l = std::get<2>(key) ? "IR" : "NAM model";
    if (!name.empty()) l += " \"" + name + "\"";
    return l + " (TONE3000 tone " + std::get<0>(key) + ", model " + std::get<1>(key) + ")";
}

[[noreturn]] void sign_in_rejected() { throw HttpFailure(401, false, backend::PresetRequestLimit::none); }

// Downloads exactly that owned effect version on a snapshot of the session, outside the
// account's lock; a rejected sign-in forgets the session it was made with.
std::optional<LibraryEffect> download_owned_effect_exact(const EffectKey& key, const LocalEffectLibrary& library,
                                                         const std::shared_ptr<CustomerAccount>& account,
                                                         const CancelFlag& cancel,
                                                         std::optional<backend::OwnedInventory>& owned) {
    const CustomerSession session = account->session_snapshot(cancel);
    const auto rejected = [&]() -> void {
        account->reject_if_current(session);
        sign_in_rejected();
    };
    catalog::Effect record;
    record.id = std::get<0>(key);
    record.guid = std::get<1>(key);
    record.version = std::get<2>(key);

    backend::AcquisitionOptions first;
    first.desktop_listing = true;
    first.exact_version = true;
    backend::AcquisitionResult result =
        backend::acquire_owned_effect(record, session, library, account->fetch, cancel, std::move(first));
    if (result.http_status == 403 && result.stage == "owned-metadata")
        throw HttpFailure(403, false, backend::PresetRequestLimit::none);
    const bool fallback = (result.http_status == 404 && result.stage == "owned-metadata") ||
                          (result.stage == "session" && !backend::cancelled(cancel));
    if (fallback) {
        if (!owned) {
            try {
                owned = backend::owned_inventory(session, account->fetch, cancel,
                                                 backend::OwnedLibrarySource::desktop_or_legacy);
            } catch (const HttpFailure& failure) {
                if (failure.status == 401) rejected();
                throw;
            }
        }
        const catalog::Effect* item = nullptr;
        for (const auto& candidate : owned->effects) {
            if (candidate.id == record.id && candidate.guid == record.guid && candidate.version == record.version) {
                item = &candidate;
                break;
            }
        }
        if (item == nullptr) return std::nullopt;
        backend::AcquisitionOptions second;
        second.owned_metadata = true;
        second.exact_version = true;
        second.desktop_listing = owned->desktop;
        result = backend::acquire_owned_effect(*item, session, library, account->fetch, cancel, std::move(second));
    }
    if (result.session_rejected) rejected();
    if (!account->session_is_current(session)) return std::nullopt;
    if (!result.effect || !result.effect->binding || !result.presentation_bound || !result.receipt_saved)
        return std::nullopt;
    const catalog::Effect& bound = result.effect->binding->effect;
    if (bound.id != record.id || bound.guid != record.guid || bound.version != record.version) return std::nullopt;
    return result.effect;
}

// Thrown past the stage messages of a model restore.
class LinkRequired : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LocalDependencies {
    const LocalEffectLibrary& library;
    std::shared_ptr<CustomerAccount> account;
    CancelFlag cancel;
    CommerceExchange exchange;
    std::optional<backend::OwnedInventory> owned;
    std::optional<backend::ModelLibraryView> models;
    std::unique_ptr<CustomerSession> account_session;
    std::optional<backend::AccountScope> account_scope;
    std::map<AssetKey, MobileModelExport> model_exports;
    std::map<ModelKey, LibraryEffect> resolved_models;
    bool indexed = false;
    std::map<EffectKey, LibraryEffect> exact_effects;
    std::set<EffectKey> ambiguous_effects;
    std::set<std::string> verified_effects;

    ~LocalDependencies() {
        if (account_session) backend::clear_secret(account_session->access_token);
    }

    void index();
    LibraryEffect for_import(const json::Value& effect);
    LibraryEffect for_model(const ModelKey& key, const std::string& name);
    void verify(const std::string& id, const char* message);
};

void LocalDependencies::index() {
    const LibraryScan scan = library.scan(16384, {});
    if (scan.partial) fail(text::library_too_large);
    exact_effects.clear();
    ambiguous_effects.clear();
    for (const LibraryEffect& entry : scan.effects) {
        if (!entry.binding || !entry.binding->owned_download || entry.asset || entry.binding->effect_sha256 != entry.id ||
            !ordinary_effect(entry.binding->effect.category))
            continue;
        const catalog::Effect& effect = entry.binding->effect;
        EffectKey key{effect.id, effect.guid, effect.version};
        if (exact_effects.contains(key)) ambiguous_effects.insert(std::move(key));
        else exact_effects.emplace(std::move(key), entry);
    }
    indexed = true;
}

void LocalDependencies::verify(const std::string& id, const char* message) {
    if (verified_effects.contains(id)) return;
    try {
        library.verify_effect(id);
    } catch (const std::exception&) {
        fail(message);
    }
    verified_effects.insert(id);
}

LibraryEffect LocalDependencies::for_import(const json::Value& effect) {
    if (!indexed) index();
    const std::uint32_t id = integer(field(effect, "Id"), 2147483647);
    std::string guid = label(field(effect, "Guid"), 36);
    for (char& c : guid)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (guid.size() != 36 || guid == "00000000-0000-0000-0000-000000000000" ||
        juce::Uuid(juce::String(guid)).toDashedString().toStdString() != guid)
        fail(text::invalid_family);
    const std::string version = label(field(effect, "Version"), 64);
    const EffectKey key{id, guid, version};
    if (ambiguous_effects.contains(key)) fail(text::ambiguous);

    LibraryEffect entry;
    if (const auto found = exact_effects.find(key); found != exact_effects.end()) {
        entry = found->second;
    } else {
        std::string name = "effect";
        if (const json::Value* given = find(effect, "Name"); given != nullptr && given->isString() &&
                                                             !given->asString().empty()) {
            if (given->asString().size() > 128 || !printable(given->asString())) fail(text::invalid_identity);
            name = given->asString();
        }
        const std::string x = name + " " + version;
        if (exchange) {
            hosted_commerce::Request request;
            request.action = hosted_commerce::Action::PresetDependency;
            request.effect = id;
            request.guid = guid;
            request.version = version;
            const hosted_commerce::Reply reply = exchange(request);
            if (reply.outcome == hosted_commerce::Outcome::unavailable)
                fail("Open Veltrix Native and import this preset there to restore " + x + ".");
            if (reply.outcome == hosted_commerce::Outcome::sign_in) fail(sign_in_to_restore(x));
            if (reply.outcome != hosted_commerce::Outcome::done)
                fail("Couldn't restore " + x + ". Check the exact version in My effects, then retry.");
            index();
            const auto found = exact_effects.find(key);
            if (ambiguous_effects.contains(key) || found == exact_effects.end() || found->second.id != reply.downloadedHash)
                fail("Couldn't verify " + x + ". Download the exact version again in My effects.");
            entry = found->second;
        } else {
            if (!account || !account->current_subject()) fail(sign_in_to_restore(x));
            std::optional<LibraryEffect> restored;
            try {
                restored = download_owned_effect_exact(key, library, account, cancel, owned);
            } catch (const HttpFailure& failure) {
                if (failure.status == 403)
                    fail("Your account cannot restore " + x + ". Check access to the exact version in My effects.");
                if (failure.status == 401) fail(sign_in_to_restore(x));
            } catch (const std::exception&) {
            }
            if (!restored) {
                if (!owned) fail("Couldn't check My effects for " + x + ". Try the import again.");
                for (const auto& item : owned->effects) {
                    if (item.id == id && item.guid == guid && item.version == version)
                        fail("Your library includes " + x + ", but it couldn't be installed. Try downloading it in My effects.");
                }
                fail("Your account's library didn't list " + x + ". Check My effects for the exact version.");
            }
            exact_effects.insert_or_assign(key, *restored);
            entry = *restored;
        }
    }
    verify(entry.id, text::verification);
    return entry;
}

// Every owned variant of the view with the key's TONE3000 identity; a second one is an error.
std::optional<backend::OwnedModel> variant_of(const backend::ModelLibraryView& view, const ModelKey& key) {
    std::optional<backend::OwnedModel> match;
    for (const auto& pack : view.inventory.packs) {
        for (const auto& model : pack.models) {
            if (model.tone3000ToneId != std::get<0>(key) || model.tone3000ModelId != std::get<1>(key) ||
                model.ir() != std::get<2>(key))
                continue;
            if (match) throw std::runtime_error("ambiguous variant");
            match = model;
        }
    }
    return match;
}

LibraryEffect LocalDependencies::for_model(const ModelKey& key, const std::string& name) {
    if (const auto found = resolved_models.find(key); found != resolved_models.end()) return found->second;
    const std::string& tone = std::get<0>(key);
    const std::string& model = std::get<1>(key);
    const bool ir = std::get<2>(key);
    if (auto installed = backend::installed_tone_model(library, tone, model, ir, cancel)) {
        resolved_models.emplace(key, *installed);
        return *installed;
    }
    const std::string l = describe_model(key, name);
    if (exchange) {
        hosted_commerce::Request request;
        request.action = hosted_commerce::Action::PresetDependency;
        request.tone = std::string(ir ? "ir:" : "nam:") + tone + ":" + model;
        const hosted_commerce::Reply reply = exchange(request);
        if (reply.outcome == hosted_commerce::Outcome::unavailable)
            fail("Open Veltrix Native and import this preset there to restore " + l + ".");
        if (reply.outcome == hosted_commerce::Outcome::sign_in) sign_in_rejected();
        if (reply.outcome != hosted_commerce::Outcome::done)
            fail("Couldn't restore " + l + ". Check the exact variant in Discover TONE3000 or My models, then retry.");
        const auto installed = backend::installed_tone_model(library, tone, model, ir, cancel);
        if (!installed || !reply.modelDownload || installed->asset != reply.modelDownload->asset ||
            installed->id != reply.modelDownload->renderer)
            fail(l + " could not be verified.");
        resolved_models.emplace(key, *installed);
        return *installed;
    }
    if (!account || !account->current_subject()) sign_in_rejected();
    std::string stage = "Couldn't check " + l + ". Check your connection, then retry.";
    try {
        const CustomerSession session = account->session_snapshot(cancel);
        const backend::ModelLibraryWorkflow workflow(account, library);
        if (!models) models = workflow.sync(cancel);
        if (!account->session_is_current(session) || models->epoch != session.epoch) fail(stage);
        std::optional<backend::OwnedModel> variant = variant_of(*models, key);
        if (!variant) {
            const backend::Tone3000Client client(account);
            if (!client.status(session, cancel))
                throw LinkRequired("Link TONE3000 in Veltrix Native to download " + l + ", then retry.");
            stage = "Couldn't restore " + l + " from TONE3000. Check the exact variant in Discover TONE3000.";
            backend::ModelPack pack = client.import_pack(session, tone, cancel);
            auto& packs = models->inventory.packs;
            std::erase_if(packs, [&](const backend::ModelPack& p) { return p.tone3000ToneId == tone; });
            packs.push_back(std::move(pack));
            variant = variant_of(*models, key);
        }
        stage = "The exact " + l + " is unavailable. Check Discover TONE3000 for that variant.";
        if (!variant) fail(stage);
        stage = "Couldn't install " + l + ". Try downloading that variant in My models, then retry.";
        LibraryEffect entry = workflow.download(*models, *variant, cancel, {});
        if (!account->session_is_current(session)) fail(stage);
        resolved_models.emplace(key, entry);
        return entry;
    } catch (const HttpFailure& failure) {
        if (failure.status == 401) throw;
        fail(stage);
    } catch (const LinkRequired&) {
        throw;
    } catch (const std::exception&) {
        fail(stage);
    }
}

// ---------------------------------------------------------------------------------------
// Reading a file.

Node read_ordinary(const json::Value& effect, LocalDependencies& dependencies) {
    const json::Value& pedal = field(effect, "Pedal");
    if (const json::Value* category = find(effect, "Category"); category != nullptr && !category->isNull() &&
                                                                 !ordinary_effect(category->asString()))
        fail(text::needs_descriptor);
    if (const json::Value* gear = find(pedal, "GearType");
        gear != nullptr && gear->isString() && !gear->asString().empty())
        fail(text::needs_descriptor);
    if (const json::Value* traits = find(effect, "EffectCharacteristics"); traits != nullptr && !traits->isNull()) {
        for (const auto& [key, value] : traits->asObject())
            if (key.starts_with("nam.") || key.starts_with("ir.")) fail(text::needs_descriptor);
    }
    const LibraryEffect entry = dependencies.for_import(effect);
    Node node = new_effect_node(entry);
    node.id = new_uuid();
    node.bypass = !field(pedal, "IsActivated").asBool();
    const catalog::Effect& record = entry.binding->effect;

    const json::Array& knobs = field(pedal, "Knobs").asArray();
    if (knobs.size() != record.knobs.size()) fail(text::controls_differ);
    std::map<std::uint32_t, const json::Value*> knob_at;
    for (const json::Value& knob : knobs)
        if (!knob_at.emplace(integer(field(knob, "Position"), 1024), &knob).second) fail(text::duplicated_position);
    for (std::size_t i = 0; i < record.knobs.size() && i < node.knobs.size(); ++i) {
        const catalog::Knob& reference = record.knobs[i];
        const auto found = knob_at.find(reference.position);
        if (found == knob_at.end()) fail(text::controls_differ);
        const json::Value& values = field(*found->second, "Values");
        const double min = field(values, "Min").asNumber();
        const double max = field(values, "Max").asNumber();
        const double step = field(values, "Step").asNumber();
        const double current = field(values, "Current").asNumber();
        if (!same_number(min, reference.minimum) || !same_number(max, reference.maximum) ||
            !same_number(step, reference.step) || !std::isfinite(current) || current < reference.minimum ||
            current > reference.maximum)
            fail(text::knob_differs);
        node.knobs[i] = static_cast<float>((current - reference.minimum) / (reference.maximum - reference.minimum));
    }

    const json::Array& switches = field(pedal, "LatchingSwitches").asArray();
    if (switches.size() != record.switches.size()) fail(text::controls_differ);
    std::map<std::uint32_t, const json::Value*> switch_at;
    for (const json::Value& control : switches)
        if (!switch_at.emplace(integer(field(control, "Position"), 1024), &control).second)
            fail(text::duplicated_position);
    for (std::size_t i = 0; i < record.switches.size(); ++i) {
        const catalog::Switch& reference = record.switches[i];
        const auto found = switch_at.find(reference.position);
        if (found == switch_at.end()) fail(text::controls_differ);
        const std::uint32_t state = integer(field(*found->second, "CurrentState"), 2);
        if (state == 2 && !reference.images[2]) fail(text::switch_unavailable);
        if (i < node.switches.size()) node.switches[i] = static_cast<std::uint8_t>(state);
    }
    return node;
}

ModelKey read_model_descriptor(const json::Value& effect, bool ir) {
    if (const json::Value* upload = find(effect, "IsPrivateUpload");
        upload != nullptr && !upload->isNull() && upload->asBool())
        fail(text::private_model);
    const json::Value* traits = find(effect, "EffectCharacteristics");
    if (traits != nullptr && !traits->isNull() && traits->isObject()) {
        if (const json::Value* source = find(*traits, "nam.source"); source != nullptr && !source->isNull() &&
                                                                      source->asString() == "private-upload")
            fail(text::private_model);
    }
    if (traits == nullptr || !traits->isObject()) fail(text::needs_variant);
    std::string tone = tone_id(find(*traits, "nam.tone3000ToneId"));
    std::string model = tone_id(find(*traits, "nam.tone3000ModelId"));
    if (tone.empty() || model.empty()) fail(text::needs_variant);
    return {std::move(tone), std::move(model), ir};
}

Node read_model(const json::Value& effect, const ModelKey& key, LocalDependencies& dependencies) {
    const json::Value& pedal = field(effect, "Pedal");
    const bool activated = field(pedal, "IsActivated").asBool();
    const std::size_t count = std::get<2>(key) ? 2 : 5;
    const json::Array& knobs = field(pedal, "Knobs").asArray();
    const json::Array& switches = field(pedal, "LatchingSwitches").asArray();
    if (knobs.size() != count || !switches.empty()) fail(text::model_controls);
    std::array<float, 5> values{};
    std::set<std::uint32_t> seen;
    for (const json::Value& knob : knobs) {
        const std::uint32_t position = integer(field(knob, "Position"), static_cast<std::uint32_t>(count - 1));
        const json::Value& range = field(knob, "Values");
        const double current = field(range, "Current").asNumber();
        if (!seen.insert(position).second) fail(text::model_knob);
        if (!same_number(field(range, "Min").asNumber(), 0.0) || !same_number(field(range, "Max").asNumber(), 10.0) ||
            !same_number(field(range, "Step").asNumber(), 0.1) || !std::isfinite(current) || current < 0.0 ||
            current > 10.0)
            fail(text::model_knob);
        values[position] = static_cast<float>(current / 10.0);
    }
    std::string name;
    if (const json::Value* given = find(effect, "Name"); given != nullptr && given->isString()) {
        const std::string& s = given->asString();
        if (!s.empty() && s.size() <= 128 && printable(s) && s.find_first_of("#/:?@\\") == std::string::npos) name = s;
    }
    const LibraryEffect entry = dependencies.for_model(key, name);
    Node node = new_effect_node(entry);
    node.id = new_uuid();
    node.bypass = !activated;
    for (std::size_t p = 0; p < count; ++p) node.knobs[p] = values[p];
    return node;
}

Preset read_preset(const json::Value& preset, LocalDependencies& dependencies) {
    std::string name = label(field(preset, "Name"), 128);
    const json::Value& effects_value = field(preset, "Effects");
    if (!effects_value.isArray() || effects_value.asArray().size() > 64) fail(text::pedal_limit);
    const json::Array& effects = effects_value.asArray();
    std::vector<Node> nodes(effects.size());
    std::vector<std::pair<std::size_t, ModelKey>> models;
    for (std::size_t i = 0; i < effects.size(); ++i) {
        const EffectKind kind = classify(effects[i]);
        if (kind == EffectKind::ordinary) nodes[i] = read_ordinary(effects[i], dependencies);
        else models.emplace_back(i, read_model_descriptor(effects[i], kind == EffectKind::ir));
    }
    for (const auto& [i, key] : models) nodes[i] = read_model(effects[i], key, dependencies);
    Preset::Slots slots;
    for (std::size_t i = 0; i < nodes.size(); ++i) slots[i] = nodes[i].id;
    auto graph = orvex::pedalboard::Snapshot::create(std::move(nodes), 1, 256);
    return Preset::create(std::move(graph), std::move(slots), std::move(name), 0.0f, 0.0f);
}

// ---------------------------------------------------------------------------------------
// Writing a file.

// Places one image: the element's rectangle shifted by the pedal's origin offset.
struct Drawing {
    double x = 0.0;
    double y = 0.0;

    json::Object drawable(const catalog::Element& element, const std::string& uuid) const {
        return {{"DrawArea", json::Object{{"StartX", element.start_x + x},
                                          {"StartY", element.start_y + y},
                                          {"Width", element.width},
                                          {"Height", element.height}}},
                {"ImageUrl", catalog::public_artwork_url(element.image_url) ? element.image_url : std::string()},
                {"Uuid", uuid.empty() ? new_uuid() : uuid}};
    }
    json::Value optional(const std::optional<catalog::Element>& element) const {
        if (!element) return nullptr;
        return drawable(*element, {});
    }
};

json::Object merged(json::Object base, json::Object more) {
    for (auto& [key, value] : more) base.insert_or_assign(key, std::move(value));
    return base;
}

std::string public_or_empty(const std::string& url) { return catalog::public_artwork_url(url) ? url : std::string(); }

// The model pedal's geometry in its own units.
const catalog::Element chassis{0.0, 0.0, 1.0, 1.916, {}};
constexpr double knob_row_y = 1.2454;
constexpr double knob_size = 0.13726;
constexpr double nam_knob_x[] = {0.03184, 0.23184, 0.43144, 0.63089, 0.83144};
constexpr const char* nam_knob_labels[] = {"Input", "Bass", "Mid", "Treble", "Output"};
constexpr double ir_knob_x[] = {0.23184, 0.63089};
constexpr const char* ir_knob_labels[] = {"Mix", "Output"};

json::Value export_model_pedal(const Node& node, LocalDependencies& dependencies) {
    if (node.assets.size() != 1 || node.assets[0].slot != 0 ||
        !orvex::appliance::model_renderers::matches(node.effectSha256, node.assets[0].kind) || node.abi != "direct-v2" ||
        node.controlMapping.mode != orvex::appliance::ControlMappingMode::legacy_raw_pass ||
        (node.activeKnobs & 1023u) != 1023u || node.catalogPresentation)
        fail(text::file_dependency);
    const auto& asset = node.assets[0];
    const bool ir = asset.kind == "ir";
    const std::size_t count = ir ? 2 : 5;
    for (const auto state : node.switches)
        if (state != 1) fail(text::model_desktop_controls);
    for (std::size_t i = count; i < node.knobs.size(); ++i)
        if (node.knobs[i] != 0.5f) fail(text::model_desktop_controls);
    if (!dependencies.account) fail(text::standalone_only);

    const AssetKey key{asset.kind, asset.sha256, asset.size_bytes};
    auto found = dependencies.model_exports.find(key);
    if (found == dependencies.model_exports.end()) {
        auto& account = dependencies.account;
        const backend::ModelLibraryWorkflow workflow(account, dependencies.library);
        if (!dependencies.account_session) {
            try {
                dependencies.account_session =
                    std::make_unique<CustomerSession>(account->session_snapshot(dependencies.cancel));
            } catch (const std::exception&) {
                fail(text::sign_in_export);
            }
        }
        const CustomerSession& session = *dependencies.account_session;
        if (dependencies.account_scope &&
            (session.account_id != dependencies.account_scope->account_id || session.epoch != dependencies.account_scope->epoch))
            fail(text::account_changed);
        if (!dependencies.models) {
            try {
                dependencies.models = workflow.sync(dependencies.cancel);
            } catch (const std::exception&) {
                fail(text::connect_verify);
            }
        }
        if (dependencies.models->offline || !account->session_is_current(session)) fail(text::connect_same);
        const auto variant = workflow.mobile_export_variant(*dependencies.models, node, session, dependencies.cancel);
        if (!variant) fail(text::needs_public_variant);
        const backend::ModelPack* pack = nullptr;
        for (const auto& candidate : dependencies.models->inventory.packs)
            if (candidate.guid == variant->packGuid) pack = &candidate;
        if (pack == nullptr) fail(text::pack_changed);
        found = dependencies.model_exports.emplace(key, MobileModelExport{*variant, pack->name}).first;
    }
    const MobileModelExport& match = found->second;

    const Drawing drawing;
    json::Array knobs;
    for (std::size_t i = 0; i < count; ++i) {
        const float value = node.knobs[i];
        if (!std::isfinite(value) || value < 0.0f || value > 1.0f) fail(text::model_knob_range);
        const catalog::Element place{ir ? ir_knob_x[i] : nam_knob_x[i], knob_row_y, knob_size, knob_size, {}};
        knobs.push_back(merged(drawing.drawable(place, {}),
                               {{"Label", ir ? ir_knob_labels[i] : nam_knob_labels[i]},
                                {"Position", static_cast<std::uint64_t>(i)},
                                {"Values", json::Object{{"Min", 0},
                                                        {"Max", 10},
                                                        {"Step", 0.1},
                                                        {"Current", static_cast<double>(value) * 10.0},
                                                        {"Suffix", ""}}}}));
    }
    const json::Object led = drawing.drawable({0.81721, 1.54458, 0.11247, 0.06545, {}}, {});
    const json::Object pedal = merged(
        drawing.drawable(chassis, {}),
        {{"Name", match.pack_name},
         {"Author", match.variant.author},
         {"ModelLabel", match.variant.label.empty() ? match.variant.name : match.variant.label},
         {"GearType", ir ? std::string("IR") : match.variant.gearType},
         {"CpuWeight", ir ? VeltrixCompatibility::impulse_response_weight : VeltrixCompatibility::model_weight},
         {"IsActivated", !node.bypass},
         {"Images", json::Array{drawing.drawable(chassis, {})}},
         {"Knobs", std::move(knobs)},
         {"LatchingSwitches", json::Array{}},
         {"Led", json::Object{{"LedTurnedOnImage", led}, {"LedTurnedOffImage", led}, {"Switched", !node.bypass}}},
         {"Stomper", json::Object{{"PressedImage", led}, {"ReleasedImage", led}}}});
    return json::Object{{"Id", 0},
                        {"Guid", match.variant.guid},
                        {"Version", "0.0"},
                        {"Name", match.pack_name},
                        {"Category", ir ? "Impulse Responses" : "NAM AMP MODELS"},
                        {"Author", "TONE3000"},
                        {"PreviewOverlayText", match.pack_name},
                        {"IsOwned", true},
                        {"EffectFileUrl", ""},
                        {"AudioSourceType", 1},
                        {"EffectCharacteristics", json::Object{{"nam.tone3000ToneId", match.variant.tone3000ToneId},
                                                               {"nam.tone3000ModelId", match.variant.tone3000ModelId}}},
                        {"Pedal", pedal}};
}

json::Value export_pedal(const Node& node, LocalDependencies& dependencies) {
    if (node.stomp != 2) fail(text::stomp);
    if (!node.assets.empty()) return export_model_pedal(node, dependencies);
    if (!node.catalogPresentation) fail(text::no_identity);
    std::optional<catalog::Binding> binding;
    try {
        binding = dependencies.library.catalog_binding(node.effectSha256, node.catalogPresentation->catalogGuid,
                                                       node.catalogPresentation->catalogVersion);
    } catch (const std::exception&) {
        fail(text::unverified_effect);
    }
    if (!binding || binding->effect.id == 0 || !binding->owned_download || !ordinary_effect(binding->effect.category))
        fail(text::unverified_effect);
    dependencies.verify(node.effectSha256, text::verification);
    const catalog::Effect& record = binding->effect;
    const catalog::Bounds bounds = record.bounds();
    const Drawing drawing{bounds.x < 0.0 ? -bounds.x : 0.0, bounds.y < 0.0 ? -bounds.y : 0.0};

    const auto& mapping = node.controlMapping;
    using orvex::appliance::ControlMappingMode;
    if (mapping.mode == ControlMappingMode::catalog_ranges) {
        bool exact = mapping.effectSha256 == binding->effect_sha256 && mapping.catalogGuid == record.guid &&
                     mapping.catalogVersion == record.version && mapping.ranges.size() == record.knobs.size();
        for (std::size_t i = 0; exact && i < mapping.ranges.size(); ++i) {
            exact = mapping.ranges[i].index == i &&
                    mapping.ranges[i].minimum == static_cast<float>(record.knobs[i].minimum) &&
                    mapping.ranges[i].maximum == static_cast<float>(record.knobs[i].maximum);
        }
        if (!exact) fail(text::frozen_controls);
    }

    json::Array images;
    for (const auto& image : record.images) images.push_back(drawing.drawable(image, {}));

    json::Array knobs;
    for (std::size_t i = 0; i < record.knobs.size() && i < node.knobs.size(); ++i) {
        const catalog::Knob& knob = record.knobs[i];
        if ((node.activeKnobs & (1u << i)) == 0) fail(text::inactive_control);
        const double v = node.knobs[i];
        double current = 0.0;
        if (mapping.mode == ControlMappingMode::catalog_ranges) {
            current = knob.minimum + (knob.maximum - knob.minimum) * v;
        } else if (mapping.mode == ControlMappingMode::legacy_raw_pass) {
            if (!(v >= knob.minimum && v <= knob.maximum)) fail(text::legacy_range);
            current = v;
        } else {
            fail(text::re_add);
        }
        knobs.push_back(merged(
            drawing.drawable(knob.image, knob.guid),
            {{"Label", knob.label},
             {"Position", static_cast<std::uint64_t>(knob.position)},
             {"Values", json::Object{{"Min", knob.minimum},
                                     {"Max", knob.maximum},
                                     {"Step", knob.step},
                                     {"Current", current},
                                     {"Suffix", knob.suffix},
                                     {"Default", knob.default_value ? json::Value(*knob.default_value) : json::Value()}}}}));
    }

    json::Array switches;
    for (std::size_t i = 0; i < record.switches.size() && i < node.switches.size(); ++i) {
        const catalog::Switch& control = record.switches[i];
        const std::uint8_t state = node.switches[i];
        if (state == 2 && !control.images[2]) fail(text::switch_state);
        switches.push_back(json::Object{{"Label", control.label},
                                        {"Position", static_cast<std::uint64_t>(control.position)},
                                        {"CurrentState", static_cast<int>(state)},
                                        {"UpImage", drawing.optional(control.images[0])},
                                        {"DownImage", drawing.optional(control.images[1])},
                                        {"MiddleImage", drawing.optional(control.images[2])}});
    }

    json::Object pedal = merged(drawing.drawable(record.pedal_image.value_or(catalog::Element{0.0, 0.0, 1.0, 1.0, {}}), {}),
                                {{"Name", record.name},
                                 {"IsActivated", !node.bypass},
                                 {"Images", std::move(images)},
                                 {"Knobs", std::move(knobs)},
                                 {"LatchingSwitches", std::move(switches)}});
    if (record.cpu_weight) pedal["CpuWeight"] = *record.cpu_weight;
    if (record.led_on || record.led_off)
        pedal["Led"] = json::Object{{"LedTurnedOnImage", drawing.optional(record.led_on)},
                                    {"LedTurnedOffImage", drawing.optional(record.led_off)}};
    if (record.stomper_down || record.stomper_up)
        pedal["Stomper"] = json::Object{{"PressedImage", drawing.optional(record.stomper_down)},
                                        {"ReleasedImage", drawing.optional(record.stomper_up)}};

    std::string pedal_preview;
    if (!record.offer_image_url.empty()) pedal_preview = public_or_empty(record.offer_image_url);
    else if (record.pedal_image) pedal_preview = public_or_empty(record.pedal_image->image_url);
    return json::Object{{"Id", static_cast<std::uint64_t>(record.id)},
                        {"Guid", record.guid},
                        {"Version", record.version},
                        {"Name", record.name},
                        {"Category", record.category},
                        {"Author", record.author},
                        {"Description", record.description},
                        {"EffectPreviewImageUrl", public_or_empty(record.thumbnail_url)},
                        {"PedalPreviewUrl", pedal_preview},
                        {"EffectFileUrl", ""},
                        {"AudioSourceType", 1},
                        {"EffectCharacteristics", json::Object{}},
                        {"Pedal", std::move(pedal)}};
}

bool has_models(std::span<const Preset> presets) {
    for (const auto& preset : presets)
        for (const auto& node : preset.graph()->nodes())
            if (!node.assets.empty()) return true;
    return false;
}

void build_mobile_export(std::span<const Preset> presets, const LocalEffectLibrary& library,
                         const std::shared_ptr<CustomerAccount>& account, const CancelFlag& cancel,
                         const std::function<void(const std::string&)>& publish,
                         const std::optional<backend::AccountScope>& scope) {
    if (presets.empty() || presets.size() > mobile_preset_count_limit) fail(text::select_presets);
    LocalDependencies dependencies{library, account, cancel, {}, {}, {}, {}, scope, {}, {}, false, {}, {}, {}};
    json::Array objects;
    std::size_t total = 0;
    for (const Preset& preset : presets) {
        if (backend::cancelled(cancel)) fail(text::export_canceled);
        json::Array effects;
        for (const Node& node : preset.graph()->nodes()) {
            try {
                effects.push_back(export_pedal(node, dependencies));
            } catch (const std::runtime_error& error) {
                if (presets.size() > 1) fail("Could not export \"" + preset.name() + "\". " + error.what());
                throw;
            }
        }
        json::Value object = json::Object{{"Name", preset.name()},
                                          {"Index", static_cast<std::uint64_t>(objects.size())},
                                          {"Guid", new_uuid()},
                                          {"IsNew", false},
                                          {"Effects", std::move(effects)}};
        total += json::stringify(object).size() + 1;
        if (total + 2 > mobile_preset_file_limit) fail(text::export_too_large);
        objects.push_back(std::move(object));
    }
    const std::string file = json::stringify(json::Value(std::move(objects)));
    const auto publication = [&] {
        if (backend::cancelled(cancel)) fail(text::export_canceled);
        publish(file);
    };
    if (dependencies.account_session) account->publish_if_current(*dependencies.account_session, publication, cancel);
    else publication();
}

bool ends_with_ignoring_case(const juce::String& name, const char* suffix) {
    return name.endsWithIgnoreCase(juce::String(suffix));
}

void publish_export(const juce::File& target, const std::string& content) {
    const juce::String name = target.getFileName();
    if (!ends_with_ignoring_case(name, ".json") || ends_with_ignoring_case(name, ".orvexboard.json"))
        fail(text::json_name);
    if (!target.getParentDirectory().isDirectory()) fail(text::folder_unavailable);
    struct stat status {};
    const std::string path = target.getFullPathName().toStdString();
    if (::lstat(path.c_str(), &status) == 0) {
        if (!S_ISREG(status.st_mode)) fail(text::regular_destination);
    } else if (errno != ENOENT) {
        fail(text::regular_destination);
    }
    juce::TemporaryFile staged(target, juce::TemporaryFile::useHiddenFile);
    // Every byte written and flushed before the staged file may replace the chosen one (a
    // full disk fails here, never with an empty file put in the old one's place).
    {
        const int fd = ::open(staged.getFile().getFullPathName().toRawUTF8(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) fail(text::write_failed);
        const char* at = content.data();
        std::size_t left = content.size();
        bool written = true;
        while (written && left > 0) {
            const ssize_t put = ::write(fd, at, left);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) written = false;
            else at += put, left -= static_cast<std::size_t>(put);
        }
        written = written && ::fchmod(fd, 0600) == 0 && ::fsync(fd) == 0;
        if (::close(fd) != 0 || !written) fail(text::write_failed);
    }
    if (!staged.overwriteTargetFileWithTemporary()) fail(text::save_failed);
}

// ---------------------------------------------------------------------------------------
// The transfer folder.

constexpr const char* transfer_folder = "MobilePresetTransfers";
constexpr const char* request_name = "request.json";
constexpr const char* result_name = "result.json";

[[noreturn]] void unverified() { fail(text::export_unverified); }

// An open folder descriptor, closed by its owner.
class TransferFile {
public:
    explicit TransferFile(int descriptor = -1) noexcept : fd_(descriptor) {}
    TransferFile(TransferFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TransferFile& operator=(TransferFile&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~TransferFile() { close(); }
    int get() const noexcept { return fd_; }

private:
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

TransferFile open_folder(int parent, const char* name) {
    const int fd = parent < 0 ? ::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) unverified();
    return TransferFile(fd);
}

void require_private_directory(const TransferFile& folder) {
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid() || !S_ISDIR(status.st_mode) ||
        (status.st_mode & 0777) != 0700)
        unverified();
}

TransferFile open_transfer_root(const LocalEffectLibrary& library, bool create) {
    const std::string data_root = library.data_root().string();
    TransferFile data = open_folder(-1, data_root.c_str());
    struct stat status {};
    if (::fstat(data.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) unverified();
    if (create && ::mkdirat(data.get(), transfer_folder, 0700) != 0 && errno != EEXIST) unverified();
    return open_folder(data.get(), transfer_folder);
}

void write_transfer_file(const TransferFile& folder, const char* name, std::string_view bytes) {
    const std::string temporary = juce::Uuid().toString().toStdString() + ".tmp";
    const int fd = ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) unverified();
    bool published = ::fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    while (published && written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) published = false;
        else written += static_cast<std::size_t>(n);
    }
    published = published && ::linkat(folder.get(), temporary.c_str(), folder.get(), name, 0) == 0;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    ::close(fd);
    if (!published) unverified();
}

std::string read_transfer_file(const TransferFile& folder, const char* name) {
    const int fd = ::openat(folder.get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) unverified();
    const TransferFile file(fd);
    struct stat before {};
    if (::fstat(fd, &before) != 0 || before.st_uid != ::geteuid() || !S_ISREG(before.st_mode) ||
        (before.st_mode & 0777) != 0600 || before.st_nlink != 1 || before.st_size < 1 ||
        static_cast<std::uint64_t>(before.st_size) > mobile_preset_file_limit)
        unverified();
    std::string bytes(static_cast<std::size_t>(before.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) unverified();
        got += static_cast<std::size_t>(n);
    }
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_uid != before.st_uid || after.st_size != before.st_size) unverified();
    return bytes;
}

// Removes the transfer's files and subfolder when the plug-in's export ends.
class PendingTransfer {
public:
    PendingTransfer(const TransferFile& parent, std::string id) : parent_(parent), id_(std::move(id)) {}
    PendingTransfer(const PendingTransfer&) = delete;
    PendingTransfer& operator=(const PendingTransfer&) = delete;
    ~PendingTransfer() {
        if (folder.get() >= 0) {
            ::unlinkat(folder.get(), request_name, 0);
            ::unlinkat(folder.get(), result_name, 0);
        }
        ::unlinkat(parent_.get(), id_.c_str(), AT_REMOVEDIR);
    }

    TransferFile folder;  // the transfer's subfolder once it is open

private:
    const TransferFile& parent_;
    std::string id_;
};

// The mobile file the standalone application returned, checked against what was sent.
void check_result(const std::string& result, std::span<const Preset> presets) {
    try {
        const json::Value root = json::parse(result, 24);
        const json::Array& items = root.asArray();
        if (items.size() != presets.size()) unverified();
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].asObject().at("Name").asString() != presets[i].name() ||
                items[i].asObject().at("Effects").asArray().size() != presets[i].graph()->nodes().size())
                unverified();
        }
    } catch (const std::exception&) {
        unverified();
    }
}

}  // namespace

namespace mobile_detail {

std::vector<Preset> read_transfer_request(std::string_view content) {
    if (content.size() > mobile_preset_file_limit) unverified();
    json::Value root;
    try {
        root = json::parse(content, 24);
    } catch (const std::exception&) {
        unverified();
    }
    if (!root.isArray() || root.asArray().empty() || root.asArray().size() > mobile_preset_count_limit) unverified();
    std::vector<Preset> presets;
    for (const json::Value& item : root.asArray()) presets.push_back(Preset::from_json(json::stringify(item)));
    return presets;
}

}  // namespace mobile_detail

MobilePresetImport read_mobile_presets(const juce::File& file, const LocalEffectLibrary& library,
                                       std::shared_ptr<backend::CustomerAccount> account,
                                       std::shared_ptr<std::atomic<bool>> cancel, CommerceExchange exchange) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = backend::files::read(file, mobile_preset_file_limit);
    } catch (const std::runtime_error&) {
        struct stat status {};
        if (::lstat(file.getFullPathName().toRawUTF8(), &status) == 0 && S_ISREG(status.st_mode) &&
            static_cast<std::uint64_t>(status.st_size) > mobile_preset_file_limit)
            fail(text::too_large_file);
        throw;
    }
    std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    json::Value root;
    try {
        root = json::parse(content, 24);
    } catch (const json::ParseError&) {
        fail(text::invalid_json);
    }
    if (!root.isArray()) fail(text::not_array);
    const json::Array& items = root.asArray();
    if (items.empty() || items.size() > mobile_preset_count_limit) fail(text::preset_count);

    LocalDependencies dependencies{library, std::move(account), std::move(cancel), std::move(exchange),
                                   {}, {}, {}, {}, {}, {}, false, {}, {}, {}};
    MobilePresetImport result;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (backend::cancelled(dependencies.cancel)) fail(text::import_canceled);
        const std::string line = "Preset " + std::to_string(i + 1) + " \xE2\x80\x94 ";
        try {
            result.presets.push_back(read_preset(items[i], dependencies));
        } catch (const std::runtime_error& error) {
            result.skipped.push_back(line + error.what());
        } catch (const std::exception&) {
            result.skipped.push_back(line + text::unsupported_data);
        }
    }
    return result;
}

void write_mobile_presets(const juce::File& target, std::span<const Preset> presets, const LocalEffectLibrary& library,
                          std::shared_ptr<backend::CustomerAccount> account) {
    build_mobile_export(presets, library, account, nullptr,
                        [&](const std::string& content) { publish_export(target, content); }, std::nullopt);
}

void write_hosted_mobile_presets(const juce::File& target, std::span<const Preset> presets,
                                 const LocalEffectLibrary& library, CommerceExchange request) {
    if (!has_models(presets)) {
        write_mobile_presets(target, presets, library, nullptr);
        return;
    }
    if (presets.size() > mobile_preset_count_limit) fail(text::select_presets);
    if (!request) fail(text::link_unavailable);
    json::Array items;
    std::size_t total = 0;
    for (const Preset& preset : presets) {
        const std::string board = preset.to_json();
        if (total + board.size() + 3 > mobile_preset_file_limit) fail(text::export_too_large);
        items.push_back(json::parse(board, 24));
        total += board.size() + 1;
    }
    const std::string content = json::stringify(json::Value(std::move(items)));
    if (content.size() > mobile_preset_file_limit) fail(text::export_too_large);

    const std::string id = juce::Uuid().toString().toStdString();
    const TransferFile root = open_transfer_root(library, true);
    require_private_directory(root);
    if (::mkdirat(root.get(), id.c_str(), 0700) != 0) unverified();
    PendingTransfer pending(root, id);
    pending.folder = open_folder(root.get(), id.c_str());
    const TransferFile& folder = pending.folder;
    require_private_directory(folder);
    write_transfer_file(folder, request_name, content);

    hosted_commerce::Request message;
    message.action = hosted_commerce::Action::MobileExport;
    message.mobileExport = hosted_commerce::MobileExportTicket{id, transfer_hash(content)};
    const hosted_commerce::Reply reply = request(message);
    if (reply.outcome == hosted_commerce::Outcome::sign_in) fail(text::sign_in_export);
    if (reply.outcome == hosted_commerce::Outcome::unavailable) fail(text::open_to_connect);
    if (reply.outcome != hosted_commerce::Outcome::done) fail(text::verify_originals);
    if (!catalog::content_hash(reply.mobileExportHash)) unverified();
    const std::string result = read_transfer_file(folder, result_name);
    if (transfer_hash(result) != reply.mobileExportHash) unverified();
    check_result(result, presets);
    publish_export(target, result);
}

std::optional<LibraryEffect> install_mobile_preset_effect(const LocalEffectLibrary& library,
                                                          const std::shared_ptr<backend::CustomerAccount>& account,
                                                          const std::shared_ptr<std::atomic<bool>>& cancel,
                                                          std::uint32_t id, const std::string& guid,
                                                          const std::string& version) {
    std::optional<backend::OwnedInventory> owned;
    return download_owned_effect_exact({id, guid, version}, library, account, cancel, owned);
}

LibraryEffect install_mobile_preset_tone(const LocalEffectLibrary& library,
                                         const std::shared_ptr<backend::CustomerAccount>& account,
                                         const std::shared_ptr<std::atomic<bool>>& cancel, const std::string& tone_id,
                                         const std::string& model_id, bool impulse_response) {
    LocalDependencies dependencies{library, account, cancel, {}, {}, {}, {}, {}, {}, {}, false, {}, {}, {}};
    return dependencies.for_model({tone_id, model_id, impulse_response}, {});
}

}  // namespace orvex::plugin

namespace orvex::plugin::hosted_commerce::detail {

Reply export_mobile_presets(const Request& request, const std::shared_ptr<backend::CustomerAccount>& account,
                            const LocalEffectLibrary& library, const std::shared_ptr<std::atomic<bool>>& cancel) {
    if (!account) return outcome_only(Outcome::sign_in);
    const auto scope = account->current_scope();
    if (!scope) return outcome_only(Outcome::sign_in);
    if (request.action != Action::MobileExport || !request.mobileExport || !valid_token(request.mobileExport->nonce) ||
        !catalog::content_hash(request.mobileExport->request_hash) || backend::cancelled(cancel))
        unverified();
    const TransferFile root = open_transfer_root(library, false);
    require_private_directory(root);
    const TransferFile folder = open_folder(root.get(), request.mobileExport->nonce.c_str());
    require_private_directory(folder);
    const std::string content = read_transfer_file(folder, request_name);
    if (transfer_hash(content) != request.mobileExport->request_hash) unverified();
    if (::unlinkat(folder.get(), request_name, 0) != 0) unverified();
    const std::vector<pedalboard::Preset> presets = mobile_detail::read_transfer_request(content);
    if (!has_models(presets)) unverified();
    Reply reply = outcome_only(Outcome::done);
    build_mobile_export(
        presets, library, account, cancel,
        [&](const std::string& result) {
            reply.mobileExportHash = transfer_hash(result);
            write_transfer_file(folder, result_name, result);
        },
        scope);
    return reply;
}

}  // namespace orvex::plugin::hosted_commerce::detail
