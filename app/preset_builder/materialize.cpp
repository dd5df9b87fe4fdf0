/*
 * Checks a plan against the runtime, its reviewed assets and the resolved dependencies, then
 * builds a pedalboard preset. Both public functions go through build_exact_preset: materialize
 * checks the review first and passes it on, while prepare_unqualified_graph passes null, which
 * skips the budgets and the qualified flag. Assets and dependencies are indexed by id; each chain
 * instance then copies its dependency's node, has it compared with the asset and gets its knobs
 * and switches written. Asset controls must be checked before settings are applied, because the
 * later code divides by their spans and indexes by their slots without testing them again.
 */
#include "app/preset_builder/materialize.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "engine/pedalboard/control_mapping.hpp"
#include "engine/pedalboard/model_renderers.hpp"

namespace orvex::plugin::preset_builder {

namespace {

constexpr std::size_t kMaxAssets = 128;
// Equals the ten knob slots (0 to 9) plus the five switch slots (0 to 4) that check_asset accepts.
constexpr std::size_t kMaxControls = 15;
constexpr double kBound = 1e9;
// Measured in steps, not in the control's own unit. In doubles 0.3 / 0.1 falls just below 3 and
// must still pass, while 0.35 / 0.1 gives about 3.5 and is refused.
constexpr double kStepTolerance = 1e-6;

// One shared text for each failed check here, so a caller cannot tell from the exception which
// rule was broken.
[[noreturn]] void refuse() { throw std::invalid_argument(std::string(kPlanDependencyError)); }

void need(bool condition) {
    if (!condition) refuse();
}

// Both limits are inclusive and count bytes, so a name with multi-byte UTF-8 letters reaches the
// maximum sooner.
bool line(std::string const& s, std::size_t min, std::size_t max) {
    return s.size() >= min && s.size() <= max && is_printable(s, false);
}

// Refuses NaN and infinities; the cap also keeps the difference of two accepted values finite.
bool bounded(double v) { return std::isfinite(v) && std::fabs(v) <= kBound; }

// Adds amount times multiplier to a running total under a cap.
void add(std::uint64_t& total, std::uint64_t amount, std::uint64_t multiplier, std::uint64_t cap) {
    // A demand of zero is refused, so a reviewed asset has to declare a real cost.
    need(amount >= 1 && amount <= cap);
    // Tests for overflow by division before multiplying; a zero multiplier skips the division.
    need(multiplier == 0 || amount <= std::numeric_limits<std::uint64_t>::max() / multiplier);
    auto const product = amount * multiplier;
    // Comparing with cap - product avoids overflowing total + product, and product <= cap comes
    // first so the subtraction cannot wrap. With cap 8, amount 2 and multiplier 2, a total of 4
    // becomes 8, but a total of 5 is refused.
    need(product <= cap && total <= cap - product);
    total += product;
}

// The caller has already found the asset's, the dependency's and the instance's model equal, so
// checking one of them covers all three.
void check_model(ModelReference const& m, ReviewedAsset const& asset) {
    need(is_canonical_id(m.library_model_id) && m.library_model_id == asset.asset_id);
    need(line(m.tone3000_tone_id, 1, 256) && line(m.tone3000_model_id, 1, 256));
    need(is_digest(m.sha256) && m.sha256 == asset.binary_sha256);
    need(line(m.architecture, 1, 128));
    need((m.role == "amp" || m.role == "cab" || m.role == "effect" || m.role == "full-rig") && m.role == asset.signal_role);
}

void check_asset(ReviewedAsset const& a) {
    need(line(a.version, 1, 64) && is_digest(a.binary_sha256) && static_cast<unsigned>(a.kind) <= 2);
    need(a.controls.size() <= kMaxControls);
    std::set<std::string> ids;
    // Keys include the kind, so knob 0 and switch 0 can coexist, but two knobs cannot share a slot
    // and overwrite each other in apply_settings.
    std::set<std::pair<std::uint32_t, std::uint32_t>> positions, slots;
    bool const model_asset = a.kind != AssetKind::effect;
    for (auto const& c : a.controls) {
        need(line(c.id, 1, 64) && ids.insert(c.id).second);
        need(c.label.size() <= 256 && is_printable(c.label, false) && c.unit.size() <= 64 && is_printable(c.unit, false));
        need(c.kind <= 1 && c.position <= 1024);
        need(positions.insert({c.kind, c.position}).second && slots.insert({c.kind, c.slot}).second);
        // min < max and step > 0 keep the two divisions in apply_settings away from zero.
        need(bounded(c.min) && bounded(c.max) && bounded(c.step) && c.min < c.max && c.step > 0 && c.step <= c.max - c.min);
        // Only an editable control may lack a default; a fixed one needs it as the single value
        // apply_settings will accept.
        if (c.default_value)
            need(bounded(*c.default_value) && *c.default_value >= c.min && *c.default_value <= c.max);
        else
            need(c.planner_editable);
        if (c.kind == 1) {
            // The id carries the position, not the slot: position 3 requires "switch:3" whatever
            // slot it drives. These limits leave at most the values 0, 1 and 2.
            need(c.slot <= 4 && c.id == "switch:" + std::to_string(c.position) && c.min == 0 && c.max <= 2 && c.step == 1);
            if (c.planner_editable) {
                need(c.states.size() == 2 || c.states.size() == 3);
                std::uint32_t expected = 0;
                // Keys must run 0, 1 and, with three states, 2; a gap such as 0 and 2 is refused.
                for (auto const& [k, label] : c.states) need(k == expected++ && line(label, 1, 256));
            } else if (!c.states.empty()) {
                need(c.default_value && c.states.contains(static_cast<std::uint32_t>(*c.default_value)));
            }
        } else {
            need(c.slot <= 9 && c.states.empty());
            // Knobs of model assets are named by position, while effect knobs carry their own
            // canonical id.
            need(model_asset ? c.id == "nam:knob:" + std::to_string(c.position) : is_canonical_id(c.id));
        }
    }
}

// Requires a one-to-one match between the asset's knobs and the node's mapped ranges; switches are
// skipped because the ranges describe knobs alone.
void check_effect_node(pedalboard::Node const& node, ReviewedAsset const& asset) {
    using orvex::appliance::ControlMappingMode;
    need(node.assets.empty() && node.effectSha256 == asset.binary_sha256);
    auto const& m = node.controlMapping;
    need(m.mode == ControlMappingMode::catalog_ranges && m.effectSha256 == node.effectSha256 &&
         m.catalogGuid == asset.asset_id && m.catalogVersion == asset.version);
    std::size_t matched = 0;
    std::uint16_t mask = 0;
    for (auto const& c : asset.controls) {
        if (c.kind != 0) continue;
        bool found = false;
        for (auto const& r : m.ranges) {
            if (r.index != c.slot) continue;
            // The asset's doubles are narrowed to float before comparing, since a value such as
            // 0.1 differs between the two types.
            need(r.minimum == static_cast<float>(c.min) && r.maximum == static_cast<float>(c.max));
            found = true;
            break;
        }
        need(found);
        ++matched;
        // One bit per knob slot: slots 0 and 2 give 1 + 4 = 5. Slots are unique and at most 9, so
        // bits neither collide nor leave the 16-bit mask.
        mask = static_cast<std::uint16_t>(mask | (1u << c.slot));
    }
    // The size test catches a range that no knob claimed, including a second range for the same
    // slot.
    need(matched == m.ranges.size() && mask == node.activeKnobs);
    orvex::appliance::validate_control_mapping(m, node.effectSha256, mask);
}

void check_model_node(pedalboard::Node const& node, ReviewedAsset const& asset) {
    need(node.abi == "direct-v2" && node.assets.size() == 1);
    auto const& ref = node.assets[0];
    need(ref.slot == 0 && ref.sha256 == asset.binary_sha256 && ref.size_bytes != 0);
    if (asset.kind == AssetKind::ir)
        need(ref.kind == "ir" && asset.signal_role == "cab");
    else
        need(ref.kind == "nam" || ref.kind == "namb");
    need(orvex::appliance::model_renderers::matches(node.effectSha256, ref.kind));
    // 1023 has the ten low bits set, so a model node must have knobs 0 to 9 all active, however
    // many controls its asset lists.
    need(node.controlMapping.mode == orvex::appliance::ControlMappingMode::legacy_raw_pass && node.activeKnobs == 1023);
}

void apply_settings(pedalboard::Node& node, Instance const& instance, ReviewedAsset const& asset) {
    // Equal counts, no repeated id and a match for each id together mean that every asset control
    // is set exactly once.
    need(instance.controls.size() == asset.controls.size());
    std::set<std::string> seen;
    for (auto const& a : instance.controls) {
        need(seen.insert(a.control_id).second);
        Control const* control = nullptr;
        for (auto const& c : asset.controls)
            if (c.id == a.control_id) control = &c;
        need(control != nullptr);
        auto const& c = *control;
        double const v = a.value;
        need(bounded(v) && v >= c.min && v <= c.max);
        if (!c.planner_editable) need(c.default_value && v == *c.default_value);
        // The value must sit on the control's grid counted from min: with min -12, step 0.5 and
        // value 3 this gives 30 whole steps.
        double const steps = (v - c.min) / c.step;
        need(bounded(steps) && std::fabs(steps - std::round(steps)) <= kStepTolerance);
        if (c.kind == 0) {
            // Maps the control's span to 0 to 1: with -12 to 12, a value of 3 becomes 15 / 24 =
            // 0.625.
            auto const normalised = static_cast<float>((v - c.min) / (c.max - c.min));
            need(std::isfinite(normalised) && normalised >= 0.0f && normalised <= 1.0f);
            node.knobs[c.slot] = normalised;
        } else {
            // The step test tolerates a tiny error, so an exact whole number is demanded here
            // before the cast, which would otherwise drop the fraction.
            need(v == std::floor(v) && v >= 0 && v <= 2);
            auto const position = static_cast<std::uint32_t>(v);
            if (c.planner_editable) need(c.states.contains(position));
            node.switches[c.slot] = static_cast<std::uint8_t>(position);
        }
    }
}

pedalboard::Preset build_exact_preset(Plan const& plan, Binding const& binding, Runtime const& runtime,
                                      std::vector<ResolvedDependency> const& dependencies, std::string const& owner,
                                      std::uint8_t channels, float input_gain_db, float output_gain_db,
                                      DesktopReview const* review) {
    identity(binding);
    need(binding == runtime.binding);
    need(line(owner, 1, 320) && owner == runtime.owner);
    need(channels == 1 || channels == 2);
    need(is_canonical_id(plan.id) && line(plan.name, 1, 128) && plan.description.size() <= 8192 &&
         is_printable(plan.description, true));
    need(plan.manifest_version == binding.manifest_version && plan.device_profile_id == binding.device_profile_id);
    // The fixed limit of 8 holds even when a review allows more nodes; a smaller review limit
    // wins.
    need(!plan.chain.empty() && plan.chain.size() <= 8 && (review == nullptr || plan.chain.size() <= review->maximum_nodes));
    need(runtime.assets.size() <= kMaxAssets && dependencies.size() <= kMaxAssets);

    std::map<std::string, ReviewedAsset const*> assets;
    // The map points into the runtime's own vector, which has to stay unchanged during this call.
    for (auto const& a : runtime.assets) {
        need(is_canonical_id(a.asset_id) && assets.emplace(a.asset_id, &a).second);
        check_asset(a);
    }
    std::map<std::string, ResolvedDependency const*> resolved;
    for (auto const& d : dependencies) need(is_canonical_id(d.asset_id) && resolved.emplace(d.asset_id, &d).second);

    std::set<std::string> instances;
    std::vector<pedalboard::Node> nodes;
    pedalboard::Preset::ShortSlots names;
    std::uint64_t workers = 0, memory = 0;
    std::uint32_t model_nodes = 0;
    for (auto const& instance : plan.chain) {
        // Instance ids must be unique, but several instances may use the same asset.
        need(is_canonical_id(instance.instance_id) && instances.insert(instance.instance_id).second);
        auto const a = assets.find(instance.asset_id);
        auto const d = resolved.find(instance.asset_id);
        need(a != assets.end() && d != resolved.end());
        auto const& asset = *a->second;
        auto const& dep = *d->second;
        need(dep.verified && dep.owner == owner && asset.version == instance.asset_version && dep.version == asset.version);
        need(dep.controls == asset.controls);
        if (review != nullptr) {
            need(asset.qualified);
            // Demand is charged per instance and per channel, so an asset used twice in stereo
            // counts four times.
            add(workers, asset.worker_demand, channels, review->maximum_workers);
            add(memory, asset.memory_demand_bytes, channels, review->memory_budget_bytes);
        }
        // Works on a copy, so instances sharing a dependency keep separate settings.
        pedalboard::Node node = dep.node;
        node.id = instance.instance_id;
        node.bypass = !instance.enabled;
        need(node.runtimeProfile == "compatibility-256-v1" && is_digest(node.effectSha256));
        if (asset.kind != AssetKind::effect) {
            ++model_nodes;
            need(review == nullptr || model_nodes <= review->maximum_model_nodes);
            need(asset.model && dep.model && instance.nam && *asset.model == *dep.model && *dep.model == *instance.nam);
            check_model(*asset.model, asset);
            check_model_node(node, asset);
        } else {
            need(!asset.model && !dep.model && !instance.nam);
            check_effect_node(node, asset);
        }
        apply_settings(node, instance, asset);
        // Written before push_back, while size() is still the index this node will get.
        names[nodes.size()] = instance.instance_id;
        nodes.push_back(std::move(node));
    }
    auto snapshot = pedalboard::Snapshot::create(std::move(nodes), channels, 256);
    return pedalboard::Preset::create(std::move(snapshot), names, plan.name, input_gain_db, output_gain_db);
}

}  // namespace

pedalboard::Preset materialize(Plan const& plan, Binding const& binding, Runtime const& runtime,
                               std::vector<ResolvedDependency> const& dependencies, std::string const& owner,
                               std::string const& engine_sha256, std::int64_t at_utc, std::uint8_t channels,
                               float input_gain_db, float output_gain_db) {
    auto const& r = runtime.review;
    need(r.format == 1 && r.runtime_id == kReviewRuntimeId);
    need(is_digest(r.engine_sha256) && r.engine_sha256 == engine_sha256 && is_digest(r.qualification_digest));
    // The review is valid from qualified_at_utc inclusive to expires_at_utc exclusive.
    need(at_utc >= 1 && r.qualified_at_utc >= 1 && r.qualified_at_utc <= at_utc && at_utc < r.expires_at_utc);
    need(r.maximum_nodes >= 1 && r.maximum_nodes <= 64 && r.maximum_model_nodes <= r.maximum_nodes &&
         r.maximum_workers != 0 && r.memory_budget_bytes != 0);
    need(channels == 1 || (channels == 2 && r.stereo_allowed));
    return build_exact_preset(plan, binding, runtime, dependencies, owner, channels, input_gain_db, output_gain_db, &r);
}

std::shared_ptr<pedalboard::Snapshot const> prepare_unqualified_graph(
    Plan const& plan, Binding const& binding, Runtime const& runtime, std::vector<ResolvedDependency> const& dependencies,
    std::string const& owner, std::uint8_t channels, float input_gain_db, float output_gain_db) {
    return build_exact_preset(plan, binding, runtime, dependencies, owner, channels, input_gain_db, output_gain_db, nullptr)
        .graph();
}

}  // namespace orvex::plugin::preset_builder
