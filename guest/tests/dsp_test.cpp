// The effect base class: defaults, control slots, the stomp gate and the binary layout that
// separately built effects rely on.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "dsp.hpp"

namespace {

// Counts the calls to compute as well as doubling the input, so a test can tell that the base
// class skipped the effect from the count and not just from the samples.
class Doubler : public dsp {
public:
    void instanceConstants() override {}
    void compute(int frames, float* in, float* out) override {
        ++computeCalls;
        for (int i = 0; i < frames; ++i) out[i] = 2.0f * in[i];
    }
    int computeCalls = 0;
};

// Gives the byte distance from the start of the dsp object to a member. It works on a live object
// because offsetof is only conditionally supported for a class with virtual functions.
std::ptrdiff_t offsetIn(const dsp& object, const void* member) {
    return static_cast<const char*>(member) - reinterpret_cast<const char*>(&object);
}

TEST(DspBase, starts_with_the_documented_defaults) {
    Doubler effect;
    for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(effect.getKnob(i), 0.5f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(effect.getSwitch(i), dsp::SWITCH_ON);
    EXPECT_EQ(effect.getStompSwitch(), dsp::SWITCH_ON);
    EXPECT_EQ(effect.name, "null");
    EXPECT_EQ(effect.version, "0.0.0");
    EXPECT_EQ(effect.sampleRate, 44100);
    for (const auto& path : effect.filePaths) EXPECT_TRUE(path.empty());
}

TEST(DspBase, stomp_off_leaves_the_output_untouched_and_on_runs_compute) {
    Doubler effect;
    float in[4] = {1, 2, 3, 4};
    // The 9s cannot come from doubling 1 to 4, so any write by compute would show.
    float out[4] = {9, 9, 9, 9};
    effect.setStompSwitch(dsp::SWITCH_OFF);
    EXPECT_EQ(effect.getStompSwitch(), dsp::SWITCH_OFF);
    effect.stompSwitchPressed(4, in, out);
    for (float v : out) EXPECT_EQ(v, 9.0f);
    EXPECT_EQ(effect.computeCalls, 0);

    effect.setStompSwitch(dsp::SWITCH_ALT);
    EXPECT_EQ(effect.getStompSwitch(), dsp::SWITCH_ON);  // a stored 2 reads back as on
    effect.stompSwitchPressed(4, in, out);
    EXPECT_EQ(out[3], 8.0f);
    EXPECT_EQ(effect.computeCalls, 1);
}

TEST(DspBase, setters_store_values_in_their_slots) {
    Doubler effect;
    // Slots 9 and 4 are the last knob and the last switch, so this also covers the upper end of
    // both arrays. 0.125 is exact in binary, which allows a plain equality check.
    effect.setKnob(9, 0.125f);
    effect.setSwitch(4, dsp::SWITCH_ALT);
    EXPECT_EQ(effect.getKnob(9), 0.125f);
    EXPECT_EQ(effect.getSwitch(4), dsp::SWITCH_ALT);
}

TEST(DspBase, benchmark_with_zero_seconds_runs_compute_once_on_no_frames) {
    Doubler effect;
    testing::internal::CaptureStdout();
    effect.benchmark(0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(effect.computeCalls, 1);
    EXPECT_NE(printed.find("Starting benchmark\nGenerating input signal\nComputing 0 seconds of data @44100Hz\n"),
              std::string::npos);
    // The measured time and the speed factor differ from run to run, so only the fixed text around
    // them is compared.
    EXPECT_NE(printed.find("Processed 0 seconds of signal in "), std::string::npos);
    EXPECT_NE(printed.find(" x real-time\n"), std::string::npos);
}

// Effects for the pedal were built against this layout; fxguest writes filePaths directly.
TEST(DspBase, keeps_the_member_layout_effects_were_built_against) {
    Doubler effect;
    const std::ptrdiff_t p = sizeof(void*);
    const std::ptrdiff_t s = sizeof(std::string);
    // The virtual table pointer takes the first p bytes, so the first data member follows it
    // directly.
    EXPECT_EQ(offsetIn(effect, &effect.sampleRate), p);
    // Rounds the end of the 4-byte sampleRate up to the string's alignment. With 8-byte pointers
    // and alignment 8, 12 becomes 16; with 4-byte pointers and alignment 4, 8 stays 8.
    EXPECT_EQ(offsetIn(effect, &effect.filePaths[0]), (p + 4 + (alignof(std::string) - 1)) / alignof(std::string) * alignof(std::string));
    const std::ptrdiff_t afterPaths = offsetIn(effect, &effect.filePaths[0]) + 5 * s;
    EXPECT_EQ(offsetIn(effect, &effect.reservedFlagA), afterPaths);
    // The flag and its padding fill exactly one alignment unit before the next string.
    EXPECT_EQ(offsetIn(effect, &effect.version), afterPaths + static_cast<std::ptrdiff_t>(alignof(std::string)));
    const std::ptrdiff_t knobs = offsetIn(effect, &effect.version) + s;
    EXPECT_EQ(offsetIn(effect, &effect.knobs[0]), knobs);
    // Ten 4-byte knobs take 40 bytes and five 4-byte switches take 20 more, so stomp sits at 60
    // and ends at 64.
    EXPECT_EQ(offsetIn(effect, &effect.switches[0]), knobs + 40);
    EXPECT_EQ(offsetIn(effect, &effect.stomp), knobs + 60);
    EXPECT_EQ(offsetIn(effect, &effect.name), (knobs + 64 + (alignof(std::string) - 1)) / alignof(std::string) * alignof(std::string));
    // The formulas above hold for either pointer size, while these literals apply only to 4-byte
    // pointers. With 24-byte strings, five paths starting at 8 end at 128, the flag's unit ends at
    // 132, and knobs begin at 156.
    if (sizeof(void*) == 4) {
        // 32-bit ARM Linux: the offsets the pedal's effects use.
        EXPECT_EQ(offsetIn(effect, &effect.filePaths[0]), 8);
        EXPECT_EQ(offsetIn(effect, &effect.version), 132);
        EXPECT_EQ(offsetIn(effect, &effect.knobs[0]), 156);
        EXPECT_EQ(offsetIn(effect, &effect.stomp), 216);
        EXPECT_EQ(offsetIn(effect, &effect.name), 220);
        EXPECT_EQ(offsetIn(effect, &effect.reservedFlagB), 244);
        EXPECT_EQ(sizeof(dsp), 248u);
    }
}

}  // namespace
