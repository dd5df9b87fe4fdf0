// MIDI control: the fixed message map, controller values as parameter values, the
// Program Change order, learning assignments, texts and the input filter.

#include <gtest/gtest.h>

#include "app/processor/midi/settings.hpp"

namespace orvex::plugin::midi {
namespace {

TEST(MidiControl, decodes_the_fixed_message_map_with_the_channel_filter) {
    Settings every;
    Settings fourth;
    fourth.channel = 4;
    Settings fifth;
    fifth.channel = 5;
    struct Case {
        Message message;
        Request expected;
    };
    const Case cases[] = {
        {{0xC0, 9, 0}, ProgramChange{9}},
        {{0xB0, 7, 100}, Volume{100}},
        {{0xB2, 14, 3}, EffectPower{3, 0}},
        {{0xB2, 15, 3}, EffectPower{3, 1}},
        {{0xB2, 16, 3}, EffectPower{3, 2}},
        {{0xB0, 17, 127}, Looper{127}},
        {{0xB0, 18, 3}, Mode{3}},
        {{0xB0, 18, 4}, std::monostate{}},
        {{0xB0, 120, 0}, std::monostate{}},
        {{0xB0, 119, 5}, Control{119, 5}},
        {{0xB0, 0x80 | 20, 0x80 | 64}, Control{20, 64}},  // data bytes masked
        {{0x90, 60, 100}, std::monostate{}},              // note on
    };
    for (const Case& c : cases) EXPECT_EQ(decode(every, c.message), c.expected) << int(c.message.data1);
    const Message program_on_5{0xC4, 2, 0};
    EXPECT_EQ(decode(fourth, program_on_5), Request{});
    EXPECT_EQ(decode(fifth, program_on_5), Request{ProgramChange{2}});
    EXPECT_EQ(decode(every, program_on_5), Request{ProgramChange{2}});
}

TEST(MidiControl, volume_and_assigned_values) {
    EXPECT_EQ(volume_gain(127), 1.0f);
    EXPECT_EQ(volume_gain(200), 1.0f);
    EXPECT_EQ(volume_gain(-5), 0.0f);
    EXPECT_NEAR(volume_gain(64), 0.254f, 0.001f);

    Assignment knob;
    EXPECT_EQ(assigned_value(knob, 127, 0.0f), 1.0f);
    knob.inverted = true;
    EXPECT_EQ(assigned_value(knob, 0, 0.0f), 1.0f);

    Assignment sw;
    sw.target = Target::switch_;
    EXPECT_EQ(assigned_value(sw, 42, 0), 0.0f);
    EXPECT_EQ(assigned_value(sw, 43, 0), 0.5f);
    EXPECT_EQ(assigned_value(sw, 85, 0), 0.5f);
    EXPECT_EQ(assigned_value(sw, 86, 0), 1.0f);
    sw.inverted = true;
    EXPECT_EQ(assigned_value(sw, 127, 0), 0.0f);
    sw.inverted = false;
    sw.positions = 2;
    EXPECT_EQ(assigned_value(sw, 63, 0), 0.0f);
    EXPECT_EQ(assigned_value(sw, 64, 0), 0.5f);
    sw.response = Response::press;
    EXPECT_EQ(assigned_value(sw, 63, 0.5f), std::nullopt);
    EXPECT_EQ(assigned_value(sw, 64, 0.5f), 0.0f);
    sw.positions = 3;
    EXPECT_EQ(assigned_value(sw, 127, 0.5f), 1.0f);
    EXPECT_EQ(assigned_value(sw, 127, 1.0f), 0.0f);
    EXPECT_EQ(assigned_value(sw, 127, -3.0f), 0.5f);

    Assignment power;
    power.target = Target::power;
    EXPECT_EQ(assigned_value(power, 64, 1.0f), 0.0f);  // on
    EXPECT_EQ(assigned_value(power, 63, 0.0f), 1.0f);  // off
    power.inverted = true;
    EXPECT_EQ(assigned_value(power, 64, 1.0f), 1.0f);
    power.response = Response::press;
    EXPECT_EQ(assigned_value(power, 10, 1.0f), std::nullopt);
    EXPECT_EQ(assigned_value(power, 100, 1.0f), 0.0f);
    EXPECT_EQ(assigned_value(power, 100, 0.0f), 1.0f);
}

TEST(MidiControl, program_order_and_learning) {
    EXPECT_EQ(program_list({"b", "x", "b"}, {"a", "b", "c"}), (std::vector<std::string>{"b", "a", "c"}));

    Settings s;
    Assignment a;
    a.effect = std::string(64, 'a');
    for (const int reserved : {7, 14, 18, 120, -1}) {
        a.controller = reserved;
        EXPECT_FALSE(assign(s, a)) << reserved;
    }
    // Fill to the limit with distinct controllers and controls.
    for (int i = 0; i < 128; ++i) {
        Assignment next = a;
        next.controller = i % 100 + 19;
        next.index = i;
        s.assignments.push_back(next);
    }
    Assignment fresh = a;
    fresh.controller = 5;
    fresh.index = 500;
    EXPECT_FALSE(assign(s, fresh));
    EXPECT_EQ(s.assignments.size(), 128u);
    Assignment replacing = a;
    replacing.controller = 6;
    replacing.index = 3;  // the control of an existing assignment
    EXPECT_TRUE(assign(s, replacing));
    EXPECT_EQ(s.assignments.size(), 128u);
    EXPECT_EQ(s.assignments.back(), replacing);
    EXPECT_EQ(assigned(s, a.effect, Target::knob, 3), &s.assignments.back());
    EXPECT_EQ(assigned(s, a.effect, Target::switch_, 3), nullptr);
    // A controller that moves to another control leaves the old one.
    Assignment moved = replacing;
    moved.index = 4;
    EXPECT_TRUE(assign(s, moved));
    EXPECT_EQ(assigned(s, a.effect, Target::knob, 3), nullptr);
}

TEST(MidiControl, texts_and_the_input_filter) {
    EXPECT_EQ(describe(Request{}), "");
    EXPECT_EQ(describe(Request{ProgramChange{0}}), "Program Change 0");
    EXPECT_EQ(describe(Request{Volume{100}}), "CC 7 volume = 100");
    EXPECT_EQ(describe(Request{EffectPower{2, 2}}), "CC 16 effect toggle, position 2");
    EXPECT_EQ(describe(Request{Mode{1}}), "CC 18 mode = 1");
    EXPECT_EQ(describe(Request{Looper{64}}), "CC 17 looper = 64");
    EXPECT_EQ(describe(Request{Control{21, 7}}), "CC 21 = 7");
    Assignment a;
    a.target = Target::switch_;
    a.index = 1;
    EXPECT_EQ(describe(a), "Effect \xC2\xB7 Switch 2");
    a.effect_name = "Drive";
    a.label = "Voice";
    EXPECT_EQ(describe(a), "Drive \xC2\xB7 Voice");
    a.target = Target::power;
    EXPECT_EQ(describe(a), "Drive \xC2\xB7 On / off");

    const DeviceInfo one{"Pedal", "usb-1"};
    const DeviceInfo two{"Pedal", "usb-2"};
    const DeviceInfo keys{"Keys", "usb-3"};
    Settings s;
    EXPECT_FALSE(accepts_input(s, {one}, one));
    s.enabled = true;
    EXPECT_TRUE(accepts_input(s, {one, keys}, keys));
    s.inputs = {"Pedal"};
    EXPECT_TRUE(accepts_input(s, {one, keys}, one));
    EXPECT_FALSE(accepts_input(s, {one, keys}, keys));
    EXPECT_FALSE(accepts_input(s, {one, two}, one));  // a shared name matches neither
    s.inputs.clear();
    s.selected_input = DeviceInfo{"Renamed", "usb-2"};
    EXPECT_TRUE(accepts_input(s, {one, two}, two));
    EXPECT_FALSE(accepts_input(s, {one, two}, one));
}

}  // namespace
}  // namespace orvex::plugin::midi
