// What a chosen proposal needs: the resolved planning runtime checked against its binding
// and account, the distinct dependencies of the plan, and their verification in a real
// local effect library filled by its own imports.
#include <gtest/gtest.h>

#include <functional>

#include "app/plugin/processor.hpp"
#include "app/preset_builder/dependencies.hpp"
#include "app/preset_builder/rebinding.hpp"
#include "app/preset_builder/resolve.hpp"
#include "app/preset_builder/tests/preset_fixtures.hpp"
#include "app/preset_builder/tests/support/gain_fixture.hpp"
#include "library_fixtures.hpp"

namespace orvex::plugin::preset_builder {
namespace {

using namespace testing;
namespace lt = orvex::library_test;

std::string const kUser = "player@example.com";

// Source 0 makes an effect entry without a model, source 1 a model entry with a "nam" member. The
// source also picks the hash and the signal role, so effect and model entries never share a binary
// hash here.
Value asset_entry(std::uint32_t n, std::uint32_t source, std::string architecture = "wavenet") {
    Object entry{{"assetId", uid(n, 'b')},
                 {"binarySha256", hex64(source == 0 ? 'f' : 'c')},
                 {"controls", Array{}},
                 {"name", "Asset " + std::to_string(n)},
                 {"signalRole", source == 0 ? "drive" : "amp"},
                 {"source", source},
                 {"version", "1.0.0"}};
    if (source == 1) {
        // The model's library id is set to the entry's own asset id, so asset_entry(2, 1) carries
        // uid(2, 'b') in both places.
        auto m = model_json("amp", std::move(architecture));
        at(m, "libraryModelId") = uid(n, 'b');
        entry.emplace("nam", m);
    }
    return entry;
}

// Array positions count from 0 while asset numbers count from 1: the path manifest/assets/0 is the
// effect, /1 the wavenet amp and /2 the impulse response. The change functions below rely on these
// positions.
Value runtime_doc() {
    auto doc = planning_runtime_json(kUser);
    at(doc, "manifest/assets") = Array{asset_entry(1, 0), asset_entry(2, 1), asset_entry(3, 1, "ir-wav-1024")};
    return doc;
}

// Needs an entry with a "nam" member. Taking the plan's reference from the manifest itself makes
// the two agree at the start, so a test can then spoil one side alone.
ModelReference reference_of(Value const& entry) {
    auto const& m = entry.asObject().at("nam").asObject();
    return {m.at("libraryModelId").asString(), m.at("tone3000ToneId").asString(), m.at("tone3000ModelId").asString(),
            m.at("sha256").asString(), m.at("architecture").asString(), m.at("role").asString()};
}

// Pedal ids use the letter c and asset ids the letter b, so one asset can sit in several pedals.
// The version is the one asset_entry writes, and the settings are empty because those entries list
// no controls.
Instance instance(std::uint32_t n, std::uint32_t asset, std::optional<ModelReference> model = std::nullopt) {
    return Instance{uid(n, 'c'), uid(asset, 'b'), "1.0.0", true, {}, std::move(model)};
}

// A usable proposal over `doc` as the planning runtime, named `name`, with `chain` as its pedals.
backend::PresetBuilderSelection proposal(Value const& doc, std::string name, std::vector<Instance> chain) {
    backend::PresetBuilderSelection s;
    s.binding = binding_value();
    // The document is kept as text from here on, so a later change to doc reaches the selection
    // only if runtime is written again.
    s.runtime = json::stringify(doc);
    s.candidate.usable = true;
    auto& plan = s.candidate.plan;
    plan.id = uid(1, 'd');
    plan.name = std::move(name);
    // Version and device profile are copied from the binding, so the plan agrees with it until a
    // test changes one of them.
    plan.manifest_version = s.binding.manifest_version;
    plan.device_profile_id = s.binding.device_profile_id;
    plan.chain = std::move(chain);
    return s;
}

// Needs a document with at least three assets whose second and third have models. The fourth pedal
// plays asset 1 again, which gives four pedals but three distinct assets.
backend::PresetBuilderSelection selection_of(Value const& doc) {
    auto const& assets = doc.asObject().at("manifest").asObject().at("assets").asArray();
    return proposal(doc, "Rig",
                    {instance(1, 1), instance(2, 2, reference_of(assets[1])), instance(3, 3, reference_of(assets[2])),
                     instance(4, 1)});
}

// Returns the cast -1 when f throws nothing, so a table can expect acceptance and refusal through
// the same comparison. An exception of another type is not caught and fails the test.
LocalFailure failure_of(std::function<void()> const& f) {
    try {
        f();
    } catch (LocalResolutionError const& e) {
        return e.failure;
    }
    return static_cast<LocalFailure>(-1);
}

TEST(ResolvedRuntime, checks_the_document_against_binding_and_account) {
    auto const base = runtime_doc();
    EXPECT_NO_THROW(validated_runtime(json::stringify(base), binding_value(), kUser));
    auto padded = json::stringify(base);
    // Trailing spaces leave the JSON meaning unchanged, so only the size is tested: 2097152 bytes,
    // which is 2 MiB, still pass, and the one space added below is refused.
    padded.resize(2097152, ' ');
    EXPECT_NO_THROW(validated_runtime(padded, binding_value(), kUser));
    padded.push_back(' ');
    EXPECT_EQ(failure_of([&] { validated_runtime(padded, binding_value(), kUser); }), LocalFailure::changed);
    // Empty text gives the same failure code as a document that disagrees with its binding, not a
    // parser exception.
    EXPECT_EQ(failure_of([&] { validated_runtime("", binding_value(), kUser); }), LocalFailure::changed);
    // Each change spoils one thing in a valid document. The pairs around a limit belong together:
    // 128 assets pass and 129 do not, and an approval passes until its device context is something
    // other than null.
    struct Case {
        char const* name;
        std::function<void(Value&)> change;
        bool accepted;
    } const cases[] = {
        {"another device id", [](Value& d) { at(d, "profile/deviceId") = "planning:other"; }, false},
        {"another binding", [](Value& d) { at(d, "binding/profileSha256") = hex64('9'); }, false},
        {"another target", [](Value& d) { at(d, "planningTargetProfileId") = "other"; }, false},
        {"another manifest version", [](Value& d) { at(d, "manifest/version") = "manifest-8"; }, false},
        {"user in other letter case", [](Value& d) { at(d, "manifest/userId") = "Player@example.com"; }, false},
        {"null approval", [](Value& d) { at(d, "customerApproval") = nullptr; }, true},
        {"approval without device context", [](Value& d) { at(d, "customerApproval") = Object{}; }, true},
        {"approval with null device context", [](Value& d) { at(d, "customerApproval/deviceContext") = nullptr; }, true},
        {"approval with device context", [](Value& d) { at(d, "customerApproval/deviceContext") = Object{}; }, false},
        {"128 assets", [](Value& d) { Array a; for (std::uint32_t i = 1; i <= 128; ++i) a.push_back(asset_entry(i, 0)); at(d, "manifest/assets") = a; }, true},
        {"129 assets", [](Value& d) { Array a; for (std::uint32_t i = 1; i <= 129; ++i) a.push_back(asset_entry(i, 0)); at(d, "manifest/assets") = a; }, false},
        {"repeated asset", [](Value& d) { at(d, "manifest/assets/3") = asset_entry(1, 0); }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps one change from leaking into the next.
        auto doc = base;
        c.change(doc);
        auto const outcome = failure_of([&] { validated_runtime(json::stringify(doc), binding_value(), kUser); });
        EXPECT_EQ(outcome, c.accepted ? static_cast<LocalFailure>(-1) : LocalFailure::changed);
    }
}

// Asset 1 is played by the first and the fourth pedal but is listed once, at the place of its
// first use.
TEST(PlanDependencies, lists_each_distinct_asset_once_in_chain_order) {
    auto const deps = inspect_plan_dependencies(selection_of(runtime_doc()), kUser);
    ASSERT_EQ(deps.size(), 3u);
    EXPECT_EQ(deps[0].asset_id, uid(1, 'b'));
    // The format follows from source and architecture: source 0 gives "so", a wavenet model
    // "namb", and "ir-wav-1024" gives "ir".
    EXPECT_EQ(deps[0].format, "so");
    EXPECT_EQ(deps[0].kind, AssetKind::effect);
    EXPECT_FALSE(deps[0].model.has_value());
    EXPECT_EQ(deps[1].format, "namb");
    EXPECT_EQ(deps[1].kind, AssetKind::nam);
    EXPECT_EQ(deps[1].name, "Asset 2");
    EXPECT_EQ(deps[2].format, "ir");
    EXPECT_EQ(deps[2].kind, AssetKind::ir);
    EXPECT_EQ(deps[2].binary_sha256, hex64('c'));
}

// A plan asset the manifest does not list is reported as missing. The other disagreements here
// count as changed, including a plan of nine pedals and one not marked usable.
TEST(PlanDependencies, refuses_with_the_code_that_says_what_to_do) {
    using Change = std::function<void(Value&, backend::PresetBuilderSelection&)>;
    struct Case {
        char const* name;
        Change change;
        LocalFailure expected;
    } const cases[] = {
        {"asset missing from the manifest", [](Value& d, auto&) { at(d, "manifest/assets").asArray().pop_back(); }, LocalFailure::missing_dependencies},
        {"same asset in two versions", [](Value&, auto& s) { s.candidate.plan.chain[3].asset_version = "2.0.0"; }, LocalFailure::changed},
        {"effect entry with a model", [](Value& d, auto&) { at(d, "manifest/assets/0/nam") = model_json(); }, LocalFailure::changed},
        {"nine pedals", [](Value&, auto& s) { while (s.candidate.plan.chain.size() < 9) s.candidate.plan.chain.push_back(s.candidate.plan.chain[0]); }, LocalFailure::changed},
        {"not usable", [](Value&, auto& s) { s.candidate.usable = false; }, LocalFailure::changed},
        {"model of another file", [](Value&, auto& s) { s.candidate.plan.chain[1].nam->sha256 = hex64('1'); }, LocalFailure::changed},
        {"entry without a name", [](Value& d, auto&) { erase(d, "manifest/assets/1/name"); }, LocalFailure::changed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = runtime_doc();
        // The selection is built before the change, so a change to the document does not carry
        // over into the plan and the two can disagree.
        auto s = selection_of(doc);
        c.change(doc, s);
        // Written again because proposal() stored the text of the unchanged document.
        s.runtime = json::stringify(doc);
        EXPECT_EQ(failure_of([&] { inspect_plan_dependencies(s, kUser); }), c.expected);
    }
    // A null model on an effect entry is no model; upper-case IR architecture is a NAM model.
    auto doc = runtime_doc();
    at(doc, "manifest/assets/0/nam") = nullptr;
    at(doc, "manifest/assets/2/nam/architecture") = "IR-WAV-1024";
    // Built after the change this time, so the plan's model reference has the same upper-case
    // architecture as the manifest and only the choice of format is under test.
    auto s = selection_of(doc);
    auto const deps = inspect_plan_dependencies(s, kUser);
    EXPECT_EQ(deps[2].format, "namb");
    EXPECT_STREQ(LocalResolutionError(LocalFailure::needs_qualification).what(),
                 "This proposal still needs local playback qualification on this beta runtime.");
    // The code is passed by number here, and the message expected for it is the one about changed
    // versions.
    EXPECT_STREQ(LocalResolutionError(static_cast<LocalFailure>(7)).what(),
                 "An effect, control or model version changed. Refresh the proposal and library before trying it.");
}

TEST(LocalVerification, finds_owned_effects_and_imported_models) {
    // Declared first so that JUCE is up before the library is used and is shut down only after the
    // other locals are gone.
    juce::ScopedJuceInitialiser_GUI init;
    lt::DataFolder data;
    auto const library = data.library();
    lt::write_file(data.path() / "in/fx_gain.so", lt::gain_effect_bytes());
    auto const effect = library.import_effect(juce::File(juce::String((data.path() / "in/fx_gain.so").string())));
    auto owned = lt::binding_for(effect.id, 7, "1.2.3");
    owned.owned_download = true;
    library.bind_catalog(owned);
    // The third member is the hash to look for. The id the library gave the imported effect serves
    // as that hash, and the guid of the catalog record as the asset id.
    PlanDependency dep{owned.effect.guid, "1.2.3", effect.id, "Gain", "so", AssetKind::effect, std::nullopt};

    // The scan is taken after the import and the binding, since the checks below are answered with
    // this result and not with a new one.
    auto scan = library.scan(1000, {});
    EXPECT_TRUE(local_dependency_verified(dep, library, scan));
    auto other_version = dep;
    other_version.version = "1.2.4";
    EXPECT_FALSE(local_dependency_verified(other_version, library, scan));
    // A scan marked partial verifies nothing, even for the dependency that has just passed with
    // the same contents.
    auto partial = scan;
    partial.partial = true;
    EXPECT_FALSE(local_dependency_verified(dep, library, partial));
    // Bound by hand instead of downloaded: not verified.
    owned.owned_download = false;
    library.bind_catalog(owned);
    EXPECT_FALSE(local_dependency_verified(dep, library, library.scan(1000, {})));

    // The effect checks above have already run at this point; only the model half is skipped
    // without the renderers.
    if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    lt::write_file(data.path() / "in/Amp.namb", lt::namb_model());
    lt::write_file(data.path() / "in/Cab.wav", lt::wav(0));
    auto const amp = library.import_model(juce::File(juce::String((data.path() / "in/Amp.namb").string())), "Amp", {});
    auto const cab = library.import_model(juce::File(juce::String((data.path() / "in/Cab.wav").string())), "Cab", {});
    // The earlier scan was taken before the two imports, so a new one is needed.
    scan = library.scan(1000, {});
    // Nothing binds uid(2, 'b') to a catalog record in this library, so a model is found by its
    // hash and format, unlike an effect, which needs an owned binding.
    PlanDependency namb{uid(2, 'b'), "1.0.0", amp.asset->sha256, "Amp", "namb", AssetKind::nam, std::nullopt};
    PlanDependency ir{uid(3, 'b'), "1.0.0", cab.asset->sha256, "Cab", "ir", AssetKind::ir, std::nullopt};
    EXPECT_TRUE(local_dependency_verified(namb, library, scan));
    EXPECT_TRUE(local_dependency_verified(ir, library, scan));
    auto as_nam = namb;
    as_nam.format = "nam";  // the kind text must match exactly
    EXPECT_FALSE(local_dependency_verified(as_nam, library, scan));
    // A model that was removed from the store no longer verifies.
    std::filesystem::remove_all(library.assets_root());
    // The scan passed in is still the one from before the removal, so the refusal shows that the
    // store itself is consulted as well.
    EXPECT_FALSE(local_dependency_verified(namb, library, scan));
}

// The service's next manifest: the same profile, a new version and manifest digest.
Binding next_binding(std::string version = "manifest-8") {
    // Profile id and profile digest stay as in binding_value. The manifest digest differs between
    // "manifest-8" and a later version, so two moves in a row meet three distinct bindings.
    auto b = binding_value(version);
    b.manifest_sha256 = hex64(version == "manifest-8" ? '5' : '6');
    return b;
}

// Binding and manifest version are written from b, which keeps the document consistent with the
// binding it is checked against. The change runs last so that it can override them, and an empty
// one is skipped because calling it would throw.
Value next_runtime(Binding const& b, std::function<void(Value&)> const& change = {}) {
    auto doc = runtime_doc();
    at(doc, "binding") = json::parse("{\"deviceProfileId\":\"" + b.device_profile_id + "\",\"manifestSha256\":\"" +
                                         b.manifest_sha256 + "\",\"manifestVersion\":\"" + b.manifest_version +
                                         "\",\"profileSha256\":\"" + b.profile_sha256 + "\"}",
                                     4);
    at(doc, "manifest/version") = b.manifest_version;
    if (change) change(doc);
    return doc;
}

TEST(Rebinding, carries_an_unchanged_plan_to_the_current_binding) {
    auto const first = selection_of(runtime_doc());
    auto const next = next_binding();
    // The ownership callback may be empty here: the plan's assets are all still listed, so there
    // is nothing to ask about.
    auto const moved = rebind_playback_selection(first, next, json::stringify(next_runtime(next)), kUser, {});
    EXPECT_EQ(moved.binding, next);
    EXPECT_EQ(moved.candidate.plan.manifest_version, "manifest-8");
    // The moved selection takes over the new runtime text as given, because the plan is validated
    // against its runtime and binding together.
    EXPECT_EQ(moved.runtime, json::stringify(next_runtime(next)));
    ASSERT_TRUE(moved.original_binding.has_value());
    EXPECT_EQ(*moved.original_binding, first.binding);
    // Again to a third binding: the first one stays the original.
    auto const third = next_binding("manifest-9");
    auto const again = rebind_playback_selection(moved, third, json::stringify(next_runtime(third)), kUser, {});
    EXPECT_EQ(again.binding, third);
    // The selection passed in was the already moved one, so the original is carried along and not
    // replaced by the binding of the previous step.
    EXPECT_EQ(*again.original_binding, first.binding);
    // Already current: same binding, original filled with it.
    auto const same = rebind_playback_selection(first, first.binding, first.runtime, kUser, {});
    EXPECT_EQ(same.binding, first.binding);
    // The original is filled even when nothing moves. It stays empty only in the case below, where
    // the old binding is kept.
    EXPECT_EQ(*same.original_binding, first.binding);
}

TEST(Rebinding, keeps_the_old_binding_for_owned_models_and_refuses_the_rest) {
    auto const first = selection_of(runtime_doc());
    auto const next = next_binding();
    int asked = 0;
    // Counts the questions and always answers yes; the comma expression returns its second
    // operand.
    auto const owned = [&](ModelReference const&) { return ++asked, true; };
    // The amp is no longer listed but owned; two pedals playing it ask once.
    auto twice = first;
    twice.candidate.plan.chain.push_back(twice.candidate.plan.chain[1]);
    // The added pedal needs an id of its own, since a copy would repeat the id of the amp pedal.
    twice.candidate.plan.chain.back().instance_id = uid(9, 'c');
    auto const without_amp = json::stringify(next_runtime(next, [](Value& d) { at(d, "manifest/assets").asArray().erase(at(d, "manifest/assets").asArray().begin() + 1); }));
    auto const kept = rebind_playback_selection(twice, next, without_amp, kUser, owned);
    EXPECT_EQ(asked, 1);
    // The new manifest no longer describes the amp, so binding and runtime both stay at the old
    // state. Mixing the old plan with the new runtime would leave the amp without an entry.
    EXPECT_EQ(kept.binding, first.binding);
    EXPECT_EQ(kept.runtime, first.runtime);
    EXPECT_FALSE(kept.original_binding.has_value());
    // The same selection without ownership is refused as missing, so the answer of the callback
    // alone decides between keeping and refusing.
    EXPECT_EQ(failure_of([&] { rebind_playback_selection(first, next, without_amp, kUser, [](ModelReference const&) { return false; }); }),
              LocalFailure::missing_dependencies);

    // The loop passes a callback that says yes to everything, yet a delisted effect is still
    // refused: ownership helps models only. The case with another profile digest has a document
    // that agrees with its binding, so it fails on the comparison with the old profile.
    struct Case {
        char const* name;
        Binding binding;
        std::function<void(Value&)> change;
        LocalFailure expected;
    } const cases[] = {
        {"effect no longer listed", next, [](Value& d) { at(d, "manifest/assets").asArray().erase(at(d, "manifest/assets").asArray().begin()); }, LocalFailure::missing_dependencies},
        {"entry with an extra member", next, [](Value& d) { at(d, "manifest/assets/0/extra") = 1; }, LocalFailure::changed},
        {"another profile digest", [&] { auto b = next; b.profile_sha256 = hex64('7'); return b; }(), {}, LocalFailure::changed},
        {"another profile object", next, [](Value& d) { at(d, "profile/label") = "x"; }, LocalFailure::changed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const doc = next_runtime(c.binding, c.change);
        EXPECT_EQ(failure_of([&] { rebind_playback_selection(first, c.binding, json::stringify(doc), kUser, owned); }), c.expected);
    }
}

}  // namespace
}  // namespace orvex::plugin::preset_builder

namespace orvex::plugin::preset_builder {
namespace {

using namespace testing;
namespace lt = orvex::library_test;

// A real library holding the gain effect, downloaded and bound to a catalog record of two
// knobs and a three-way switch; a manifest that describes it; a proposal that plays it.
class ExactResolution : public ::testing::Test {
protected:
    // The order matters: the import yields the id the record is made for, the record is completed
    // before it is bound, and the scan comes last so that it sees the binding.
    void SetUp() override {
        library = data.library();
        lt::write_file(data.path() / "in/fx_gain.so", lt::gain_effect_bytes());
        effect = library.import_effect(juce::File(juce::String((data.path() / "in/fx_gain.so").string())));
        record = lt::binding_for(effect.id, 7, "1.2.3");
        record.owned_download = true;
        // The guid must equal the assetId in the manifest, as this is how a plan's asset is
        // matched to the installed catalog record.
        record.effect.guid = uid(1, 'b');
        give_gain_controls(record.effect);
        // A round trip through JSON gives the record the form it has after being read back, so the
        // manifest controls are derived from that form.
        record = catalog::Binding::from_json(record.to_json());
        library.bind_catalog(record);
        scan = library.scan(1000, {});
    }

    // The change edits the manifest before it becomes text and leaves the plan alone, so it makes
    // the proposal disagree with the installed effect.
    backend::PresetBuilderSelection selection(std::function<void(Value&)> const& change = {}) const {
        auto doc = planning_runtime_json(kUser);
        Object entry{{"assetId", uid(1, 'b')}, {"binarySha256", effect.id}, {"controls", gain_manifest_controls(record.effect)}, {"name", "Gain"},
                     {"signalRole", "drive"}, {"source", 0}, {"version", "1.2.3"}};
        at(doc, "manifest/assets") = Array{entry};
        if (change) change(doc);
        // Values are on the control's own scale, not that of the graph: the first knob's 7.5
        // becomes 0.75 in the node. The switch has positions 0 to 2, so 2 is its last.
        std::vector<Assignment> const settings{{uid(100, 'b'), 7.5}, {uid(101, 'b'), 2}, {"switch:0", 2}};
        // Both pedals play the same asset with the same settings. The second is switched off and
        // must come out as a bypassed node, not be dropped.
        auto s = proposal(doc, "Gain board",
                          {Instance{uid(1, 'c'), uid(1, 'b'), "1.2.3", true, settings, std::nullopt},
                           Instance{uid(2, 'c'), uid(1, 'b'), "1.2.3", false, settings, std::nullopt}});
        s.account = hex64('a');
        s.epoch = 3;
        return s;
    }
    // Engine digest, channel count and output gain are fixed, so two candidates differ only by the
    // selection, the input gain or the library state.
    UnqualifiedLocalCandidate candidate(backend::PresetBuilderSelection const& s, float gain = 0.0f) const {
        return prepare_local_candidate(s, library, scan, kUser, hex64('e'), 1, gain, 0.0f);
    }

    // Members are destroyed in reverse order, so the library goes before its data folder and JUCE
    // is shut down last. Keep this order when adding members.
    juce::ScopedJuceInitialiser_GUI init;
    lt::DataFolder data;
    LocalEffectLibrary library;
    LibraryEffect effect;
    catalog::Binding record;
    LibraryScan scan;
};

TEST_F(ExactResolution, prepares_a_stable_candidate_and_resolves_it_with_its_review) {
    auto const s = selection();
    auto const first = candidate(s);
    ASSERT_EQ(first.observations.size(), 1u);  // two pedals, one asset
    ASSERT_EQ(first.graph->nodes().size(), 2u);
    EXPECT_FLOAT_EQ(first.graph->nodes()[0].knobs[0], 0.75f);
    // Equal input must give an equal fingerprint, while a change of input gain or epoch alone must
    // give another.
    EXPECT_EQ(first.input_fingerprint, candidate(s).input_fingerprint);
    EXPECT_NE(first.input_fingerprint, candidate(s, 1.0f).input_fingerprint);
    auto later = s;
    later.epoch = 4;
    EXPECT_NE(first.input_fingerprint, candidate(later).input_fingerprint);

    // The review runs from 1000 to 1300 and allows 8 nodes, 8 model nodes, 16 workers and 16 times
    // 64 MiB, which is 1 GiB. Engine and qualification digests must be the same in review and
    // evidence.
    DesktopReview review{1, std::string(kReviewRuntimeId), hex64('e'), hex64('d'), 1000, 1300, 8, 8, 16, 16ull << 26, false};
    auto const& o = first.observations[0];
    std::vector<DesktopAssetEvidence> evidence{{1, o.binary_sha256, hex64('e'), hex64('d'), o.abi, o.kind, "", o.signal_role, 1, 1ull << 26, o.controls}};
    // The time given is the moment of qualification itself, which is still inside the period. The
    // end is not: the call at 1300 below is refused.
    auto const preset = resolve_local_plan(s, review, evidence, library, scan, kUser, hex64('e'), 1000, 1, 0, 0);
    EXPECT_EQ(preset.graph()->nodes().size(), 2u);
    EXPECT_TRUE(preset.graph()->nodes()[1].bypass);

    // Each call spoils one input of the resolution that has just succeeded. The last one fails in
    // prepare_local_candidate, before a review is involved.
    struct Refusal {
        char const* name;
        std::function<void()> call;
    } const refusals[] = {
        {"review expiring now", [&] { resolve_local_plan(s, review, evidence, library, scan, kUser, hex64('e'), 1300, 1, 0, 0); }},
        {"evidence twice", [&] { auto twice = evidence; twice.push_back(evidence[0]); resolve_local_plan(s, review, twice, library, scan, kUser, hex64('e'), 1000, 1, 0, 0); }},
        {"evidence of another review", [&] { auto other = evidence; other[0].qualification_digest = hex64('1'); resolve_local_plan(s, review, other, library, scan, kUser, hex64('e'), 1000, 1, 0, 0); }},
        {"engine that is no digest", [&] { prepare_local_candidate(s, library, scan, kUser, "engine", 1, 0, 0); }},
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(failure_of(r.call), LocalFailure::needs_qualification);
    }
}

TEST_F(ExactResolution, a_board_of_the_effect_a_model_and_a_cabinet_resolves_into_one_the_processor_imports) {
    if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    lt::write_file(data.path() / "in/Amp.namb", lt::namb_model());
    lt::write_file(data.path() / "in/Cab.wav", lt::wav(0));
    auto const amp = library.import_model(juce::File(juce::String((data.path() / "in/Amp.namb").string())), "Amp", {});
    auto const cab = library.import_model(juce::File(juce::String((data.path() / "in/Cab.wav").string())), "Cab", {});
    // An import can come back without an asset, and the references below read both hashes.
    ASSERT_TRUE(amp.asset && cab.asset);
    scan = library.scan(1000, {});
    // The hash comes from the imported file, so plan, manifest and library name the same content.
    ModelReference const amp_model{uid(2, 'b'), "t-2", "m-2", amp.asset->sha256, "wavenet", "amp"};
    ModelReference const cab_model{uid(3, 'b'), "t-3", "m-3", cab.asset->sha256, "ir-wav-1024", "cab"};
    auto s = selection([&](Value& d) {
        at(d, "manifest/assets").asArray().push_back(model_entry(amp_model, "Amp"));
        at(d, "manifest/assets").asArray().push_back(model_entry(cab_model, "Cab"));
    });
    auto& chain = s.candidate.plan.chain;
    // After both insertions the chain is gain, amp, cabinet, gain. The switched-off gain pedal
    // moves from place 1 to place 3, where the bypass is expected below.
    chain.insert(chain.begin() + 1, Instance{uid(3, 'c'), uid(2, 'b'), "1.0.0", true, model_settings(false), amp_model});
    chain.insert(chain.begin() + 2, Instance{uid(4, 'c'), uid(3, 'b'), "1.0.0", true, model_settings(true), cab_model});

    auto const prepared = candidate(s);
    // Four nodes give three observations because the gain effect is used twice. They follow first
    // use in the chain, so 1 is the amp and 2 the cabinet.
    ASSERT_EQ(prepared.observations.size(), 3u);
    ASSERT_EQ(prepared.graph->nodes().size(), 4u);
    EXPECT_EQ(prepared.observations[1].kind, AssetKind::nam);
    EXPECT_EQ(prepared.observations[2].kind, AssetKind::ir);

    DesktopReview const review{1, std::string(kReviewRuntimeId), hex64('e'), hex64('d'), 1000, 1300, 8, 8, 16, 16ull << 26, false};
    std::vector<DesktopAssetEvidence> evidence;
    // A model is evidenced by its own architecture and role, an effect by an empty architecture
    // and its signal role.
    for (auto const& o : prepared.observations)
        evidence.push_back({1, o.binary_sha256, hex64('e'), hex64('d'), o.abi, o.kind, o.model ? o.model->architecture : "",
                            o.model ? o.model->role : o.signal_role, 1, 1ull << 26, o.controls});
    auto const preset = resolve_local_plan(s, review, evidence, library, scan, kUser, hex64('e'), 1000, 1, 0, 0);
    auto const& nodes = preset.graph()->nodes();
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[1].assets.at(0).sha256, amp.asset->sha256);
    EXPECT_EQ(nodes[2].assets.at(0).sha256, cab.asset->sha256);
    EXPECT_TRUE(nodes[3].bypass);

    // The exact board is one the audio processor takes as it is.
    Processor processor(ProcessingMode::Fixed);
    ASSERT_TRUE(processor.import_pedalboard_preset(preset.to_json(), false));
    // Equal JSON shows that the processor took the board without adjusting a value.
    EXPECT_EQ(processor.pedalboard_preset_json(), preset.to_json());

    // A model evidenced under another architecture is not the one reviewed.
    auto other = evidence;
    // Evidence was built in the order of the observations, so index 1 is the amp, whose plan says
    // "wavenet".
    other[1].architecture = "lstm";
    EXPECT_EQ(failure_of([&] { resolve_local_plan(s, review, other, library, scan, kUser, hex64('e'), 1000, 1, 0, 0); }),
              LocalFailure::needs_qualification);
}

TEST_F(ExactResolution, refuses_what_does_not_match_the_installed_effect) {
    // An asset the manifest lacks counts as changed here, while inspect_plan_dependencies reports
    // it as missing. A version that is simply not installed is missing in both senses, as a
    // download could supply it.
    struct Case {
        char const* name;
        std::function<void(Value&)> change;
        LocalFailure expected;
    } const cases[] = {
        {"knob labelled otherwise", [](Value& d) { at(d, "manifest/assets/0/controls/0/label") = "Drive"; }, LocalFailure::changed},
        {"switch without its middle position", [](Value& d) { at(d, "manifest/assets/0/controls/2/max") = 1; at(d, "manifest/assets/0/controls/2/states") = Object{{"0", "Low"}, {"1", "High"}}; }, LocalFailure::changed},
        {"catalog with one knob more", [](Value& d) { at(d, "manifest/assets/0/controls").asArray().erase(at(d, "manifest/assets/0/controls").asArray().begin() + 1); }, LocalFailure::changed},
        {"another version", [](Value& d) { at(d, "manifest/assets/0/version") = "1.2.4"; }, LocalFailure::missing_dependencies},
        {"asset not in the manifest", [](Value& d) { at(d, "manifest/assets/0/assetId") = uid(9, 'b'); }, LocalFailure::changed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = selection(c.change);
        // The plan has to move to 1.2.4 together with the manifest. Otherwise the two would
        // disagree with each other before the installed 1.2.3 came into question.
        if (std::string(c.name) == "another version")
            for (auto& i : s.candidate.plan.chain) i.asset_version = "1.2.4";
        EXPECT_EQ(failure_of([&] { candidate(s); }), c.expected);
    }
    auto partial = scan;
    partial.partial = true;
    EXPECT_EQ(failure_of([&] { prepare_local_candidate(selection(), library, partial, kUser, hex64('e'), 1, 0, 0); }), LocalFailure::changed);
    // The flag is part of the stored binding, so the record is bound again and the library scanned
    // anew before the effect counts as not owned.
    record.owned_download = false;
    library.bind_catalog(record);
    scan = library.scan(1000, {});
    EXPECT_EQ(failure_of([&] { candidate(selection()); }), LocalFailure::missing_dependencies);
}

}  // namespace
}  // namespace orvex::plugin::preset_builder
