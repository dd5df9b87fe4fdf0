// The impulse-response effect: WAV layouts, resampling, trimming, normalisation and the
// convolution against a straightforward double-precision reference.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>

#include <gtest/gtest.h>

#include "desktop_ir.hpp"
#include "fir_kernel.hpp"
#include "wav_reader.hpp"
#include "wav_test_files.hpp"

namespace fs = std::filesystem;
using orvex::test::WavSpec;

namespace {

class IrEffectTest : public testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("orvex-ir-test-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string wavFile(const std::string& name, const WavSpec& spec, const std::vector<double>& interleaved,
                        std::vector<double>* decoded = nullptr) {
        const std::string path = (dir / name).string();
        orvex::test::writeFile(path, orvex::test::makeWav(spec, interleaved, decoded));
        return path;
    }

    fs::path dir;
};

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

// Runs the effect in host-sized pieces, the way fxguest dispatches a v2 effect with a file.
std::vector<float> runEffect(DesktopIR& effect, std::vector<float> samples, std::size_t piece) {
    for (std::size_t done = 0; done < samples.size(); done += piece) {
        const int n = static_cast<int>(std::min(piece, samples.size() - done));
        effect.stompSwitchPressed(n, samples.data() + done, samples.data() + done);
    }
    return samples;
}

double maxError(const std::vector<float>& got, const std::vector<double>& want) {
    double err = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) err = std::max(err, std::fabs(got[i] - want[i]));
    return err;
}

struct LayoutCase {
    const char* name;
    WavSpec spec;
    std::size_t frames;
};

TEST_F(IrEffectTest, plays_every_supported_layout_like_the_double_precision_reference) {
    const LayoutCase cases[] = {
        {"pcm16_mono_44k", {1, 1, 44100, 16, false}, 500},
        {"pcm24_stereo_44k", {1, 2, 44100, 24, false}, 700},
        {"pcm32_mono_44k", {1, 1, 44100, 32, false}, 1024},
        {"pcm8_mono_44k", {1, 1, 44100, 8, false}, 300},
        {"float_8ch_44k", {3, 8, 44100, 32, false}, 256},
        {"extensible_pcm24_48k", {1, 2, 48000, 24, true}, 8192},
        {"extensible_float_96k", {3, 1, 96000, 32, true}, 3000},
        {"pcm16_8k_resampled", {1, 1, 8000, 16, false}, 400},
        {"pcm16_192k_resampled", {1, 1, 192000, 16, false}, 6000},
        {"pcm16_44k_long_faded", {1, 1, 44100, 16, false}, 5000},
    };
    const std::vector<float> input = noise(3000, 7);
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> interleaved;
        const std::vector<double> response = orvex::test::testResponse(c.frames, 3);
        for (std::size_t i = 0; i < c.frames; ++i)
            for (int ch = 0; ch < c.spec.channels; ++ch) interleaved.push_back(ch == 0 ? response[i] : -0.3 * response[i]);
        std::vector<double> decoded;
        const std::string path = wavFile(std::string(c.name) + ".wav", c.spec, interleaved, &decoded);

        DesktopIR effect;
        effect.filePaths[0] = path;
        ASSERT_NO_THROW(effect.instanceConstants());
        const std::vector<double> h = orvex::test::referenceResponse(decoded, static_cast<int>(c.spec.rate));
        ASSERT_EQ(effect.tapCount(), static_cast<int>(h.size()));
        EXPECT_EQ(effect.paddedTapCount() % 16, 0);
        EXPECT_EQ(effect.sourceSampleRate(), static_cast<int>(c.spec.rate));

        const std::vector<float> wetOut = runEffect(effect, input, 128);
        EXPECT_LT(maxError(wetOut, orvex::test::referenceConvolve(h, input, 1.0, 0.0)), 2e-5);
    }
}

TEST_F(IrEffectTest, installs_a_unit_energy_response_reversed_and_zero_padded) {
    const std::string path = wavFile("r.wav", {1, 1, 44100, 16, false}, orvex::test::testResponse(500, 1));
    IREffect effect;
    ASSERT_TRUE(effect.loadIR(path));
    EXPECT_EQ(effect.tapCount(), 500);
    EXPECT_EQ(effect.paddedTapCount(), 512);
    double energy = 0.0;
    for (int i = 0; i < 512; ++i) energy += static_cast<double>(effect.impulseData()[i]) * effect.impulseData()[i];
    EXPECT_NEAR(energy, 1.0, 1e-5);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(effect.impulseData()[i], 0.0f);
}

TEST_F(IrEffectTest, resamples_48k_to_the_documented_length_before_trimming) {
    std::vector<float> in(8192, 0.25f);
    const std::vector<float> out = IREffect::resampleSinc(in, 48000, 44100);
    EXPECT_EQ(out.size(), 7526u);
    EXPECT_NEAR(out[3000], 0.25f, 1e-6);  // a constant stays constant (weights are normalised)
    EXPECT_TRUE(IREffect::resampleSinc({}, 48000, 44100).empty());
    EXPECT_TRUE(IREffect::resampleSinc(in, 0, 44100).empty());
    EXPECT_EQ(IREffect::resampleSinc(in, 44100, 44100), in);
}

TEST_F(IrEffectTest, mix_and_level_knobs_blend_dry_and_wet) {
    const std::string path = wavFile("r.wav", {1, 1, 44100, 24, false}, orvex::test::testResponse(300, 2));
    std::vector<double> decoded;
    wavFile("r2.wav", {1, 1, 44100, 24, false}, orvex::test::testResponse(300, 2), &decoded);
    const std::vector<double> h = orvex::test::referenceResponse(decoded, 44100);
    const std::vector<float> input = noise(1000, 9);
    struct Case {
        float mix, level;
    } cases[] = {{0.0f, 0.5f}, {1.0f, 0.8f}, {0.25f, 1.0f}, {0.6f, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mix " << c.mix << " level " << c.level);
        DesktopIR effect;
        effect.filePaths[0] = path;
        effect.instanceConstants();
        effect.setKnob(0, c.mix);
        effect.setKnob(1, c.level);
        const double wet = static_cast<double>(c.level) * c.mix;
        const double dry = static_cast<double>(c.level) * (1.0 - c.mix);
        EXPECT_LT(maxError(runEffect(effect, input, 200), orvex::test::referenceConvolve(h, input, wet, dry)), 2e-5);
    }
}

TEST_F(IrEffectTest, long_blocks_are_split_into_512_frame_pieces_seamlessly) {
    std::vector<double> decoded;
    const std::string path = wavFile("r.wav", {3, 1, 44100, 32, false}, orvex::test::testResponse(1024, 4), &decoded);
    const std::vector<double> h = orvex::test::referenceResponse(decoded, 44100);
    DesktopIR effect;
    effect.filePaths[0] = path;
    effect.instanceConstants();
    const std::vector<float> input = noise(2500, 5);
    EXPECT_LT(maxError(runEffect(effect, input, 2500), orvex::test::referenceConvolve(h, input, 1.0, 0.0)), 2e-5);
}

TEST_F(IrEffectTest, refuses_malformed_files_and_keeps_the_previous_response) {
    const std::vector<double> good = orvex::test::testResponse(200, 6);
    const std::string goodPath = wavFile("good.wav", {1, 1, 44100, 16, false}, good);
    std::vector<std::uint8_t> base = orvex::test::makeWav({1, 1, 44100, 16, false}, good);
    auto mutated = [&](const char* name, auto mutate) {
        std::vector<std::uint8_t> bytes = base;
        mutate(bytes);
        const std::string path = (dir / name).string();
        orvex::test::writeFile(path, bytes);
        return path;
    };
    std::vector<std::string> bad = {
        (dir / "missing.wav").string(),
        wavFile("rate7999.wav", {1, 1, 7999, 16, false}, good),
        wavFile("rate192001.wav", {1, 1, 192001, 16, false}, good),
        wavFile("nine_channels.wav", {1, 9, 44100, 16, false}, std::vector<double>(9 * 10, 0.5)),
        wavFile("pcm12.wav", {1, 1, 44100, 12, false}, good),
        wavFile("float16.wav", {3, 1, 44100, 16, false}, good),
        wavFile("adpcm.wav", {2, 1, 44100, 16, false}, good),
        wavFile("silent.wav", {1, 1, 44100, 16, false}, std::vector<double>(100, 0.0)),
        mutated("not_riff.wav", [](auto& b) { b[0] = 'X'; }),
        mutated("not_wave.wav", [](auto& b) { b[8] = 'X'; }),
        mutated("short.wav", [](auto& b) { b.resize(11); }),
        mutated("no_fmt.wav", [](auto& b) { std::memcpy(&b[12], "junk", 4); }),
        mutated("fmt_too_short.wav", [](auto& b) { b[16] = 14; }),
        mutated("no_data_bytes.wav", [](auto& b) { b.resize(44); }),
        mutated("huge_chunk.wav", [](auto& b) { b[16] = 0xFF; b[17] = 0xFF; b[18] = 0xFF; b[19] = 0xFF; }),
        mutated("extensible_short_body.wav", [](auto& b) { b[20] = 0xFE; b[21] = 0xFF; }),
    };
    DesktopIR effect;
    effect.filePaths[0] = goodPath;
    effect.instanceConstants();
    const std::vector<float> input = noise(400, 1);
    const std::vector<float> before = runEffect(effect, input, 128);
    for (const std::string& path : bad) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(effect.loadIR(path));
        EXPECT_TRUE(effect.isLoaded());
        EXPECT_EQ(effect.tapCount(), 200);
        DesktopIR fresh;
        fresh.filePaths[0] = path;
        EXPECT_THROW(fresh.instanceConstants(), std::runtime_error);
    }
    // The kept response still plays: reload the same good file to restart history, compare.
    ASSERT_TRUE(effect.loadIR(goodPath));
    EXPECT_EQ(runEffect(effect, input, 128), before);
}

TEST_F(IrEffectTest, data_chunk_running_past_the_end_is_cut_to_the_bytes_read) {
    std::vector<std::uint8_t> bytes = orvex::test::makeWav({1, 1, 44100, 16, false}, orvex::test::testResponse(100, 8));
    bytes[40] = 0x00;
    bytes[41] = 0x10;  // data chunk claims 4096 bytes, only 200 follow
    std::vector<float> samples;
    int rate = 0;
    ASSERT_TRUE(orvex::ir::parseWavChannel0(bytes.data(), bytes.size(), samples, rate, 8192));
    EXPECT_EQ(samples.size(), 100u);
    EXPECT_EQ(rate, 44100);
}

TEST_F(IrEffectTest, passes_input_through_until_a_response_is_loaded) {
    DesktopIR effect;
    EXPECT_THROW(effect.instanceConstants(), std::runtime_error);
    std::vector<float> in = {0.1f, -0.2f, 0.3f};
    std::vector<float> out(3, 0.0f);
    effect.compute(3, in.data(), out.data());
    EXPECT_EQ(out, in);
}

TEST(DesktopIrControls, normalised_knobs_are_checked_and_stored_times_ten) {
    DesktopIR effect;
    EXPECT_FLOAT_EQ(effect.getKnob(0), 1.0f);
    EXPECT_FLOAT_EQ(effect.getKnob(2), 0.5f);
    EXPECT_FLOAT_EQ(effect.getKnob(5), 0.05f);
    effect.setKnob(3, 1.0f);
    EXPECT_EQ(effect.knobs[3], 10.0f);
    EXPECT_FLOAT_EQ(effect.getKnob(3), 1.0f);
    EXPECT_NO_THROW(effect.setKnob(4, -0.0f));
    for (float bad : {1.0001f, -0.5f, std::nanf(""), INFINITY}) EXPECT_THROW(effect.setKnob(1, bad), std::invalid_argument);
    EXPECT_THROW(effect.setKnob(10, 0.5f), std::invalid_argument);
    EXPECT_THROW(effect.setKnob(-1, 0.5f), std::invalid_argument);
    EXPECT_THROW(effect.getKnob(10), std::invalid_argument);
    EXPECT_EQ(effect.name, "IR");
    EXPECT_EQ(effect.version, "1.0.0");
}

TEST(FirKernels, vector_kernels_match_the_reference_bit_for_bit) {
    for (int taps : {16, 32, 512, 1024}) {
        SCOPED_TRACE(taps);
        const std::vector<float> history = noise(static_cast<std::size_t>(taps) + 1, 11);
        std::vector<float> impulse = noise(static_cast<std::size_t>(taps), 12);
        impulse[0] = 1e-30f;  // tiny and large magnitudes in one sum
        impulse[1] = 3e4f;
        const float want0 = orvex::ir::firDotReference(history.data(), impulse.data(), taps);
        const float want1 = orvex::ir::firDotReference(history.data() + 1, impulse.data(), taps);
        float pair[2];
        orvex::ir::firDotPairVector(history.data(), impulse.data(), taps, pair);
        EXPECT_EQ(pair[0], want0);
        EXPECT_EQ(pair[1], want1);
        EXPECT_EQ(orvex::ir::firDotVector(history.data(), impulse.data(), taps), want0);
    }
}

// Each product is rounded before it is added, on every build: a fused multiply-add (which
// the AArch64 compiler would form unless told not to) keeps the 2^-24 that rounding drops.
TEST(FirKernels, round_every_product_before_adding_it) {
    constexpr int kTaps = 32;
    std::vector<float> history(kTaps + 1, 0.0f), impulse(kTaps, 0.0f);
    const float x = 1.0f + 0x1p-12f;  // x * x = 1 + 2^-11 + 2^-24, rounds to 1 + 2^-11
    history[0] = 1.0f;
    impulse[0] = -(1.0f + 0x1p-11f);
    history[16] = x;  // same accumulator and lane as tap 0, one group later
    impulse[16] = x;
    history[1] = 1.0f;  // the pair's second output (history + 1) sees the same taps
    history[17] = x;
    EXPECT_EQ(orvex::ir::firDotReference(history.data(), impulse.data(), kTaps), 0.0f);
    float pair[2];
    orvex::ir::firDotPairVector(history.data(), impulse.data(), kTaps, pair);
    EXPECT_EQ(pair[0], 0.0f);
    EXPECT_EQ(pair[1], 0.0f);
    EXPECT_EQ(orvex::ir::firDotVector(history.data(), impulse.data(), kTaps), 0.0f);
}

}  // namespace
