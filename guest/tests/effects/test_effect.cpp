// Test effects for the guest effect host, built from this one source for the host and for
// armhf. Each variant is selected by preprocessor definitions (see tests/CMakeLists.txt):
//
//   FX_VERSION="x.y.z"     export dsp_version with that text (absent: no dsp_version)
//   FX_VERSION_LONG        export a dsp_version of 200 bytes without a NUL in its bound
//   FX_SET_SAMPLE_RATE     export setSampleRate (aborts unless called once with 44100)
//   FX_SET_SAMPLE_RATE_ABORTS  export setSampleRate that aborts if ever called
//   FX_SET_SAMPLE_RATE_THROWS  export setSampleRate that throws
//   FX_EXTENSIONS[_NULL|_THROW] export getExtensions (object, null, or a throwing probe)
//   FX_NO_CREATE           export no create factory
//   FX_FAULT_<...>         misbehave at one entry point (see below)
//
// Without a fault the effect is a gain with a known output:
//   out = in * (1 + 2 * knob0) * (switch0 == 2 ? -1 : 1)
// so the defaults (knob 0.5, switch 1) double the input.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "dsp.hpp"

#define FX_EXPORT extern "C" __attribute__((visibility("default")))
#define FX_EXPORT_DATA __attribute__((visibility("default")))

namespace {

#if defined(FX_FAULT_SEGV)
__attribute__((no_sanitize("undefined"), noinline)) void crashWithNullWrite() {
    volatile int* volatile target = nullptr;
    *target = 1;
}
#endif

[[maybe_unused]] void spinForever() {
    volatile unsigned spin = 0;
    for (;;) spin = spin + 1u;
}

[[maybe_unused]] void printNoise(const char* where) {
    std::printf("test effect prints on stdout in %s\n", where);
    std::fflush(stdout);
    std::fprintf(stderr, "test effect prints on stderr in %s\n", where);
}

class TestEffect : public dsp {
public:
    TestEffect() {
        name = "test";
        version = "1.2.3";
    }

    void setKnob(int index, float value) override {
#if defined(FX_FAULT_CONTROL_THROWS)
        if (value >= 0.9f) throw std::runtime_error("knob refused");
#endif
        dsp::setKnob(index, value);
    }
    void setSwitch(int index, SWITCH_STATE state) override {
#if defined(FX_FAULT_CONTROL_THROWS)
        if (state == SWITCH_ALT) throw std::runtime_error("switch refused");
#endif
        dsp::setSwitch(index, state);
    }
    void setStompSwitch(SWITCH_STATE state) override {
#if defined(FX_FAULT_CONTROL_THROWS)
        if (state == SWITCH_ALT) throw 7;  // a non-standard exception
#endif
        dsp::setStompSwitch(state);
    }

    void instanceConstants() override {
#if defined(FX_FAULT_PRINT)
        printNoise("instanceConstants");
#endif
#if defined(FX_FAULT_THROW_INIT)
        throw std::runtime_error("init refused");
#endif
#if defined(FX_FAULT_LOOP_INIT)
        spinForever();
#endif
#if defined(FX_FAULT_SEGV)
        crashWithNullWrite();
#endif
#if defined(FX_FAULT_ABORT)
        std::abort();
#endif
#if defined(FX_FAULT_SIGILL)
        __builtin_trap();
#endif
#if defined(FX_FAULT_SIGBUS)
        std::raise(SIGBUS);
#endif
#if defined(FX_FAULT_SIGFPE)
        std::raise(SIGFPE);
#endif
    }

    void compute(int frames, float* in, float* out) override {
#if defined(FX_FAULT_PRINT)
        printNoise("compute");
#endif
#if defined(FX_FAULT_THROW_COMPUTE)
        throw std::runtime_error("compute refused");
#endif
#if defined(FX_FAULT_THROW_COMPUTE_NONSTD)
        throw 42;
#endif
#if defined(FX_FAULT_LOOP_COMPUTE)
        spinForever();
#endif
        float gain = 1.0f + 2.0f * knobs[0];
        if (switches[0] == SWITCH_ALT) gain = -gain;
        for (int i = 0; i < frames; ++i) {
#if defined(FX_FAULT_NAN)
            out[i] = i == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
            (void)gain;
            (void)in;
#else
            out[i] = in[i] * gain;
#endif
        }
    }
};

#if defined(FX_EXTENSIONS) || defined(FX_EXTENSIONS_NULL) || defined(FX_EXTENSIONS_THROW)
class TestExtensions {
public:
    virtual const char* extensionName() { return "Test Faust"; }
    virtual const char* extensionEffectId() {
#if defined(FX_EXTENSIONS_THROW)
        throw std::runtime_error("no id");
#endif
        return "com.orvex.test";
    }
    virtual const char* extensionVersion() { return "3.1.4"; }
    virtual unsigned knobCount() { return 4; }
    virtual unsigned switchCount() { return 2; }
};
[[maybe_unused]] TestExtensions gExtensions;
#endif

#if defined(FX_SET_SAMPLE_RATE)
int gRateCalls = 0;
#endif

}  // namespace

#if !defined(FX_NO_CREATE)
FX_EXPORT dsp* create() {
#if defined(FX_FAULT_PRINT)
    printNoise("create");
#endif
#if defined(FX_FAULT_THROW_CREATE)
    throw std::runtime_error("factory refused");
#endif
#if defined(FX_FAULT_NULL_CREATE)
    return nullptr;
#endif
    return new TestEffect();
}
#endif

#if defined(FX_VERSION)
extern "C" {
FX_EXPORT_DATA const char* dsp_version = FX_VERSION;
}
#elif defined(FX_VERSION_LONG)
namespace {
const char kLongVersion[] =
    "1.0.0aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
}
extern "C" {
FX_EXPORT_DATA const char* dsp_version = kLongVersion;
}
#endif

#if defined(FX_SET_SAMPLE_RATE)
FX_EXPORT void setSampleRate(int rate) {
    if (rate != 44100 || ++gRateCalls != 1) std::abort();
}
#elif defined(FX_SET_SAMPLE_RATE_ABORTS)
FX_EXPORT void setSampleRate(int) { std::abort(); }
#elif defined(FX_SET_SAMPLE_RATE_THROWS)
FX_EXPORT void setSampleRate(int) { throw std::invalid_argument("rate refused"); }
#endif

#if defined(FX_EXTENSIONS) || defined(FX_EXTENSIONS_THROW)
FX_EXPORT void* getExtensions(dsp*) { return &gExtensions; }
#elif defined(FX_EXTENSIONS_NULL)
FX_EXPORT void* getExtensions(dsp*) { return nullptr; }
#endif
