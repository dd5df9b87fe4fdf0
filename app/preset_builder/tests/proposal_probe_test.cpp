// The engine check's rules at their limits: each block's acceptance, the headroom total,
// the test signal, the probe graph's NAM profiles and the record behind the digest.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/preset_builder/proposal_probe.hpp"
#include "engine/json/json.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::plugin::preset_builder {
namespace {

std::string const kSmoke =
    "This proposal did not pass the beta engine smoke check. Try a smaller board or retry while the engine is less busy.";
std::string const kOutput = "This proposal produced unsupported output during the isolated beta engine check.";
std::string const kBudget = "This proposal exceeded the engine's scheduling budget.";

service::GraphProcessResult block(std::uint8_t channels, float sample = 0.5f) {
    service::GraphProcessResult r;
    r.frames = 256;
    r.channels = channels;
    r.samples.assign(256u * channels, 0.0f);
    r.samples[7] = sample;
    return r;
}

std::string refusal(ProbeMeasurements& m, service::GraphProcessResult const& r, std::uint8_t channels, std::uint64_t ns) {
    try {
        m.observe(r, channels, ns);
        return "accepted";
    } catch (ProbeCheckError const& e) {
        return e.what();
    }
}

TEST(ProbeMeasurements, accepts_a_block_only_inside_every_limit) {
    auto const with = [](auto change) {
        auto r = block(1);
        change(r);
        return r;
    };
    struct Case {
        char const* name;
        service::GraphProcessResult result;
        std::uint8_t channels;
        std::uint64_t ns;
        std::string expected;
    } const cases[] = {
        {"limit of one block", block(1), 1, 45'999'999, "accepted"},
        {"one nanosecond", block(2), 2, 1, "accepted"},
        {"past the block limit", block(1), 1, 46'000'000, kSmoke},
        {"no time", block(1), 1, 0, kSmoke},
        {"255 frames", with([](auto& r) { r.frames = 255; r.samples.resize(255); }), 1, 1000, kSmoke},
        {"other channel count", block(2), 1, 1000, kSmoke},
        {"three channels", with([](auto& r) { r.channels = 3; }), 3, 1000, kSmoke},  // a block holds at most 512 samples
        {"faulted status", with([](auto& r) { r.status = service::GraphProcessStatus::faulted; }), 1, 1000, kSmoke},
        {"a sample short", with([](auto& r) { r.samples.pop_back(); }), 1, 1000, kSmoke},
        {"exactly 32", block(1, 32.0f), 1, 1000, "accepted"},
        {"32.5", block(1, -32.5f), 1, 1000, kOutput},
        {"not finite", block(1, std::numeric_limits<float>::quiet_NaN()), 1, 1000, kOutput},
        {"engine work past the limit", with([](auto& r) { r.processing_ns = 46'000'000; }), 1, 1000, kBudget},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeMeasurements m;
        EXPECT_EQ(refusal(m, c.result, c.channels, c.ns), c.expected);
        EXPECT_EQ(m.blocks, c.expected == "accepted" ? 1u : 0u);
        if (c.expected != "accepted") {
            EXPECT_EQ(m.total_work_ns, 0u);
        }
    }
}

TEST(ProbeMeasurements, sums_the_larger_of_both_times_and_takes_no_33rd_block) {
    ProbeMeasurements m;
    auto r = block(1, 0.25f);
    r.processing_ns = 9'000;
    m.observe(r, 1, 4'000);
    EXPECT_EQ(m.total_work_ns, 9'000u);
    m.observe(block(1, -0.75f), 1, 11'000);
    EXPECT_EQ(m.total_work_ns, 20'000u);
    EXPECT_EQ(m.maximum_work_ns, 11'000u);
    EXPECT_FLOAT_EQ(m.maximum_absolute_sample, 0.75f);
    while (m.blocks < 32) m.observe(block(1), 1, 1'000);
    EXPECT_EQ(refusal(m, block(1), 1, 1'000), kSmoke);
    EXPECT_EQ(m.blocks, 32u);
    // The headroom limit of the whole check: 148,607,679 ns pass, 148,607,680 do not.
    m.total_work_ns = 148'607'679;
    EXPECT_NO_THROW(check_headroom(m));
    m.total_work_ns = 148'607'680;
    EXPECT_THROW(check_headroom(m), ProbeCheckError);
    m.total_work_ns = 1;
    m.blocks = 31;
    EXPECT_THROW(check_headroom(m), ProbeCheckError);
}

TEST(ProbeSignal, is_silent_at_both_ends_and_a_quiet_tone_between) {
    for (std::uint32_t k : {0u, 3u, 28u, 31u})
        for (float s : probe_block(k, 2)) EXPECT_EQ(s, 0.0f);
    auto const tone = probe_block(4, 2);
    ASSERT_EQ(tone.size(), 512u);
    EXPECT_FLOAT_EQ(tone[0], static_cast<float>(0.001 * std::sin(2.0 * M_PI * 220.0 * 1024.0 / 44100.0)));
    EXPECT_FLOAT_EQ(tone[1], static_cast<float>(0.001 * std::sin(2.0 * M_PI * 330.0 * 1024.0 / 44100.0)));
    EXPECT_EQ(probe_block(10, 1).size(), 256u);
}

TEST(ProbeGraph, requires_native_nam_only_from_two_workers) {
    pedalboard::Node nam;
    nam.id = "amp";
    nam.effectSha256 = std::string(appliance::model_renderers::nam_renderer_identity());
    nam.abi = "direct-v2";
    nam.assets = {{0, std::string(64, 'c'), "nam", 100}};
    auto const mono = pedalboard::Snapshot::create({nam}, 1, 256);
    EXPECT_EQ(probe_graph(*mono, 1)->nodes()[0].runtimeProfile, mono->nodes()[0].runtimeProfile);
    auto const stereo = pedalboard::Snapshot::create({nam}, 2, 256);
    EXPECT_EQ(probe_graph(*stereo, 2)->nodes()[0].runtimeProfile, "native-nam-required-v1");
    EXPECT_NE(stereo->nodes()[0].runtimeProfile, "native-nam-required-v1");  // the candidate keeps its own
}

TEST(QualificationRecord, has_ten_members_in_canonical_order_and_a_digest_of_its_text) {
    ProbeMeasurements m;
    m.blocks = 32;
    m.total_work_ns = 148'607'679;
    m.maximum_work_ns = 45'999'999;
    m.maximum_absolute_sample = 0.5f;
    auto const text = qualification_record(4242, std::string(64, 'e'), std::string(64, 'f'), m, 1'700'000'000);
    auto const doc = json::parse(text, 4).asObject();
    EXPECT_EQ(doc.size(), 10u);
    EXPECT_EQ(doc.at("scope").asString(), "desktop-beta-exact-candidate-smoke");
    EXPECT_EQ(doc.at("totalWorkNs").asNumber(), 148'607'679.0);
    EXPECT_EQ(doc.at("ownerPid").asNumber(), 4242.0);
    EXPECT_TRUE(doc.at("qualifiedAtUtc").hasCanonicalUnsignedIntegerSyntax());
    EXPECT_EQ(text, json::stringify(json::parse(text, 4)));  // already canonical
    auto const d = qualification_digest(text);
    EXPECT_EQ(d.size(), 64u);
    EXPECT_EQ(d, qualification_digest(text));
    EXPECT_NE(d, qualification_digest(qualification_record(4243, std::string(64, 'e'), std::string(64, 'f'), m, 1'700'000'000)));
    // The SHA-256 of "abc", as every implementation computes it.
    EXPECT_EQ(qualification_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvex::plugin::preset_builder
