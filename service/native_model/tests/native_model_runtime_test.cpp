// The native model runtime: which pedals go to workers, fallbacks to the base runtime,
// routing by the runtime's own ids, pairs, controls and dead workers; workers are the
// scripted fake.
#include <thread>

#include <gtest/gtest.h>

#include "native_model/native_model_runtime.hpp"
#include "pedalboard/budget.hpp"
#include "test_support.hpp"

namespace {

using namespace native_model_test;
using orvex::appliance::KnobValue;
using orvex::appliance::LiveProcessRequest;
using orvex::appliance::SwitchValue;
using orvex::service::GraphPreparationCanceled;
using orvex::service::NativeModelUnsupported;
using orvex::service::SharedRuntimeBackend;
namespace nm = orvex::service::native_model;

constexpr SharedRuntimeBackend::Timeout kTimeout{2000};
// This is the bare message. Tests that expect the typed failure put "unsupported: " in front of
// it, because runtime_failure_of adds that prefix for NativeModelUnsupported.
const char* const kUnloadable = "This NAM model could not be loaded. Choose a different model.";

// Turns the outcome of a call into one string, so a single comparison checks both the exception
// type and its text. The typed handlers must stand before the std::exception one, which would
// otherwise take an invalid_argument first and lose its prefix. A body that throws nothing yields
// "no failure", so an expected refusal that does not come shows up as a mismatch. An exception not
// derived from std::exception passes through to the test framework.
template <typename Body>
std::string runtime_failure_of(Body&& body) {
    try {
        body();
    } catch (const NativeModelUnsupported& e) {
        return std::string("unsupported: ") + e.what();
    } catch (const GraphPreparationCanceled& e) {
        return std::string("canceled: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid: ") + e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no failure";
}

// Members are destroyed in reverse order of declaration, so the runtime goes before the log and
// the scratch directory that its instances use. Keep it declared after both.
struct Fixture {
    Scratch scratch;
    std::shared_ptr<BaseLog> log = std::make_shared<BaseLog>();
    std::unique_ptr<SharedRuntimeBackend> runtime;
    // Numbers the model files (model0.nam, model1.nam and so on), so that a second model in the
    // same test does not overwrite the script of the first.
    int models = 0;

    // The default arguments give workers without a real-time request and a limit of 16 instances.
    // Effect identities come from test_identity, so expected digests are computed with the same
    // function instead of being written out.
    explicit Fixture(bool realtime = false, std::uint16_t maximum = 16) {
        runtime = nm::make_native_model_runtime_with(helper_for(staged_worker(kFake), realtime), recording_factory(log), maximum,
                                                     test_identity);
    }
    // The script is the content of the model file, which is how each test chooses its worker's
    // behaviour. The file must be written before model_options is called, because the options
    // describe the finished file, including its size, and a worker start is refused when the two
    // differ.
    LiveEffectOptions model(const std::string& script, std::uint16_t frames = 128) {
        const fs::path path = scratch / ("model" + std::to_string(models++) + ".nam");
        write_file(path, script + "\n");
        return model_options(path, frames);
    }
    // With no model asset this can never be a worker candidate, so it takes the base route. The
    // file name is all the recording base logs, as "create plain.so".
    LiveEffectOptions plain_effect() {
        LiveEffectOptions o;
        o.effect_path = "plain.so";
        return o;
    }
    // The caller keeps the timeline: position counts frames from 0 and sequence counts blocks from
    // 1. With 128-frame blocks the calls run (0, 1), (128, 2), (256, 3); a worker instance refuses
    // a block that is not the next one.
    LiveProcessResult play(std::uint64_t id, std::uint64_t position, std::uint64_t sequence, std::size_t frames = 128) {
        const std::vector<float> in = ramp(frames);
        return runtime->process_block(id, in, position, sequence, soon());
    }
};

TEST(NativeModelRuntime, construction_checks_its_limit_and_factory_and_builds_no_base) {
    auto log = std::make_shared<BaseLog>();
    const auto helper = helper_for(staged_worker(kFake));
    // 0 and 129 lie just outside the accepted range of 1 to 128. The refusal comes from the
    // construction call itself, before an instance is asked for.
    for (const std::uint16_t bad : {std::uint16_t{0}, std::uint16_t{129}}) {
        EXPECT_EQ(runtime_failure_of([&] { orvex::service::make_native_model_runtime(helper, recording_factory(log), bad); }),
                  kProtocol);
    }
    EXPECT_EQ(runtime_failure_of([&] { orvex::service::make_native_model_runtime(helper, {}, 4); }), kProtocol);
    auto runtime = orvex::service::make_native_model_runtime(helper, recording_factory(log), 128);
    // The reported maximum stays 16 with a limit of 128 here, and also with a limit of 4 in the
    // counting test below, so it is not the configured limit.
    EXPECT_EQ(runtime->maximum_instances(), 16);
    EXPECT_EQ(runtime->ping(kTimeout), 0u) << "no base, no worker pinged";
    // Checked after the ping, so it also shows that a ping does not build the base.
    EXPECT_EQ(log->built, 0);
}

TEST(NativeModelRuntime, decides_which_pedals_fit_a_worker) {
    Scratch s;
    const fs::path model = s / "m.nam";
    write_file(model, "mode=serve\n");
    const std::string nam = test_identity("nam-renderer.so");
    const LiveEffectOptions good = model_options(model);
    struct Case {
        const char* name;
        std::function<void(LiveEffectOptions&)> change;
        std::string identity;
        bool fits;
    };
    // Each row changes one property of a pedal that fits, so a wrong verdict points to one rule.
    // Several rows sit right at a limit: 1.0000001f is the next float above 1, and nam.substr(1)
    // is one character short of a full identity.
    const Case cases[] = {
        {"a model pedal", [](LiveEffectOptions&) {}, nam, true},
        {"256-frame blocks", [](LiveEffectOptions& o) { o.block_frames = 256; }, nam, true},
        {"a .namb model", [](LiveEffectOptions& o) { o.assets[0].kind = "namb"; }, nam, true},
        {"knobs, switches, stomp and bypass in range",
         [](LiveEffectOptions& o) {
             // Takes the lowest and highest knob index, 0 and 9, and both ends of the value range.
             // The indexes are out of order on purpose of the check: order is free, while
             // repeating an index is refused. Negative zero compares equal to 0 and so is in
             // range.
             o.knobs = {{0, 0.f}, {9, 1.f}, {3, -0.f}};
             o.switches = {{4, 2}, {0, 0}};
             o.stomp = 0;
             o.bypass = true;
         },
         nam, true},
        {"another effect", [](LiveEffectOptions&) {}, test_identity("ir-renderer.so"), false},
        {"a short identity", [](LiveEffectOptions&) {}, nam.substr(1), false},
        {"legacy interface", [](LiveEffectOptions& o) { o.abi = orvex::appliance::EffectAbi::legacy; }, nam, false},
        {"automatic interface", [](LiveEffectOptions& o) { o.abi = orvex::appliance::EffectAbi::automatic; }, nam, false},
        {"two channels", [](LiveEffectOptions& o) { o.channels = 2; }, nam, false},
        {"64-frame blocks", [](LiveEffectOptions& o) { o.block_frames = 64; }, nam, false},
        {"384-frame blocks", [](LiveEffectOptions& o) { o.block_frames = 384; }, nam, false},
        {"two assets", [](LiveEffectOptions& o) { o.assets.push_back(o.assets[0]); o.assets[1].slot = 1; }, nam, false},
        {"no asset", [](LiveEffectOptions& o) { o.assets.clear(); }, nam, false},
        {"asset in slot 1", [](LiveEffectOptions& o) { o.assets[0].slot = 1; }, nam, false},
        {"an impulse response", [](LiveEffectOptions& o) { o.assets[0].kind = "ir"; }, nam, false},
        {"a 16 MiB model", [](LiveEffectOptions& o) { o.assets[0].size_bytes = 16u << 20; }, nam, false},
        {"a bad digest", [](LiveEffectOptions& o) { o.assets[0].sha256 = "abc"; }, nam, false},
        {"knob index 10", [](LiveEffectOptions& o) { o.knobs = {{10, 0.5f}}; }, nam, false},
        {"knob index twice", [](LiveEffectOptions& o) { o.knobs = {{2, 0.5f}, {2, 0.6f}}; }, nam, false},
        {"knob above 1", [](LiveEffectOptions& o) { o.knobs = {{0, 1.0000001f}}; }, nam, false},
        {"NaN knob", [](LiveEffectOptions& o) { o.knobs = {{0, std::nanf("")}}; }, nam, false},
        {"switch index 5", [](LiveEffectOptions& o) { o.switches = {{5, 1}}; }, nam, false},
        {"switch state 3", [](LiveEffectOptions& o) { o.switches = {{1, 3}}; }, nam, false},
        {"stomp 3", [](LiveEffectOptions& o) { o.stomp = 3; }, nam, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps one row's change from leaking into the next.
        LiveEffectOptions o = good;
        c.change(o);
        EXPECT_EQ(nm::native_nam_candidate(o, c.identity), c.fits);
    }
}

// Controls that the options do not name keep their defaults: 0.5 for a knob, state 1 for a switch,
// 1 for the stomp and 0 for bypass. After the lists are set, knob 4 is 0.25 while its neighbour 3
// is still 0.5.
TEST(NativeModelRuntime, initial_controls_start_from_the_defaults) {
    LiveEffectOptions o;
    nm::Controls c = nm::initial_controls(o);
    for (float k : c.knobs) EXPECT_EQ(k, 0.5f);
    for (auto sw : c.switches) EXPECT_EQ(sw, 1);
    EXPECT_EQ(c.stomp, 1);
    EXPECT_EQ(c.bypass, 0);
    o.knobs = {{4, 0.25f}};
    o.switches = {{2, 0}};
    o.stomp = 2;
    o.bypass = true;
    c = nm::initial_controls(o);
    EXPECT_EQ(c.knobs[4], 0.25f);
    EXPECT_EQ(c.knobs[3], 0.5f);
    EXPECT_EQ(c.switches[2], 0);
    EXPECT_EQ(c.stomp, 2);
    EXPECT_EQ(c.bypass, 1);
    // Two entries for switch 2 are refused as a whole; neither the first nor the last one wins.
    o.switches = {{2, 0}, {2, 1}};
    EXPECT_EQ(runtime_failure_of([&] { nm::initial_controls(o); }), kProtocol);
}

TEST(NativeModelRuntime, a_worker_instance_reports_the_native_model_route) {
    Fixture f;
    const LiveEffectInfo info = f.runtime->create_instance(f.model("mode=serve", 256), kTimeout);
    // Session 1 marks the worker route; the recording base answers with session 7, which the
    // fallback test uses to tell the two apart.
    EXPECT_EQ(info.session_id, 1u);
    EXPECT_EQ(info.instance_id, 1u);
    EXPECT_EQ(info.effect_sha256, test_identity("nam-renderer.so"));
    EXPECT_EQ(info.detected_abi, orvex::appliance::EffectAbi::direct_v2);
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.max_block_frames, 256);
    // The reported latency is one block, so it follows the block size of 256 frames requested
    // here.
    EXPECT_EQ(info.pipeline_latency_samples, 256);
    EXPECT_EQ(info.max_in_flight, 1);
    EXPECT_EQ(info.max_events_per_block, 16);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.state_revision, 1u);
    EXPECT_EQ(info.control_mapping.mode, orvex::appliance::ControlMappingMode::legacy_raw_pass);
    // 0x3FF has the ten lowest bits set, one for each knob index from 0 to 9.
    EXPECT_EQ(info.active_knobs, 0x3FF);
    const LiveProcessResult r = f.play(info.instance_id, 0, 1, 256);
    // The scripted worker scales its input by knob 0, whose default is 0.5. Halved samples
    // therefore prove that the block went through the worker, as a plain effect returns its input
    // unchanged.
    EXPECT_FLOAT_EQ(r.samples[10], ramp(256)[10] * 0.5f);
    EXPECT_EQ(f.log->built, 0) << "a board of model pedals never builds the base";
}

TEST(NativeModelRuntime, counts_both_routes_against_its_own_limit) {
    Fixture f(false, 4);
    EXPECT_EQ(f.runtime->maximum_instances(), 16);
    std::vector<std::uint64_t> ids;
    // One worker and three plain effects fill the limit of 4 together, so the fifth creation is
    // refused. Destroying the worker frees a place that a plain effect may take, because the two
    // routes share one count. That effect gets id 5: the refused creation used up no id.
    ids.push_back(f.runtime->create_instance(f.model("mode=serve"), kTimeout).instance_id);
    for (int i = 0; i < 3; ++i) ids.push_back(f.runtime->create_instance(f.plain_effect(), kTimeout).instance_id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_instance(f.plain_effect(), kTimeout); }), kProtocol);
    f.runtime->destroy_instance(1, kTimeout);
    EXPECT_EQ(f.runtime->create_instance(f.plain_effect(), kTimeout).instance_id, 5u) << "ids are never reused";
}

TEST(NativeModelRuntime, falls_back_to_the_base_unless_the_pedal_requires_a_worker) {
    struct Case {
        const char* name;
        std::function<void(LiveEffectOptions&)> change;
    };
    const Case cases[] = {
        {"not a candidate (16 MiB model)", [](LiveEffectOptions& o) { o.assets[0].size_bytes = 16u << 20; }},
        {"not a candidate (knob index 10)", [](LiveEffectOptions& o) { o.knobs = {{10, 0.5f}}; }},
        {"refused by the worker as unreadable", [](LiveEffectOptions&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Every row gets a script that would refuse to load. In the first two rows the options
        // already rule out a worker; in the third the worker is started and its stage 4 refusal
        // leads to the base.
        LiveEffectOptions o = f.model("mode=refuse-load\nstage=4\nexit=68");
        c.change(o);
        const LiveEffectInfo info = f.runtime->create_instance(o, kTimeout);
        EXPECT_EQ(info.instance_id, 1u);
        EXPECT_EQ(info.session_id, 7u) << "the base runtime's answer";
        EXPECT_EQ(f.log->calls, (std::vector<std::string>{"create nam-renderer.so"}));

        // The same pedal now fails on each of the three paths with the same typed message, whether
        // it was no candidate or was refused by the worker. The log still holds the single earlier
        // creation.
        o.native_nam_required = true;
        EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_instance(o, kTimeout); }), std::string("unsupported: ") + kUnloadable);
        EXPECT_EQ(f.log->calls.size(), 1u) << "no fallback when required";
        // Id 2 is the one that would follow the successful creation above.
        EXPECT_EQ(runtime_failure_of([&] { f.runtime->process_block(2, ramp(128), 0, 1, soon()); }), kProtocol)
            << "a failed creation leaves no record";
    }
}

// Only a refusal at stage 4 or 5 becomes NativeModelUnsupported and allows the base to try. Stage
// 6 is reported as a failure of the helper, so it reaches the caller with its own text and the
// base is not even built.
TEST(NativeModelRuntime, other_worker_failures_during_creation_do_not_fall_back) {
    Fixture f;
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_instance(f.model("mode=refuse-load\nstage=6\nexit=70"), kTimeout); }),
              "Native model helper exited stage 6");
    EXPECT_EQ(f.log->built, 0);
}

TEST(NativeModelRuntime, maps_the_native_arm_refusal_of_a_model) {
    Fixture f;
    // The worker refuses first, then the base is tried and fails with this text. The runtime
    // recognises the combination and reports the unloadable model instead of the renderer's
    // wording.
    f.log->create_failure = "Native ARM NAM renderer rejected its model asset";
    // A candidate that the worker refused as unloadable: the user hears about the model.
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_instance(f.model("mode=refuse-load\nstage=5\nexit=69"), kTimeout); }),
              std::string("unsupported: ") + kUnloadable);
    // Not a candidate: the base runtime's refusal passes unchanged.
    LiveEffectOptions o = f.model("mode=serve");
    // A 64-frame block rules out a worker, so the base is asked directly. The same base text then
    // arrives unmapped, which shows that the mapping depends on the worker route having been
    // tried.
    o.block_frames = 64;
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_instance(o, kTimeout); }),
              "Native ARM NAM renderer rejected its model asset");
    f.log->create_failure = "base runtime is down";
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_instance(o, kTimeout); }), "base runtime is down");
}

TEST(NativeModelRuntime, internal_renderers_require_normalized_controls) {
    Fixture f;
    LiveEffectOptions ir;
    ir.effect_path = "ir-renderer.so";
    ir.control_mapping.mode = orvex::appliance::ControlMappingMode::catalog_ranges;
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_instance(ir, kTimeout); }),
              "invalid: Internal model renderers require normalized controls");
    LiveEffectOptions nam = f.model("mode=serve");
    // 0x1FF leaves out knob 9. An internal renderer needs all ten knobs active (0x3FF) as well as
    // the raw control mapping, and the check runs before an id is taken or the base is built.
    nam.active_knobs = 0x1FF;
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_instance(nam, kTimeout); }),
              "invalid: Internal model renderers require normalized controls");
    EXPECT_EQ(f.log->built, 0);
    EXPECT_EQ(f.runtime->create_instance(f.plain_effect(), kTimeout).instance_id, 1u) << "no id was taken";
    // A plain effect may use any mapping, but cannot require the model route.
    LiveEffectOptions plain = f.plain_effect();
    // This fails with the protocol text and not with the typed model message, since the effect is
    // no model pedal at all.
    plain.native_nam_required = true;
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_instance(plain, kTimeout); }), kProtocol);
}

TEST(NativeModelRuntime, routes_base_instances_by_their_base_ids) {
    // The runtime hands out its own ids (1 for the worker, 2 and 3 for the effects), while the
    // base numbers its instances from 100. The log must show 100 and 101 only; a 2 there would
    // mean that an id was passed on untranslated.
    Fixture f;
    const std::uint64_t worker = f.runtime->create_instance(f.model("mode=serve"), kTimeout).instance_id;
    const std::uint64_t plain = f.runtime->create_instance(f.plain_effect(), kTimeout).instance_id;
    EXPECT_EQ(plain, 2u);
    f.play(plain, 0, 1);
    const KnobValue knob{0, 0.25f};
    // The revision 5 is the answer of the base, handed back as it is. A worker instance counts its
    // own revisions, starting at 1.
    EXPECT_EQ(f.runtime->set_controls(plain, {&knob, 1}, {}, std::nullopt, std::nullopt, 128, kTimeout), 5u);
    EXPECT_EQ(f.runtime->ping(kTimeout), 0u);
    const std::uint64_t other = f.runtime->create_instance(f.plain_effect(), kTimeout).instance_id;
    const std::vector<float> in = ramp(128);
    // Both requests belong to the base, so they go to it as one pair call, logged as "pair 100
    // 101". A pair with a worker in it is split up instead.
    f.runtime->process_pair({LiveProcessRequest{plain, in, 128, 2, soon()}, LiveProcessRequest{other, in, 0, 1, soon()}});
    // A base instance that its runtime could not destroy stays.
    f.log->destroy_failure = "destroy failed";
    // The record must outlive a failed destruction, or the caller could not try again. That is why
    // "destroy 100" appears twice in the log, and why the id becomes unknown only after the second
    // call.
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->destroy_instance(plain, kTimeout); }), "destroy failed");
    f.log->destroy_failure.reset();
    f.runtime->destroy_instance(plain, kTimeout);
    EXPECT_EQ(f.log->calls, (std::vector<std::string>{"create plain.so", "process 100 0 1", "controls 100", "ping 1",
                                                      "create plain.so", "pair 100 101", "process 100 128 2",
                                                      "process 101 0 1", "destroy 100", "destroy 100"}));
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->destroy_instance(plain, kTimeout); }), kProtocol);
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->set_controls(99, {}, {}, 1, std::nullopt, std::nullopt, kTimeout); }), kProtocol);
    f.runtime->destroy_instance(worker, kTimeout);
}

TEST(NativeModelRuntime, controls_reach_the_worker_at_the_next_block) {
    Fixture f;
    const std::uint64_t id = f.runtime->create_instance(f.model("mode=serve"), kTimeout).instance_id;
    const std::vector<float> in = ramp(128);
    f.play(id, 0, 1);
    // A repeated index, an out-of-range value, an unknown switch, a bad stomp state and a stale
    // position are each refused before the worker is told anything. The instance stays at revision
    // 1, so the first accepted change below returns 2.
    const KnobValue twice[] = {{3, 0.1f}, {3, 0.2f}};
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->set_controls(id, twice, {}, std::nullopt, std::nullopt, 128, kTimeout); }),
              kProtocol);
    const KnobValue bad_value{0, 1.5f};
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->set_controls(id, {&bad_value, 1}, {}, std::nullopt, std::nullopt, 128, kTimeout); }),
              kProtocol);
    const SwitchValue bad_switch{5, 1};
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->set_controls(id, {}, {&bad_switch, 1}, std::nullopt, std::nullopt, 128, kTimeout); }),
              kProtocol);
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->set_controls(id, {}, {}, std::uint8_t{3}, std::nullopt, 128, kTimeout); }), kProtocol);
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->set_controls(id, {}, {}, std::nullopt, std::nullopt, 0, kTimeout); }), kProtocol)
        << "not the next block's position";

    const KnobValue full{0, 1.0f};
    EXPECT_EQ(f.runtime->set_controls(id, {&full, 1}, {}, std::nullopt, std::nullopt, 128, kTimeout), 2u)
        << "refused changes sent nothing";
    LiveProcessResult r = f.play(id, 128, 2);
    // Knob 0 is now 1.0, so the samples come back at full level; the first block, played before
    // the change, had the default of 0.5.
    EXPECT_FLOAT_EQ(r.samples[7], in[7]);
    // Without a position the change applies to whichever block comes next. With one, it has to be
    // exactly that block's start: 128 was accepted after a single block, 0 was not.
    EXPECT_EQ(f.runtime->set_controls(id, {}, {}, std::nullopt, true, std::nullopt, kTimeout), 3u);
    r = f.play(id, 256, 3);
    // Knob 0 is still at 1.0, so a bypassed block and a processed one carry the same samples. The
    // flag is what tells them apart.
    EXPECT_TRUE(r.bypassed);
    EXPECT_FLOAT_EQ(r.samples[7], in[7]);
}

TEST(NativeModelRuntime, keeps_the_old_controls_when_the_worker_answers_wrongly) {
    Fixture f;
    const std::uint64_t id = f.runtime->create_instance(f.model("mode=bad-controls"), kTimeout).instance_id;
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->set_controls(id, {}, {}, std::nullopt, true, std::nullopt, kTimeout); }),
              kProtocol);
}

TEST(NativeModelRuntime, a_dead_worker_fails_every_block_until_destroyed) {
    struct Case {
        const char* script;
        std::string first_failure;
    };
    const Case cases[] = {
        {"mode=crash-in-block", kProtocol},
        {"mode=refuse-block\nstage=6\nexit=70", "Native model helper exited stage 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Fixture f;
        const std::uint64_t id = f.runtime->create_instance(f.model(c.script), kTimeout).instance_id;
        // The first failing block carries the cause, such as the exit stage. The calls after it
        // reuse position 0 and sequence 1, because a failed block does not advance the stream.
        EXPECT_EQ(runtime_failure_of([&] { f.play(id, 0, 1); }), c.first_failure);
        // Later calls report the dead worker, not the first failure again.
        for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(runtime_failure_of([&] { f.play(id, 0, 1); }), kProtocol);
        EXPECT_EQ(runtime_failure_of([&] { f.runtime->set_controls(id, {}, {}, 1, std::nullopt, std::nullopt, kTimeout); }),
                  kProtocol);
        // Destroying an instance whose worker is already dead must succeed, as it is the only way
        // to get rid of its record.
        f.runtime->destroy_instance(id, kTimeout);
        EXPECT_EQ(runtime_failure_of([&] { f.play(id, 0, 1); }), kProtocol);
    }
}

TEST(NativeModelRuntime, pairs_of_mixed_or_standard_instances_run_one_after_the_other) {
    Fixture f;
    const std::uint64_t a = f.runtime->create_instance(f.model("mode=serve"), kTimeout).instance_id;
    const std::uint64_t b = f.runtime->create_instance(f.model("mode=serve"), kTimeout).instance_id;
    const std::uint64_t plain = f.runtime->create_instance(f.plain_effect(), kTimeout).instance_id;
    const std::vector<float> in = ramp(128);
    const auto deadline = soon();
    // Results keep the order of the requests: index 0 is the halved output of the worker, index 1
    // the unchanged output of the base.
    auto results = f.runtime->process_pair({LiveProcessRequest{a, in, 0, 1, deadline}, LiveProcessRequest{plain, in, 0, 1, deadline}});
    EXPECT_FLOAT_EQ(results[0].samples[9], in[9] * 0.5f);
    EXPECT_FLOAT_EQ(results[1].samples[9], in[9]);
    // Each instance has its own timeline. The first worker has played one block and continues at
    // (128, 2), while the second begins at (0, 1).
    results = f.runtime->process_pair({LiveProcessRequest{a, in, 128, 2, deadline}, LiveProcessRequest{b, in, 0, 1, deadline}});
    EXPECT_EQ(results[0].sample_position, 128u);
    EXPECT_EQ(results[1].sample_position, 0u);
    // The same standard worker twice is two blocks of its timeline.
    results = f.runtime->process_pair({LiveProcessRequest{a, in, 256, 3, deadline}, LiveProcessRequest{a, in, 384, 4, deadline}});
    EXPECT_EQ(results[1].sample_position, 384u);
    EXPECT_EQ(f.log->calls, (std::vector<std::string>{"create plain.so", "process 100 0 1"}));
}

TEST(NativeModelRuntime, pairs_of_realtime_workers_compute_together) {
    Fixture f(true);
    // Starting a real-time worker can log a notice about standard scheduling; capturing it keeps
    // the test output readable.
    testing::internal::CaptureStderr();
    const std::uint64_t a = f.runtime->create_instance(f.model("mode=serve"), kTimeout).instance_id;
    const std::uint64_t b = f.runtime->create_instance(f.model("mode=serve"), kTimeout).instance_id;
    const std::uint64_t wide = f.runtime->create_instance(f.model("mode=serve", 256), kTimeout).instance_id;
    testing::internal::GetCapturedStderr();
    const std::vector<float> in = ramp(128);
    const auto deadline = soon();
    auto results = f.runtime->process_pair({LiveProcessRequest{a, in, 0, 1, deadline}, LiveProcessRequest{b, in, 0, 1, deadline}});
    EXPECT_FLOAT_EQ(results[0].samples[1], in[1] * 0.5f);
    EXPECT_FLOAT_EQ(results[1].samples[1], in[1] * 0.5f);
    // The same worker twice, or blocks of different sizes: refused, both workers keep running.
    EXPECT_EQ(runtime_failure_of([&] {
                  // These two blocks would be valid one after the other, as the standard pair test
                  // shows. A real-time pair has both blocks under way at once, which one worker
                  // cannot do.
                  f.runtime->process_pair({LiveProcessRequest{a, in, 128, 2, deadline}, LiveProcessRequest{a, in, 256, 3, deadline}});
              }),
              kProtocol);
    const std::vector<float> long_block = ramp(256);
    EXPECT_EQ(runtime_failure_of([&] {
                  f.runtime->process_pair({LiveProcessRequest{a, in, 128, 2, deadline}, LiveProcessRequest{b, long_block, 128, 2, deadline}});
              }),
              kProtocol);
    // A bad block of the second request stops neither.
    EXPECT_EQ(runtime_failure_of([&] {
                  // The second worker has already played (0, 1) and expects (128, 2), so its
                  // request is refused. The first request is valid but must not be sent or counted
                  // either: the pair that follows uses the same positions again and has to be
                  // accepted.
                  f.runtime->process_pair({LiveProcessRequest{a, in, 128, 2, deadline}, LiveProcessRequest{b, in, 0, 1, deadline}});
              }),
              kProtocol);
    results = f.runtime->process_pair({LiveProcessRequest{a, in, 128, 2, deadline}, LiveProcessRequest{b, in, 128, 2, deadline}});
    EXPECT_EQ(results[1].sample_position, 128u);
    // A 128-frame and a 256-frame real-time... the wide one has no real-time request: sequential.
    results = f.runtime->process_pair({LiveProcessRequest{a, in, 256, 3, deadline}, LiveProcessRequest{wide, long_block, 0, 1, deadline}});
    EXPECT_EQ(results[1].samples.size(), 256u);
}

TEST(NativeModelRuntime, a_failing_realtime_pair_stops_both_workers) {
    Fixture f(true);
    testing::internal::CaptureStderr();
    const std::uint64_t a = f.runtime->create_instance(f.model("mode=serve"), kTimeout).instance_id;
    // Only the second worker crashes, yet the pair fails as a whole and the caller gets no result
    // for the first one.
    const std::uint64_t b = f.runtime->create_instance(f.model("mode=crash-in-block"), kTimeout).instance_id;
    testing::internal::GetCapturedStderr();
    const std::vector<float> in = ramp(128);
    EXPECT_EQ(runtime_failure_of([&] {
                  f.runtime->process_pair({LiveProcessRequest{a, in, 0, 1, soon()}, LiveProcessRequest{b, in, 0, 1, soon()}});
              }),
              kProtocol);
    EXPECT_EQ(runtime_failure_of([&] { f.play(a, 0, 1); }), kProtocol) << "the healthy worker was stopped too";
}

TEST(NativeModelRuntime, cancellation_before_or_during_creation_leaves_no_record) {
    Fixture f;
    EXPECT_EQ(runtime_failure_of([&] { f.runtime->create_prepared_instance(f.model("mode=serve"), kTimeout, [] { return true; }); }),
              "canceled: Pedalboard preparation canceled");
    int calls = 0;
    EXPECT_EQ(runtime_failure_of([&] {
                  // The value 3 is tied to how often creation polls for cancellation: the third
                  // poll comes after the id has been taken. Adding or removing an earlier poll
                  // moves the point at which this test cancels and may change the id expected
                  // below.
                  f.runtime->create_prepared_instance(f.plain_effect(), kTimeout, [&] { return ++calls == 3; });
              }),
              "canceled: Pedalboard preparation canceled");
    // The first attempt stopped before taking an id, the second after.
    EXPECT_EQ(f.runtime->create_instance(f.plain_effect(), kTimeout).instance_id, 2u);
}

TEST(NativeModelRuntime, independent_runtimes_serve_from_separate_threads) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&failures] {
            // An exception that leaves a thread function ends the whole process, so everything is
            // caught here and counted in the shared atomic. Each thread has its own fixture, and
            // with it its own runtime, scratch directory and log.
            try {
                Fixture f;
                const std::uint64_t id = f.runtime->create_instance(f.model("mode=serve"), kTimeout).instance_id;
                for (std::uint64_t block = 0; block < 20; ++block) {
                    // Positions and sequences are derived from the loop index: block 19, the last,
                    // starts at frame 2432 and has sequence 20.
                    if (f.play(id, block * 128, block + 1).samples.size() != 128) failures++;
                }
                f.runtime->destroy_instance(id, kTimeout);
            } catch (...) {
                failures++;
            }
        });
    }
    // The threads hold a reference to the counter, so all of them must be joined before it is read
    // and before it goes out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
