// The base class of every effect of the pedal's effect format.
//
// One definition is compiled into the effect hosts (fxguest, the model worker) and into
// every effect shared object. The member order and the order of the virtual operations are
// the binary interface between a host and an effect built separately, so neither may
// change: hosts call the ten virtual slots below and write `filePaths` directly.
//
// There is deliberately no virtual destructor: hosts never destroy the objects that an
// effect's `create` factory returns. A derived class may append virtual slots after
// `benchmark` (the impulse-response effect appends its destructors).
#pragma once

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

class dsp {
public:
    enum SWITCH_STATE : int { SWITCH_OFF = 0, SWITCH_ON = 1, SWITCH_ALT = 2 };

    static constexpr int kKnobCount = 10;
    static constexpr int kSwitchCount = 5;
    static constexpr int kFileSlotCount = 5;

    dsp() {
        for (float& knob : knobs) knob = 0.5f;
        for (SWITCH_STATE& state : switches) state = SWITCH_ON;
    }

    // Slot 0..9, in this order.
    virtual void setKnob(int index, float value) { knobs[index] = value; }
    virtual float getKnob(int index) { return knobs[index]; }
    virtual void setSwitch(int index, SWITCH_STATE state) { switches[index] = state; }
    virtual SWITCH_STATE getSwitch(int index) { return switches[index]; }
    virtual void setStompSwitch(SWITCH_STATE state) { stomp = state; }
    virtual SWITCH_STATE getStompSwitch() { return stomp != SWITCH_OFF ? SWITCH_ON : SWITCH_OFF; }
    // The processing entry point hosts call for every block. With the stomp switch off the
    // output is left exactly as it was (in-place hosts thereby pass the input through).
    virtual void stompSwitchPressed(int frames, float* in, float* out) {
        if (stomp == SWITCH_OFF) return;
        compute(frames, in, out);
    }
    virtual void instanceConstants() = 0;
    virtual void compute(int frames, float* in, float* out) = 0;
    virtual void benchmark(int seconds);

    int sampleRate = 44100;
    std::string filePaths[kFileSlotCount];
    bool reservedFlagA = false;  // kept for layout; unused
    std::string version = "0.0.0";
    float knobs[kKnobCount];
    SWITCH_STATE switches[kSwitchCount];
    SWITCH_STATE stomp = SWITCH_ON;
    std::string name = "null";
    bool reservedFlagB = false;  // kept for layout; unused

protected:
    // Copying an effect through its base would slice it; derived classes decide.
    dsp(const dsp&) = default;
    dsp& operator=(const dsp&) = default;
    ~dsp() = default;
};

inline void dsp::benchmark(int seconds) {
    std::printf("Starting benchmark\n");
    std::printf("Generating input signal\n");
    // sampleRate * seconds samples; a size the vector cannot hold fails with length_error.
    const long long total = static_cast<long long>(sampleRate) * seconds;
    const std::size_t n = total < 0 ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(total);
    std::vector<float> input;
    std::vector<float> output;
    if (n >= (std::size_t{1} << 29)) throw std::length_error("benchmark signal is too long");
    input.resize(n);
    output.assign(n, 0.0f);
    std::minstd_rand0 generator(1);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (float& sample : input) sample = noise(generator);
    std::printf("Computing %d seconds of data @%dHz\n", seconds, sampleRate);
    const auto start = std::chrono::system_clock::now();
    compute(static_cast<int>(n), input.data(), output.data());
    const auto end = std::chrono::system_clock::now();
    const float elapsed =
        static_cast<float>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e9f;
    std::printf("Processed %d seconds of signal in %f seconds\n", seconds, static_cast<double>(elapsed));
    std::printf("%f x real-time\n", static_cast<double>(seconds / elapsed));
}
