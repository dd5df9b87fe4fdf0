// The demo amp as the demo boards play it: the generated model is of a profile the model
// worker accepts, plays a guitar without DC at a musician's level, distorts (with the even
// harmonics of an asymmetric stage), and the model engine follows the reference amp at every
// block size.
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "asset_validation.hpp"
#include "demo_amp.hpp"

using namespace orvex::demo_amp;

namespace {

std::string generated_model() {
    std::ifstream in(ORVEX_DEMO_AMP_MODEL, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double dbfs(double v) { return 20.0 * std::log10(v); }

// Amplitude of the component at `hz` of a whole number of its periods.
double amplitude(const std::vector<float>& s, std::size_t from, double hz) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = from; i < s.size(); ++i) {
        const double phase = 2.0 * M_PI * hz * static_cast<double>(i) / kSampleRate;
        re += s[i] * std::cos(phase);
        im += s[i] * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(s.size() - from);
}

}  // namespace

TEST(DemoAmp, the_generated_model_is_the_one_built_and_of_a_profile_the_worker_runs) {
    const std::string model = generated_model();
    ASSERT_FALSE(model.empty()) << ORVEX_DEMO_AMP_MODEL;
    EXPECT_EQ(model, model_json());
    const std::vector<std::uint8_t> bytes(model.begin(), model.end());
    EXPECT_EQ(orvex::service::native_model::validate_nam_json(bytes, "demo-amp.nam").profile, 3);
}

TEST(DemoAmp, plays_a_guitar_without_dc_at_a_musicians_level) {
    const std::size_t lead_in = 4096;
    const std::vector<float> out = run_model(generated_model(), plucked_notes(2.5, lead_in));
    const double mean = std::accumulate(out.begin(), out.end(), 0.0) / static_cast<double>(out.size());
    double peak = 0.0;
    for (float s : out) peak = std::max(peak, std::fabs(static_cast<double>(s)));
    EXPECT_LT(std::fabs(mean), 1e-3);
    EXPECT_GT(dbfs(peak), -12.0);
    EXPECT_LT(dbfs(peak), -1.0);
    // Silence in, silence out: the clipping stage's rest value does not leak.
    for (std::size_t i = 0; i < lead_in; ++i) ASSERT_LT(std::fabs(out[i]), 1e-5f) << "frame " << i;
}

TEST(DemoAmp, distorts_with_even_and_odd_harmonics) {
    const double hz = 187.5;  // 256 frames a period
    std::vector<float> sine(48000);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kSampleRate));
    const std::vector<float> out = run_model(generated_model(), sine);
    const std::size_t from = 48000 - 256 * 150;
    const double fundamental = amplitude(out, from, hz);
    ASSERT_GT(fundamental, 0.05);
    EXPECT_GT(amplitude(out, from, 2 * hz) / fundamental, 0.05);
    EXPECT_GT(amplitude(out, from, 3 * hz) / fundamental, 0.05);
}

TEST(DemoAmp, the_model_engine_follows_the_reference_at_every_block_size) {
    const std::size_t lead_in = receptive_field();
    const std::vector<float> input = plucked_notes(0.5, lead_in);
    const std::vector<float> expected = reference(input);
    for (const int block : {1, 31, 64, 256, 4096}) {
        SCOPED_TRACE(block);
        EXPECT_LT(error_to_signal(run_model(model_json(), input, block), expected, lead_in), kBoundESR);
    }
}

TEST(DemoAmp, the_error_measure_sees_a_wrong_voicing) {
    const std::size_t lead_in = receptive_field();
    const std::vector<float> input = plucked_notes(0.5, lead_in);
    Voicing brighter;
    brighter.emphasis += 0.15;
    EXPECT_GT(error_to_signal(run_model(model_json(brighter), input), reference(input), lead_in), 1e-2);
}
