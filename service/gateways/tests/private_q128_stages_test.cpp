// Private Q128 stages: one private runtime per pedal made by the owner's factory, worker
// ids by creation order, burst admission, stereo pairs and failures charged to the
// owner's effect circuits.
#include "gateways/private_q128_stages.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "gateways/recovering_gateway.hpp"
#include "pedalboard/budget.hpp"
#include "scripted_runtime.hpp"

using namespace orvex::service;
using namespace orvex::test;
namespace appliance = orvex::appliance;

namespace {

// Holds the recovering gateway that the stages are made from, together with the script behind its
// runtimes. The constructor arguments are the limits the tests vary: whether the owner is native,
// how many workers it may have and how many failures open an effect's circuit.
struct Owner {
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<RecoveringRuntimeGateway> gateway;

    explicit Owner(bool native = true, std::uint16_t workers = 8, std::uint8_t effect_failures = 3) {
        gateway = std::make_shared<RecoveringRuntimeGateway>(
            [](std::string_view sha) {
                return appliance::ResolvedEffect{std::string(sha), "/effects/x", 100, {}};
            },
            scripted_factory(script), GatewayRecoveryLimits{workers, effect_failures, 3, 1000, native},
            RecoveringRuntimeGateway::AssetResolver{}, steady_gateway_clock(),
            RecoveringGatewayTiming{std::chrono::seconds(20), std::chrono::seconds(20), std::chrono::seconds(30)});
    }
    // A stage needs lanes x channels workers, so 4 stereo lanes already use up the default limit
    // of 8.
    std::shared_ptr<PrivateQ128StageGateway> stages(std::uint64_t lanes, std::uint8_t channels) {
        return RecoveringSharedGateway::make_private_q128_backend(gateway, lanes, channels);
    }
};

// The fields left at their defaults belong to the accepted profile too; the refusal test below
// changes one at a time. One shared effect means that the failures of an owner's lanes add up on
// one circuit.
GatewayCreateRequest quantum_request() {
    GatewayCreateRequest request;
    request.effect_sha256 = effect_a;
    request.block_frames = 128;
    return request;
}

struct Quantum {
    std::vector<float> samples = std::vector<float>(128, 0.25f);
    GatewayProcessRequest request;
    Quantum(std::uint64_t id, std::uint64_t sequence, std::uint64_t position) {
        request.instance_id = id;
        request.sequence = sequence;
        request.sample_position = position;
        // Zero is refused as a deadline, as the mono test shows, while 1 is accepted, so these
        // requests need no clock.
        request.deadline = 1;
        request.frames = 128;
        request.channels = 1;
        request.samples = samples;
    }
};

// Callers build both quanta inside the call expression. Such temporaries live until that
// expression ends, so their sample buffers outlast the stage call.
std::array<GatewayProcessRequest, 2> pair_of(const Quantum& a, const Quantum& b) {
    return {a.request, b.request};
}

}  // namespace

TEST(PrivateQ128Stages, are_made_only_for_a_native_owner_within_its_worker_limit) {
    Owner native;
    Owner shared(false);
    EXPECT_EQ(error_of([&] { shared.stages(1, 1); }), "Private Q128 lanes require the direct native owner");
    EXPECT_EQ(error_of([&] { RecoveringSharedGateway::make_private_q128_backend(nullptr, 1, 1); }),
              "Private Q128 lanes require the direct native owner");
    EXPECT_EQ(error_of([&] { native.stages(1, 3); }), "Private Q128 lanes require the direct native owner");
    EXPECT_EQ(error_of([&] { native.stages(0, 1); }), "Private Q128 lanes require the direct native owner");
    // 65 lanes would also break the limit of 8 workers, but the general refusal comes back: the
    // lane range is checked before capacity.
    EXPECT_EQ(error_of([&] { native.stages(65, 1); }), "Private Q128 lanes require the direct native owner");
    try {
        // 5 lanes x 2 channels = 10 workers against 8. This has its own exception type, which
        // carries both numbers.
        native.stages(5, 2);
        FAIL() << "expected a capacity refusal";
    } catch (const GraphCapacityError& e) {
        EXPECT_EQ(e.reason(), GraphCapacityReason::configured_limit);
        EXPECT_EQ(e.required_workers(), 10u);
        EXPECT_EQ(e.maximum_workers(), 8u);
    }
    // 4 x 2 = 8 meets the limit exactly and is allowed. The count of 0 below shows that making
    // stages starts no runtime; that waits for the first worker.
    EXPECT_NE(dynamic_cast<IndependentGraphStages*>(native.stages(4, 2).get()), nullptr);
    EXPECT_EQ(native.script->made, 0);
}

TEST(PrivateQ128Stages, a_mono_stage_gives_each_pedal_a_private_runtime_and_admits_only_the_full_set) {
    Owner owner;
    auto stages = owner.stages(3, 1);
    auto& gates = dynamic_cast<IndependentGraphStages&>(*stages);
    const std::vector<std::uint64_t> ids{1, 2, 3};
    EXPECT_EQ(stages->create_instance(quantum_request()).instance_id, 1u);
    EXPECT_EQ(stages->create_instance(quantum_request()).instance_id, 2u);
    // The two workers named here exist, but the third lane is still empty, so no burst is
    // admitted.
    EXPECT_FALSE(gates.allows_q128_burst(std::span(ids).first(2), 1));
    const GatewayInstanceInfo third = stages->create_instance(quantum_request());
    EXPECT_EQ(third.instance_id, 3u);
    EXPECT_EQ(third.block_frames, 128);
    EXPECT_EQ(owner.script->made, 3);
    EXPECT_EQ(owner.gateway->recovery_stats().runtime_generation, 0u);  // the shared runtime is untouched
    EXPECT_TRUE(gates.allows_q128_burst(ids, 1));
    // Admission also depends on the channel count and on the ids being in creation order, so a
    // complete set is refused with 2 channels or as 2, 1, 3.
    EXPECT_FALSE(gates.allows_q128_burst(ids, 2));
    EXPECT_FALSE(gates.allows_q128_burst(std::vector<std::uint64_t>{2, 1, 3}, 1));
    // All three lanes are taken. A fourth worker gets the same message as a request with a wrong
    // profile.
    EXPECT_EQ(error_of([&] { stages->create_instance(quantum_request()); }),
              "Invalid private native Q128 worker profile");

    // The caller's timeline goes to each lane unchanged.
    Quantum q(2, 9, 1024);
    const GatewayProcessResult result = stages->process_block(q.request);
    EXPECT_EQ(result.sequence, 9u);
    EXPECT_EQ(result.sample_position, 1024u);
    EXPECT_EQ(result.samples.at(0), 0.5f);
    const auto calls = owner.script->calls_of("process");
    ASSERT_EQ(calls.size(), 1u);
    // The script numbers runtimes from 1 in the order they are made, so worker 2 of a mono stage
    // sits on runtime 2.
    EXPECT_EQ(calls[0].runtime, 2);
    EXPECT_EQ(calls[0].sequence, 9u);
    EXPECT_EQ(calls[0].position, 1024u);

    Quantum late(1, 1, 0);
    late.request.deadline = 0;
    EXPECT_EQ(error_of([&] { stages->process_block(late.request); }), "Invalid private native Q128 audio or deadline");
    EXPECT_EQ(error_of([&] { stages->process_block(Quantum(4, 1, 0).request); }), "Unknown private native worker");

    GatewayControlRequest change;
    change.instance_id = 3;
    change.client_revision = 4;
    change.effective_sample_position = 128;
    change.knobs = {{2, 0.5f}};
    const GatewayControlResult controls = stages->set_controls(change);
    // The two revisions are separate: the client's 4 comes back as sent, while the engine reports
    // its own.
    EXPECT_EQ(controls.engine_state_revision, 2u);
    EXPECT_EQ(controls.client_revision, 4u);

    stages->destroy_instance(2);
    EXPECT_EQ(owner.script->destroyed, 1);
    EXPECT_FALSE(gates.allows_q128_burst(ids, 1));
    // An id that once had a worker is "absent", while 4 above and 0 below, which never had one,
    // are "unknown". Destroying an absent worker again does nothing; destroying an unknown one
    // throws.
    EXPECT_EQ(error_of([&] { stages->process_block(Quantum(2, 10, 1152).request); }),
              "Private native worker is absent");
    EXPECT_NO_THROW(stages->destroy_instance(2));
    EXPECT_EQ(error_of([&] { stages->destroy_instance(0); }), "Unknown private native worker");
    // Drops the stage, and with it the runtimes of workers 1 and 3, which makes 3 with the one
    // destroyed above. The gates reference must not be used after this.
    stages.reset();
    EXPECT_EQ(owner.script->destroyed, 3);
}

// Workers 1 and 2 share runtime 1, and workers 3 and 4 share runtime 2. A turn has to name both
// workers of one lane, with matching positions.
TEST(PrivateQ128Stages, a_stereo_stage_pairs_two_workers_on_one_lane_runtime) {
    Owner owner;
    auto stages = owner.stages(2, 2);
    for (std::uint64_t id = 1; id <= 4; ++id) EXPECT_EQ(stages->create_instance(quantum_request()).instance_id, id);
    EXPECT_EQ(owner.script->made, 2);
    EXPECT_TRUE(dynamic_cast<IndependentGraphStages&>(*stages).allows_q128_burst(std::vector<std::uint64_t>{1, 2, 3, 4}, 2));

    EXPECT_EQ(error_of([&] { stages->process_block(Quantum(1, 1, 0).request); }),
              "A private stereo stage requires a paired turn");
    // Workers 2 and 3 are neighbours by id but sit on different lanes. The next case has the right
    // lane, but positions 0 and 128.
    EXPECT_EQ(error_of([&] { stages->process_pair(pair_of(Quantum(2, 1, 0), Quantum(3, 1, 0))); }),
              "Invalid private native stereo turn");
    EXPECT_EQ(error_of([&] { stages->process_pair(pair_of(Quantum(3, 1, 0), Quantum(4, 1, 128))); }),
              "Invalid private native stereo turn");
    // The refusals come from the stage itself, before a runtime is called.
    EXPECT_TRUE(owner.script->calls_of("pair").empty());

    const auto results = stages->process_pair(pair_of(Quantum(3, 5, 512), Quantum(4, 5, 512)));
    EXPECT_EQ(results[1].sequence, 5u);
    EXPECT_EQ(results[1].sample_position, 512u);
    const auto calls = owner.script->calls_of("pair");
    // One paired turn is logged as two calls, one for each instance on the runtime.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].runtime, 2);
    EXPECT_NE(calls[0].instance, calls[1].instance);

    // The lane's runtime lives until both of its workers are gone.
    stages->destroy_instance(3);
    EXPECT_EQ(owner.script->destroyed, 0);
    // Worker 4 is still there, but half a lane cannot run a turn.
    EXPECT_EQ(error_of([&] { stages->process_pair(pair_of(Quantum(3, 6, 640), Quantum(4, 6, 640))); }),
              "Private native worker is absent");
    stages->destroy_instance(4);
    EXPECT_EQ(owner.script->destroyed, 1);
}

TEST(PrivateQ128Stages, refuse_workers_outside_the_quantum_profile) {
    Owner owner;
    auto stages = owner.stages(2, 1);
    std::vector<std::function<void(GatewayCreateRequest&)>> edits = {
        [](GatewayCreateRequest& r) { r.block_frames = 64; }, [](GatewayCreateRequest& r) { r.channels = 2; },
        [](GatewayCreateRequest& r) { r.sample_rate = 48000; }, [](GatewayCreateRequest& r) { r.bypass = true; }};
    for (const auto& edit : edits) {
        GatewayCreateRequest request = quantum_request();
        edit(request);
        EXPECT_EQ(error_of([&] { stages->create_instance(request); }), "Invalid private native Q128 worker profile");
    }
    EXPECT_THROW(stages->create_prepared_instance(quantum_request(), [] { return true; }), GraphPreparationCanceled);
    // The runtime polls the callback too.
    int polls = 0;
    // The callback answers false on the first poll and true from the second on, so the creation
    // gets past one check before it is cancelled.
    EXPECT_THROW(stages->create_prepared_instance(quantum_request(), [&] { return ++polls > 1; }),
                 GraphPreparationCanceled);
    // A cancelled preparation is not a fault of the effect, so it is not charged to the circuit.
    EXPECT_EQ(owner.gateway->recovery_stats().isolated_instance_failures, 0u);

    // A stereo lane puts two instances on one runtime, so a runtime that admits only 1 is refused
    // at the first worker, not at the second.
    owner.script->edit([](Script& s) { s.maximum_instances = 1; });
    auto stereo = owner.stages(1, 2);
    EXPECT_EQ(error_of([&] { stereo->create_instance(quantum_request()); }),
              "Native stage factory cannot admit the complete stage");
    owner.script->edit([](Script& s) { s.maximum_instances = 2; });
    // The refusal used up no worker id and left the stage usable, so numbering still starts at 1.
    EXPECT_EQ(stereo->create_instance(quantum_request()).instance_id, 1u);
    EXPECT_EQ(stereo->create_instance(quantum_request()).instance_id, 2u);
}

TEST(PrivateQ128Stages, failures_cost_the_lane_and_count_against_the_owners_circuit) {
    // Two failures open the circuit here instead of the default three.
    Owner owner(true, 8, 2);
    auto stages = owner.stages(2, 2);
    EXPECT_EQ(stages->create_instance(quantum_request()).instance_id, 1u);
    owner.script->edit([](Script& s) { s.repeat_ids = true; });
    // The second worker of the lane comes back with the first one's id: the lane is lost.
    EXPECT_EQ(error_of([&] { stages->create_instance(quantum_request()); }),
              "Native stage factory returned an invalid worker identity");
    // The whole lane goes, including worker 1, which had been created without trouble. That is why
    // the pair below finds its worker absent.
    EXPECT_EQ(owner.script->destroyed, 1);
    EXPECT_EQ(owner.gateway->recovery_stats().isolated_instance_failures, 1u);
    EXPECT_EQ(error_of([&] { stages->process_pair(pair_of(Quantum(1, 1, 0), Quantum(2, 1, 0))); }),
              "Private native worker is absent");

    // A new owner, so the failure above does not count towards this circuit.
    Owner second(true, 8, 2);
    auto mono = second.stages(2, 1);
    mono->create_instance(quantum_request());
    // Makes the runtime answer with a position other than the one requested. This is the first of
    // the two failures.
    second.script->edit([](Script& s) { s.position_skew = 1; });
    EXPECT_EQ(error_of([&] { mono->process_block(Quantum(1, 1, 0).request); }),
              "Private native worker returned a foreign position");
    second.script->edit([](Script& s) {
        s.position_skew = 0;
        s.control_failures = 1;
    });
    GatewayControlRequest change;
    change.instance_id = 1;
    // The second failure, which opens the circuit. The error comes from the lane's own runtime, so
    // the wrong position before it did not stop the lane.
    EXPECT_EQ(error_of([&] { mono->set_controls(change); }), "scripted control failure");
    EXPECT_EQ(second.gateway->recovery_stats().isolated_instance_failures, 2u);
    // The second lane is still free, so it is the open circuit that refuses this worker.
    EXPECT_EQ(error_of([&] { mono->create_instance(quantum_request()); }), "effect recovery circuit is open");
    EXPECT_EQ(second.gateway->recovery_stats().circuit_rejections, 1u);
    // The shared gateway sees the same circuit.
    GatewayCreateRequest shared = quantum_request();
    EXPECT_EQ(error_of([&] { second.gateway->create_instance(shared); }),
              "effect recovery circuit is open; explicit service relaunch is required");

    // A failed destroy loses the lane's runtime and reports the failure.
    second.script->edit([](Script& s) { s.destroy_failures = 1; });
    // The error reaches the caller, yet the runtime counts as destroyed and the worker as gone, so
    // the repeat below does not throw.
    EXPECT_EQ(error_of([&] { mono->destroy_instance(1); }), "scripted destroy failure");
    EXPECT_EQ(second.script->destroyed, 1);
    EXPECT_NO_THROW(mono->destroy_instance(1));
}

TEST(PrivateQ128Stages, lanes_run_in_parallel_on_their_own_runtimes) {
    Owner owner;
    constexpr std::uint64_t lanes = 4;
    auto stages = owner.stages(lanes, 1);
    for (std::uint64_t n = 0; n < lanes; ++n) stages->create_instance(quantum_request());
    // Holds the threads until all four have arrived, so that their turns overlap.
    std::latch start(lanes);
    std::vector<std::future<void>> work;
    for (std::uint64_t id = 1; id <= lanes; ++id) {
        // std::launch::async is needed: deferred tasks would run one by one inside get(), and the
        // first would wait at the latch forever. id is captured by value because the loop changes
        // it.
        work.push_back(std::async(std::launch::async, [&, id] {
            start.arrive_and_wait();
            for (std::uint64_t n = 0; n < 50; ++n) {
                Quantum q(id, n + 1, n * 128);
                // Each worker keeps its own timeline, 0, 128, 256 and so on, so a result from
                // another turn of the same lane would show. The burst check that follows reads the
                // stage while other lanes are processing.
                EXPECT_EQ(stages->process_block(q.request).sample_position, n * 128);
                (void)dynamic_cast<IndependentGraphStages&>(*stages).allows_q128_burst(
                    std::vector<std::uint64_t>{1, 2, 3, 4}, 1);
            }
        }));
    }
    // get() waits for each thread and rethrows what it threw, so the call count, 4 x 50 = 200, is
    // read after the work is done.
    for (auto& w : work) w.get();
    EXPECT_EQ(owner.script->calls_of("process").size(), lanes * 50);
}
