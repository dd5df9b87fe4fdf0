// The mobile preset file as written and read back: boards of catalog effects and model
// pedals survive the trip, and one golden file pins keys, their order and number forms.
#include <regex>

#include "mobile_cloud.hpp"

namespace orvex::mobile_test {
namespace {

class MobileFormat : public MobileCloud {
protected:
    void SetUp() override {
        if (!lt::renderers_bundled()) GTEST_SKIP() << "no model renderers in this tree";
        MobileCloud::SetUp();
    }
};

const json::Object& object(const json::Value& value) { return value.asObject(); }
const json::Value& at(const json::Value& value, const char* key) { return value.asObject().at(key); }

// Every random identity of a written file replaced by a placeholder.
std::string without_random_ids(const std::string& text) {
    static const std::regex drawn(R"re("Uuid":"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")re");
    static const std::regex preset(R"re("Guid":"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}","Index")re");
    return std::regex_replace(std::regex_replace(text, drawn, R"("Uuid":"<uuid>")"), preset,
                              R"("Guid":"<uuid>","Index")");
}

TEST_F(MobileFormat, boards_of_catalog_effects_and_models_read_back_equal) {
    // A: an origin offset (the pedal image starts at x = -12), an LED-on image only.
    catalog::Effect a = record(42, 3, 2);
    a.pedal_image->start_x = -12;
    a.pedal_image->start_y = 5;
    a.stomper_down.reset();
    // B: artwork on a host that is not public, an LED-off image only, no stomper, no weight.
    catalog::Effect b = record(43, 1, 0);
    b.pedal_image->image_url = foreign_host + "pedal.png";
    b.knobs[0].image.image_url = foreign_host + "knob.png";
    b.led_on.reset();
    b.led_off = element(1, 2, 3, 4, public_pedal + "led-off.png");
    b.stomper_down.reset();
    b.stomper_up.reset();
    b.cpu_weight.reset();
    const LibraryEffect installed_a = install(a, effect_binary(1));
    const LibraryEffect installed_b = install(b, effect_binary(2));

    const OwnedModel amp = variant(71, 501, false);
    const OwnedModel cab = variant(72, 601, true);
    own_models({pack(71, {amp}), pack(72, {cab})});
    serve_variant(amp, lt::nam_model());
    serve_variant(cab, lt::wav(32));
    const LibraryEffect nam = download(amp);
    const LibraryEffect ir = download(cab);

    std::vector<Preset> boards{
        board("Lead \"Tone\"", {effect_node(installed_a, {0.25f, 0.75f, 1.0f}, {0, 2}),
                                effect_node(nam, {0.5f, 0.25f, 0.75f, 0.0f, 1.0f}, {}),
                                effect_node(installed_b, {0.5f}, {}, true)}),
        board("Cab only", {effect_node(ir, {0.75f, 0.25f}, {}, true), effect_node(installed_a, {0.0f, 0.0f, 0.0f}, {1, 1})}),
        board("Empty", {}),
    };
    const juce::File target = file("export.json");
    ASSERT_NO_THROW(plugin::write_mobile_presets(target, boards, library, account));
    const plugin::MobilePresetImport back = plugin::read_mobile_presets(target, library, account, nullptr, {});
    EXPECT_TRUE(back.skipped.empty()) << back.skipped.front();
    ASSERT_EQ(back.presets.size(), boards.size());
    for (std::size_t i = 0; i < boards.size(); ++i) expect_same_boards(boards[i], back.presets[i]);

    const json::Value written = json::parse(lt::read_file(data.path() / "export.json"), 24);
    const auto& effects = at(written.asArray()[0], "Effects").asArray();
    EXPECT_EQ(at(written.asArray()[2], "Index").asNumber(), 2);
    EXPECT_TRUE(at(written.asArray()[2], "Effects").asArray().empty());
    // The origin offset moves every StartX of A by +12 and leaves StartY alone.
    const auto& pedal_a = at(effects[0], "Pedal");
    EXPECT_EQ(at(at(pedal_a, "DrawArea"), "StartX").asNumber(), 0);
    EXPECT_EQ(at(at(pedal_a, "DrawArea"), "StartY").asNumber(), 5);
    EXPECT_EQ(at(at(at(pedal_a, "Knobs").asArray()[1], "DrawArea"), "StartX").asNumber(), 92);
    EXPECT_TRUE(at(at(pedal_a, "Led"), "LedTurnedOffImage").isNull());
    EXPECT_TRUE(at(at(pedal_a, "Stomper"), "PressedImage").isNull());
    EXPECT_FALSE(at(at(pedal_a, "Stomper"), "ReleasedImage").isNull());
    EXPECT_EQ(at(at(at(pedal_a, "Knobs").asArray()[0], "Values"), "Current").asNumber(), -6);
    EXPECT_EQ(at(at(pedal_a, "Knobs").asArray()[0], "Uuid").asString(), a.knobs[0].guid);
    // B: refused hosts give empty addresses but keep the rectangles; no stomper, no weight.
    const auto& pedal_b = at(effects[2], "Pedal");
    EXPECT_EQ(at(pedal_b, "ImageUrl").asString(), "");
    EXPECT_EQ(at(at(pedal_b, "DrawArea"), "Width").asNumber(), 400);
    EXPECT_EQ(at(at(pedal_b, "Knobs").asArray()[0], "ImageUrl").asString(), "");
    EXPECT_TRUE(at(at(pedal_b, "Led"), "LedTurnedOnImage").isNull());
    EXPECT_FALSE(object(pedal_b).contains("Stomper"));
    EXPECT_FALSE(object(pedal_b).contains("CpuWeight"));
    EXPECT_FALSE(at(pedal_b, "IsActivated").asBool());
    // The model: the exact TONE3000 identity, the fixed face, one LED drawing shared.
    const auto& model = effects[1];
    EXPECT_EQ(at(model, "Guid").asString(), amp.guid);
    EXPECT_EQ(at(model, "Name").asString(), "Pack 71");
    EXPECT_EQ(at(at(model, "EffectCharacteristics"), "nam.tone3000ModelId").asString(), "501");
    const auto& model_pedal = at(model, "Pedal");
    EXPECT_EQ(at(model_pedal, "CpuWeight").asNumber(), 21.5);
    EXPECT_EQ(at(model_pedal, "ModelLabel").asString(), "Crunch");
    EXPECT_EQ(at(at(model_pedal, "Knobs").asArray()[4], "Label").asString(), "Output");
    EXPECT_EQ(at(at(at(model_pedal, "Knobs").asArray()[4], "Values"), "Current").asNumber(), 10);
    EXPECT_EQ(at(at(at(model_pedal, "Led"), "LedTurnedOnImage"), "Uuid"), at(at(at(model_pedal, "Stomper"), "PressedImage"), "Uuid"));
    EXPECT_NE(at(model_pedal, "Uuid"), at(at(model_pedal, "Images").asArray()[0], "Uuid"));
    const auto& cab_pedal = at(at(written.asArray()[1], "Effects").asArray()[0], "Pedal");
    EXPECT_EQ(at(cab_pedal, "GearType").asString(), "IR");
    EXPECT_EQ(at(cab_pedal, "ModelLabel").asString(), "Cab 601");
    EXPECT_EQ(at(at(cab_pedal, "Knobs").asArray()[1], "Label").asString(), "Output");
    EXPECT_FALSE(at(at(cab_pedal, "Led"), "Switched").asBool());
    EXPECT_EQ(lt::mode_of(data.path() / "export.json"), 0600u);

    // A second export differs only in the random identities.
    ASSERT_NO_THROW(plugin::write_mobile_presets(file("again.json"), boards, library, account));
    const std::string first = lt::read_file(data.path() / "export.json");
    const std::string second = lt::read_file(data.path() / "again.json");
    EXPECT_NE(first, second);
    EXPECT_EQ(without_random_ids(first), without_random_ids(second));
}

class MobileGolden : public MobileCloud {};

TEST_F(MobileGolden, a_golden_file_pins_keys_order_and_number_forms) {
    catalog::Effect effect = record(42, 2, 1);
    effect.knobs[1].step = 0.1;
    effect.knobs[1].maximum = 0.3;
    const LibraryEffect installed = install(effect, effect_binary(3));
    const std::vector<Preset> boards{board("Golden", {effect_node(installed, {0.5f, 0.25f}, {2})})};
    const juce::File target = file("golden.json");
    ASSERT_NO_THROW(plugin::write_mobile_presets(target, boards, library, nullptr));
    const std::string written = without_random_ids(lt::read_file(data.path() / "golden.json"));
    const std::string golden = lt::read_file(fs::path(ORVEX_MOBILE_GOLDEN) / "one_pedal.json");
    std::string expected = golden;
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    EXPECT_EQ(written, expected);
    // The golden file itself reads back on this library.
    const auto back = plugin::read_mobile_presets(plugin::as_file(fs::path(ORVEX_MOBILE_GOLDEN) / "one_pedal.json"),
                                                  library, nullptr, nullptr, {});
    EXPECT_TRUE(back.skipped.empty()) << back.skipped.front();
    ASSERT_EQ(back.presets.size(), 1u);
    expect_same_boards(boards[0], back.presets[0]);
}

}  // namespace
}  // namespace orvex::mobile_test
