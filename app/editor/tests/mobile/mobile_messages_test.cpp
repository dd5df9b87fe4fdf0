// Every refusal of the mobile preset reader and writer, from tables of small files and
// boards made on a library with one installed catalog effect.
#include <sys/stat.h>

#include "app/library/tests/full_disk.hpp"
#include "mobile_cloud.hpp"

namespace orvex::mobile_test {
namespace {

const std::string dash = " \xE2\x80\x94 ";

class MobileMessages : public MobileCloud {
protected:
    void SetUp() override {
        MobileCloud::SetUp();
        installed = install(record(42, 2, 2), effect_binary(1));
        const juce::File base = file("base.json");
        plugin::write_mobile_presets(base, std::vector<Preset>{board("Base", {effect_node(installed, {0.5f, 0.5f}, {0, 2})})},
                                     library, nullptr);
        preset = json::parse(lt::read_file(data.path() / "base.json"), 24).asArray().at(0);
        account->sign_out(nullptr);
    }

    // One model effect object as another producer writes it: NAM, five knobs at 5.
    static json::Value model_effect() {
        json::Array knobs;
        for (int i = 0; i < 5; ++i)
            knobs.push_back(json::Object{{"Position", i},
                                         {"Values", json::Object{{"Min", 0}, {"Max", 10}, {"Step", 0.1}, {"Current", 5}}}});
        return json::Object{{"Category", "NAM AMP MODELS"},
                            {"Name", "Amp"},
                            {"EffectCharacteristics",
                             json::Object{{"nam.tone3000ToneId", "71"}, {"nam.tone3000ModelId", "501"}}},
                            {"Pedal", json::Object{{"IsActivated", true},
                                                   {"Knobs", std::move(knobs)},
                                                   {"LatchingSwitches", json::Array{}}}}};
    }

    plugin::MobilePresetImport read_text(const std::string& content) {
        return plugin::read_mobile_presets(write("case.json", content), library, nullptr, nullptr, {});
    }

    LibraryEffect installed;
    json::Value preset;
};

json::Value& effect_of(json::Value& p) { return p.asObject()["Effects"].asArray()[0]; }
json::Value& pedal_of(json::Value& p) { return effect_of(p).asObject()["Pedal"]; }
json::Value& knob_of(json::Value& p, std::size_t i) { return pedal_of(p).asObject()["Knobs"].asArray()[i]; }
json::Value& values_of(json::Value& p, std::size_t i) { return knob_of(p, i).asObject()["Values"]; }
json::Value& switch_of(json::Value& p, std::size_t i) { return pedal_of(p).asObject()["LatchingSwitches"].asArray()[i]; }
void set(json::Value& object, const char* key, json::Value value) { object.asObject()[key] = std::move(value); }
void erase(json::Value& object, const char* key) { object.asObject().erase(key); }

TEST_F(MobileMessages, file_level_refusals_end_the_whole_import) {
    const std::string valid = json::stringify(json::Value(json::Array{preset}));
    std::string many = "[";
    for (int i = 0; i < 129; ++i) many += (i ? "," : "") + json::stringify(preset);
    many += "]";
    std::string deep(40, '[');
    deep += std::string(40, ']');
    const struct {
        const char* name;
        std::string content;
        std::string message;
    } cases[] = {
        {"8 MiB and one byte", std::string(8388609, ' '),
         "This mobile preset file is larger than 8 MiB. Export fewer presets from Orvex Audio, then try again."},
        {"not JSON", "[{]", "This mobile preset file contains invalid JSON. Export it again from Orvex Audio, then retry."},
        {"nesting of 40", deep, "This mobile preset file contains invalid JSON. Export it again from Orvex Audio, then retry."},
        {"an object", "{}", "A mobile preset file must contain a JSON array of presets."},
        {"no presets", "[]", "A mobile preset file must contain between 1 and 128 presets."},
        {"129 presets", many, "A mobile preset file must contain between 1 and 128 presets."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { read_text(c.content); }), c.message);
    }
    // The file-reading errors themselves pass on: a missing file and a link.
    EXPECT_EQ(refusal([&] { plugin::read_mobile_presets(file("missing.json"), library, nullptr, nullptr, {}); }),
              "Cache file is missing, linked or oversized");
    // A leading byte-order mark reads like the same file without it.
    const auto with_bom = read_text("\xEF\xBB\xBF" + valid);
    EXPECT_EQ(with_bom.presets.size(), 1u);
    EXPECT_TRUE(with_bom.skipped.empty());
    // A cancel flag set before the first preset.
    const auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(refusal([&] { plugin::read_mobile_presets(write("c.json", valid), library, nullptr, cancel, {}); }),
              "Preset import was canceled. Try again.");
}

TEST_F(MobileMessages, each_rejected_preset_becomes_one_numbered_line) {
    using Change = std::function<void(json::Value&)>;
    const struct {
        const char* name;
        Change change;
        std::pair<std::string, std::string> text;  // a replacement in the written text
        std::string reason;                        // empty: accepted
    } cases[] = {
        {"the writer's own file", [](json::Value&) {}, {}, ""},
        {"no name", [](json::Value& p) { erase(p, "Name"); }, {}, "Required mobile preset field Name is missing."},
        {"an empty name", [](json::Value& p) { set(p, "Name", ""); }, {}, "The mobile preset has an invalid name or identity."},
        {"a name of 129 bytes", [](json::Value& p) { set(p, "Name", std::string(129, 'n')); }, {},
         "The mobile preset has an invalid name or identity."},
        {"a control byte in the name", [](json::Value& p) { set(p, "Name", "a\x7f"); }, {},
         "The mobile preset has an invalid name or identity."},
        {"65 effects", [](json::Value& p) { set(p, "Effects", json::Array(65, effect_of(p))); }, {},
         "This preset exceeds the desktop pedal limit."},
        {"a number for an effect", [](json::Value& p) { effect_of(p) = 5; }, {}, "invalid or unsupported mobile preset data."},
        {"no pedal", [](json::Value& p) { erase(effect_of(p), "Pedal"); }, {}, "Required mobile preset field Pedal is missing."},
        {"a model-like category", [](json::Value& p) { set(effect_of(p), "Category", " NAM Special "); }, {},
         "NAM and IR presets need a shared mobile model descriptor."},
        {"a gear type", [](json::Value& p) { set(pedal_of(p), "GearType", "amp"); }, {},
         "NAM and IR presets need a shared mobile model descriptor."},
        {"a model characteristic", [](json::Value& p) { set(effect_of(p), "EffectCharacteristics", json::Object{{"ir.x", 1}}); },
         {}, "NAM and IR presets need a shared mobile model descriptor."},
        {"an id written 42.0", [](json::Value&) {}, {"\"Id\":42", "\"Id\":42.0"}, "A mobile effect ID, position or switch state is invalid."},
        {"an id as a string", [](json::Value& p) { set(effect_of(p), "Id", "42"); }, {},
         "A mobile effect ID, position or switch state is invalid."},
        {"an upper-case family id", [](json::Value& p) { set(effect_of(p), "Guid", "A1B2C3D4-0000-4000-8000-000000000042"); },
         {}, ""},
        {"a family id without dashes", [](json::Value& p) { set(effect_of(p), "Guid", "a1b2c3d4000040008000000000000042"); },
         {}, "The mobile effect has an invalid family ID."},
        {"the nil family id", [](json::Value& p) { set(effect_of(p), "Guid", "00000000-0000-0000-0000-000000000000"); }, {},
         "The mobile effect has an invalid family ID."},
        {"a family id of 37 bytes", [](json::Value& p) { set(effect_of(p), "Guid", "a1b2c3d4-0000-4000-8000-0000000000420"); },
         {}, "The mobile preset has an invalid name or identity."},
        {"an empty version", [](json::Value& p) { set(effect_of(p), "Version", ""); }, {},
         "The mobile preset has an invalid name or identity."},
        {"a knob fewer", [](json::Value& p) { pedal_of(p).asObject()["Knobs"].asArray().pop_back(); }, {},
         "The mobile controls do not match the installed effect version."},
        {"a knob at another position", [](json::Value& p) { set(knob_of(p, 1), "Position", 3); }, {},
         "The mobile controls do not match the installed effect version."},
        {"two knobs at one position", [](json::Value& p) { set(knob_of(p, 1), "Position", 0); }, {},
         "A mobile control position is duplicated."},
        {"a position written 2.0", [](json::Value&) {}, {"\"Position\":2", "\"Position\":2.0"},
         "A mobile effect ID, position or switch state is invalid."},
        {"a position above 1024", [](json::Value& p) { set(knob_of(p, 1), "Position", 1025); }, {},
         "A mobile effect ID, position or switch state is invalid."},
        {"a minimum off by 5e-10", [](json::Value& p) { set(values_of(p, 1), "Min", 0.0000000005); }, {}, ""},
        {"a minimum off by 1e-6", [](json::Value& p) { set(values_of(p, 1), "Min", 0.000001); }, {},
         "A mobile knob value or range does not match the installed effect version."},
        {"a value at the maximum", [](json::Value& p) { set(values_of(p, 0), "Current", 12); }, {}, ""},
        {"a value above the maximum", [](json::Value& p) { set(values_of(p, 0), "Current", 12.5); }, {},
         "A mobile knob value or range does not match the installed effect version."},
        {"a value as a string", [](json::Value& p) { set(values_of(p, 0), "Current", "1"); }, {},
         "invalid or unsupported mobile preset data."},
        {"no step", [](json::Value& p) { erase(values_of(p, 0), "Step"); }, {}, "Required mobile preset field Step is missing."},
        {"a switch fewer", [](json::Value& p) { pedal_of(p).asObject()["LatchingSwitches"].asArray().pop_back(); }, {},
         "The mobile controls do not match the installed effect version."},
        {"two switches at one position", [](json::Value& p) { set(switch_of(p, 1), "Position", 0); }, {},
         "A mobile control position is duplicated."},
        {"a switch state of 3", [](json::Value& p) { set(switch_of(p, 1), "CurrentState", 3); }, {},
         "A mobile effect ID, position or switch state is invalid."},
        {"the middle on a two-way switch", [](json::Value& p) { set(switch_of(p, 0), "CurrentState", 2); }, {},
         "A mobile switch state is unavailable for this effect version."},
        {"activation as text", [](json::Value& p) { set(pedal_of(p), "IsActivated", "yes"); }, {},
         "invalid or unsupported mobile preset data."},
        {"an effect that is not installed, nobody signed in",
         [](json::Value& p) {
             set(effect_of(p), "Id", 43);
             set(effect_of(p), "Guid", guid_of(43));
             set(effect_of(p), "Name", "Fuzz");
         },
         {}, "Sign in to Orvex Audio in Veltrix Native, then retry this import to download Fuzz 1.0.0."},
        {"an unnamed effect that is not installed",
         [](json::Value& p) {
             set(effect_of(p), "Id", 43);
             set(effect_of(p), "Guid", guid_of(43));
             erase(effect_of(p), "Name");
         },
         {}, "Sign in to Orvex Audio in Veltrix Native, then retry this import to download effect 1.0.0."},
        {"a private upload", [](json::Value& p) { effect_of(p) = model_effect(); set(effect_of(p), "IsPrivateUpload", true); },
         {}, "Private NAM and IR files are stored separately. Import the original model file."},
        {"a private source",
         [](json::Value& p) {
             effect_of(p) = model_effect();
             effect_of(p).asObject()["EffectCharacteristics"].asObject()["nam.source"] = "private-upload";
         },
         {}, "Private NAM and IR files are stored separately. Import the original model file."},
        {"a model without characteristics", [](json::Value& p) { effect_of(p) = model_effect(); erase(effect_of(p), "EffectCharacteristics"); },
         {}, "Models from NAM and IR presets must include an exact TONE3000 variant. Export it again from Orvex Audio."},
        {"a tone id with a leading zero",
         [](json::Value& p) {
             effect_of(p) = model_effect();
             effect_of(p).asObject()["EffectCharacteristics"].asObject()["nam.tone3000ToneId"] = "071";
         },
         {}, "Models from NAM and IR presets must include an exact TONE3000 variant. Export it again from Orvex Audio."},
        {"a model with four knobs", [](json::Value& p) { effect_of(p) = model_effect(); pedal_of(p).asObject()["Knobs"].asArray().pop_back(); },
         {}, "The mobile model controls do not match the installed model."},
        {"a model with a switch",
         [](json::Value& p) {
             effect_of(p) = model_effect();
             pedal_of(p).asObject()["LatchingSwitches"].asArray().push_back(json::Object{});
         },
         {}, "The mobile model controls do not match the installed model."},
        {"an impulse response with five knobs", [](json::Value& p) { effect_of(p) = model_effect(); set(effect_of(p), "Category", "IR"); },
         {}, "The mobile model controls do not match the installed model."},
        {"a model knob at position 5", [](json::Value& p) { effect_of(p) = model_effect(); set(knob_of(p, 4), "Position", 5); },
         {}, "A mobile effect ID, position or switch state is invalid."},
        {"two model knobs at one position", [](json::Value& p) { effect_of(p) = model_effect(); set(knob_of(p, 4), "Position", 0); },
         {}, "A mobile model knob value or range is invalid."},
        {"a model knob above 10", [](json::Value& p) { effect_of(p) = model_effect(); set(values_of(p, 2), "Current", 10.5); },
         {}, "A mobile model knob value or range is invalid."},
        {"a model step of 0.2", [](json::Value& p) { effect_of(p) = model_effect(); set(values_of(p, 2), "Step", 0.2); },
         {}, "A mobile model knob value or range is invalid."},
        {"a model that is not installed, nobody signed in", [](json::Value& p) { effect_of(p) = model_effect(); }, {},
         "Customer sign-in expired or was rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value changed = preset;
        c.change(changed);
        std::string content = json::stringify(json::Value(json::Array{changed}));
        if (!c.text.first.empty()) {
            const auto at = content.find(c.text.first);
            ASSERT_NE(at, std::string::npos);
            content.replace(at, c.text.first.size(), c.text.second);
        }
        const auto result = read_text(content);
        if (c.reason.empty()) {
            EXPECT_EQ(result.presets.size(), 1u);
            EXPECT_TRUE(result.skipped.empty()) << result.skipped.front();
        } else {
            EXPECT_TRUE(result.presets.empty());
            EXPECT_EQ(result.skipped, std::vector<std::string>{"Preset 1" + dash + c.reason});
        }
    }
}

TEST_F(MobileMessages, the_other_presets_of_a_file_still_import) {
    json::Value nameless = preset;
    erase(nameless, "Name");
    json::Value empty = preset;
    set(empty, "Effects", json::Array{});
    const auto result = read_text(json::stringify(json::Value(json::Array{preset, nameless, empty})));
    ASSERT_EQ(result.presets.size(), 2u);
    EXPECT_TRUE(result.presets[1].graph()->nodes().empty());
    EXPECT_EQ(result.skipped, std::vector<std::string>{"Preset 2" + dash + "Required mobile preset field Name is missing."});
    // Knob values come back in the node's 0..1 form: 12 dB on -12..12 is 1.
    json::Value loud = preset;
    set(values_of(loud, 0), "Current", 12);
    const auto back = read_text(json::stringify(json::Value(json::Array{loud})));
    ASSERT_EQ(back.presets.size(), 1u);
    EXPECT_EQ(back.presets[0].graph()->nodes()[0].knobs[0], 1.0f);
}

class MobileExportMessages : public MobileMessages {};

TEST_F(MobileExportMessages, boards_the_mobile_side_cannot_rebuild_are_refused) {
    using Make = std::function<std::vector<Preset>()>;
    const auto one = [](Node node) { return std::vector<Preset>{board("One", {std::move(node)})}; };
    const LibraryEffect manual = install(record(44, 1, 0), effect_binary(2), false);
    const LibraryEffect plain = library.import_effect(write("plain.so", effect_binary(3)), "Plain");
    const Node good = effect_node(installed, {0.5f, 0.5f}, {0, 2});
    const struct {
        const char* name;
        Make boards;
        std::string message;
    } cases[] = {
        {"no presets", [] { return std::vector<Preset>{}; }, "Select between 1 and 128 presets to export for mobile."},
        {"129 presets", [&] { return std::vector<Preset>(129, one(good)[0]); },
         "Select between 1 and 128 presets to export for mobile."},
        {"a momentary stomp", [&] { Node n = good; n.stomp = 1; return one(n); },
         "A desktop stomp automation state cannot be represented in a mobile preset."},
        {"a plain local effect", [&] { return one(plugin::new_effect_node(plain)); },
         "This board uses a local effect without a mobile catalog identity."},
        {"a manual association", [&] { return one(plugin::new_effect_node(manual)); },
         "This board needs a verified copy of the shared catalog effect to export for mobile."},
        {"frozen controls of another range",
         [&] { Node n = good; n.controlMapping.ranges[1].maximum = 11.0f; return one(n); },
         "The board's frozen controls do not match the mobile effect version."},
        {"an inactive knob",
         [&] {
             Node n = good;
             n.controlMapping.ranges.pop_back();
             n.activeKnobs = 1;
             n.controlMapping.mode = appliance::ControlMappingMode::legacy_raw_pass;
             n.controlMapping.effectSha256.clear();
             n.controlMapping.catalogGuid.clear();
             n.controlMapping.catalogVersion.clear();
             n.controlMapping.ranges.clear();
             return one(n);
         },
         "An inactive desktop-only control cannot be represented in a mobile preset."},
        {"constructor defaults",
         [&] {
             Node n = good;
             n.controlMapping = {};
             n.controlMapping.mode = appliance::ControlMappingMode::constructor_defaults;
             return one(n);
         },
         "Re-add this effect from the catalog to export its exact controls for mobile."},
        {"the middle of a two-way switch", [&] { Node n = good; n.switches[0] = 2; return one(n); },
         "A desktop switch state is unavailable for this mobile effect version."},
        {"the second of three presets without identity",
         [&] {
             return std::vector<Preset>{board("First", {good}), board("Second", {plugin::new_effect_node(plain)}),
                                        board("Third", {good})};
         },
         "Could not export \"Second\". This board uses a local effect without a mobile catalog identity."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Preset> boards = c.boards();
        EXPECT_EQ(refusal([&] { plugin::write_mobile_presets(file("out.json"), boards, library, nullptr); }), c.message);
        EXPECT_FALSE(fs::exists(data.path() / "out.json"));
    }
}

TEST_F(MobileExportMessages, legacy_knobs_pass_at_their_range_ends_only) {
    const LibraryEffect entry = install(record(45, 2, 0), effect_binary(4));
    Node legacy = plugin::new_effect_node(entry);
    legacy.controlMapping = {};  // raw pass: the knob value is the physical value
    legacy.knobs = {0.0f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    // Knob 0 spans -12..12 and knob 1 0..10: raw values 0 and 1 lie inside both.
    EXPECT_NO_THROW(plugin::write_mobile_presets(file("legacy.json"), std::vector<Preset>{board("L", {legacy})}, library,
                                                 nullptr));
    catalog::Effect narrow = record(46, 1, 0);
    narrow.knobs[0].minimum = 0.25;
    narrow.knobs[0].maximum = 0.75;
    narrow.knobs[0].default_value = 0.5;
    Node edge = plugin::new_effect_node(install(narrow, effect_binary(5)));
    edge.controlMapping = {};
    for (const float value : {0.25f, 0.75f}) {
        edge.knobs[0] = value;
        EXPECT_NO_THROW(plugin::write_mobile_presets(file("edge.json"), std::vector<Preset>{board("E", {edge})}, library,
                                                     nullptr))
            << value;
    }
    edge.knobs[0] = 0.7501f;
    EXPECT_EQ(refusal([&] {
                  plugin::write_mobile_presets(file("edge.json"), std::vector<Preset>{board("E", {edge})}, library, nullptr);
              }),
              "A legacy knob value is outside the mobile effect's physical range.");
}

TEST_F(MobileExportMessages, a_tampered_effect_file_fails_the_whole_export_once_verified) {
    const std::vector<Preset> boards{board("Three", {effect_node(installed, {0.5f, 0.5f}, {0, 2}),
                                                     effect_node(installed, {0.5f, 0.5f}, {0, 2}),
                                                     effect_node(installed, {0.5f, 0.5f}, {0, 2})})};
    EXPECT_NO_THROW(plugin::write_mobile_presets(file("ok.json"), boards, library, nullptr));
    const fs::path stored = library.root / (installed.id + ".so");
    std::string bytes = lt::read_file(stored);
    bytes.back() ^= 1;
    fs::permissions(stored, fs::perms::owner_write, fs::perm_options::add);
    lt::write_file(stored, bytes);
    EXPECT_EQ(refusal([&] { plugin::write_mobile_presets(file("bad.json"), boards, library, nullptr); }),
              "An installed effect file failed verification. Download it again before transferring this preset.");
}

TEST_F(MobileExportMessages, model_pedals_need_exact_controls_and_the_standalone_account) {
    if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
    sign_in();
    const OwnedModel amp = variant(71, 501, false);
    own_models({pack(71, {amp})});
    serve_variant(amp, lt::nam_model());
    const LibraryEffect nam = download(amp);
    const Node model = plugin::new_effect_node(nam);
    const auto one = [](Node node) { return std::vector<Preset>{board("M", {std::move(node)})}; };
    const struct {
        const char* name;
        std::function<Node()> node;
        std::string message;
    } cases[] = {
        {"a switch away from its default", [&] { Node n = model; n.switches[2] = 0; return n; },
         "This model uses desktop-only controls. Reset them before exporting for mobile."},
        {"the seventh knob at 0.51", [&] { Node n = model; n.knobs[6] = 0.51f; return n; },
         "This model uses desktop-only controls. Reset them before exporting for mobile."},
        {"a plain interface", [&] { Node n = model; n.abi = "auto"; return n; },
         "This desktop file dependency cannot be exported for mobile."},
        {"a catalog identity", [&] { Node n = model; n.catalogPresentation = pedalboard::CatalogIdentity{guid_of(1), "1"}; return n; },
         "This desktop file dependency cannot be exported for mobile."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { plugin::write_mobile_presets(file("m.json"), one(c.node()), library, account); }), c.message);
    }
    Node seventh = model;
    seventh.knobs[6] = 0.5f;
    EXPECT_NO_THROW(plugin::write_mobile_presets(file("m.json"), one(seventh), library, account));
    EXPECT_EQ(refusal([&] { plugin::write_mobile_presets(file("m.json"), one(model), library, nullptr); }),
              "To export a preset with TONE3000 models, open Veltrix Native, sign in and export from the standalone app.");
    // Two pedals of the same model in two presets: one sync, one variant lookup.
    server.clear_received();
    EXPECT_NO_THROW(plugin::write_mobile_presets(file("two.json"), std::vector<Preset>{board("A", {model}), board("B", {model})},
                                                 library, account));
    EXPECT_EQ(server.count("/nam/tone-packs"), 1u);
    // A model the account no longer holds, and an offline library.
    own_models({});
    EXPECT_EQ(refusal([&] { plugin::write_mobile_presets(file("m.json"), one(model), library, account); }),
              "Export for mobile requires the exact public TONE3000 model downloaded in My Models on this account. "
              "Re-download it and try again.");
    account->sign_out(nullptr);
    EXPECT_EQ(refusal([&] { plugin::write_mobile_presets(file("m.json"), one(model), library, account); }),
              "Sign in to Orvex Audio to export a preset with TONE3000 models.");
}

TEST_F(MobileExportMessages, the_chosen_file_is_checked_and_replaced_in_one_move) {
    const std::vector<Preset> boards{board("B", {effect_node(installed, {0.5f, 0.5f}, {0, 2})})};
    const auto write_to = [&](const juce::File& target) {
        return refusal([&] { plugin::write_mobile_presets(target, boards, library, nullptr); });
    };
    EXPECT_EQ(write_to(file("board.orvexboard.json")), "Use a .json filename for mobile preset exports.");
    EXPECT_EQ(write_to(file("board.txt")), "Use a .json filename for mobile preset exports.");
    EXPECT_EQ(write_to(file("gone/board.json")), "The export folder is unavailable.");
    fs::create_symlink(data.path() / "elsewhere.json", data.path() / "link.json");
    EXPECT_EQ(write_to(file("link.json")), "The export destination must be a regular file.");
    fs::create_directory(data.path() / "folder.json");
    EXPECT_EQ(write_to(file("folder.json")), "The export destination must be a regular file.");
    lt::write_file(data.path() / "UPPER.JSON", "old");
    ::chmod((data.path() / "UPPER.JSON").c_str(), 0644);
    EXPECT_EQ(write_to(file("UPPER.JSON")), "no refusal");
    EXPECT_EQ(lt::mode_of(data.path() / "UPPER.JSON"), 0600u);
    EXPECT_NE(lt::read_file(data.path() / "UPPER.JSON"), "old");
    EXPECT_FALSE(fs::exists(data.path() / "elsewhere.json"));
}

// On a full disk the export fails with its text and the file chosen keeps its old content
// (an empty staging file never replaces it).
TEST_F(MobileExportMessages, an_export_on_a_full_disk_fails_and_keeps_the_old_file) {
    lt::FullDisk disk(data.path() / "full", 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    disk.empty();
    lt::write_file(data.path() / "full" / "Presets.json", "the earlier export");
    disk.fill();
    ASSERT_TRUE(disk.full());
    const std::vector<Preset> boards{board("B", {effect_node(installed, {0.5f, 0.5f}, {0, 2})})};
    EXPECT_EQ(refusal([&] { plugin::write_mobile_presets(file("full/Presets.json"), boards, library, nullptr); }),
              "Could not write the mobile preset export.");
    EXPECT_EQ(lt::read_file(data.path() / "full" / "Presets.json"), "the earlier export");
    EXPECT_EQ(disk.names(), (std::vector<std::string>{"Presets.json"}));
}

TEST_F(MobileExportMessages, an_export_beyond_8_mib_is_refused) {
    catalog::Effect wordy = record(47, 10, 5);
    wordy.description = std::string(16000, 'w');
    const LibraryEffect entry = install(wordy, effect_binary(6));
    const std::vector<Node> nodes(64, plugin::new_effect_node(entry));
    const std::vector<Preset> boards(9, board("Wordy", nodes));
    EXPECT_EQ(refusal([&] { plugin::write_mobile_presets(file("big.json"), boards, library, nullptr); }),
              "The mobile preset export exceeds 8 MiB.");
    EXPECT_FALSE(fs::exists(data.path() / "big.json"));
}

}  // namespace
}  // namespace orvex::mobile_test
