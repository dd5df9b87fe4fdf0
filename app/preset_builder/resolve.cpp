/*
 * Turns a chosen plan into nodes and settings by matching its assets with the runtime manifest and
 * with what is installed locally. resolve_exact_input does this for both entry points: with a
 * review, control slots and the ABI come from the evidence, and without one the slots come from
 * the control positions or the catalog, after which the same layout checks apply.
 * prepare_local_candidate uses the unreviewed path and returns a graph with a fingerprint of its
 * inputs; resolve_local_plan checks the review first and returns a preset. Both run inside
 * converted, so failures reach the caller as LocalResolutionError.
 */
#include "app/preset_builder/resolve.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "app/model/catalog_binding.hpp"
#include "engine/catalog/asset_catalog.hpp"
#include "engine/catalog/sha256.hpp"

namespace orvex::plugin::preset_builder {

namespace {

using json::Object;
using json::Value;

// The dependencies, the observations and the runtime's assets are filled together, one entry per
// distinct asset, in order of first use in the chain.
struct ResolvedInput {
    Runtime runtime;
    std::vector<ResolvedDependency> dependencies;
    std::vector<LocalAssetObservation> observations;
};

[[noreturn]] void fail(LocalFailure failure) { throw LocalResolutionError(failure); }

// Defaults to changed, which suits checks on the manifest. Checks on the review or its evidence
// pass needs_qualification instead.
void require_input(bool condition, LocalFailure failure = LocalFailure::changed) {
    if (!condition) fail(failure);
}

// The limit counts bytes, and empty text is refused unless the caller allows it. The result refers
// into v, which must stay alive while it is used.
std::string const& input_text(Value const& v, std::size_t max, bool empty_allowed = false) {
    auto const& s = v.asString();
    require_input(s.size() <= max && (empty_allowed || !s.empty()) && is_printable(s, false));
    return s;
}

// Treats an explicit null like a missing key. The pointer is valid as long as the object is.
Value const* optional_input(Object const& o, char const* key) {
    auto const found = o.find(key);
    return found == o.end() || found->second.isNull() ? nullptr : &found->second;
}

// The syntax test runs before the conversion, and the bound guarantees that the cast fits.
std::uint32_t input_integer(Value const& v, std::uint32_t max) {
    require_input(v.hasCanonicalUnsignedIntegerSyntax() && v.asNumber() <= max);
    return static_cast<std::uint32_t>(v.asNumber());
}

// Refuses NaN, infinities and magnitudes above 1e9. Whether min and max make sense together is
// settled later by the layout checks.
double bounded(Value const& v) {
    auto const n = v.asNumber();
    require_input(std::isfinite(n) && std::fabs(n) <= 1e9);
    return n;
}

// Leaves slot unset, because the manifest entry is not read for it; take_evidence, effect_slots or
// the position copy in resolve_exact_input fills it in.
Control read_control(Object const& o) {
    Control c;
    c.id = input_text(o.at("id"), 64);
    c.label = input_text(o.at("label"), 256, true);
    c.unit = input_text(o.at("unit"), 64, true);
    c.kind = input_integer(o.at("kind"), 1);
    c.position = input_integer(o.at("position"), 1024);
    c.min = bounded(o.at("min"));
    c.max = bounded(o.at("max"));
    c.step = bounded(o.at("step"));
    if (auto const* editable = optional_input(o, "plannerEditable")) c.planner_editable = editable->asBool();
    if (auto const* d = optional_input(o, "defaultValue")) c.default_value = bounded(*d);
    for (auto const& [key, label] : o.at("states").asObject()) {
        require_input(key == "0" || key == "1" || key == "2");
        // Subtracting '0' works because the line above admits only the one-character keys 0, 1 and
        // 2.
        c.states.emplace(static_cast<std::uint32_t>(key[0] - '0'), input_text(label, 256));
    }
    return c;
}

ModelReference read_model(Value const& v) {
    auto const& o = v.asObject();
    return {input_text(o.at("libraryModelId"), 36), input_text(o.at("tone3000ToneId"), 256), input_text(o.at("tone3000ModelId"), 256),
            input_text(o.at("sha256"), 64),         input_text(o.at("architecture"), 128),   input_text(o.at("role"), 32)};
}

// Finds the installed item by content hash rather than by name; the first match wins. An effect
// must also be an owned download with the same GUID and version. The reference points into scan,
// so the scan must outlive it.
LibraryEffect const& installed(ReviewedAsset const& a, LibraryScan const& scan) {
    for (auto const& e : scan.effects) {
        switch (a.kind) {
            case AssetKind::ir:
                if (e.asset && e.asset->sha256 == a.binary_sha256 && e.asset->kind == "ir") return e;
                break;
            case AssetKind::nam:
                // Any stored kind other than ir is accepted for a NAM asset, while the case above
                // insists on ir.
                if (e.asset && e.asset->sha256 == a.binary_sha256 && e.asset->kind != "ir") return e;
                break;
            case AssetKind::effect:
                if (!e.asset && e.id == a.binary_sha256 && e.binding && e.binding->owned_download &&
                    e.binding->effect_sha256 == a.binary_sha256 && e.binding->effect.guid == a.asset_id &&
                    e.binding->effect.version == a.version)
                    return e;
                break;
        }
    }
    fail(LocalFailure::missing_dependencies);
}

void take_evidence(ReviewedAsset& a, pedalboard::Node& node, DesktopReview const& review,
                   std::vector<DesktopAssetEvidence> const& evidence, std::string const& engine) {
    auto const q = LocalFailure::needs_qualification;
    DesktopAssetEvidence const* found = nullptr;
    std::size_t matches = 0;
    for (auto const& e : evidence)
        if (e.binary_sha256 == a.binary_sha256) found = (++matches, &e);
    require_input(matches == 1, q);
    auto const& e = *found;
    // Binds the evidence to this engine and, through the digest, to this very review. Evidence
    // from another check run does not count even when the binary is the same.
    require_input(e.format == 1 && e.engine_sha256 == engine && e.qualification_digest == review.qualification_digest && e.kind == a.kind, q);
    if (a.model) require_input(e.architecture == a.model->architecture && e.role == a.model->role, q);
    a.qualified = true;
    a.worker_demand = e.worker_demand;
    a.memory_demand_bytes = e.memory_demand_bytes;
    // The ids in a.controls are already unique, so equal counts plus a match for each id below
    // leave no extra control in the evidence.
    require_input(e.controls.size() == a.controls.size(), q);
    for (auto& c : a.controls) {
        auto const seen = std::find_if(e.controls.begin(), e.controls.end(), [&](Control const& x) { return x.id == c.id; });
        require_input(seen != e.controls.end(), q);
        // Copied before the comparison because the manifest side has no slot yet. The comparison
        // then decides on the remaining values.
        c.slot = seen->slot;
        require_input(c == *seen, q);
    }
    // The evidence decides the ABI, replacing what the new node came with.
    node.abi = e.abi;
}

// A slot is the index in the catalog's list, not the position on the panel: a switch at index 1
// with position 4 has the id switch:4 and gets slot 1. Knobs and switches are numbered separately,
// so both can have a slot 0. A control without a catalog partner is refused.
void effect_slots(ReviewedAsset& a, catalog::Effect const& effect) {
    for (auto& c : a.controls) {
        bool found = false;
        if (c.kind == 1) {
            for (std::size_t i = 0; i < effect.switches.size() && !found; ++i)
                if ("switch:" + std::to_string(effect.switches[i].position) == c.id) c.slot = static_cast<std::uint32_t>(i), found = true;
        } else {
            // A knob with an empty GUID is skipped, as it cannot identify a control.
            for (std::size_t i = 0; i < effect.knobs.size() && !found; ++i)
                if (!effect.knobs[i].guid.empty() && effect.knobs[i].guid == c.id) c.slot = static_cast<std::uint32_t>(i), found = true;
        }
        require_input(found);
    }
}

// Models have a fixed panel. Controls are looked up by id, so their order in the manifest is free,
// but position and slot must both equal the index. For an IR, nam:knob:0 must be Mix and
// nam:knob:1 Output. The slots must be set before this runs.
void check_model_layout(ReviewedAsset const& a) {
    static std::vector<std::string> const nam = {"Input", "Bass", "Mid", "Treble", "Output"};
    static std::vector<std::string> const ir = {"Mix", "Output"};
    auto const& labels = a.kind == AssetKind::ir ? ir : nam;
    require_input(a.controls.size() == labels.size());
    for (std::uint32_t i = 0; i < labels.size(); ++i) {
        auto const id = "nam:knob:" + std::to_string(i);
        auto const c = std::find_if(a.controls.begin(), a.controls.end(), [&](Control const& x) { return x.id == id; });
        require_input(c != a.controls.end() && c->kind == 0 && c->position == i && c->slot == i && c->label == labels[i] &&
             c->unit.empty() && c->min == 0 && c->max == 10 && c->step == 0.1);
    }
}

void check_effect_controls(ReviewedAsset const& a, catalog::Effect const& effect, pedalboard::Node const& node) {
    // With the counts equal and the control ids unique, finding a control for each knob and switch
    // below means that none is left over.
    require_input(effect.knobs.size() + effect.switches.size() == a.controls.size());
    auto const& m = node.controlMapping;
    require_input(m.mode == orvex::appliance::ControlMappingMode::catalog_ranges && m.effectSha256 == a.binary_sha256 &&
         m.catalogGuid == a.asset_id && m.catalogVersion == a.version);
    require_input(m.ranges.size() == effect.knobs.size());
    std::uint16_t mask = 0;
    for (auto const& r : m.ranges) {
        // Keeps the shift below within the ten knob bits. The exception reaches callers as
        // changed, through converted.
        if (r.index > 9) throw std::invalid_argument("Control range index exceeds ten knobs");
        mask = static_cast<std::uint16_t>(mask | (1u << r.index));
    }
    // The ranges must cover exactly the active knobs: indexes 0, 1 and 3 give 1 + 2 + 8 = 11,
    // which activeKnobs has to equal.
    require_input(mask == node.activeKnobs);
    for (auto const& knob : effect.knobs) {
        require_input(!knob.guid.empty());
        auto const c = std::find_if(a.controls.begin(), a.controls.end(),
                                    [&](Control const& x) { return x.kind == 0 && x.id == knob.guid; });
        require_input(c != a.controls.end());
        require_input(c->position == knob.position && c->label == knob.label && c->unit == knob.suffix && c->min == knob.minimum &&
             c->max == knob.maximum && c->step == knob.step);
        // Looks the range up by slot, since position and slot can differ.
        auto const r = std::find_if(m.ranges.begin(), m.ranges.end(), [&](auto const& x) { return x.index == c->slot; });
        // Both bounds are narrowed to float first; a double such as 0.1 would not equal its float
        // counterpart.
        require_input(r != m.ranges.end() && r->minimum == static_cast<float>(c->min) && r->maximum == static_cast<float>(c->max));
        // A default in the manifest must match the catalog's, but a manifest without one is
        // accepted whatever the catalog says.
        if (c->default_value) require_input(knob.default_value && *knob.default_value == *c->default_value);
    }
    for (auto const& sw : effect.switches) {
        auto const id = "switch:" + std::to_string(sw.position);
        auto const c = std::find_if(a.controls.begin(), a.controls.end(), [&](Control const& x) { return x.kind == 1 && x.id == id; });
        require_input(c != a.controls.end());
        // A third image means three states, 0 to 2; otherwise the switch has two and its maximum
        // is 1.
        double const max = sw.images[2].has_value() ? 2 : 1;
        require_input(c->position == sw.position && c->label == sw.label && c->unit.empty() && c->min == 0 && c->max == max &&
             c->step == 1);
    }
}

// A null review selects the unreviewed path, where evidence is ignored. For each asset the order
// matters: read the manifest entry, find the installed item, build the node, assign slots, then
// check the layout, which depends on those slots.
ResolvedInput resolve_exact_input(backend::PresetBuilderSelection const& selection, DesktopReview const* review,
                                  std::vector<DesktopAssetEvidence> const& evidence, LocalEffectLibrary const& library,
                                  LibraryScan const& scan, std::string const& owner, std::string const& engine) {
    require_input(is_digest(engine), LocalFailure::needs_qualification);
    // A partial scan could make an installed asset look missing, so it is refused before the
    // search starts.
    require_input(!scan.partial && selection.candidate.usable);
    auto const root = validated_runtime(selection.runtime, selection.binding, owner);
    ResolvedInput result;
    result.runtime.owner = owner;
    result.runtime.binding = selection.binding;
    if (review != nullptr) result.runtime.review = *review;
    auto const& assets = root.asObject().at("manifest").asObject().at("assets").asArray();
    std::set<std::string> reviewed;
    for (auto const& instance : selection.candidate.plan.chain) {
        // An asset used several times is resolved once: a chain of A, B, A yields two entries.
        if (!reviewed.insert(instance.asset_id).second) continue;
        auto const entry = std::find_if(assets.begin(), assets.end(), [&](Value const& e) {
            return e.asObject().at("assetId").asString() == instance.asset_id;
        });
        require_input(entry != assets.end());
        auto const& o = entry->asObject();
        ReviewedAsset a;
        a.binary_sha256 = input_text(o.at("binarySha256"), 64);
        require_input(is_digest(a.binary_sha256));
        auto const source = input_integer(o.at("source"), 1);
        a.asset_id = instance.asset_id;
        a.version = input_text(o.at("version"), 64);
        a.signal_role = input_text(o.at("signalRole"), 64, true);
        auto const& controls = o.at("controls").asArray();
        require_input(controls.size() <= 15);
        std::set<std::string> ids;
        for (auto const& c : controls) {
            a.controls.push_back(read_control(c.asObject()));
            // Duplicate ids are refused because the later lookups by id would see only the first
            // of them.
            require_input(ids.insert(a.controls.back().id).second);
        }
        if (source == 1) {
            a.model = read_model(o.at("nam"));
            // The architecture text alone separates an IR from a NAM model, and that choice
            // decides both the search in installed and the expected panel.
            a.kind = a.model->architecture == "ir-wav-1024" ? AssetKind::ir : AssetKind::nam;
        }
        auto const& entry_installed = installed(a, scan);
        // An exception from this check or from the catalog lookup below reaches the caller as
        // changed, unless it is already a LocalResolutionError.
        library.verify_effect(entry_installed.id);
        if (entry_installed.asset)
            orvex::appliance::ContentAddressedAssetCatalog(library.assets_root()).resolve(*entry_installed.asset);
        auto node = new_effect_node(entry_installed);
        if (review != nullptr) {
            take_evidence(a, node, *review, evidence, engine);
        } else if (a.model) {
            // For models the slot is simply the position; check_model_layout then confirms that
            // both match the expected index.
            for (auto& c : a.controls) c.slot = c.position;
        } else {
            require_input(entry_installed.binding != nullptr, LocalFailure::missing_dependencies);
            effect_slots(a, entry_installed.binding->effect);
        }
        if (a.model)
            check_model_layout(a);
        else
            check_effect_controls(a, entry_installed.binding->effect, node);
        result.observations.push_back({a.asset_id, a.version, a.binary_sha256, node.abi, a.kind, a.signal_role, a.model, a.controls});
        result.dependencies.push_back({owner, a.asset_id, a.version, true, a.controls, a.model, node});
        // Moved last, because the two lines above still read from a.
        result.runtime.assets.push_back(std::move(a));
    }
    return result;
}

// Gives callers one error type. The first handler lets an existing reason through, and the second
// turns anything else, such as a parse error or a missing key, into changed. fail does not return,
// so no value is needed after it.
template <typename F>
auto converted(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (LocalResolutionError const&) {
        throw;
    } catch (...) {
        fail(LocalFailure::changed);
    }
}

}  // namespace

// Prepares a board that has no review yet. The observations go along so that the assets can be
// described later without resolving them again.
UnqualifiedLocalCandidate prepare_local_candidate(backend::PresetBuilderSelection const& selection,
                                                  LocalEffectLibrary const& library, LibraryScan const& scan,
                                                  std::string const& owner, std::string const& engine_sha256,
                                                  std::uint8_t channels, float input_gain_db, float output_gain_db) {
    return converted([&] {
        auto resolved = resolve_exact_input(selection, nullptr, {}, library, scan, owner, engine_sha256);
        UnqualifiedLocalCandidate c;
        c.graph = prepare_unqualified_graph(selection.candidate.plan, selection.binding, resolved.runtime,
                                            resolved.dependencies, owner, channels, input_gain_db, output_gain_db);
        // The fingerprint hashes this text, so it ties the candidate to the account, epoch,
        // engine, graph, gains and runtime: raising the input gain from 0 to 1 dB gives a
        // different value. Parsing the graph and the runtime embeds them as JSON values instead of
        // quoted strings.
        auto const document = json::stringify(Object{{"accountEpoch", selection.epoch},
                                                     {"accountKey", selection.account},
                                                     {"engineSha256", engine_sha256},
                                                     {"graph", json::parse(c.graph->to_json(), 16)},
                                                     {"inputGainDb", static_cast<double>(input_gain_db)},
                                                     {"outputGainDb", static_cast<double>(output_gain_db)},
                                                     {"owner", owner},
                                                     {"runtime", json::parse(selection.runtime, 32)}});
        c.owner = owner;
        c.engine_sha256 = engine_sha256;
        c.account = selection.account;
        c.input_fingerprint = appliance::detail::hex_lower(appliance::detail::sha256_bytes(document));
        c.epoch = selection.epoch;
        c.binding = selection.binding;
        c.observations = std::move(resolved.observations);
        return c;
    });
}

pedalboard::Preset resolve_local_plan(backend::PresetBuilderSelection const& selection, DesktopReview const& review,
                                      std::vector<DesktopAssetEvidence> const& evidence, LocalEffectLibrary const& library,
                                      LibraryScan const& scan, std::string const& owner, std::string const& engine_sha256,
                                      std::int64_t now, std::uint8_t channels, float input_gain_db, float output_gain_db) {
    return converted([&] {
        // Runs before any files are looked at. The window includes its start and excludes its end:
        // a review qualified at 100 and expiring at 200 is accepted from 100 to 199. It must also
        // name the same engine hash that the evidence is checked against.
        require_input(review.format == 1 && review.runtime_id == kReviewRuntimeId && review.engine_sha256 == engine_sha256 &&
                 review.qualified_at_utc <= now && now < review.expires_at_utc,
             LocalFailure::needs_qualification);
        auto const resolved = resolve_exact_input(selection, &review, evidence, library, scan, owner, engine_sha256);
        // Receives the engine hash and the time as well, so the preset is built for the same
        // engine and moment that were just checked.
        return materialize(selection.candidate.plan, selection.binding, resolved.runtime, resolved.dependencies, owner,
                           engine_sha256, now, channels, input_gain_db, output_gain_db);
    });
}

}  // namespace orvex::plugin::preset_builder
