// The cloud preset format without a network: the reader's header and content rules, the
// page rules, the writer's round trip with its fingerprint, and the conversion into a board.

#include "app/account/cloud_preset.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "app/model/tests/support/generate.hpp"
#include "engine/json/json.hpp"

namespace orvex::plugin::backend {
namespace {

// Gives a lower-case UUID that differs for each n: 1001 becomes
// 000003e9-0000-4000-8000-0000000003e9. Its 36 characters and the closing zero fit in the 40
// bytes.
std::string uuid_of(std::uint32_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// A pedal that passes the reader's rules with its default counts, so a test can break one thing at
// a time. The name and GUID follow from the id.
CloudPedal pedal(std::uint32_t id, std::size_t knobs = 2, std::size_t switches = 1) {
    CloudPedal p;
    p.effect.id = id;
    p.effect.guid = uuid_of(id);
    p.effect.name = "Pedal " + std::to_string(id);
    p.effect.version = "1.2";
    // Odd ids are switched on and even ones off, so a board of neighbouring ids holds both states.
    p.activated = id % 2 == 1;
    // Positions go up in twos, 0, 2, 4, so a position can't be mistaken for an index. 2.5 in a
    // range of 0 to 10 is a quarter of the way, which the conversion test relies on.
    for (std::size_t k = 0; k < knobs; ++k) p.knobs.push_back({static_cast<std::uint32_t>(k * 2), 0.0, 10.0, 2.5});
    for (std::size_t s = 0; s < switches; ++s) p.switches.push_back({static_cast<std::uint32_t>(s), 1});
    return p;
}

// Preset n has pedals with ids from 10 * n + 1, so preset(1) holds 11 and 12. The description has
// a line break and a tab on purpose, as the reader must keep both.
CloudPreset preset(std::uint32_t n, std::size_t pedals = 2) {
    CloudPreset p;
    p.id = uuid_of(1000 + n);
    p.name = "Board " + std::to_string(n);
    p.description = "Line one\nline\ttwo";
    p.author_name = "Ann";
    for (std::size_t i = 0; i < pedals; ++i) p.pedals.push_back(pedal(static_cast<std::uint32_t>(10 * n + i + 1)));
    p.supported = true;
    return p;
}

// The JSON of a preset with `change` applied to the parsed object and to its board.
std::string edited(const CloudPreset& p, const std::function<void(json::Object& root, json::Array& effects)>& change) {
    json::Value root = json::parse(p.to_json(), 64);
    // The board is JSON held as a string inside the preset's JSON, so it takes a second parse to
    // reach the effects.
    json::Value board = json::parse(root.asObject().at("presetData").asString(), 64);
    change(root.asObject(), board.asObject().at("Effects").asArray());
    // The board was parsed into a separate value; without writing it back as a string, changes to
    // the effects would be lost.
    root.asObject()["presetData"] = json::Value(json::stringify(board));
    return json::stringify(root);
}

// Returns a reference into the array, so it is good only until the array grows or shrinks.
json::Object& pedal_body(json::Array& effects, std::size_t i) {
    return effects[i].asObject().at("Pedal").asObject();
}

TEST(CloudPresetReader, a_written_preset_reads_back_equal_with_an_equal_fingerprint) {
    // 64 pedals must still be read, while the next test shows that 65 are refused.
    for (auto const& p : {preset(1), preset(2, 64), preset(3, 1)}) {
        auto const back = parse_cloud_preset(p.to_json());
        EXPECT_EQ(back, p);
        EXPECT_EQ(back.fingerprint(), p.fingerprint());
        EXPECT_EQ(back.fingerprint().size(), 64u);
    }
    // An unsupported preset carries no pedals, and both that and the flag have to survive the
    // round trip for the two to compare equal.
    CloudPreset unsupported = preset(4);
    unsupported.pedals.clear();
    unsupported.supported = false;
    auto const back = parse_cloud_preset(unsupported.to_json());
    EXPECT_EQ(back, unsupported);
    EXPECT_EQ(back.fingerprint(), unsupported.fingerprint());
    EXPECT_NE(preset(1).fingerprint(), preset(2).fingerprint());
}

// A fault in the board or its effects doesn't throw. The preset is read with its name, description
// and author, but marked unsupported and without pedals, so it can still be listed.
TEST(CloudPresetReader, content_faults_leave_the_preset_listed_as_unsupported) {
    using Change = std::function<void(json::Object&, json::Array&)>;
    // Changes one value of the first pedal's first knob, which starts as 0 to 10 with 2.5 set. A
    // Max of 0 meets the Min, a Current of 11 lies past the Max, and a Max of 1e10 keeps the order
    // right, so that only its size is at fault.
    auto knob = [](json::Array& e, const char* key, double value) {
        pedal_body(e, 0).at("Knobs").asArray()[0].asObject().at("Values").asObject()[key] = json::Value(value, false);
    };
    struct Case {
        const char* name;
        Change change;
        bool supported;
    };
    // Categories are compared without regard to case and to blanks, tabs or line breaks around
    // them, so " nam  " and "\nNAM\t" are refused. The whole word has to match: Namaste passes.
    const Case cases[] = {
        {"65 effects", [](json::Object& r, json::Array& e) {
             while (e.size() < 65) e.push_back(e[0]);
             // The header's own list grows along with the board, so the case fails for the number
             // of effects and not because the two lists differ in length.
             auto& listed = r.at("effects").asArray();
             while (listed.size() < 65) listed.push_back(listed[0]);
         }, false},
        {"no effects", [](json::Object& r, json::Array& e) { e.clear(); r.at("effects").asArray().clear(); }, false},
        {"effects one shorter", [](json::Object& r, json::Array&) { r.at("effects").asArray().pop_back(); }, false},
        {"Min equal to Max", [&](json::Object&, json::Array& e) { knob(e, "Max", 0.0); }, false},
        {"Current outside", [&](json::Object&, json::Array& e) { knob(e, "Current", 11.0); }, false},
        {"a value of 1e10", [&](json::Object&, json::Array& e) { knob(e, "Max", 1e10); }, false},
        {"11 knobs", [](json::Object&, json::Array& e) {
             auto& knobs = pedal_body(e, 0).at("Knobs").asArray();
             // Two knobs are there already, so nine copies go in at positions 100 to 108. Separate
             // positions leave the count as the only fault, since a shared position is refused
             // too.
             for (int i = 0; knobs.size() < 11; ++i) {
                 json::Value k = knobs[0];
                 k.asObject()["Position"] = json::Value(100.0 + i, true);
                 knobs.push_back(k);
             }
         }, false},
        {"6 switches", [](json::Object&, json::Array& e) {
             auto& s = pedal_body(e, 0).at("LatchingSwitches").asArray();
             // Five copies at positions 100 to 104 join the one switch, again without a repeated
             // position.
             for (int i = 0; s.size() < 6; ++i) {
                 json::Value v = s[0];
                 v.asObject()["Position"] = json::Value(100.0 + i, true);
                 s.push_back(v);
             }
         }, false},
        {"two knobs at position 3", [](json::Object&, json::Array& e) {
             // Both knobs move to the same position, which makes it ambiguous which one a value
             // belongs to.
             for (auto& k : pedal_body(e, 0).at("Knobs").asArray()) k.asObject()["Position"] = json::Value(3.0, true);
         }, false},
        {"switch state 3", [](json::Object&, json::Array& e) {
             pedal_body(e, 0).at("LatchingSwitches").asArray()[0].asObject()["CurrentState"] = json::Value(3.0, true);
         }, false},
        {"category nam with spaces", [](json::Object&, json::Array& e) { e[0].asObject()["Category"] = json::Value(" nam  "); }, false},
        {"category Impulse Responses", [](json::Object&, json::Array& e) { e[0].asObject()["Category"] = json::Value("Impulse Responses"); }, false},
        {"category NAM AMP MODELS", [](json::Object&, json::Array& e) { e[0].asObject()["Category"] = json::Value("NAM AMP MODELS"); }, false},
        {"category Namaste", [](json::Object&, json::Array& e) { e[0].asObject()["Category"] = json::Value("Namaste"); }, true},
        {"category with a tab and a line break", [](json::Object&, json::Array& e) { e[0].asObject()["Category"] = json::Value("Over\tdrive\n"); }, true},
        {"category of 65 bytes", [](json::Object&, json::Array& e) { e[0].asObject()["Category"] = json::Value(std::string(65, 'a')); }, false},
        {"category nam after a line break", [](json::Object&, json::Array& e) { e[0].asObject()["Category"] = json::Value("\nNAM\t"); }, false},
        {"nam.source trait", [](json::Object&, json::Array& e) {
             e[0].asObject()["EffectCharacteristics"] = json::Value(json::Object{{"nam.source", json::Value(1.0, true)}});
         }, false},
        {"NAM.source trait", [](json::Object&, json::Array& e) {
             // Unlike the category, the trait's key is compared with its case, so this spelling
             // doesn't count and the preset stays supported.
             e[0].asObject()["EffectCharacteristics"] = json::Value(json::Object{{"NAM.source", json::Value(1.0, true)}});
         }, true},
        {"null traits", [](json::Object&, json::Array& e) { e[0].asObject()["EffectCharacteristics"] = json::Value(nullptr); }, true},
        {"Guid in upper case", [](json::Object&, json::Array& e) {
             // The first pedal has id 11, so its GUID begins 0000000b. The letter matters: with
             // digits alone, upper case would change nothing.
             std::string g = e[0].asObject().at("Guid").asString();
             // The cast to unsigned char is needed because toupper() is undefined for negative
             // values other than EOF.
             for (auto& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             e[0].asObject()["Guid"] = json::Value(g);
         }, false},
        {"listed id differs", [](json::Object& r, json::Array&) {
             // The header lists the effects a second time, and each entry has to agree with the
             // pedal in the board.
             r.at("effects").asArray()[0].asObject()["id"] = json::Value(999.0, true);
         }, false},
        {"Id 0", [](json::Object&, json::Array& e) { e[0].asObject()["Id"] = json::Value(0.0, true); }, false},
        {"nothing changed", [](json::Object&, json::Array&) {}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new preset(1), so no change carries over into the next.
        auto const read = parse_cloud_preset(edited(preset(1), c.change));
        EXPECT_EQ(read.supported, c.supported);
        EXPECT_EQ(read.name, "Board 1");
        EXPECT_EQ(read.description, "Line one\nline\ttwo");
        EXPECT_EQ(read.author_name, "Ann");
        if (!c.supported) {
            // The pedals are dropped as a whole, even when just one of them is at fault.
            EXPECT_TRUE(read.pedals.empty());
        }
    }
    json::Value broken = json::parse(preset(1).to_json(), 64);
    // The board's text breaks off in the middle. That is a content fault too: the preset's own
    // JSON is sound, so it is read and not thrown out.
    broken.asObject()["presetData"] = json::Value("{\"Effects\":[");
    EXPECT_FALSE(parse_cloud_preset(json::stringify(broken)).supported);
}

// The preset's own fields are judged more strictly than its board: a fault here throws, so there
// is no preset to list at all.
TEST(CloudPresetReader, header_faults_reject_the_preset) {
    // Replaces one field of a sound preset, so each text below has a single fault.
    auto const header = [](const char* key, json::Value value) {
        json::Value root = json::parse(preset(1).to_json(), 64);
        root.asObject()[key] = std::move(value);
        return json::stringify(root);
    };
    std::string upper = uuid_of(1001);
    // uuid_of(1001) becomes A00003e9-ABCD-4000-8000-0000000003e9, which is well formed except for
    // its case.
    upper[0] = 'A';
    upper.replace(9, 4, "ABCD");
    struct Case {
        const char* name;
        std::string text;
    };
    // The braced id swaps its first digit for a brace and adds one at the end, 37 characters in
    // all. A line break is refused in the name, although the description may hold one.
    const Case cases[] = {
        {"id in upper case", header("id", json::Value(upper))},
        {"nil id", header("id", json::Value("00000000-0000-0000-0000-000000000000"))},
        {"braced id", header("id", json::Value("{" + uuid_of(1).substr(1) + "}"))},
        {"empty name", header("name", json::Value(""))},
        {"name with a line break", header("name", json::Value("a\nb"))},
        {"description of 4097 bytes", header("description", json::Value(std::string(4097, 'd')))},
        {"author not a string", header("authorName", json::Value(1.0, true))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_ANY_THROW(parse_cloud_preset(c.text));
    }
    EXPECT_ANY_THROW(parse_cloud_preset(std::string(cloud_preset_max_bytes + 1, ' ')));
}

// Writes a page reply whose derived fields agree with page and total. The number of items isn't
// checked against them, so a test can pass too few.
std::string page_of(std::uint32_t page, std::uint32_t total, const std::vector<CloudPreset>& items,
                    const std::function<void(json::Object&)>& change = {}) {
    json::Array list;
    for (auto const& p : items) list.push_back(json::parse(p.to_json(), 64));
    // The page count rounds up: 45 presets give (45 + 19) / 20 = 3 pages and 0 give none. A next
    // page exists on page 2, as 40 < 45, but not on page 3, as 60 is past the total.
    json::Object root{{"page", json::Value(double(page), true)},
                      {"totalCount", json::Value(double(total), true)},
                      {"pageSize", json::Value(20.0, true)},
                      {"items", json::Value(std::move(list))},
                      {"totalPages", json::Value(double((total + 19) / 20), true)},
                      {"hasNextPage", json::Value(page * 20 < total)},
                      {"hasPreviousPage", json::Value(page >= 2)}};
    // Runs last, so a test can overwrite or remove a derived field after it was worked out.
    if (change) change(root);
    return json::stringify(json::Value(std::move(root)));
}

// A version is two to four groups of digits with single dots between them. A bad one has two
// outcomes: read alone, the preset is merely unsupported, but inside a page it makes the whole
// page fail.
TEST(CloudPresetReader, effect_versions) {
    struct Case {
        const char* version;
        bool valid;
    };
    const Case cases[] = {{"1.0", true},     {"2.10.3", true}, {"1.2.3.4", true}, {"1", false},
                          {"1.2.3.4.5", false}, {"v1.2", false}, {"1..2", false},  {".1", false}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.version);
        CloudPreset p = preset(1);
        p.pedals[0].effect.version = c.version;
        EXPECT_EQ(parse_cloud_preset(p.to_json()).supported, c.valid);
        if (c.valid) {
            EXPECT_EQ(parse_cloud_page(page_of(1, 1, {p}), 1).presets.size(), 1u);
        } else {
            // The exception has its own type, which sets this failure apart from the other page
            // faults.
            EXPECT_THROW(parse_cloud_page(page_of(1, 1, {p}), 1), InvalidEffectVersion);
        }
    }
}

TEST(CloudPresetReader, page_rules) {
    std::vector<CloudPreset> five;
    for (std::uint32_t i = 0; i < 5; ++i) five.push_back(preset(i + 1));
    // Page 3 of 45 starts after 40 presets, so exactly five are due.
    auto const third = parse_cloud_page(page_of(3, 45, five), 3);
    EXPECT_EQ(third.page, 3u);
    EXPECT_EQ(third.total_count, 45u);
    ASSERT_EQ(third.presets.size(), 5u);
    EXPECT_EQ(third.presets[4].id, five[4].id);
    EXPECT_TRUE(parse_cloud_page(page_of(1, 0, {}), 1).presets.empty());
    EXPECT_TRUE(parse_cloud_page(page_of(4, 45, {}), 4).presets.empty()) << "past the end";
    // Turns any standard exception into true, so the cases can be checked in one line each.
    auto const refused = [](const std::string& text, std::uint32_t page) {
        try {
            parse_cloud_page(text, page);
            return false;
        } catch (const std::exception&) {
            return true;
        }
    };
    struct Case {
        const char* name;
        std::string text;
        std::uint32_t expected;
    };
    // Each text is paired with the page number that was asked for. The second case is a sound
    // reply to page 3 that fails only because page 2 was expected.
    const Case cases[] = {
        {"four items where five are due", page_of(3, 45, {five.begin(), five.begin() + 4}), 3},
        {"another page than asked", page_of(3, 45, five), 2},
        {"the same id twice", page_of(1, 2, {five[0], five[0]}), 1},
        {"hasNextPage wrong", page_of(3, 45, five, [](json::Object& r) { r["hasNextPage"] = json::Value(true); }), 3},
        {"totalPages wrong", page_of(3, 45, five, [](json::Object& r) { r["totalPages"] = json::Value(4.0, true); }), 3},
        {"pageSize 10", page_of(3, 45, five, [](json::Object& r) { r["pageSize"] = json::Value(10.0, true); }), 3},
        {"hasPreviousPage wrong", page_of(3, 45, five, [](json::Object& r) { r["hasPreviousPage"] = json::Value(false); }), 3},
        {"page 0 asked", page_of(1, 0, {}), 0},
        {"page 501 asked", page_of(1, 0, {}), 501},
        {"a header fault of one item", page_of(1, 1, {five[0]}, [](json::Object& r) {
             // A content fault would leave the item listed as unsupported, but a header fault in
             // one item refuses the whole page.
             r.at("items").asArray()[0].asObject()["name"] = json::Value("");
         }), 1},
    };
    for (auto const& c : cases) EXPECT_TRUE(refused(c.text, c.expected)) << c.name;
    std::string fractional = page_of(3, 45, five);
    // The pattern is 8 characters long, and its closing quote keeps it from matching pageSize. The
    // value stays 3, so only the way it is written is at fault.
    fractional.replace(fractional.find("\"page\":3"), 8, "\"page\":3.0");
    EXPECT_TRUE(refused(fractional, 3)) << "page written 3.0";
    // This field may be missing, though a wrong value in it is refused in the cases above.
    auto const without_previous = page_of(3, 45, five, [](json::Object& r) { r.erase("hasPreviousPage"); });
    EXPECT_FALSE(refused(without_previous, 3));
}

// An installed effect bound by an owned download to the catalog record of a pedal.
LibraryEffect installed_for(const CloudPedal& p, bool middle = true) {
    // The record copies the pedal's id, GUID, name, version, positions and ranges, so the result
    // matches the pedal exactly and converts until a test changes something.
    catalog::Effect record;
    record.id = p.effect.id;
    record.guid = p.effect.guid;
    record.name = p.effect.name;
    record.version = p.effect.version;
    for (auto const& k : p.knobs) {
        catalog::Knob knob;
        knob.position = k.position;
        knob.minimum = k.minimum;
        knob.maximum = k.maximum;
        knob.step = 0.5;
        record.knobs.push_back(knob);
    }
    for (auto const& s : p.switches) {
        catalog::Switch sw;
        sw.position = s.position;
        // The third image is what gives the switch a middle position; without it a pedal in state
        // 2 can't be converted.
        if (middle) sw.images[2] = catalog::Element{0, 0, 10, 10, ""};
        record.switches.push_back(sw);
    }
    LibraryEffect e;
    // 60 letters and the pedal's id as four hex digits make the 64 characters of a SHA-256 in hex;
    // id 11 ends in 000b. Different pedals so get different files.
    e.id = std::string(60, 'a') + juce::String::toHexString(static_cast<int>(p.effect.id)).paddedLeft('0', 4).toStdString();
    e.name = juce::String(p.effect.name);
    auto binding = std::make_shared<catalog::Binding>();
    // The binding names the file it belongs to, and the conversion refuses one whose hash differs
    // from the effect's id.
    binding->effect_sha256 = e.id;
    binding->effect = record;
    binding->owned_download = true;
    e.binding = binding;
    return e;
}

TEST(CloudPresetConversion, builds_the_board_with_named_nodes_and_slots) {
    CloudPreset p = preset(1, 3);
    // State 2 is the middle one, which is allowed here because installed_for() gives each switch a
    // middle position.
    p.pedals[1].switches[0].state = 2;
    std::vector<LibraryEffect> effects;
    for (auto const& pd : p.pedals) effects.push_back(installed_for(pd));
    auto const board = convert_cloud_preset(p, effects);
    auto const& nodes = board.graph()->nodes();
    ASSERT_EQ(nodes.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(nodes[i].id, "cloud-" + p.id + "-" + std::to_string(i));
        EXPECT_EQ(board.automation_slots()[i], nodes[i].id);
        // The preset stores whether a pedal is on and the board whether it is bypassed, so the
        // flag turns round: ids 11 and 13 play, and 12 is bypassed.
        EXPECT_EQ(nodes[i].bypass, !p.pedals[i].activated);
        // The board keeps a knob as its place within the range: (2.5 - 0) / (10 - 0) = 0.25.
        EXPECT_FLOAT_EQ(nodes[i].knobs[0], 0.25f);
        EXPECT_EQ(nodes[i].effectSha256, effects[i].id);
    }
    EXPECT_EQ(nodes[1].switches[0], 2);
    // Slots are filled in pedal order from the first, so with three pedals the fourth stays empty.
    EXPECT_TRUE(board.automation_slots()[3].empty());
    EXPECT_EQ(board.name(), p.name);
}

// Any single mismatch between the preset and the installed effect refuses the conversion, with the
// same message whatever the reason.
TEST(CloudPresetConversion, refuses_what_does_not_match_exactly) {
    CloudPreset const p = preset(1, 1);
    struct Case {
        const char* name;
        std::function<void(CloudPreset&, LibraryEffect&)> change;
    };
    auto rebind = [](LibraryEffect& e, const std::function<void(catalog::Binding&)>& f) {
        // The change is made on a copy that then replaces the binding, so the object behind the
        // shared pointer stays as it was.
        auto b = std::make_shared<catalog::Binding>(*e.binding);
        f(*b);
        e.binding = b;
    };
    const Case cases[] = {
        {"a middle state without a middle position", [](CloudPreset& c, LibraryEffect& e) {
             // The effect is built again from the changed pedal, so the missing middle position is
             // the only thing that doesn't fit.
             c.pedals[0].switches[0].state = 2;
             e = installed_for(c.pedals[0], false);
         }},
        {"a knob range off by 1e-9", [&](CloudPreset&, LibraryEffect& e) {
             // Ranges are compared without a tolerance, so even this small step from 10 counts as
             // another edition of the effect.
             rebind(e, [](catalog::Binding& b) { b.effect.knobs[0].maximum += 1e-9; });
         }},
        {"another version", [&](CloudPreset&, LibraryEffect& e) { rebind(e, [](catalog::Binding& b) { b.effect.version = "1.3"; }); }},
        {"a manual association", [&](CloudPreset&, LibraryEffect& e) { rebind(e, [](catalog::Binding& b) { b.owned_download = false; }); }},
        {"a binding of another file", [&](CloudPreset&, LibraryEffect& e) { rebind(e, [](catalog::Binding& b) { b.effect_sha256 = std::string(64, 'f'); }); }},
        {"one knob fewer in the catalog", [&](CloudPreset&, LibraryEffect& e) { rebind(e, [](catalog::Binding& b) { b.effect.knobs.pop_back(); }); }},
        {"no binding", [](CloudPreset&, LibraryEffect& e) { e.binding = nullptr; }},
        {"unsupported", [](CloudPreset& c, LibraryEffect&) { c.supported = false; }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        CloudPreset copy = p;
        // A matching pair to start from; without the case's change it would convert.
        LibraryEffect e = installed_for(copy.pedals[0]);
        c.change(copy, e);
        try {
            convert_cloud_preset(copy, {e});
            // Reached only when nothing was thrown, which is itself the failure.
            ADD_FAILURE() << "converted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), cloud_preset_refusal);
        }
    }
    // With no effect installed there is nothing to match the pedal to, and the conversion throws
    // instead of leaving the pedal out.
    EXPECT_ANY_THROW(convert_cloud_preset(p, {}));
    EXPECT_EQ(cloud_effect_edition(p.pedals[0].effect), "Pedal 11 (v1.2)");
}

}  // namespace
}  // namespace orvex::plugin::backend
