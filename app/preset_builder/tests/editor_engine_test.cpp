// Proposals tried from a real standalone editor on the real installed engine. As root the
// first test installs the engine into a fresh prefix, stores [NAM model (.namb), impulse
// response, ARM test gain effect] and an effect that plays NaN in the engine stores of a user
// it creates, starts the installed service as that user, and runs this program again as the
// user (the engine socket is the user's) inside a private keyring session. There the editor,
// signed in on the scripted service, qualifies proposals on that engine, asks, applies them
// to the processor or saves them to My Presets, downloads what its library lacks, and keeps
// the board through an expired review, a failed smoke check and a 401.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/editor/tests/board_test_nodes.hpp"
#include "app/preset_builder/proposal_probe.hpp"
#include "app/preset_builder/tests/support/editor_fixture.hpp"
#include "app/preset_builder/tests/support/gain_fixture.hpp"
#include "app/preset_builder/tests/support/installed_engine.hpp"
#include "app/preset_builder/tests/support/restarting_engine.hpp"
#include "app/model/tests/support/generate.hpp"
#include "library_test_support.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin::preset_builder::testing {
namespace {

namespace lt = orvex::library_test;

constexpr char const* kEngineRoot = "ORVEX_EDITOR_ENGINE_ROOT";
constexpr char const* kEngineFiles = "ORVEX_EDITOR_ENGINE_FILES";
juce::String const kSmokeFailed =
    "This proposal did not pass the beta engine smoke check. Try a smaller board or retry while the engine is less busy.";

using InstalledEditorEngine = InstalledEngineTest;

TEST_F(InstalledEditorEngine, runs_the_editor_cases_as_its_user) {
    if (std::getenv(kEngineRoot) != nullptr) GTEST_SKIP() << "the user's run";
    Stored stored;
    ASSERT_TRUE(install_and_store(stored));
    // Proposals play models in their binary form.
    ASSERT_EQ(run({CHECK_NAM_GEN_MODEL, "a2_nano", (work / "amp.namb").string()}), 0);
    ::chmod((work / "amp.namb").c_str(), 0644);
    ASSERT_EQ(import({"asset", "namb", "0", (work / "amp.namb").string()}).size(), 64u);
    fs::copy_file(fs::path(CHECK_ARM_EFFECTS) / "fx_nan.so", work / "fx_nan.so");
    ::chmod((work / "fx_nan.so").c_str(), 0644);
    ASSERT_EQ(import({"effect", (work / "fx_nan.so").string()}).size(), 64u);
    std::string out;
    int const status = run(as_user({"/usr/bin/env", std::string(kEngineRoot) + "=" + engine.string(),
                                    std::string(kEngineFiles) + "=" + work.string(), "/bin/sh",
                                    reachable(CHECK_WITH_KEYRING).string(),
                                    reachable(fs::read_symlink("/proc/self/exe")).string(),
                                    "--gtest_filter=InstalledEngineEditor*.*"}),
                           &out);
    std::cout << out;
    EXPECT_EQ(status, 0) << "service log:\n" << engine_service->err();
}

// The user's part: the editor with the installed engine as its probe, a library holding the
// model and the cabinet (and, when `own_effects` runs, the effects), and proposals of
// [model, cabinet, gain], [model, cabinet], [NaN effect].
class InstalledEngineEditor : public EditorPageTest {
protected:
    void SetUp() override {
        if (std::getenv(kEngineRoot) == nullptr) GTEST_SKIP() << "runs as the engine's user, started by InstalledEditorEngine";
        files = std::getenv(kEngineFiles);
        EditorPageTest::SetUp();
        if (HasFatalFailure()) return;
        library.root = base / "data" / "Effects";
        auto const imported = [&](char const* name, char const* label) {
            auto const m = library.import_model(juce::File(juce::String((files / name).string())), label, {});
            if (!m.asset) throw std::runtime_error(std::string("not imported: ") + name);
            return m.asset->sha256;
        };
        amp = {uid(2, 'b'), "t-2", "m-2", imported("amp.namb", "Amp"), "wavenet", "amp"};
        cab = {uid(3, 'b'), "t-3", "m-3", imported("cabinet.wav", "Cab"), "ir-wav-1024", "cab"};
        for (auto const& [name, n] : {std::pair{"fx_gain.so", 1u}, std::pair{"fx_nan.so", 4u}}) {
            std::ifstream in(files / name, std::ios::binary);
            std::string bytes(std::istreambuf_iterator<char>(in), {});
            model::testing::Random random(n);
            catalog::Binding record;
            record.effect_sha256 = juce::SHA256(bytes.data(), bytes.size()).toHexString().toStdString();
            record.effect = model::testing::generate_effect(random, 40 + n);
            record.effect.version = "1.0.0";
            record.effect.guid = uid(n, 'b');
            give_gain_controls(record.effect);
            record.owned_download = true;
            effects.push_back({catalog::Binding::from_json(record.to_json()), std::move(bytes), name});
        }
        Array assets;
        for (std::size_t i = 0; i < effects.size(); ++i)
            assets.push_back(Object{{"assetId", effects[i].record.effect.guid}, {"binarySha256", effects[i].record.effect_sha256},
                                    {"controls", gain_manifest_controls(effects[i].record.effect)},
                                    {"name", i == 0 ? "Gain" : "Broken"}, {"signalRole", "drive"}, {"source", 0},
                                    {"version", "1.0.0"}});
        assets.push_back(model_entry(amp, "Amp"));
        assets.push_back(model_entry(cab, "Cab"));
        at(service->capabilities(), "planningRuntime/manifest/assets") = std::move(assets);
        service->shape_version = [this](Value& version) {
            std::vector<std::pair<char const*, Array>> const plans = {
                {"Amp, cabinet and gain", {pedal(1, amp), pedal(2, cab), effect_pedal(3, 1)}},
                {"Amp and cabinet", {pedal(4, amp), pedal(5, cab)}},
                {"Broken", {effect_pedal(6, 4)}},
            };
            auto& options = at(version, "options").asArray();
            for (std::size_t i = 0; i < options.size() && i < plans.size(); ++i) {
                at(options[i], "plan/chain") = plans[i].second;
                at(options[i], "plan/name") = plans[i].first;
            }
        };
        // An unsaved board with an edit to undo: the proposal asks before replacing it.
        ASSERT_TRUE(processor->set_pedalboard(pedalboard::Snapshot::create({board_test::effect_node("mine", 'a')}, 1, 256), false));
        et::settle();
        ASSERT_TRUE(editor->board_editing().rename("Mine"));
        ASSERT_TRUE(editor->board_editing().can_undo());
        before = processor->pedalboard_preset_json();
    }
    Editor::PresetProbeEnvironment probe() override {
        Editor::PresetProbeEnvironment env;
        env.engine_root = std::getenv(kEngineRoot);
        env.location = service::default_location();
        env.clock = [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(skew.load()); };
        return env;
    }
    static Value pedal(std::uint32_t n, ModelReference const& model) {
        return instance(n, model.library_model_id, model_settings(model.architecture == "ir-wav-1024"), model);
    }
    static Value effect_pedal(std::uint32_t n, std::uint32_t asset) {
        return instance(n, uid(asset, 'b'), {{uid(100, 'b'), 7.5}, {uid(101, 'b'), 2}, {"switch:0", 2}}, std::nullopt);
    }
    static Value instance(std::uint32_t n, std::string const& asset, std::vector<Assignment> const& settings,
                          std::optional<ModelReference> const& model) {
        Array controls;
        for (auto const& a : settings) controls.push_back(Object{{"controlId", a.control_id}, {"value", a.value}});
        Object o{{"assetId", asset}, {"assetVersion", "1.0.0"}, {"controls", std::move(controls)}, {"enabled", true},
                 {"instanceId", uid(n, 'c')}};
        if (model) o.emplace("nam", model_reference_json(*model));
        return o;
    }
    // The effects bought and downloaded before, as their download leaves them.
    void own_effects() {
        for (auto const& e : effects) {
            lt::write_file(base / "in" / e.file, e.bytes);
            library.import_effect(juce::File(juce::String((base / "in" / e.file).string())));
            library.bind_catalog(e.record);
        }
    }
    // Chooses a card's Try or Save and waits for the question or the end.
    void choose(char const* what, int card) {
        click(juce::String("preset-builder-card-") + what + "-" + juce::String(card));
        ASSERT_TRUE(answered(messages.size()));
    }
    // The same for a proposal that passes its check on a machine with time to spare. A
    // machine too busy for the check (its headroom, or with `smoke_too` its smoke check's
    // blocks in time) says so and asks for a retry, as a user would be asked: the test
    // retries for as long as the machine stays that busy (a check takes a second or two; the
    // guard is for a machine that never settles).
    void choose_when_the_engine_can(char const* what, int card, bool smoke_too = true) {
        std::size_t const asked = messages.size();
        auto const give_up = std::chrono::steady_clock::now() + std::chrono::minutes(6);
        for (int attempt = 1;; ++attempt) {
            choose(what, card);
            if (::testing::Test::HasFatalFailure() || messages.size() > asked) return;
            bool const busy_machine = status().startsWith("This proposal needs more processing headroom") ||
                                      (smoke_too && status() == kSmokeFailed);
            if (!busy_machine || std::chrono::steady_clock::now() >= give_up) return;
            std::cout << "[busy machine, check " << attempt << "] " << status() << '\n';
        }
    }
    std::vector<std::string> board_effects() const {
        std::vector<std::string> list;
        auto const board = pedalboard::Preset::from_json(processor->pedalboard_preset_json());
        for (auto const& node : board.graph()->nodes()) list.push_back(node.effectSha256);
        return list;
    }
    juce::String status() { return page().status.getText(); }
    bool settled_on(juce::String const& text) {
        return pump_until([&] { return !page().busy && !page().preparing && status() == text; });
    }
    std::vector<fs::path> my_presets() const {
        std::vector<fs::path> list;
        std::error_code ignored;
        for (auto const& e : fs::directory_iterator(base / "data" / "Presets", ignored))
            if (e.path().string().ends_with(".orvexboard.json")) list.push_back(e.path());
        return list;
    }

    struct OwnedEffect {
        catalog::Binding record;
        std::string bytes;
        std::string file;
    };
    fs::path files;
    LocalEffectLibrary library;
    ModelReference amp, cab;
    std::vector<OwnedEffect> effects;
    std::string before;
    std::atomic<int> skew{0};  // seconds the editor's clock runs ahead
};

TEST_F(InstalledEngineEditor, a_proposal_checked_on_the_engine_asks_and_replaces_the_board) {
    own_effects();
    propose(3);
    // The ARM gain runs under emulation here: when it misses the block deadline, the check
    // says so, the board stays, and the native proposal below must pass.
    choose("try", 1);
    bool const arm_passed = !messages.empty();
    if (!arm_passed) {
        std::cout << "[ARM route] " << status() << '\n';
        EXPECT_TRUE(status() == kSmokeFailed || status().startsWith("This proposal needs more processing headroom"))
            << status();
        EXPECT_EQ(processor->pedalboard_preset_json(), before);
    }
    if (!arm_passed) choose_when_the_engine_can("try", 2);
    ASSERT_EQ(messages.size(), 1u) << status();
    auto const& ask = messages[0].options;
    EXPECT_EQ(ask.getTitle(), "Try this Pedalboard?");
    EXPECT_TRUE(ask.getMessage().startsWith(arm_passed ? "Try 'Amp, cabinet and gain'?" : "Try 'Amp and cabinet'?"));
    EXPECT_EQ(ask.getButtonText(0), "Try Pedalboard");
    EXPECT_EQ(status(), "Confirm replacing your unsaved Pedalboard.");
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
    messages[0].answer(1);
    ASSERT_TRUE(settled_on("Proposal loaded. You can refine this chat or choose another proposal."));
    std::vector<std::string> expected{std::string(appliance::model_renderers::nam_renderer_identity()),
                                      std::string(appliance::model_renderers::second_ir_renderer_identity())};
    if (arm_passed) expected.push_back(effects[0].record.effect_sha256);
    EXPECT_EQ(board_effects(), expected);
    EXPECT_FALSE(editor->board_editing().can_undo());
    EXPECT_EQ(editor->page(), EditorPage::board);
    EXPECT_TRUE(my_presets().empty());
}

TEST_F(InstalledEngineEditor, a_saved_proposal_lands_in_my_presets_even_while_the_account_is_busy) {
    own_effects();
    propose(3);
    choose_when_the_engine_can("save", 2);
    ASSERT_EQ(messages.size(), 1u) << status();
    EXPECT_EQ(messages[0].options.getTitle(), "Save this Pedalboard?");
    // Another holder takes the account as soon as the copy is written, and keeps it while
    // the editor hears of the result.
    juce::WaitableEvent done(true);
    std::atomic<bool> holding{false};
    std::thread holder([&] {
        for (int i = 0; i < 30000 && my_presets().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        account->publish_if_current(account->session_snapshot(nullptr), [&] {
            holding = true;
            done.wait(60000);
        }, nullptr);
    });
    messages[0].answer(1);
    for (int i = 0; i < 60000 && !holding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool const held = holding;
    bool const saved = settled_on("Saved to My Presets. Open the board there in your DAW when ready.");
    done.signal();
    holder.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(saved) << status();
    ASSERT_EQ(my_presets().size(), 1u);
    auto const copy = pedalboard::Preset::from_json(lt::read_file(my_presets()[0]));
    EXPECT_EQ(copy.graph()->nodes().size(), 2u);
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
    EXPECT_TRUE(editor->board_editing().can_undo());
}

TEST_F(InstalledEngineEditor, a_missing_effect_is_downloaded_and_the_proposal_checked_again) {
    sell(effects[0].record.effect, effects[0].bytes);
    propose(3);
    choose("try", 1);
    ASSERT_EQ(messages.size(), 1u) << status();
    EXPECT_EQ(messages[0].options.getTitle(), "Get the effects and models for this Pedalboard?");
    EXPECT_EQ(messages[0].options.getMessage(), "Download 1 item from your library?\n\n- Gain");
    messages[0].answer(1);
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(server.count("/orvex-audio-effect-files-v2/"), 1u);
    if (messages.size() == 1) {
        // Downloaded and checked again; the ARM route missed its deadline under emulation.
        std::cout << "[ARM route after the download] " << status() << '\n';
        EXPECT_TRUE(status() == kSmokeFailed || status().startsWith("This proposal needs more processing headroom"))
            << status();
        EXPECT_EQ(processor->pedalboard_preset_json(), before);
        return;
    }
    EXPECT_EQ(messages[1].options.getTitle(), "Try this Pedalboard?");
    messages[1].answer(1);
    ASSERT_TRUE(settled_on("Proposal loaded. You can refine this chat or choose another proposal."));
    EXPECT_EQ(board_effects().size(), 3u);
}

TEST_F(InstalledEngineEditor, failures_end_with_their_text_and_the_board_kept) {
    own_effects();
    propose(3);
    // The review expires while the question is open.
    choose_when_the_engine_can("try", 2);
    ASSERT_EQ(messages.size(), 1u) << status();
    skew = 301;
    messages[0].answer(1);
    EXPECT_TRUE(settled_on("This review expired. Choose the proposal again.")) << status();
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
    skew = 0;
    // An effect that plays NaN fails the smoke check (a machine too busy for the headroom
    // check says that first).
    choose_when_the_engine_can("try", 3, false);
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(status(), kSmokeFailed);  // the engine faults an effect whose output is not a number
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
    // The service refuses the sign-in when the editor checks the approved proposal's library
    // once more before applying it: the account page takes over.
    choose_when_the_engine_can("try", 2);
    ASSERT_EQ(messages.size(), 2u) << status();
    EXPECT_EQ(messages[1].options.getTitle(), "Try this Pedalboard?");
    service->script("/capabilities", {401, "{}"});
    messages[1].answer(1);
    EXPECT_TRUE(pump_until([&] { return !editor->account_page().view.signed_in; }));
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
}

// The same editor checking on a stand-in engine that restarts while the check runs.
class InstalledEngineEditorRestart : public InstalledEngineEditor {
protected:
    void SetUp() override {
        if (std::getenv(kEngineRoot) == nullptr) GTEST_SKIP() << "runs as the engine's user, started by InstalledEditorEngine";
        restarting = std::make_unique<RestartingEngine>(installed_identity(std::getenv(kEngineRoot)));
        InstalledEngineEditor::SetUp();
    }
    Editor::PresetProbeEnvironment probe() override {
        auto env = InstalledEngineEditor::probe();
        env.location = restarting->location();
        return env;
    }
    std::unique_ptr<RestartingEngine> restarting;
};

TEST_F(InstalledEngineEditorRestart, an_engine_that_restarts_during_the_check_keeps_the_board) {
    own_effects();
    propose(3);
    choose("try", 3);
    // The check played all its blocks; the next inspection met the new owner; the player
    // sees the general text (the specific one stays the error's own).
    EXPECT_EQ(restarting->blocks_played(), 32);
    EXPECT_EQ(restarting->inspections(), (std::vector<int>{1, 1}));
    EXPECT_EQ(status(), "Couldn't get this Pedalboard ready. Start audio, refresh the proposal, and try again.");
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(processor->pedalboard_preset_json(), before);
    EXPECT_TRUE(editor->board_editing().can_undo());
}

}  // namespace
}  // namespace orvex::plugin::preset_builder::testing
