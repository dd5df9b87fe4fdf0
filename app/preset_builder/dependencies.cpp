/*
 * Checks a selection's runtime document against its binding and account, then turns the plan's
 * chain into a list of distinct dependencies that can each be tested against a library scan.
 * Nearly every rule goes through need(), which throws the changed failure, so callers see one kind
 * of refusal for any mismatch. validated_runtime lets JSON access errors through, while
 * inspect_plan_dependencies converts them. The library test works the other way round: any
 * exception there means false.
 */
#include "app/preset_builder/dependencies.hpp"

#include <algorithm>
#include <set>

#include "app/model/catalog_binding.hpp"
#include "engine/catalog/asset_catalog.hpp"

namespace orvex::plugin::preset_builder {

namespace {

using json::Object;
using json::Value;

constexpr std::size_t kMaxRuntimeBytes = 2097152;

char const* message_of(LocalFailure failure) {
    switch (failure) {
        case LocalFailure::missing_dependencies: return "Download this proposal's exact effects and model versions first.";
        case LocalFailure::needs_qualification: return "This proposal still needs local playback qualification on this beta runtime.";
        default: return "An effect, control or model version changed. Refresh the proposal and library before trying it.";
    }
}

[[noreturn]] void changed() { throw LocalResolutionError(LocalFailure::changed); }

void need(bool condition) {
    if (!condition) changed();
}

Value const& field(Object const& o, char const* key) { return o.at(key); }

// An absent member and an explicit null are treated alike; both give nullptr.
Value const* optional(Object const& o, char const* key) {
    auto const found = o.find(key);
    return found == o.end() || found->second.isNull() ? nullptr : &found->second;
}

// Returns a reference into the document, so it lives only as long as the parsed value. The limit
// counts bytes, and an empty string is refused unless the caller allows it.
std::string const& text(Value const& v, std::size_t max, bool empty_allowed = false) {
    auto const& s = v.asString();
    need(s.size() <= max && (empty_allowed || !s.empty()) && is_printable(s, false));
    return s;
}

// The range is checked before the cast, so the value fits: with max 1, both 0 and 1 pass and 2
// throws.
std::uint32_t integer(Value const& v, std::uint32_t max) {
    need(v.hasCanonicalUnsignedIntegerSyntax() && v.asNumber() <= max);
    return static_cast<std::uint32_t>(v.asNumber());
}

ModelReference model(Value const& v) {
    auto const& o = v.asObject();
    return ModelReference{text(field(o, "libraryModelId"), 36), text(field(o, "tone3000ToneId"), 256),
                          text(field(o, "tone3000ModelId"), 256), text(field(o, "sha256"), 64),
                          text(field(o, "architecture"), 128), text(field(o, "role"), 32)};
}

// The pointer refers into root, which the caller must keep alive. validated_runtime has already
// refused duplicate ids, so the first match is the only one.
Object const* manifest_asset(Value const& root, std::string const& asset_id) {
    for (auto const& entry : root.asObject().at("manifest").asObject().at("assets").asArray())
        if (entry.asObject().at("assetId").asString() == asset_id) return &entry.asObject();
    return nullptr;
}

// Joins one chain instance with its manifest entry. The version must be equal on both sides, so a
// plan never picks up another version of the same asset.
PlanDependency dependency_of(Instance const& instance, Object const& entry) {
    PlanDependency d;
    d.asset_id = instance.asset_id;
    d.version = text(field(entry, "version"), 64);
    d.binary_sha256 = text(field(entry, "binarySha256"), 64);
    d.name = text(field(entry, "name"), 256);
    need(d.version == instance.asset_version && is_digest(d.binary_sha256));
    // Source 0 is a plain effect, and neither the plan nor the manifest may then carry a model
    // reference. Source 1 needs one on both sides.
    if (integer(field(entry, "source"), 1) == 0) {
        need(!instance.nam && optional(entry, "nam") == nullptr);
        d.format = "so";
        d.kind = AssetKind::effect;
        return d;
    }
    auto const* nam = optional(entry, "nam");
    need(nam != nullptr);
    auto const reference = model(*nam);
    // The plan's reference must equal the manifest's in full, and the reference must name this
    // very asset and binary; otherwise the digest checked after download could belong to another
    // model.
    need(instance.nam && *instance.nam == reference && reference.library_model_id == d.asset_id &&
         reference.sha256 == d.binary_sha256);
    d.model = reference;
    // The architecture alone picks the format: "ir-wav-1024" gives "ir", any other value gives
    // "namb".
    bool const ir = reference.architecture == "ir-wav-1024";
    d.format = ir ? "ir" : "namb";
    d.kind = ir ? AssetKind::ir : AssetKind::nam;
    return d;
}

}  // namespace

LocalResolutionError::LocalResolutionError(LocalFailure failure) : std::runtime_error(message_of(failure)), failure(failure) {}

json::Value validated_runtime(std::string_view source, Binding const& binding, std::string const& owner) {
    // The size is bounded before any parsing: 2097152 bytes pass, one more is refused.
    need(!source.empty() && source.size() <= kMaxRuntimeBytes);
    Value root;
    try {
        root = json::parse(source, 32);
    } catch (json::ParseError const&) {
        changed();
    }
    auto const& o = root.asObject();
    try {
        // The embedded binding is parsed again and compared as a value, so member order or spacing
        // in the document does not matter.
        need(parse_binding(json::stringify(field(o, "binding"))) == binding);
    } catch (std::invalid_argument const&) {
        changed();
    }
    auto const& profile_id = binding.device_profile_id;
    // The profile id must agree in three places. For a binding with profile "p1", the target and
    // the profile id are "p1" and the device id is "planning:p1".
    need(text(field(o, "planningTargetProfileId"), 128) == profile_id);
    auto const& profile = field(o, "profile").asObject();
    need(text(field(profile, "id"), 128) == profile_id);
    need(text(field(profile, "deviceId"), 256) == "planning:" + profile_id);
    if (auto const* approval = optional(o, "customerApproval")) need(optional(approval->asObject(), "deviceContext") == nullptr);
    auto const& manifest = field(o, "manifest").asObject();
    need(text(field(manifest, "version"), 256) == binding.manifest_version);
    // The comparison is exact, so the caller must pass the owner already in the form the manifest
    // uses.
    need(text(field(manifest, "userId"), 320) == owner);
    auto const& assets = field(manifest, "assets").asArray();
    need(assets.size() <= 128);
    std::set<std::string> ids;
    // insert() reports false for an id already in the set, which turns a duplicate asset into a
    // refusal.
    for (auto const& entry : assets) need(ids.insert(text(field(entry.asObject(), "assetId"), 36)).second);
    return root;
}

std::vector<PlanDependency> inspect_plan_dependencies(plugin::backend::PresetBuilderSelection const& selection,
                                                      std::string const& owner) {
    try {
        need(selection.candidate.usable);
        auto const root = validated_runtime(selection.runtime, selection.binding, owner);
        auto const& plan = selection.candidate.plan;
        need(!plan.chain.empty() && plan.chain.size() <= 8);
        need(plan.manifest_version == selection.binding.manifest_version &&
             plan.device_profile_id == selection.binding.device_profile_id);
        std::vector<PlanDependency> result;
        for (auto const& instance : plan.chain) {
            // An asset used twice is listed once: a chain A, B, A gives A, B. The repeat must
            // still name the same version and model as the first use, or the plan is refused.
            auto const known = std::find_if(result.begin(), result.end(),
                                            [&](PlanDependency const& d) { return d.asset_id == instance.asset_id; });
            if (known != result.end()) {
                need(known->version == instance.asset_version && known->model == instance.nam);
                continue;
            }
            auto const* entry = manifest_asset(root, instance.asset_id);
            // An asset the manifest lacks is reported as missing, not as changed.
            if (entry == nullptr) throw LocalResolutionError(LocalFailure::missing_dependencies);
            result.push_back(dependency_of(instance, *entry));
        }
        return result;
    } catch (LocalResolutionError const&) {
        // This handler must come before the general one, which would turn a missing_dependencies
        // failure into changed.
        throw;
    } catch (std::exception const&) {
        changed();
    }
}

bool local_dependency_verified(PlanDependency const& dependency, LocalEffectLibrary const& library,
                               LibraryScan const& scan) noexcept {
    try {
        // A partial scan may have skipped the entry, so it proves nothing and counts as not
        // verified.
        if (scan.partial) return false;
        bool const model_asset = dependency.kind != AssetKind::effect;
        LibraryEffect const* found = nullptr;
        for (auto const& entry : scan.effects) {
            if (model_asset) {
                // Models match by digest and format alone, while effects below must also be owned
                // downloads bound to the same asset id and version.
                if (entry.asset && entry.asset->sha256 == dependency.binary_sha256 && entry.asset->kind == dependency.format) {
                    found = &entry;
                    break;
                }
            } else if (!entry.asset && entry.id == dependency.binary_sha256 && entry.binding &&
                       entry.binding->owned_download && entry.binding->effect_sha256 == dependency.binary_sha256 &&
                       entry.binding->effect.guid == dependency.asset_id && entry.binding->effect.version == dependency.version) {
                found = &entry;
                break;
            }
        }
        if (found == nullptr) return false;
        // Being listed in the scan is not enough. Both calls report trouble by throwing, which the
        // handler below turns into false.
        library.verify_effect(found->id);
        if (model_asset) orvex::appliance::ContentAddressedAssetCatalog(library.assets_root()).resolve(*found->asset);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace orvex::plugin::preset_builder
