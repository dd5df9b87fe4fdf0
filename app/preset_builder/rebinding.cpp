/*
 * Decides whether a chosen proposal still fits the current runtime document and, if so, moves it
 * there. unlisted_models compares the old and new manifests for the assets in the plan and returns
 * the models that have disappeared. rebind_playback_selection acts on that list: when it is empty
 * the selection takes the new binding and runtime, otherwise ownership is asked for and the
 * selection is returned unmoved. The account variant supplies the owner string and the ownership
 * lookup.
 */
#include "app/preset_builder/rebinding.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "app/library/model_library_workflow.hpp"

namespace orvex::plugin::preset_builder {

namespace {

using json::Object;
using json::Value;

[[noreturn]] void binding_changed() { throw LocalResolutionError(LocalFailure::changed); }

void need_binding(bool condition) {
    if (!condition) binding_changed();
}

// The pointer leads into root, so the parsed document must outlive it. The first match wins, and
// null means the asset is not listed.
Object const* first_asset(Value const& root, std::string const& asset_id) {
    for (auto const& entry : root.asObject().at("manifest").asObject().at("assets").asArray())
        if (entry.asObject().at("assetId").asString() == asset_id) return &entry.asObject();
    return nullptr;
}

// The limit counts bytes, and empty or unprintable text is refused as changed. The reference
// points into the document.
std::string const& binding_text(Value const& v, std::size_t max) {
    auto const& s = v.asString();
    need_binding(!s.empty() && s.size() <= max && is_printable(s, false));
    return s;
}

ModelReference reference(Value const& v) {
    auto const& o = v.asObject();
    return {binding_text(o.at("libraryModelId"), 36), binding_text(o.at("tone3000ToneId"), 256), binding_text(o.at("tone3000ModelId"), 256),
            binding_text(o.at("sha256"), 64),         binding_text(o.at("architecture"), 128),   binding_text(o.at("role"), 32)};
}

// The models the current manifest no longer lists, once per asset; throws when the plan
// cannot be carried over.
std::vector<ModelReference> unlisted_models(backend::PresetBuilderSelection const& selection, Binding const& current,
                                            std::string const& current_runtime, std::string const& owner) {
    auto const& plan = selection.candidate.plan;
    need_binding(!plan.chain.empty() && plan.chain.size() <= 8);
    // The plan must belong to the binding it was chosen under. The current binding may then differ
    // in manifest version, but not in device profile or profile hash.
    need_binding(plan.manifest_version == selection.binding.manifest_version &&
         plan.device_profile_id == selection.binding.device_profile_id);
    need_binding(current.device_profile_id == selection.binding.device_profile_id &&
         current.profile_sha256 == selection.binding.profile_sha256);
    need_binding(selection.candidate.usable);
    auto const old_root = validated_runtime(selection.runtime, selection.binding, owner);
    auto const new_root = validated_runtime(current_runtime, current, owner);
    // Compares serialized text, so a difference in any member of the profile stops the move.
    need_binding(json::stringify(old_root.asObject().at("profile")) == json::stringify(new_root.asObject().at("profile")));
    std::vector<std::string> remembered_ids;
    std::vector<ModelReference> remembered;
    for (auto const& instance : plan.chain) {
        auto const* old_entry = first_asset(old_root, instance.asset_id);
        need_binding(old_entry != nullptr);
        need_binding(binding_text(old_entry->at("version"), 64) == instance.asset_version);
        auto const& hash = binding_text(old_entry->at("binarySha256"), 64);
        need_binding(is_digest(hash));
        auto const* new_entry = first_asset(new_root, instance.asset_id);
        // An asset that is still listed must be identical in full, not just in its hash: a changed
        // control label is enough to refuse.
        if (new_entry != nullptr) need_binding(json::stringify(Value(*old_entry)) == json::stringify(Value(*new_entry)));
        auto const& source = old_entry->at("source");
        need_binding(source.hasCanonicalUnsignedIntegerSyntax() && source.asNumber() <= 1);
        auto const nam = old_entry->find("nam");
        // A null member counts as absent. Source 1 needs a model here and source 0 must not have
        // one.
        bool const has_nam = nam != old_entry->end() && !nam->second.isNull();
        if (source.asNumber() == 1) {
            need_binding(has_nam);
            auto const model = reference(nam->second);
            // The plan, the manifest and the asset must name the same model; the library id
            // doubles as the asset id and the model's hash as the binary hash.
            need_binding(instance.nam && *instance.nam == model && model.library_model_id == instance.asset_id && model.sha256 == hash);
            // A model used twice in the chain is remembered once, so ownership is asked once for
            // it.
            if (new_entry == nullptr &&
                std::find(remembered_ids.begin(), remembered_ids.end(), instance.asset_id) == remembered_ids.end()) {
                remembered_ids.push_back(instance.asset_id);
                remembered.push_back(model);
            }
        } else {
            need_binding(!instance.nam && !has_nam);
            // Ownership can only stand in for models, so any other asset that is gone ends the
            // attempt at once.
            if (new_entry == nullptr) throw LocalResolutionError(LocalFailure::missing_dependencies);
        }
    }
    return remembered;
}

}  // namespace

backend::PresetBuilderSelection rebind_playback_selection(backend::PresetBuilderSelection selection,
                                                          Binding const& current, std::string current_runtime,
                                                          std::string const& owner, OwnsModel const& owns) {
    std::vector<ModelReference> unlisted;
    try {
        unlisted = unlisted_models(selection, current, current_runtime, owner);
    } catch (LocalResolutionError const&) {
        // Caught ahead of the general handler so that its reason, such as missing_dependencies,
        // survives.
        throw;
    } catch (std::exception const&) {
        binding_changed();
    }
    if (unlisted.empty()) {
        // Keeps the first binding through repeated moves: after going from A to B to C it still
        // holds A.
        if (!selection.original_binding) selection.original_binding = selection.binding;
        selection.binding = current;
        // Must move together with the binding, because unlisted_models requires the two versions
        // to agree the next time.
        selection.candidate.plan.manifest_version = current.manifest_version;
        selection.runtime = std::move(current_runtime);
        return selection;
    }
    // An empty owns counts as a refusal, and one model that is not owned rejects the whole
    // selection.
    for (auto const& model : unlisted)
        if (!owns || !owns(model)) throw LocalResolutionError(LocalFailure::missing_dependencies);
    return selection;
}

backend::PresetBuilderSelection rebind_account_playback_selection(backend::PresetBuilderSelection selection,
                                                                  Binding const& current, std::string current_runtime,
                                                                  std::shared_ptr<backend::CustomerAccount> const& account,
                                                                  LocalEffectLibrary const& library,
                                                                  backend::CustomerSession const& session,
                                                                  backend::CancelFlag const& cancel) {
    // Trims and lowercases the address, since the result is the owner that both runtimes are
    // validated against. The lambdas take unsigned char because the cctype functions are undefined
    // for negative char values.
    auto email = account->view().email;
    auto const space = [](unsigned char c) { return std::isspace(c) != 0; };
    email.erase(email.begin(), std::find_if_not(email.begin(), email.end(), space));
    email.erase(std::find_if_not(email.rbegin(), email.rend(), space).base(), email.end());
    std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Capturing by reference works because owns is called only before this function returns.
    auto const owns = [&](ModelReference const& model) {
        return backend::ModelLibraryWorkflow(account, library)
            .owns_exact_variant(session, model.library_model_id, model.tone3000_tone_id, model.tone3000_model_id,
                                model.architecture == "ir-wav-1024", cancel);
    };
    return rebind_playback_selection(std::move(selection), current, std::move(current_runtime), email, owns);
}

}  // namespace orvex::plugin::preset_builder
