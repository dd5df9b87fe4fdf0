#include "pedalboard/control_mapping.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/model_renderers.hpp"

namespace {

using orvex::appliance::control_mapping_fingerprint;
using orvex::appliance::ControlMapping;
using orvex::appliance::ControlMappingMode;
using orvex::appliance::KnobRange;
using orvex::appliance::validate_control_mapping;
using orvex::service::detail::mapping_from_json;
using orvex::service::detail::mapping_json;

const std::string effect(64, 'a');

ControlMapping catalog(std::vector<KnobRange> ranges, std::string guid = "guid-1", std::string version = "1.0.0") {
    ControlMapping mapping;
    mapping.mode = ControlMappingMode::catalog_ranges;
    mapping.effectSha256 = effect;
    mapping.catalogGuid = std::move(guid);
    mapping.catalogVersion = std::move(version);
    mapping.ranges = std::move(ranges);
    return mapping;
}

std::string mapping_refusal(const auto& action) {
    try {
        action();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

TEST(ValidateControlMapping, applies_its_rules_in_order) {
    ControlMapping raw_with_guid;
    raw_with_guid.catalogGuid = "x";
    ControlMapping defaults_with_range;
    defaults_with_range.mode = ControlMappingMode::constructor_defaults;
    defaults_with_range.ranges = {{0, 0.0f, 1.0f}};
    ControlMapping unknown_mode;
    unknown_mode.mode = static_cast<ControlMappingMode>(3);
    auto other_effect = catalog({{0, 0.0f, 1.0f}});
    other_effect.effectSha256[63] = 'b';
    std::vector<KnobRange> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back({static_cast<std::uint8_t>(i % 10), 0.0f, 1.0f});
    const float inf = std::numeric_limits<float>::infinity();

    struct Case {
        const char* name;
        ControlMapping mapping;
        std::string node_effect;
        std::uint16_t active;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"default mapping, any mask", ControlMapping{}, "", 0, "accepted"},
        {"default mapping, all knobs", ControlMapping{}, effect, 1023, "accepted"},
        {"mask 1024", ControlMapping{}, effect, 1024, "Invalid active knob mask"},
        {"mask before mode", unknown_mode, effect, 1024, "Invalid active knob mask"},
        {"unknown mode", unknown_mode, effect, 1023, "Unknown control mapping mode"},
        {"raw policy with a guid", raw_with_guid, effect, 1023, "Raw control policy contains catalog ranges"},
        {"defaults with a range", defaults_with_range, effect, 1023, "Raw control policy contains catalog ranges"},
        {"ranges for knobs 0 and 2, mask 5", catalog({{0, 0.0f, 1.0f}, {2, -1.0f, 1.0f}}), effect, 5, "accepted"},
        {"ranges for knobs 0 and 2, mask 7", catalog({{0, 0.0f, 1.0f}, {2, -1.0f, 1.0f}}), effect, 7,
         "Active knob is outside published ranges"},
        {"no ranges, mask 0", catalog({}), effect, 0, "accepted"},
        {"no ranges, mask 1", catalog({}), effect, 1, "Active knob is outside published ranges"},
        {"effect differs by one character", other_effect, effect, 1,
         "Control mapping identity or range count is invalid"},
        {"node effect in upper case", catalog({}), std::string(64, 'A'), 0,
         "Control mapping identity or range count is invalid"},
        {"empty guid", catalog({{0, 0.0f, 1.0f}}, ""), effect, 1, "Control mapping identity or range count is invalid"},
        {"guid of 65 bytes", catalog({}, std::string(65, 'g')), effect, 0,
         "Control mapping identity or range count is invalid"},
        {"guid of 64 UTF-8 bytes", catalog({}, std::string(32, '\xC3') + std::string(32, '\xA9')), effect, 0,
         "accepted"},
        {"guid with DEL", catalog({}, "a\x7F"), effect, 0, "Control mapping identity or range count is invalid"},
        {"version with a tab", catalog({}, "g", "1\t0"), effect, 0,
         "Control mapping identity or range count is invalid"},
        {"empty version", catalog({}, "g", ""), effect, 0, "accepted"},
        {"eleven ranges", catalog(eleven), effect, 0, "Control mapping identity or range count is invalid"},
        {"minimum equals maximum", catalog({{4, 1.0f, 1.0f}}), effect, 16, "Control mapping range is invalid"},
        {"minimum above maximum", catalog({{4, 2.0f, 1.0f}}), effect, 16, "Control mapping range is invalid"},
        {"knob 4 twice", catalog({{4, 0.0f, 1.0f}, {4, 0.0f, 2.0f}}), effect, 16, "Control mapping range is invalid"},
        {"index 10", catalog({{10, 0.0f, 1.0f}}), effect, 0, "Control mapping range is invalid"},
        {"infinite maximum", catalog({{1, 0.0f, inf}}), effect, 2, "Control mapping range is invalid"},
        {"NaN minimum", catalog({{1, std::nanf(""), 1.0f}}), effect, 2, "Control mapping range is invalid"},
        {"range checked before the mask", catalog({{1, 1.0f, 0.0f}}), effect, 1023, "Control mapping range is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mapping_refusal([&] { validate_control_mapping(c.mapping, c.node_effect, c.active); }), c.expected);
    }
}

TEST(ControlMappingJson, writes_the_default_mapping_canonically) {
    EXPECT_EQ(orvex::json::stringify(mapping_json(ControlMapping{})),
              R"({"mode":"legacy-raw-pass","schemaVersion":1})");
    ControlMapping defaults;
    defaults.mode = ControlMappingMode::constructor_defaults;
    EXPECT_EQ(orvex::json::stringify(mapping_json(defaults)), R"({"mode":"constructor-defaults","schemaVersion":1})");
}

TEST(ControlMappingJson, round_trips_catalog_ranges_in_their_order) {
    const auto mapping = catalog({{2, 0.3f, 1.0f}, {0, -0.0f, 20000.0f}});
    const std::string text = orvex::json::stringify(mapping_json(mapping));
    EXPECT_EQ(text, R"({"catalogGuid":"guid-1","catalogVersion":"1.0.0","effectSha256":")" + effect +
                        R"(","mode":"catalog-ranges","ranges":[{"index":2,"maximum":1,"minimum":0.30000001192092896},)"
                        R"({"index":0,"maximum":20000,"minimum":-0}],"schemaVersion":1})");
    const auto back = mapping_from_json(orvex::json::parse(text, 6));
    EXPECT_EQ(back, mapping);
    EXPECT_TRUE(std::signbit(back.ranges[1].minimum));
}

TEST(ControlMappingJson, refuses_invalid_mappings_when_writing) {
    EXPECT_EQ(mapping_refusal([] { mapping_json(catalog({{12, 0.0f, 1.0f}})); }), "Control range index exceeds ten knobs");
    EXPECT_EQ(mapping_refusal([] { mapping_json(catalog({{1, 1.0f, 1.0f}})); }), "Control mapping range is invalid");
}

TEST(ControlMappingJson, reading_applies_its_rules_in_order) {
    const std::string sha = effect;
    const auto with = [&](const std::string& ranges, const std::string& extra = "") {
        return R"({"catalogGuid":"g","catalogVersion":"v","effectSha256":")" + sha +
               R"(","mode":"catalog-ranges","ranges":)" + ranges + extra + R"(,"schemaVersion":1})";
    };
    std::string eleven = "[";
    for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + R"({"index":0,"maximum":1,"minimum":0})";
    eleven += "]";
    struct Case {
        const char* name;
        std::string text;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"legacy", R"({"mode":"legacy-raw-pass","schemaVersion":1})", "accepted"},
        {"schema 1.0", R"({"mode":"legacy-raw-pass","schemaVersion":1.0})", "Unsupported control mapping schema"},
        {"schema 2", R"({"mode":"legacy-raw-pass","schemaVersion":2})", "Unsupported control mapping schema"},
        {"schema as text", R"({"mode":"legacy-raw-pass","schemaVersion":"1"})", "Unsupported control mapping schema"},
        {"no object", "[]", "Unsupported control mapping schema"},
        {"a text", R"("legacy-raw-pass")", "Unsupported control mapping schema"},
        {"legacy with a third member", R"({"mode":"legacy-raw-pass","ranges":[],"schemaVersion":1})",
         "Unknown control mapping fields"},
        {"defaults with a third member", R"({"mode":"constructor-defaults","x":0,"schemaVersion":1})",
         "Unknown control mapping fields"},
        {"unknown mode", R"({"mode":"catalog","schemaVersion":1})", "Unknown control mapping mode"},
        {"catalog with five members",
         R"({"catalogGuid":"g","catalogVersion":"v","mode":"catalog-ranges","ranges":[],"schemaVersion":1})",
         "Unknown control mapping fields"},
        {"two ranges", with(R"([{"index":0,"maximum":1,"minimum":0},{"index":3,"maximum":5,"minimum":-5}])"),
         "accepted"},
        {"eleven ranges", with(eleven), "Too many control mapping ranges"},
        {"range with a fourth member", with(R"([{"index":0,"maximum":1,"minimum":0,"step":1}])"),
         "Unknown control range fields"},
        {"range that is no object", with("[[0,0,1]]"), "Unknown control range fields"},
        {"bound as text", with(R"([{"index":0,"maximum":"1","minimum":0}])"), "Invalid control mapping numeric range"},
        {"index 10", with(R"([{"index":10,"maximum":1,"minimum":0}])"), "Invalid control mapping numeric range"},
        {"index 1.0", with(R"([{"index":1.0,"maximum":1,"minimum":0}])"), "Invalid control mapping numeric range"},
        {"bounds reversed", with(R"([{"index":0,"maximum":0,"minimum":1}])"), "Invalid control mapping numeric range"},
        {"maximum beyond float", with(R"([{"index":0,"maximum":3.4028235e38,"minimum":0}])"),
         "Invalid control mapping numeric range"},
        {"largest float", with(R"([{"index":0,"maximum":3.4028234663852886e38,"minimum":-3.4028234663852886e38}])"),
         "accepted"},
        {"bounds equal as floats", with(R"([{"index":0,"maximum":0.10000000001,"minimum":0.1}])"),
         "Control mapping range is invalid"},
        {"knob twice", with(R"([{"index":0,"maximum":1,"minimum":0},{"index":0,"maximum":2,"minimum":0}])"),
         "Control mapping range is invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mapping_refusal([&] { mapping_from_json(orvex::json::parse(c.text, 6)); }), c.expected);
    }
}

TEST(ControlMappingJson, reports_missing_members_and_wrong_kinds_as_lookup_and_type_errors) {
    const auto read = [](const char* text) { return mapping_from_json(orvex::json::parse(text, 6)); };
    EXPECT_THROW(read(R"({"mode":"legacy-raw-pass"})"), std::out_of_range);
    EXPECT_THROW(read(R"({"mode":1,"schemaVersion":1})"), std::bad_variant_access);
    EXPECT_THROW(
        read(
            R"({"catalogGuid":"g","catalogVersion":"v","effectSha256":"e","mode":"catalog-ranges","range":[],"schemaVersion":1})"),
        std::out_of_range);
    EXPECT_THROW(
        read(
            R"({"catalogGuid":"g","catalogVersion":"v","effectSha256":"e","mode":"catalog-ranges","ranges":{},"schemaVersion":1})"),
        std::bad_variant_access);
}

TEST(ControlMappingFingerprint, hashes_the_length_prefixed_text) {
    // SHA-256 of "1:00:0:0:".
    EXPECT_EQ(control_mapping_fingerprint(ControlMapping{}),
              "62a0abf1ddd9eb1e3c15148117455c2ad8c13f170f044575ef70efcf0b3c494d");
    // SHA-256 of "1:1" "64:<effect>" "6:guid-1" "5:1.0.0" then "1:0" "1:0" "10:1065353216"
    // and "1:2" "10:1073741824" "10:1082130432" (ranges in ascending index order).
    const auto ranges_2_then_0 = catalog({{2, 2.0f, 4.0f}, {0, 0.0f, 1.0f}});
    const auto ranges_0_then_2 = catalog({{0, 0.0f, 1.0f}, {2, 2.0f, 4.0f}});
    EXPECT_EQ(control_mapping_fingerprint(ranges_2_then_0),
              "a1ff54dc7a2f289088312b97a69692b3f300abe49a51c9d35f7c3882b710baaf");
    EXPECT_EQ(control_mapping_fingerprint(ranges_0_then_2), control_mapping_fingerprint(ranges_2_then_0));
}

TEST(ControlMappingFingerprint, tells_negative_zero_from_zero_and_refuses_invalid_mappings) {
    EXPECT_NE(control_mapping_fingerprint(catalog({{0, 0.0f, 1.0f}})),
              control_mapping_fingerprint(catalog({{0, -0.0f, 1.0f}})));
    EXPECT_EQ(mapping_refusal([] {
                  control_mapping_fingerprint(catalog({{10, 0.0f, 1.0f}}));
              }),
              "Control range index exceeds ten knobs");
    EXPECT_EQ(mapping_refusal([] { control_mapping_fingerprint(catalog({}, "")); }),
              "Control mapping identity or range count is invalid");
}

TEST(ModelRenderers, match_their_asset_kinds_exactly) {
    namespace renderers = orvex::appliance::model_renderers;
    const std::string nam(renderers::nam_renderer_identity());
    const std::string first_ir(renderers::first_ir_renderer_identity());
    const std::string second_ir(renderers::second_ir_renderer_identity());
    for (const auto& identity : {nam, first_ir, second_ir}) {
        EXPECT_TRUE(orvex::appliance::is_lower_hex_sha256(identity));
    }
    EXPECT_TRUE(renderers::matches(nam, "nam"));
    EXPECT_TRUE(renderers::matches(nam, "namb"));
    EXPECT_FALSE(renderers::matches(nam, "NAM"));
    EXPECT_FALSE(renderers::matches(nam, "ir"));
    EXPECT_FALSE(renderers::matches(nam, "asset"));
    for (const auto& ir : {first_ir, second_ir}) {
        EXPECT_TRUE(renderers::matches(ir, "ir"));
        EXPECT_FALSE(renderers::matches(ir, "nam"));
        EXPECT_FALSE(renderers::matches(ir, ""));
    }
    std::string upper = nam;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != nam) {
        EXPECT_FALSE(renderers::matches(upper, "nam"));
    }
    EXPECT_FALSE(renderers::matches(nam.substr(0, 63), "nam"));
    EXPECT_FALSE(renderers::matches(effect, "nam"));
    EXPECT_FALSE(renderers::matches(effect, "ir"));
}

}  // namespace
