// The model effect and the worker's effect: rate conversion counts, the tone stack, knob
// scales, block-size rules, asset admission and the loader thread.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_nam.hpp"
#include "model_files.hpp"
#include "nam_effect.hpp"
#include "nam_path.hpp"

namespace nm = orvex::service::native_model;
using nlohmann::json;

namespace {

// Passes its input through and records every block size it was given.
class RecordingModel : public nam::DSP {
public:
    // One channel each way at 48000 Hz, so an effect running at 44100 Hz has to convert in both
    // directions. The vector is borrowed and must still exist whenever process runs.
    explicit RecordingModel(std::vector<int>* calls) : nam::DSP(1, 1, 48000.0), calls_(calls) {}
    void process(float** input, float** output, int frames) override {
        calls_->push_back(frames);
        for (int i = 0; i < frames; ++i) output[0][i] = input[0][i];
    }
    // Left empty so that warming up the model cannot add entries to the recorded calls.
    void prewarm() override {}

private:
    std::vector<int>* calls_;
};

std::string temp_file(const std::string& name, const std::string& contents) {
    const std::string path = ::testing::TempDir() + name;
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the path is returned. Embedded zero bytes are kept, since a std::string is
    // written by its length.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

TEST(NAMEffect, first_chunk_converts_138_model_samples_into_125_and_repeats_the_last) {
    std::vector<int> calls;
    NAMEffect effect;
    effect.attachLoadedModel(std::make_unique<RecordingModel>(&calls));
    // -7 lies outside the input's range of ±0.25, so an output sample that was never written
    // cannot pass for a repeat of out[124].
    std::vector<float> in(512), out(512, -7.0f);
    for (int i = 0; i < 512; ++i) in[i] = 0.25f * std::sin(0.05f * static_cast<float>(i));
    effect.compute(128, in.data(), out.data());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], 138);
    for (int i = 125; i < 128; ++i) EXPECT_EQ(out[i], out[124]);
    // Without this check, a constant or silent output would satisfy the loop above.
    EXPECT_NE(out[124], out[123]);
    effect.compute(512, in.data(), out.data());
    // The 512 frames are split into four chunks of 128, which with the first call makes five.
    ASSERT_EQ(calls.size(), 5u);
    // 128 samples at 44100 Hz are 128 * 48000 / 44100 = 139.3 at 48000 Hz, so after the shorter
    // first chunk the whole counts vary between 139 and 140.
    for (std::size_t c = 1; c < calls.size(); ++c) EXPECT_TRUE(calls[c] == 139 || calls[c] == 140) << calls[c];
}

TEST(NAMEffect, identity_model_at_unity_gains_reproduces_a_smooth_signal_after_its_latency) {
    std::vector<int> calls;
    NAMEffect effect;
    effect.setKnob(0, 10.0f);
    effect.setKnob(4, 5.0f);
    effect.attachLoadedModel(std::make_unique<RecordingModel>(&calls));
    std::vector<float> in(4096), out(4096);
    for (int i = 0; i < 4096; ++i) in[i] = 0.5f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 44100.0f);
    for (int o = 0; o < 4096; o += 512) effect.compute(512, in.data() + o, out.data() + o);
    // The two converters delay by a few samples; find the delay and compare.
    int best = 0;
    double best_err = 1e9;
    // Picks the whole-sample delay with the smallest summed error. Starting at 1024 skips the
    // start-up part and keeps in[i - d] inside the array.
    for (int d = 0; d < 8; ++d) {
        double err = 0;
        for (int i = 1024; i < 4000; ++i) err += std::fabs(out[i] - in[i - d]);
        if (err < best_err) best_err = err, best = d;
    }
    double worst = 0;
    for (int i = 1024; i < 4000; ++i) worst = std::max(worst, std::fabs(static_cast<double>(out[i] - in[i - best])));
    // Only whole delays are tried. At 220 Hz and amplitude 0.5 the input moves at most about 0.031
    // * 0.5 = 0.016 per sample, so half a sample of leftover delay costs about 0.008 and still
    // fits the limit.
    EXPECT_LT(worst, 0.02);
}

TEST(NAMEffect, silence_without_a_model_and_pass_through_above_512) {
    NAMEffect effect;
    std::vector<float> in(513, 0.5f), out(513, 9.0f);
    // A block of zero frames must leave the output alone; the 9.0 filled in beforehand shows that
    // it did.
    effect.compute(0, in.data(), out.data());
    EXPECT_EQ(out[0], 9.0f);
    // With no model attached the output is actively zeroed, not left with its old contents.
    effect.compute(128, in.data(), out.data());
    for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0.0f);
    std::vector<int> calls;
    effect.attachLoadedModel(std::make_unique<RecordingModel>(&calls));
    // 513 is one frame over the limit: the input is copied unchanged and the model is not called,
    // so calls stays empty.
    effect.compute(513, in.data(), out.data());
    EXPECT_EQ(out, in);
    EXPECT_TRUE(calls.empty());
}

TEST(NAMEffect, tone_sections_are_flat_at_five) {
    // A flat section passes a signal through: identity model, unity levels, so the output
    // equals the converters' output with and without recomputing at 5.
    std::vector<int> calls_a, calls_b;
    NAMEffect a, b;
    for (NAMEffect* e : {&a, &b}) {
        e->setKnob(4, 5.0f);
    }
    // Setting 1 to 3 explicitly on b alone compares the sections as constructed in a with those
    // set to 5 in b.
    b.setKnob(1, 5.0f);
    b.setKnob(2, 5.0f);
    b.setKnob(3, 5.0f);
    b.setKnob(10, 3.0f);  // ignored
    a.attachLoadedModel(std::make_unique<RecordingModel>(&calls_a));
    b.attachLoadedModel(std::make_unique<RecordingModel>(&calls_b));
    std::vector<float> in(512), oa(512), ob(512);
    for (int i = 0; i < 512; ++i) in[i] = std::sin(0.3f * static_cast<float>(i));
    a.compute(512, in.data(), oa.data());
    b.compute(512, in.data(), ob.data());
    // Exact equality is fair here because both effects run the same input through the same steps
    // from the same starting state.
    EXPECT_EQ(oa, ob);
    // Full boost on the bass changes the output.
    b.setKnob(1, 10.0f);
    // a runs the second block too, so the converter states of both effects stay in step and the
    // bass knob is the only difference left.
    a.compute(512, in.data(), oa.data());
    b.compute(512, in.data(), ob.data());
    EXPECT_NE(oa, ob);
}

TEST(NAMEffect, a_second_instanceConstants_while_the_loader_is_joinable_waits_for_it) {
    const std::string path = temp_file("nam-effect-a2.nam", model_files::a2_document(3).dump());
    NAMEffect effect;
    effect.filePaths[0] = path;
    // Assigning to a joinable std::thread calls std::terminate, which would end the whole test
    // program and not just fail this test.
    effect.instanceConstants();
    effect.instanceConstants();  // must not assign over a joinable thread
    EXPECT_TRUE(effect.waitUntilReady());
    NAMEffect missing;
    missing.filePaths[0] = ::testing::TempDir() + "does-not-exist.nam";
    missing.instanceConstants();
    missing.instanceConstants();
    // A load that fails on the loader thread shows up here as false; the two calls above do not
    // throw for the missing file.
    EXPECT_FALSE(missing.waitUntilReady());
}

TEST(DesktopNAM, normalised_knobs_and_their_refusals) {
    DesktopNAM effect;
    EXPECT_FLOAT_EQ(effect.getKnob(0), 1.0f);
    for (int i = 1; i <= 4; ++i) EXPECT_FLOAT_EQ(effect.getKnob(i), 0.5f);
    for (int i = 5; i <= 9; ++i) EXPECT_FLOAT_EQ(effect.getKnob(i), 0.05f);
    EXPECT_THROW(effect.getKnob(10), std::invalid_argument);
    effect.setKnob(0, 1.0f);
    // The interface takes 0 to 1 while the stored knob uses its own scale, so 1.0 is kept as 10.
    EXPECT_EQ(effect.knobs[0], 10.0f);
    // Negative zero compares equal to zero, so it is within range.
    EXPECT_NO_THROW(effect.setKnob(3, -0.0f));
    // 1.0000001f is the next float above 1. NaN makes every ordered comparison false, so testing
    // only for below 0 or above 1 would let it in.
    for (auto [index, value] : std::vector<std::pair<int, float>>{
             {0, 1.0000001f}, {0, -0.1f}, {0, std::nanf("")}, {10, 0.5f}, {-1, 0.5f}}) {
        try {
            effect.setKnob(index, value);
            ADD_FAILURE() << index << " " << value;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid normalized NAM control");
        }
    }
    // The refused writes to index 0 must leave the earlier value in place.
    EXPECT_EQ(effect.knobs[0], 10.0f);
}

TEST(DesktopNAM, accepts_only_128_aligned_blocks_up_to_512) {
    DesktopNAM effect;
    std::vector<float> in(640), out(640);
    for (int n : {128, 256, 384, 512}) EXPECT_NO_THROW(effect.compute(n, in.data(), out.data()));
    // 64 and 129 fail on alignment. 0 and 640 are multiples of 128 and fail on the range instead.
    for (int n : {0, 64, 129, 640}) {
        try {
            effect.compute(n, in.data(), out.data());
            ADD_FAILURE() << n;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Veltrix NAM requires 128-sample-aligned guest blocks");
        }
    }
    try {
        veltrix::desktop_nam::check_sample_rate(48000);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Veltrix NAM requires 44100 Hz");
    }
}

TEST(DesktopNAM, admits_a2_nano_or_the_validated_asset_only) {
    auto expect_refused = [](DesktopNAM& e) {
        try {
            e.instanceConstants();
            ADD_FAILURE();
        } catch (const std::runtime_error& err) {
            EXPECT_STREQ(err.what(), "Veltrix NAM requires a compatible A2 Nano asset");
        }
    };
    DesktopNAM empty;
    expect_refused(empty);
    const std::string standard = temp_file("desktop-standard.nam", model_files::profile_document(nm::profile_detail::shapes[2]).dump());
    DesktopNAM unvalidated;
    unvalidated.filePaths[0] = standard;
    expect_refused(unvalidated);
    // The same file that was refused above is now admitted, because the validated path equals
    // filePaths[0].
    DesktopNAM validated(nm::ValidatedModel{3, standard});
    validated.filePaths[0] = standard;
    EXPECT_NO_THROW(validated.instanceConstants());
    // The profile number matches but the path does not, so validating one file does not admit
    // another.
    DesktopNAM other(nm::ValidatedModel{3, "/elsewhere.nam"});
    other.filePaths[0] = standard;
    expect_refused(other);
    std::string short_namb(80, '\0');
    const std::string namb = temp_file("desktop-short.namb", short_namb);
    DesktopNAM binary;
    binary.filePaths[0] = namb;
    expect_refused(binary);
    const std::string a2 = temp_file("desktop-a2.nam", model_files::a2_document(3).dump());
    DesktopNAM nano;
    nano.filePaths[0] = a2;
    EXPECT_NO_THROW(nano.instanceConstants());
    std::vector<float> in(128, 0.1f), out(128, 0.0f);
    nano.compute(128, in.data(), out.data());
    // Nothing here waits for a loader, so a non-zero sample shows that the model is already in use
    // when instanceConstants returns.
    EXPECT_NE(out[100], 0.0f);
}

TEST(DesktopNAM, refuses_an_a2_asset_nested_past_the_loader_bound) {
    // The A2 shape test reads only the config; the metadata reaches the loader. Both the
    // effect's admission and the loader alone refuse the file with the loader's text.
    std::string text = model_files::a2_document(3).dump();
    // Drops the closing brace so that a metadata member can be appended; the helper below adds the
    // brace back. Three levels give "metadata":[[[]]].
    text.pop_back();
    const auto with_metadata = [&](int levels) {
        return temp_file("desktop-deep-metadata.nam", text + ",\"metadata\":" + std::string(levels, '[') +
                                                          std::string(levels, ']') + "}");
    };
    const std::string kRefusal = "Model document is nested more than 64 levels deep";
    DesktopNAM effect;
    // At this depth unbounded recursion could exhaust the stack, so the bound has to stop the
    // descent early.
    effect.filePaths[0] = with_metadata(100000);
    try {
        effect.instanceConstants();
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), kRefusal);
    }
    try {
        veltrix::nam_path::loadDsp(with_metadata(70));
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), kRefusal);
    }
    // 60 arrays plus the enclosing object make 61 levels, within the bound of 64.
    EXPECT_NE(veltrix::nam_path::loadDsp(with_metadata(60)), nullptr);
}

TEST(NamPath, resolves_binary_first_and_refuses_unknown_extensions) {
    const std::string base = ::testing::TempDir() + "resolve-";
    // Files left by an earlier run would change the first lookup, since a .namb wins over a .nam.
    std::remove((base + "amp.nam").c_str());
    std::remove((base + "amp.namb").c_str());
    temp_file("resolve-amp.nam", "{}");
    EXPECT_EQ(veltrix::nam_path::resolveModelPath(base, "amp"), base + "amp.nam");
    // "x" is not a valid model; resolving looks at which file exists and not at its contents.
    temp_file("resolve-amp.namb", "x");
    EXPECT_EQ(veltrix::nam_path::resolveModelPath(base, "amp"), base + "amp.namb");
    EXPECT_EQ(veltrix::nam_path::resolveModelPath(base, "none"), "");
    EXPECT_FALSE(veltrix::nam_path::modelFileExists(base, "none"));
    try {
        // Extensions are matched case-sensitively, and the error names the extension even though
        // no such file was created.
        veltrix::nam_path::loadDsp("/m/model.NAM");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "nam_path::loadDsp: unsupported extension '.NAM'");
    }
    EXPECT_FALSE(veltrix::nam_path::isA2NanoCompatible(temp_file("short.namb", std::string(99, 'B'))));
    const json doc = model_files::a2_document(3);
    const std::vector<std::uint8_t> namb = model_files::a2_nano_namb(doc.at("weights").get<std::vector<float>>());
    EXPECT_TRUE(veltrix::nam_path::isA2NanoCompatible(temp_file("nano.namb", std::string(namb.begin(), namb.end()))));
    // The shape decides, not the format: the 8-channel document is refused where the 3-channel one
    // passes.
    EXPECT_FALSE(veltrix::nam_path::isA2NanoCompatible(temp_file("eight.nam", model_files::a2_document(8).dump())));
}

}  // namespace
