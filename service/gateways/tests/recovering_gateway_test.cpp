// The recovering shared gateway over scripted runtimes: cold start, instance timelines,
// failures told apart by ping, recovery with re-created instances, circuits, controls,
// pairs, the idle stop on a manual clock, and its concurrency with the lifecycle thread.
#include "gateways/recovering_gateway.hpp"

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "pedalboard/model_renderers.hpp"
#include "scripted_runtime.hpp"

using namespace orvex::service;
using namespace orvex::test;
namespace appliance = orvex::appliance;
namespace model_renderers = orvex::appliance::model_renderers;

namespace {

// Sixty-four repeated hex digits have the shape of a SHA-256, and the different letters keep
// effects and assets apart in paths and circuit keys.
const std::string effect_b(64, 'b');
const std::string asset_sha(64, 'c');

// Hands back the hash it was asked for, because the gateway refuses a resolver that answers with
// another identity. The path built from the hash and the size 4096 are fixed so that tests can
// find them again in the options a runtime receives.
RecoveringRuntimeGateway::EffectResolver resolver() {
    return [](std::string_view sha) {
        return appliance::ResolvedEffect{std::string(sha), "/effects/" + std::string(sha), 4096, {}};
    };
}

// Copies slot, hash, kind and size from the reference, since a changed field counts as a changed
// identity; only the path is new.
RecoveringRuntimeGateway::AssetResolver asset_resolver() {
    return [](const appliance::AssetReference& r) {
        return appliance::ResolvedAsset{r.slot, r.sha256, r.kind, r.size_bytes, "/assets/" + r.sha256};
    };
}

// The fixed values are four workers and an idle timeout of 1000 ms, which the idle-stop tests
// count against with the manual clock. Tests that need a circuit to open quickly lower one of the
// two failure limits.
GatewayRecoveryLimits limits(std::uint8_t effect_failures = 3, std::uint8_t recoveries = 3, bool native = false) {
    return {4, effect_failures, recoveries, 1000, native};
}

// Turn deadlines far beyond any scheduling delay of a loaded test machine.
const RecoveringGatewayTiming relaxed{std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(30)};

// The test keeps its own hold on the script and the clock and so steers what the gateway sees
// while it runs. The gateway is the last member, so it is released first, while the fixture still
// holds the other two.
struct Fixture {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<ManualGatewayClock> clock = std::make_shared<ManualGatewayClock>();
    std::shared_ptr<RecoveringRuntimeGateway> gateway;

    explicit Fixture(GatewayRecoveryLimits l = limits()) {
        gateway = std::make_shared<RecoveringRuntimeGateway>(resolver(), scripted_factory(script), l, asset_resolver(),
                                                             clock, relaxed);
    }
};

// The lifecycle thread takes the runtime lock for a moment whenever it is woken, and a
// busy lock reads as active; an idle gateway reads inactive once the thread waits again.
bool settles_inactive(const RecoveringRuntimeGateway& gateway) {
    // The number of tries is bounded, so a gateway that stays active fails the caller's
    // expectation instead of hanging the test run.
    for (int attempt = 0; attempt < 1000000; ++attempt) {
        if (!gateway.lifecycle_runtime_active()) return true;
        std::this_thread::yield();
    }
    return false;
}

// Builds a valid request that tests then spoil or extend. Several expectations lean on these exact
// controls: knobs 0 and 3 correspond to the mask 0x009, and the recovery test merges its changes
// into knob 3 and switch 1.
GatewayCreateRequest request_for(const std::string& sha, std::uint16_t frames = 128) {
    GatewayCreateRequest request;
    request.effect_sha256 = sha;
    request.block_frames = frames;
    request.knobs = {{0, 0.25f}, {3, 0.5f}};
    request.switches = {{1, 2}};
    request.stomp = 1;
    return request;
}

// Keeps the audio next to the request that will carry it. The samples are put into the request
// just before the call, so a test can still alter them, for example to plant a NaN.
struct Block {
    std::vector<float> samples;
    GatewayProcessRequest request;
};

Block block(std::uint64_t id, std::uint64_t sequence, std::uint64_t position, std::uint16_t frames = 128) {
    Block b;
    b.samples.assign(frames, 0.5f);
    b.request.instance_id = id;
    b.request.sequence = sequence;
    b.request.sample_position = position;
    b.request.deadline = 1;
    b.request.frames = frames;
    b.request.channels = 1;
    return b;
}

// Sends one block and returns once the gateway has answered. The local block outlives the call, so
// its samples stay valid for as long as the gateway works on them.
GatewayProcessResult process(RecoveringRuntimeGateway& gateway, std::uint64_t id, std::uint64_t sequence,
                             std::uint64_t position, std::uint16_t frames = 128) {
    Block b = block(id, sequence, position, frames);
    b.request.samples = b.samples;
    return gateway.process_block(b.request);
}

}  // namespace

TEST(RecoveringGateway, refuses_an_invalid_configuration) {
    auto script = std::make_shared<Script>();
    // Each row spoils one field and leaves the rest valid: too many workers, no allowed effect
    // failure, no allowed recovery, then an idle timeout too short and one too long.
    const std::vector<GatewayRecoveryLimits> bad = {
        {129, 3, 3, 1000, false}, {4, 0, 3, 1000, false}, {4, 3, 0, 1000, false},
        {4, 3, 3, 99, false},     {4, 3, 3, 600001, false}};
    for (const auto& l : bad) {
        SCOPED_TRACE(l.maximum_workers);
        EXPECT_EQ(error_of([&] { RecoveringRuntimeGateway(resolver(), scripted_factory(script), l, {}); }),
                  "recovering gateway configuration is invalid");
    }
    // The effect resolver and the runtime factory are both required. The asset resolver may be
    // empty, and is missed only once a request names an asset.
    EXPECT_EQ(error_of([&] { RecoveringRuntimeGateway({}, scripted_factory(script), limits(), {}); }),
              "recovering gateway configuration is invalid");
    EXPECT_EQ(error_of([&] { RecoveringRuntimeGateway(resolver(), {}, limits(), {}); }),
              "recovering gateway configuration is invalid");
    // Zero workers is turned down by the scheduler's own limit check, hence the different message.
    EXPECT_EQ(error_of([&] { RecoveringRuntimeGateway(resolver(), scripted_factory(script), {0, 3, 3, 1000}, {}); }),
              "invalid fair scheduler limits");
    // None of the refused configurations got as far as calling the factory for a runtime.
    EXPECT_EQ(script->made, 0);
}

TEST(RecoveringGateway, cold_starts_on_the_first_create_and_reports_the_profile) {
    Fixture f;
    // A gateway starts without a runtime. Waiting here lets the lifecycle thread go back to sleep
    // before the idle state is read.
    EXPECT_TRUE(settles_inactive(*f.gateway));
    EXPECT_TRUE(f.gateway->recovery_stats().runtime_idle);
    f.script->in_flight = 5;
    GatewayCreateRequest request = request_for(effect_a);
    request.abi = "direct-v2";
    const GatewayInstanceInfo info = f.gateway->create_instance(request);
    EXPECT_EQ(info.instance_id, 1u);
    EXPECT_EQ(info.effect_sha256, effect_a);
    EXPECT_EQ(info.detected_abi, "direct-v2");
    EXPECT_EQ(info.sample_rate, 44100u);
    EXPECT_EQ(info.block_frames, 128);
    EXPECT_EQ(info.pipeline_latency_samples, 256);
    EXPECT_EQ(info.maximum_in_flight_blocks, 2);  // the runtime's five are capped
    EXPECT_EQ(info.channels, 1);
    // Ids count up from 1 across effects, and the second create joins the running runtime. That is
    // why two instances go with one cold start, one generation and one runtime made.
    EXPECT_EQ(f.gateway->create_instance(request_for(effect_b)).instance_id, 2u);

    const auto stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.cold_start_attempts, 1u);
    EXPECT_EQ(stats.cold_start_successes, 1u);
    EXPECT_EQ(stats.runtime_generation, 1u);
    EXPECT_EQ(stats.active_instances, 2u);
    EXPECT_TRUE(stats.runtime_available);
    EXPECT_FALSE(stats.runtime_idle);
    EXPECT_TRUE(f.gateway->lifecycle_runtime_active());
    EXPECT_EQ(f.script->made, 1);
    // Each live instance is one client of the scheduler, so admissions follow the instance count.
    EXPECT_EQ(f.gateway->scheduler_stats().admitted_clients, 2);

    // The first entry belongs to the first create. The knobs are a list of index and value pairs,
    // so position 1 holds knob 3, not knob 1.
    const appliance::LiveEffectOptions& options = f.script->created_options.at(0);
    EXPECT_EQ(options.effect_path, "/effects/" + effect_a);
    EXPECT_EQ(options.effect_size, 4096u);
    EXPECT_EQ(options.abi, appliance::EffectAbi::direct_v2);
    ASSERT_EQ(options.knobs.size(), 2u);
    EXPECT_EQ(options.knobs[1].index, 3);
    ASSERT_EQ(options.switches.size(), 1u);
    EXPECT_EQ(options.switches[0].state, 2);
}

TEST(RecoveringGateway, keeps_the_client_timeline_contiguous_and_restarts_nothing_on_refusal) {
    Fixture f;
    const std::uint64_t id = f.gateway->create_instance(request_for(effect_a)).instance_id;
    // 2^40 ns is about 1,100 seconds, while 32 bits of nanoseconds end near 4.3 seconds. The
    // reported processing time therefore has to stop at the maximum instead of wrapping round to a
    // small number.
    f.script->round_trip_ns = std::int64_t{1} << 40;
    // The first block may start anywhere and fixes the client's origin. After block 41 at 9000
    // with 128 frames, the only block accepted next is 42 at 9128.
    const GatewayProcessResult first = process(*f.gateway, id, 41, 9000);
    EXPECT_EQ(first.sequence, 41u);
    EXPECT_EQ(first.sample_position, 9000u);
    EXPECT_EQ(first.frames, 128);
    EXPECT_EQ(first.channels, 1);
    EXPECT_NE(first.completed_at, 0u);
    EXPECT_EQ(first.processing_ns, std::numeric_limits<std::uint32_t>::max());
    ASSERT_EQ(first.samples.size(), 128u);
    // The input is 0.5 throughout, so 1.0 shows that the samples came out of the runtime and were
    // not merely echoed.
    EXPECT_EQ(first.samples[0], 1.0f);

    // One call skips a sequence number, the other repeats a position. Neither refusal uses up a
    // place, so block 42 at 9128 is still accepted afterwards.
    EXPECT_EQ(error_of([&] { process(*f.gateway, id, 43, 9128); }), "plugin PROCESS timeline is not contiguous");
    EXPECT_EQ(error_of([&] { process(*f.gateway, id, 42, 9000); }), "plugin PROCESS timeline is not contiguous");
    // The position advances by the frames really sent, not by the block size given at creation:
    // 9128 + 64 = 9192 is where block 43 must start.
    EXPECT_NO_THROW(process(*f.gateway, id, 42, 9128, 64));
    EXPECT_NO_THROW(process(*f.gateway, id, 43, 9192));
    EXPECT_EQ(error_of([&] { process(*f.gateway, 99, 1, 0); }), "gateway instance timeline is absent");

    // Six calls were made and three arrived: the gaps and the unknown instance are stopped before
    // the runtime. The client's 9000, 9128 and 9192 become 0, 128 and 192 here.
    const auto calls = f.script->calls_of("process");
    ASSERT_EQ(calls.size(), 3u);  // the runtime's own timeline starts at 1 and 0
    EXPECT_EQ(calls[0].sequence, 1u);
    EXPECT_EQ(calls[0].position, 0u);
    EXPECT_EQ(calls[1].sequence, 2u);
    EXPECT_EQ(calls[1].position, 128u);
    EXPECT_EQ(calls[2].position, 192u);
}

TEST(RecoveringGateway, an_instance_failure_while_the_runtime_answers_isolates_the_instance) {
    // With a limit of one, a single failure is enough to open the effect's circuit.
    Fixture f(limits(1));
    const std::uint64_t id = f.gateway->create_instance(request_for(effect_a)).instance_id;
    // Only the one process call fails and the runtime still answers a ping, so the gateway blames
    // the instance and keeps the shared runtime.
    f.script->process_failures = 1;
    EXPECT_EQ(error_of([&] { process(*f.gateway, id, 1, 0); }), "scripted process failure");
    // The failed instance stays known but gets no more turns. This block is next in order, so it
    // is the instance's state that refuses it and not its timeline.
    EXPECT_EQ(error_of([&] { process(*f.gateway, id, 2, 128); }), "gateway instance awaits recovery");
    auto stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.isolated_instance_failures, 1u);
    EXPECT_EQ(stats.shared_runtime_failures, 0u);
    EXPECT_TRUE(stats.runtime_available);

    // The failed effect's circuit is open now; other effects still start.
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
              "effect recovery circuit is open; explicit service relaunch is required");
    EXPECT_EQ(f.gateway->recovery_stats().circuit_rejections, 1u);
    EXPECT_NO_THROW(f.gateway->create_instance(request_for(effect_b)));

    // Destroying the failed instance frees its place in the runtime, once.
    f.gateway->destroy_instance(id);
    // Destroying twice, or destroying an id that was never given out, is accepted quietly and
    // sends nothing to the runtime.
    f.gateway->destroy_instance(id);
    f.gateway->destroy_instance(12345);
    EXPECT_EQ(f.script->calls_of("destroy").size(), 1u);
    EXPECT_EQ(f.gateway->recovery_stats().active_instances, 1u);
}

TEST(RecoveringGateway, recovers_a_failed_runtime_with_every_instance_at_the_next_create) {
    Fixture f;
    const std::uint64_t id = f.gateway->create_instance(request_for(effect_a)).instance_id;
    process(*f.gateway, id, 7, 700);
    // A control change, merged into the stored options, is what the re-created instance gets.
    GatewayControlRequest change;
    change.instance_id = id;
    change.client_revision = 1;
    // The change must sit on the next block boundary: block 7 started at 700 and had 128 frames,
    // which gives 828.
    change.effective_sample_position = 828;
    change.knobs = {{3, 0.75f}, {6, 0.1f}};
    change.switches = {{1, 0}, {4, 1}};
    change.stomp = 0;
    // Creation counts as revision 1, so the first accepted change yields 2.
    EXPECT_EQ(f.gateway->set_controls(change).engine_state_revision, 2u);

    // A dead runtime fails the ping as well as the block, which turns the failure from one of the
    // instance into one of the shared runtime.
    f.script->edit([](Script& s) { s.dead = true; });
    EXPECT_EQ(error_of([&] { process(*f.gateway, id, 8, 828); }), "scripted runtime does not answer");
    auto stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.shared_runtime_failures, 1u);
    EXPECT_FALSE(stats.runtime_available);
    // Failed is a different state from idle although both lack a runtime. The difference decides
    // whether the next create runs as a recovery or as a cold start.
    EXPECT_FALSE(stats.runtime_idle);
    EXPECT_EQ(f.script->destroyed, 1);
    EXPECT_EQ(error_of([&] { process(*f.gateway, id, 9, 956); }), "gateway instance awaits recovery");

    f.script->edit([](Script& s) { s.dead = false; });
    // The create first rebuilds the runtime and instance 1 in it, then makes its own instance. The
    // id sequence runs on across runtimes, so the new one is 2.
    const std::uint64_t other = f.gateway->create_instance(request_for(effect_b)).instance_id;
    EXPECT_EQ(other, 2u);
    stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.recovery_attempts, 1u);
    EXPECT_EQ(stats.recovery_successes, 1u);
    EXPECT_EQ(stats.reconstructed_instances, 1u);
    EXPECT_EQ(stats.runtime_generation, 2u);
    EXPECT_TRUE(stats.runtime_available);

    // Entry 0 is the first creation, entry 1 the rebuilt instance, which is made ahead of the new
    // effect's instance.
    const appliance::LiveEffectOptions& rebuilt = f.script->created_options.at(1);
    EXPECT_EQ(rebuilt.effect_sha256, effect_a);
    EXPECT_EQ(rebuilt.stomp, 0);
    EXPECT_EQ(rebuilt.active_knobs, 0x3FF);
    // The merge goes by index: knob 0 keeps 0.25, knob 3 is overwritten with 0.75 and knob 6 is
    // added, which makes three. In the same way switch 1 drops to 0 and switch 4 joins it.
    ASSERT_EQ(rebuilt.knobs.size(), 3u);
    EXPECT_EQ(rebuilt.knobs[1].value, 0.75f);
    EXPECT_EQ(rebuilt.knobs[2].index, 6);
    ASSERT_EQ(rebuilt.switches.size(), 2u);
    EXPECT_EQ(rebuilt.switches[0].state, 0);

    // The client goes on where it was (blocks refused by the runtime still took their
    // place on the client's timeline); the new runtime sees a fresh timeline.
    EXPECT_EQ(error_of([&] { process(*f.gateway, id, 9, 956); }), "plugin PROCESS timeline is not contiguous");
    // Blocks 8 at 828 and 9 at 956 failed but were counted, so sending 9 again is a repeat and the
    // next valid block is 10 at 956 + 128 = 1084.
    EXPECT_NO_THROW(process(*f.gateway, id, 10, 1084));
    const auto calls = f.script->calls_of("process");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().runtime, 2);
    EXPECT_EQ(calls.back().sequence, 1u);
    EXPECT_EQ(calls.back().position, 0u);
    change.client_revision = 2;
    // The block at 1084 ends at 1212. The revision goes on to 3 although the runtime is new, so a
    // client does not see its revisions fall back.
    change.effective_sample_position = 1212;
    EXPECT_EQ(f.gateway->set_controls(change).engine_state_revision, 3u);
}

TEST(RecoveringGateway, failed_cold_starts_and_recoveries_open_their_circuits) {
    Fixture f(limits(3, 1));
    // Two empty answers cover exactly two attempts: the cold start and the recovery after it. From
    // then on the factory would deliver a runtime.
    f.script->factory_nulls = 2;
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
              "shared runtime factory returned no runtime");
    auto stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.cold_start_failures, 1u);
    EXPECT_EQ(stats.shared_runtime_failures, 1u);  // the create's handler found no runtime
    EXPECT_FALSE(stats.runtime_idle);
    // A create that fails gives its scheduler client back; otherwise repeated failures would fill
    // the limited worker places.
    EXPECT_EQ(f.gateway->scheduler_stats().admitted_clients, 0);

    // The failed cold start left the gateway failed and not idle, so the same call is now a
    // recovery. Its failure uses up the limit of one.
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
              "shared runtime factory returned no runtime");
    stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.recovery_attempts, 1u);
    EXPECT_EQ(stats.recovery_failures, 1u);
    // The circuit belongs to the runtime and not to an effect, so another effect is refused too,
    // and asking again does not close it. The attempt count stays at 1 and no runtime is made
    // although the factory could now supply one.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_b)); }),
                  "shared runtime recovery circuit is open; service relaunch is required");
    }
    EXPECT_EQ(f.gateway->recovery_stats().recovery_attempts, 1u);
    EXPECT_EQ(f.script->made, 0);
    EXPECT_TRUE(settles_inactive(*f.gateway));
}

TEST(RecoveringGateway, a_recovery_that_changes_a_profile_fails_and_discards_the_runtime) {
    Fixture f;
    const std::uint64_t id = f.gateway->create_instance(request_for(effect_a)).instance_id;
    f.script->edit([](Script& s) { s.dead = true; });
    // This failing block makes the gateway discard the first runtime; without it the next create
    // would find nothing to recover.
    EXPECT_ANY_THROW(process(*f.gateway, id, 1, 0));
    f.script->edit([](Script& s) {
        s.dead = false;
        // The re-created instance now comes back with a different in-flight count. A client has
        // already been told the earlier profile, so the gateway gives up the recovery instead of
        // changing it silently.
        s.in_flight = 2;
    });
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_b)); }),
              "reconstructed appliance instance changed its negotiated profile");
    const auto stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.recovery_failures, 1u);
    EXPECT_EQ(stats.reconstructed_instances, 0u);
    EXPECT_FALSE(stats.runtime_available);
    // The first runtime went with the failed block, the second with the failed recovery, so none
    // is left over.
    EXPECT_EQ(f.script->made, 2);
    EXPECT_EQ(f.script->destroyed, 2);
}

TEST(RecoveringGateway, create_failures_are_counted_only_when_they_are_the_effects_own) {
    // With a limit of two, the sequence below shows which failures count: two unsupported effects
    // add nothing, the wrong sample rate is the first, the scripted failure the second, and the
    // fifth create meets an open circuit.
    Fixture f(limits(2));
    f.script->raw_unsupported = true;
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
              "A local effect does not have a supported Veltrix entrypoint or DSP version.");
    f.script->edit([](Script& s) {
        s.raw_unsupported = false;
        s.model_unsupported = true;
    });
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
              "This NAM model could not be loaded. Choose a different model.");
    auto stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.isolated_instance_failures, 0u);
    EXPECT_EQ(stats.shared_runtime_failures, 0u);
    // The running runtime with nothing live arms its idle stop after a failed create.
    EXPECT_TRUE(stats.idle_stop_armed);

    // A runtime that misreports the profile: the instance it made is destroyed again.
    f.script->edit([](Script& s) {
        s.model_unsupported = false;
        s.reported_rate = 48000;
    });
    // The runtime reports 48000 Hz, but the gateway works at 44100. The instance already exists by
    // the time this is noticed, so it has to be destroyed or it would keep a place in the runtime.
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
              "appliance changed or invalidated the requested effect profile");
    EXPECT_EQ(f.script->calls_of("destroy").size(), 1u);
    f.script->edit([](Script& s) { s.create_failures = 1; });
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }), "scripted create failure");
    stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.isolated_instance_failures, 2u);
    // Each failed create arms the idle stop and the next one cancels it. Of the four creates so
    // far the first had nothing to cancel, which leaves three.
    EXPECT_EQ(stats.idle_stop_cancellations, 3u);
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
              "effect recovery circuit is open; explicit service relaunch is required");
    EXPECT_EQ(f.gateway->scheduler_stats().admitted_clients, 0);
}

TEST(RecoveringGateway, cancellation_is_checked_before_and_inside_the_runtime) {
    Fixture f;
    // Cancellation that is already set is seen before a runtime is made, so it costs no cold
    // start.
    EXPECT_THROW(f.gateway->create_prepared_instance(request_for(effect_a), [] { return true; }),
                 GraphPreparationCanceled);
    EXPECT_EQ(f.script->made, 0);
    int polls = 0;
    // The first polls pass, the runtime's own poll cancels.
    EXPECT_THROW(f.gateway->create_prepared_instance(request_for(effect_a), [&] { return ++polls > 4; }),
                 GraphPreparationCanceled);
    // The count pins how often a create asks: four polls answer false and the fifth stops it, with
    // none after that. A poll added to or removed from this path changes the number, and the
    // threshold above has to move with it.
    EXPECT_EQ(polls, 5);
    // A cancellation is the caller's choice and does not count against the effect. It uses up no
    // id either, as the next create still gets 1.
    EXPECT_EQ(f.gateway->recovery_stats().isolated_instance_failures, 0u);
    EXPECT_EQ(f.gateway->create_prepared_instance(request_for(effect_a), [] { return false; }).instance_id, 1u);
}

TEST(RecoveringGateway, refuses_requests_that_break_the_create_rules) {
    Fixture f;
    const appliance::AssetReference ir{0, asset_sha, "ir", 1000};
    struct Case {
        const char* text;
        std::function<void(GatewayCreateRequest&)> edit;
    };
    // Each case spoils one rule of a fresh valid request. Knob 10 lies just past the ten knobs 0
    // to 9. The file asset is refused for its ABI, since this gateway does have an asset catalog.
    // "ABC" is not a 64-digit lowercase hash.
    const std::vector<Case> cases = {
        {"Invalid initial knob index", [](GatewayCreateRequest& r) { r.knobs.push_back({10, 0.5f}); }},
        {"Initial knob values do not match their active mask",
         [](GatewayCreateRequest& r) {
             r.control_mapping.mode = appliance::ControlMappingMode::constructor_defaults;
             // The mask names knob 0 only, while the request carries values for knobs 0 and 3.
             r.active_knobs = 0x001;
         }},
        {"Internal model renderers require normalized controls",
         [](GatewayCreateRequest& r) {
             r.effect_sha256 = std::string(model_renderers::nam_renderer_identity());
             r.control_mapping.mode = appliance::ControlMappingMode::constructor_defaults;
             // 0x009 is bits 0 and 3, exactly the knobs supplied. The mask check therefore passes
             // and the renderer's own rule is the one that refuses.
             r.active_knobs = 0x009;
         }},
        {"unsupported effect ABI", [](GatewayCreateRequest& r) { r.abi = "direct-v3"; }},
        {"The bundled Cabinet IR requires one typed slot-0 WAV",
         [](GatewayCreateRequest& r) { r.effect_sha256 = std::string(model_renderers::second_ir_renderer_identity()); }},
        {"File assets require direct-v2 and an asset catalog",
         [&](GatewayCreateRequest& r) { r.assets = {ir}; }},
        {"Invalid asset hash", [](GatewayCreateRequest& r) { r.assets = {{0, "ABC", "ir", 10}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        GatewayCreateRequest request = request_for(effect_a);
        c.edit(request);
        EXPECT_EQ(error_of([&] { f.gateway->create_instance(request); }), c.text);
    }
    // All of these refusals leave no runtime made and no scheduler client behind.
    EXPECT_EQ(f.script->made, 0);
    EXPECT_EQ(f.gateway->scheduler_stats().admitted_clients, 0);

    // The bundled cabinet IR with its slot-0 WAV reaches the runtime with the resolved path.
    GatewayCreateRequest cabinet = request_for(std::string(model_renderers::second_ir_renderer_identity()));
    // The same renderer was refused above without an asset. It needs both this ABI and the WAV in
    // slot 0 to get through.
    cabinet.abi = "direct-v2";
    cabinet.assets = {ir};
    EXPECT_NO_THROW(f.gateway->create_instance(cabinet));
    ASSERT_EQ(f.script->created_options.back().assets.size(), 1u);
    EXPECT_EQ(f.script->created_options.back().assets[0].path, "/assets/" + asset_sha);

    // Resolvers that change what was asked for.
    RecoveringRuntimeGateway lying(
        [](std::string_view) { return appliance::ResolvedEffect{std::string(64, 'f'), "/x", 1, {}}; },
        scripted_factory(f.script), limits(),
        [](const appliance::AssetReference& r) {
            // One byte more than the reference states is enough to count as another asset.
            return appliance::ResolvedAsset{r.slot, r.sha256, r.kind, r.size_bytes + 1, "/y"};
        });
    EXPECT_EQ(error_of([&] { lying.create_instance(request_for(effect_a)); }),
              "Effect resolver changed the requested identity");
    EXPECT_EQ(error_of([&] { lying.resolve_assets({ir}); }), "Asset resolver changed identity");
    // A gateway without an asset catalog is valid. It fails only when there is something to
    // resolve, so an empty list passes.
    RecoveringRuntimeGateway bare(resolver(), scripted_factory(f.script), limits(), {});
    EXPECT_EQ(error_of([&] { bare.resolve_assets({ir}); }), "No asset catalog configured");
    EXPECT_NO_THROW(bare.resolve_assets({}));
    EXPECT_EQ(bare.resolve_effect(effect_a), 4096u);
}

TEST(RecoveringGateway, circuit_keys_name_the_effect_its_route_assets_and_controls) {
    GatewayCreateRequest request = request_for(effect_a);
    // The assets are given with slot 3 first, but the key lists slot 0 first. The order in a
    // request therefore cannot split one effect's failures over two circuits.
    request.assets = {{3, std::string(64, 'd'), "asset", 7}, {0, asset_sha, "ir", 1000}};
    EXPECT_EQ(RecoveringRuntimeGateway::circuit_key(request),
              effect_a + "|legacy-compatible|0:ir:" + asset_sha + ":1000|3:asset:" + std::string(64, 'd') + ":7");
    request.assets.clear();
    request.native_nam_required = true;
    // Controls enter the key only for a mapping other than the default, as the first key shows.
    // Knob values, switches and stomp are absent from it, so turning a knob does not get a client
    // past an open circuit.
    request.control_mapping.mode = appliance::ControlMappingMode::constructor_defaults;
    EXPECT_EQ(RecoveringRuntimeGateway::circuit_key(request),
              effect_a + "|native-required|controls:" + appliance::control_mapping_fingerprint(request.control_mapping));
}

TEST(RecoveringGateway, control_changes_keep_their_contract_and_the_block_boundary) {
    Fixture f;
    GatewayCreateRequest mapped = request_for(effect_b);
    // Only knobs 0 and 3 have ranges, in step with the mask 0x009 below. Clients still send
    // normalized values, so 1.0 on knob 3 is accepted as the top of its range.
    mapped.control_mapping = {appliance::ControlMappingMode::catalog_ranges, effect_b, "guid-1", "3", {{0, 0.0f, 10.0f}, {3, -1.0f, 1.0f}}};
    mapped.active_knobs = 0x009;
    const std::uint64_t ranged = f.gateway->create_instance(mapped).instance_id;
    const std::uint64_t raw = f.gateway->create_instance(request_for(effect_a)).instance_id;

    const auto change = [&](std::uint64_t id, std::vector<GatewayKnobValue> knobs, std::uint64_t position) {
        GatewayControlRequest request;
        request.instance_id = id;
        request.client_revision = 5;
        request.effective_sample_position = position;
        request.knobs = std::move(knobs);
        request.stomp = 2;
        return f.gateway->set_controls(request);
    };
    struct Case {
        std::uint64_t id;
        std::vector<GatewayKnobValue> knobs;
        const char* text;
    };
    // The raw instance refuses an index past 9, a value that is not finite and a knob named twice.
    // The mapped one refuses knob 1, which its mask lacks, and 1.5, which is not normalized.
    const std::vector<Case> refusals = {
        {raw, {{10, 0.5f}}, "Knob update is outside its control contract"},
        {raw, {{2, std::numeric_limits<float>::infinity()}}, "Knob update is outside its control contract"},
        {raw, {{2, 0.1f}, {2, 0.2f}}, "Knob update is outside its control contract"},
        {ranged, {{1, 0.5f}}, "Knob update is outside its control contract"},
        {ranged, {{3, 1.5f}}, "Mapped knob must be normalized"},
        {77, {}, "gateway instance timeline is absent"},
    };
    // A refused change leaves the timeline unset. That is why the mapped instance, refused here at
    // position 0, can still take its origin at 512 below.
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(error_of([&] { change(c.id, c.knobs, 0); }), c.text);
    }

    // Before the first block a change fixes the client position; after it, blocks start there.
    const GatewayControlResult result = change(ranged, {{3, 1.0f}}, 512);
    EXPECT_EQ(result.instance_id, ranged);
    EXPECT_EQ(result.client_revision, 5u);
    EXPECT_EQ(result.effective_sample_position, 512u);
    EXPECT_EQ(result.engine_state_revision, 2u);
    // No block has run since the change at 512, so 512 is still the next boundary. Once a block of
    // 128 frames has passed, 640 is right and the same change is accepted.
    EXPECT_EQ(error_of([&] { change(ranged, {}, 640); }), "plugin control is not on the next block boundary");
    EXPECT_EQ(error_of([&] { process(*f.gateway, ranged, 1, 0); }), "plugin PROCESS timeline is not contiguous");
    EXPECT_NO_THROW(process(*f.gateway, ranged, 1, 512));
    EXPECT_EQ(change(ranged, {}, 640).engine_state_revision, 3u);

    // Two changes were accepted and two arrived, so the refused ones stayed in the gateway. The
    // client's 512 and 640 are 0 and 128 here.
    const auto calls = f.script->calls_of("controls");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].position, 0u);  // the runtime's own timeline
    EXPECT_EQ(calls[1].position, 128u);
    EXPECT_EQ(calls[1].stomp, std::optional<std::uint8_t>(2));

    // A revision of 0 cannot follow the 1 an instance starts with. The gateway takes it as a
    // failure of the instance, and the second call is refused for that state without being counted
    // again.
    f.script->edit([](Script& s) { s.revision_override = 0; });
    EXPECT_EQ(error_of([&] { change(raw, {}, 0); }), "appliance returned an invalid state revision");
    EXPECT_EQ(error_of([&] { change(raw, {}, 0); }), "gateway instance awaits recovery");
    EXPECT_EQ(f.gateway->recovery_stats().isolated_instance_failures, 1u);
}

TEST(RecoveringGateway, a_pair_is_checked_whole_and_runs_as_one_runtime_turn) {
    Fixture f;
    const std::uint64_t left = f.gateway->create_instance(request_for(effect_a)).instance_id;
    const std::uint64_t right = f.gateway->create_instance(request_for(effect_b)).instance_id;
    std::array<Block, 2> blocks{block(left, 1, 0), block(right, 1, 0)};
    // Attaches the samples anew at each call, so edits made to the blocks in between are the ones
    // the gateway checks.
    const auto pair = [&] {
        std::array<GatewayProcessRequest, 2> requests{blocks[0].request, blocks[1].request};
        requests[0].samples = blocks[0].samples;
        requests[1].samples = blocks[1].samples;
        return f.gateway->process_pair(requests);
    };

    // Each attempt below spoils only the right-hand block: the same instance twice, 64 frames
    // against 128, an unknown id, a NaN sample and sequence 0.
    blocks[1].request.instance_id = left;
    EXPECT_EQ(error_of(pair), "invalid paired gateway instances or shape");
    blocks[1] = block(right, 1, 0, 64);
    EXPECT_EQ(error_of(pair), "invalid paired gateway instances or shape");
    blocks[1] = block(99, 1, 0);
    EXPECT_EQ(error_of(pair), "paired gateway instance is absent");
    blocks[1] = block(right, 1, 0);
    blocks[1].samples[5] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(error_of(pair), "paired gateway audio or timeline is invalid");
    blocks[1] = block(right, 0, 0);
    EXPECT_EQ(error_of(pair), "paired gateway audio or timeline is invalid");
    // The valid left block was not run on its own in any of these cases, so a refused pair leaves
    // neither half ahead of the other.
    EXPECT_TRUE(f.script->calls_of("pair").empty());

    // The refused pairs fixed no origin, so the right instance may still begin at block 3 and
    // position 384 while the left begins at 1 and 0. The two timelines need not agree.
    blocks[1] = block(right, 3, 384);
    const auto results = pair();
    EXPECT_EQ(results[0].sequence, 1u);
    EXPECT_EQ(results[1].sequence, 3u);
    EXPECT_EQ(results[1].sample_position, 384u);
    EXPECT_EQ(results[0].completed_at, results[1].completed_at);
    // The script records one call for each member, so two entries stand for one pair.
    EXPECT_EQ(f.script->calls_of("pair").size(), 2u);
    // Both timelines moved on.
    EXPECT_NO_THROW(process(*f.gateway, left, 2, 128));
    EXPECT_NO_THROW(process(*f.gateway, right, 4, 512));

    // One scripted failure is enough to fail both instances, since they share the turn; hence a
    // count of two.
    f.script->process_failures = 1;
    blocks = {block(left, 3, 256), block(right, 5, 640)};
    EXPECT_EQ(error_of(pair), "scripted process failure");
    EXPECT_EQ(f.gateway->recovery_stats().isolated_instance_failures, 2u);
    // These are the correct next blocks, at 256 + 128 = 384 and 640 + 128 = 768, so only the
    // pending recovery can be the reason for refusal.
    blocks = {block(left, 4, 384), block(right, 6, 768)};
    EXPECT_EQ(error_of(pair), "paired gateway instance awaits recovery");
}

// A turn is one operation of the gateway's scheduler: serialised with every other turn
// and counted. It runs on the scheduler thread even when nothing else runs or waits, so an
// uncontended block has the scheduler thread's policy too.
TEST(RecoveringGateway, graph_turns_run_as_scheduler_turns_and_hint_only_imminent_native_quanta) {
    Fixture f(limits(3, 3, true));
    const std::uint64_t id = f.gateway->create_instance(request_for(effect_a)).instance_id;
    EXPECT_TRUE(f.gateway->schedules_graph_turns());
    std::thread::id ran_on;
    f.gateway->process_turn(id, [&] {
        ran_on = std::this_thread::get_id();
        // A node call from inside the turn runs nested, at once.
        process(*f.gateway, id, 1, 0);
    });
    // The caller waits while its turn runs on another thread, so code in a turn must not rely on
    // the calling thread's locals.
    EXPECT_NE(ran_on, std::this_thread::get_id());
    // An unknown instance is reported with an exception type of its own, and the refused turn is
    // not part of the five operations counted below.
    EXPECT_THROW(f.gateway->process_turn(42, [] {}), std::out_of_range);

    // Audio deadlines are absolute steady-clock times in nanoseconds. They are taken from the real
    // clock, not from the fixture's manual one.
    const auto ns_from_now = [](std::chrono::milliseconds ahead) {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              (std::chrono::steady_clock::now() + ahead).time_since_epoch())
                                              .count());
    };
    // Three turns that each miss the conditions for a realtime hint: 256 frames instead of 128, a
    // deadline 20 ms away, and one long past. No activation and no rejection may be counted for
    // them.
    f.gateway->process_audio_turn(id, 256, ns_from_now(std::chrono::milliseconds(5)), [] {});
    f.gateway->process_audio_turn(id, 128, ns_from_now(std::chrono::milliseconds(20)), [] {});
    f.gateway->process_audio_turn(id, 128, 1, [] {});
    const auto stats = f.gateway->scheduler_stats();
    EXPECT_EQ(stats.realtime_activations + stats.realtime_rejections, 0u);
    EXPECT_EQ(stats.scheduled_operations, 5u);  // create, turn and three audio turns; nested calls run inline
}

TEST(RecoveringGateway, stops_an_idle_runtime_after_its_timeout_unless_a_create_comes_first) {
    Fixture f;
    const std::uint64_t id = f.gateway->create_instance(request_for(effect_a)).instance_id;
    f.gateway->destroy_instance(id);
    EXPECT_EQ(f.script->calls_of("destroy").size(), 1u);
    auto stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.idle_stop_arms, 1u);
    EXPECT_TRUE(stats.idle_stop_armed);
    EXPECT_EQ(stats.active_instances, 0u);

    // Not yet due: a create cancels it.
    f.clock->advance(std::chrono::milliseconds(999));
    // Moving the manual clock is not enough by itself; this call has the gateway look at the time
    // again.
    f.gateway->clock_advanced();
    const std::uint64_t again = f.gateway->create_instance(request_for(effect_a)).instance_id;
    stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.idle_stop_cancellations, 1u);
    EXPECT_FALSE(stats.idle_stop_armed);
    EXPECT_EQ(f.script->made, 1);

    f.gateway->destroy_instance(again);
    // The timeout starts afresh with this destroy: armed at 999 ms, it falls due at 1999 ms, which
    // this step reaches exactly.
    f.clock->advance(std::chrono::milliseconds(1000));
    f.gateway->clock_advanced();
    // The lifecycle thread destroys the runtime in its own time, so the test waits for that before
    // it reads the statistics.
    f.script->wait_destroyed(1);
    // The lifecycle thread finishes its bookkeeping under the runtime lock.
    EXPECT_TRUE(settles_inactive(*f.gateway));
    stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.idle_stop_completions, 1u);
    EXPECT_TRUE(stats.runtime_idle);
    EXPECT_FALSE(stats.runtime_available);
    EXPECT_FALSE(stats.idle_stop_armed);

    // The next create is a cold start again.
    EXPECT_NO_THROW(f.gateway->create_instance(request_for(effect_b)));
    stats = f.gateway->recovery_stats();
    // An idle stop is not a failure, so starting again counts as a cold start and not as a
    // recovery. The generation still goes up, because the runtime is a new one.
    EXPECT_EQ(stats.cold_start_successes, 2u);
    EXPECT_EQ(stats.runtime_generation, 2u);
}

TEST(RecoveringGateway, lifecycle_inspection_and_statistics_never_wait_for_a_busy_runtime) {
    Fixture f;
    const std::uint64_t id = f.gateway->create_instance(request_for(effect_a)).instance_id;
    f.gateway->destroy_instance(id);
    const std::uint64_t kept = f.gateway->create_instance(request_for(effect_a)).instance_id;
    // The runtime is failed and its last instance destroyed, so the create below has to recover a
    // runtime with no instance to rebuild.
    f.script->edit([](Script& s) { s.dead = true; });
    EXPECT_ANY_THROW(process(*f.gateway, kept, 1, 0));
    f.script->edit([](Script& s) { s.dead = false; });
    f.gateway->destroy_instance(kept);
    EXPECT_TRUE(settles_inactive(*f.gateway));

    // A create that recovers the runtime (nothing is left to re-create) hangs inside the
    // new runtime while it holds the runtime lock.
    f.script->create_gate.arm();
    auto create = std::async(std::launch::async, [&] { return f.gateway->create_instance(request_for(effect_b)); });
    // From here on the create surely holds the runtime lock. A query that waited for the lock
    // would hang, since the gate is opened only after both queries.
    f.script->create_gate.wait_entered();
    EXPECT_TRUE(f.gateway->lifecycle_runtime_active());
    (void)f.gateway->recovery_stats();  // statistics do not wait either
    f.script->create_gate.open();
    // Fetching the result passes on an exception from the other thread. It has to come after the
    // gate is opened, or both sides would wait for each other.
    EXPECT_NO_THROW(create.get());
    EXPECT_EQ(f.gateway->recovery_stats().recovery_successes, 1u);
}

TEST(RecoveringGateway, concurrent_instances_are_served_fairly_and_safely) {
    Fixture f({8, 3, 3, 1000, false});
    constexpr int clients = 4;
    constexpr int blocks = 40;
    std::vector<std::future<void>> work;
    for (int c = 0; c < clients; ++c) {
        // The client number is captured by value because the loop changes it while the tasks run.
        work.push_back(std::async(std::launch::async, [&, c] {
            const std::uint64_t id = f.gateway->create_instance(request_for(c % 2 ? effect_a : effect_b)).instance_id;
            for (int n = 0; n < blocks; ++n) {
                const GatewayProcessResult result = process(*f.gateway, id, n + 1, std::uint64_t(n) * 128);
                EXPECT_EQ(result.sequence, std::uint64_t(n + 1));
                GatewayControlRequest change;
                change.instance_id = id;
                // After block n + 1 the timeline stands at (n + 1) * 128; for the first block that
                // is 128. Changes and blocks can alternate without a gap in this way.
                change.effective_sample_position = std::uint64_t(n + 1) * 128;
                change.knobs = {{1, 0.5f}};
                (void)f.gateway->set_controls(change);
                (void)f.gateway->recovery_stats();
                (void)f.gateway->lifecycle_runtime_active();
            }
            f.gateway->destroy_instance(id);
        }));
    }
    // Waits for the clients and rethrows what any of them threw, so the totals are read only after
    // all work is done.
    for (auto& w : work) w.get();
    const auto stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.active_instances, 0u);
    // Four creates may race for the first start, but only one performs it. The manual clock stands
    // still, so an idle stop cannot fall due between clients and cause a second start.
    EXPECT_EQ(stats.cold_start_successes, 1u);
    // Four clients with 40 blocks each make 160 calls, none lost and none doubled.
    EXPECT_EQ(f.script->calls_of("process").size(), std::size_t(clients * blocks));
    EXPECT_TRUE(stats.idle_stop_armed);
}

TEST(RecoveringGateway, an_instance_destroyed_while_it_is_being_rebuilt_is_destroyed_again_in_the_new_runtime) {
    Fixture f;
    const std::uint64_t id = f.gateway->create_instance(request_for(effect_a)).instance_id;
    f.script->edit([](Script& s) { s.dead = true; });
    EXPECT_ANY_THROW(process(*f.gateway, id, 1, 0));
    f.script->edit([](Script& s) { s.dead = false; });

    // The recovery hangs while it re-creates the instance.
    f.script->create_gate.arm();
    auto create = std::async(std::launch::async, [&] { return f.gateway->create_instance(request_for(effect_b)); });
    f.script->create_gate.wait_entered();
    // Two blocks of the instance fill its scheduler queue behind the recovery ...
    const auto queued = [&](std::uint16_t count) {
        while (f.gateway->scheduler_stats().queued_operations < count) std::this_thread::yield();
    };
    // Block 1 failed but kept its place, so 2 at 128 and 3 at 256 are in order. The error is
    // turned into text inside the task, for comparison later.
    auto first = std::async(std::launch::async, [&] { return error_of([&] { process(*f.gateway, id, 2, 128); }); });
    // Waiting for each block to show up in the queue fixes the order 2, then 3, and makes sure
    // that both are queued before the destroy begins.
    queued(1);
    auto second = std::async(std::launch::async, [&] { return error_of([&] { process(*f.gateway, id, 3, 256); }); });
    queued(2);
    // ... so its destroy cannot queue its turn: it removes the record and releases the
    // client (which cancels the blocks), then waits for the runtime lock to count the
    // instance out.
    auto destroy = std::async(std::launch::async, [&] { f.gateway->destroy_instance(id); });
    // The cancellations prove that the destroy has already removed the record and released the
    // client. Opening the gate earlier could let the recovery finish first, and the case would not
    // be tested.
    EXPECT_EQ(first.get(), "scheduled operation canceled with its client");
    EXPECT_EQ(second.get(), "scheduled operation canceled with its client");
    f.script->create_gate.open();
    EXPECT_EQ(create.get().instance_id, 2u);
    destroy.get();

    const auto stats = f.gateway->recovery_stats();
    EXPECT_EQ(stats.recovery_successes, 1u);
    // The rebuilt instance had lost its owner by the time it was ready, so it is not counted as
    // reconstructed. The one active instance is the newly created one.
    EXPECT_EQ(stats.reconstructed_instances, 0u);
    EXPECT_EQ(stats.active_instances, 1u);
    const auto destroyed = f.script->calls_of("destroy");
    ASSERT_EQ(destroyed.size(), 1u);
    // The single destroy goes to the second runtime, for the instance just rebuilt there; without
    // it that instance would keep a place no client can free.
    EXPECT_EQ(destroyed[0].runtime, 2);
    EXPECT_EQ(destroyed[0].instance, 1u);
}

TEST(RecoveringGateway, cold_starts_that_keep_failing_open_the_cold_start_circuit) {
    Fixture f(limits(3, 2));
    // Running total of destroyed runtimes, since the wait below takes a total and not the number
    // per round.
    int stopped = 0;
    // One round fails a cold start, lets the next create succeed as a recovery, and then idles the
    // runtime out. Going back to idle matters: only from there is the next create a cold start
    // again.
    const auto fail_cold_start_then_recover_and_idle = [&] {
        f.script->edit([](Script& s) { s.factory_nulls = 1; });
        EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
                  "shared runtime factory returned no runtime");
        const std::uint64_t id = f.gateway->create_instance(request_for(effect_a)).instance_id;  // a recovery
        f.gateway->destroy_instance(id);
        f.clock->advance(std::chrono::milliseconds(1000));
        f.gateway->clock_advanced();
        f.script->wait_destroyed(++stopped);
        EXPECT_TRUE(settles_inactive(*f.gateway));
    };
    fail_cold_start_then_recover_and_idle();
    // The second round brings the failed cold starts to the limit of two. The successful
    // recoveries in between have not reset that count.
    fail_cold_start_then_recover_and_idle();
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
              "shared runtime cold-start circuit is open; service relaunch is required");
    // The refused cold start leaves the gateway failed, so this create takes the recovery path.
    // That circuit is open as well, although both recoveries succeeded.
    EXPECT_EQ(error_of([&] { f.gateway->create_instance(request_for(effect_a)); }),
              "shared runtime recovery circuit is open; service relaunch is required");
    const auto stats = f.gateway->recovery_stats();
    // Still two attempts: the refused create did not reach the factory.
    EXPECT_EQ(stats.cold_start_attempts, 2u);
    EXPECT_EQ(stats.cold_start_failures, 2u);
    EXPECT_EQ(stats.cold_start_successes, 0u);
    EXPECT_EQ(stats.recovery_successes, 2u);
    EXPECT_EQ(stats.idle_stop_completions, 2u);
    // The refused cold start is counted beside the two factory failures, which makes three.
    EXPECT_EQ(stats.shared_runtime_failures, 3u);
}
