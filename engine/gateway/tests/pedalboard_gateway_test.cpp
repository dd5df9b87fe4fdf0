#include "gateway/pedalboard_gateway.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "gateway/runtime_gateways.hpp"
#include "pedalboard/model_renderers.hpp"
#include "platform/testing/error_of.hpp"
#include "recording_backend.hpp"

namespace orvex::pedalboard {
struct BudgetLockForTests {
    static std::mutex& of(const Budget& budget) { return budget.mutex_; }
};
}  // namespace orvex::pedalboard

using orvex::pedalboard::BlockResult;
using orvex::pedalboard::BurstQuantum;
using orvex::pedalboard::Node;
using orvex::pedalboard::PreparedGraph;
using orvex::pedalboard::Resources;
using orvex::pedalboard::Snapshot;
using orvex::service::GatewayCreateRequest;
using orvex::service::GatewayProcessRequest;
using orvex::service::GraphCapacityError;
using orvex::service::GraphPreparationCanceled;
using orvex::service::PedalboardGateway;
using namespace orvex::test;
namespace model_renderers = orvex::appliance::model_renderers;

namespace {

// Lanes of a private Q128 graph: a recording backend that is also a stage gateway.
class TestStageGateway : public orvex::service::PrivateQ128StageGateway {
public:
    RecordingBackend lanes;
    std::uint64_t resolve_effect(const std::string& sha) override { return lanes.resolve_effect(sha); }
    orvex::service::GatewayInstanceInfo create_instance(const GatewayCreateRequest& r) override {
        return lanes.create_instance(r);
    }
    orvex::service::GatewayProcessResult process_block(const GatewayProcessRequest& r) override {
        return lanes.process_block(r);
    }
    orvex::service::GatewayControlResult set_controls(const orvex::service::GatewayControlRequest& r) override {
        return lanes.set_controls(r);
    }
    void destroy_instance(std::uint64_t id) override { lanes.destroy_instance(id); }
    bool allows_q128_burst(std::span<const std::uint64_t> ids, std::uint8_t channels) const override {
        return lanes.allows_q128_burst(ids, channels);
    }
};

// A recovering gateway stand-in: plain work goes to a recording backend.
class TestRecoveringGateway : public orvex::service::RecoveringSharedGateway {
public:
    explicit TestRecoveringGateway(bool native) : RecoveringSharedGateway({32, 3, 3, 30000, native}) {}
    RecordingBackend shared;
    std::atomic<int> lane_requests{0};
    std::shared_ptr<TestStageGateway> last_stage;

    bool lifecycle_runtime_active() const override { return true; }
    std::uint64_t resolve_effect(const std::string& sha) override { return shared.resolve_effect(sha); }
    orvex::service::GatewayInstanceInfo create_instance(const GatewayCreateRequest& r) override {
        return shared.create_instance(r);
    }
    orvex::service::GatewayProcessResult process_block(const GatewayProcessRequest& r) override {
        return shared.process_block(r);
    }
    orvex::service::GatewayControlResult set_controls(const orvex::service::GatewayControlRequest& r) override {
        return shared.set_controls(r);
    }
    void destroy_instance(std::uint64_t id) override { shared.destroy_instance(id); }

protected:
    std::shared_ptr<orvex::service::PrivateQ128StageGateway> create_private_q128_lanes(
        std::shared_ptr<RecoveringSharedGateway>, std::uint64_t, std::uint8_t) override {
        ++lane_requests;
        last_stage = std::make_shared<TestStageGateway>();
        return last_stage;
    }
};

const Resources capacity{32, 32ull * (64ull << 20), 32};

std::unique_ptr<PedalboardGateway> make_gateway(std::shared_ptr<orvex::service::EffectGatewayBackend> backend,
                                                bool cabinet_ir = false,
                                                PedalboardGateway::BackendFactory isolated = {}) {
    return std::make_unique<PedalboardGateway>(std::move(backend), capacity, unit_cost, false, 8, true,
                                               std::move(isolated), cabinet_ir);
}

GatewayCreateRequest legacy_request() {
    GatewayCreateRequest request;
    request.effect_sha256 = gain_effect;
    request.block_frames = 128;
    return request;
}

GatewayProcessRequest block_for(std::uint64_t id, std::uint64_t sequence, const std::vector<float>& samples,
                                std::uint8_t channels = 1) {
    GatewayProcessRequest request;
    request.instance_id = id;
    request.sequence = sequence;
    request.sample_position = (sequence - 1) * 128;
    request.deadline = 1;
    request.frames = 128;
    request.channels = channels;
    request.samples = samples;
    return request;
}

std::shared_ptr<const Snapshot> graph_of(std::size_t nodes, std::uint8_t channels = 1) {
    return Snapshot::create(gain_chain(nodes), channels, 128);
}

}  // namespace

TEST(PedalboardGateway, refuses_invalid_policies) {
    auto backend = std::make_shared<RecordingBackend>();
    EXPECT_EQ(error_of([&] { PedalboardGateway g(backend, {129, 1, 1}, unit_cost, false, 8, false, {}, false); }),
              "invalid service graph policy");
    EXPECT_EQ(error_of([&] { PedalboardGateway g(backend, capacity, {}, false, 8, false, {}, false); }),
              "invalid service graph policy");
    EXPECT_EQ(error_of([&] { PedalboardGateway g(nullptr, capacity, unit_cost, false, 8, false, {}, false); }),
              "invalid service graph policy");
    for (std::uint16_t ceiling : {0, 17}) {
        EXPECT_EQ(error_of([&] { PedalboardGateway g(backend, capacity, unit_cost, false, ceiling, false, {}, false); }),
                  "invalid appliance ceiling");
    }
    EXPECT_EQ(error_of([&] { PedalboardGateway g(backend, {0, 1, 1}, unit_cost, false, 8, false, {}, false); }),
              "graph budget must be positive");
    const auto limits = make_gateway(backend)->graph_limits();
    EXPECT_EQ(limits.maximum_nodes, 64);
    EXPECT_EQ(limits.maximum_workers, 32);
    EXPECT_FALSE(limits.native_nam);
    EXPECT_EQ(limits.per_appliance_workers, 8);
    EXPECT_TRUE(limits.machine_scaled);
    EXPECT_EQ(limits.capacity_generation, 1u);
    EXPECT_EQ(limits.graph_gateway_version, 1u);
}

TEST(PedalboardGateway, owns_legacy_instances_under_its_own_ids) {
    auto backend = std::make_shared<RecordingBackend>();
    auto gateway = make_gateway(backend);
    auto two_channels = legacy_request();
    two_channels.channels = 2;
    EXPECT_EQ(error_of([&] { gateway->create_instance(two_channels); }), "legacy service instance must be mono");

    backend->return_zero_id = true;
    EXPECT_EQ(error_of([&] { gateway->create_instance(legacy_request()); }), "backend returned no instance");
    EXPECT_EQ(gateway->budget()->used(), Resources{});
    EXPECT_EQ(gateway->lifecycle_session_count(), 0u);
    backend->return_zero_id = false;

    const auto first = gateway->create_instance(legacy_request());
    const auto second = gateway->create_instance(legacy_request());
    EXPECT_EQ(first.instance_id, 1u);
    EXPECT_EQ(second.instance_id, 2u);
    EXPECT_EQ(gateway->budget()->used().workers, 2u);

    const std::vector<float> samples(128, 0.5f);
    const auto result = gateway->process_block(block_for(2, 1, samples));
    EXPECT_EQ(result.samples[0], 1.0f);
    EXPECT_EQ(backend->processed.back(), backend->created.back().id);  // the inner id, not ours

    orvex::service::GatewayControlRequest control;
    control.instance_id = 2;
    control.client_revision = 1;
    const auto ack = gateway->set_controls(control);
    EXPECT_EQ(ack.instance_id, 2u);
    EXPECT_EQ(gateway->scheduler_stats().scheduled_operations, 2u);

    gateway->destroy_instance(1);
    EXPECT_EQ(error_of([&] { gateway->destroy_instance(1); }), "unknown service-owned instance");
    EXPECT_EQ(gateway->budget()->used().workers, 1u);
    EXPECT_EQ(gateway->create_instance(legacy_request()).instance_id, 3u);  // ids are never reused
}

TEST(PedalboardGateway, a_failed_inner_destruction_quarantines_the_instance) {
    auto backend = std::make_shared<RecordingBackend>();
    auto gateway = make_gateway(backend);
    const auto info = gateway->create_instance(legacy_request());
    backend->throw_on_destroy = true;
    gateway->destroy_instance(info.instance_id);
    EXPECT_EQ(gateway->budget()->quarantined().workers, 1u);
    EXPECT_EQ(gateway->budget()->used().workers, 1u);
}

TEST(PedalboardGateway, refuses_invalid_estimates_before_reserving) {
    auto backend = std::make_shared<RecordingBackend>();
    PedalboardGateway gateway(backend, capacity, [](const std::string&) { return Resources{2, 1, 1}; }, false, 8,
                              false, {}, false);
    EXPECT_EQ(error_of([&] { gateway.create_instance(legacy_request()); }), "invalid owner effect estimate");
    EXPECT_EQ(gateway.budget()->used(), Resources{});
    EXPECT_TRUE(backend->created.empty());
}

TEST(PedalboardGateway, keeps_graphs_and_instances_apart) {
    auto backend = std::make_shared<RecordingBackend>();
    auto gateway = make_gateway(backend);
    const auto legacy = gateway->create_instance(legacy_request());
    const auto graph = gateway->create_graph(graph_of(2), {});
    EXPECT_EQ(graph.instance_id, 2u);
    EXPECT_EQ(graph.block_frames, 128);
    EXPECT_EQ(graph.channels, 1);
    const std::vector<float> samples(128, 0.25f);

    EXPECT_EQ(error_of([&] { gateway->process_block(block_for(graph.instance_id, 1, samples)); }),
              "legacy PROCESS cannot target a graph or retired instance");
    EXPECT_EQ(error_of([&] { gateway->process_graph(1, block_for(legacy.instance_id, 1, samples)); }),
              "graph PROCESS has a stale generation or wrong instance kind");
    EXPECT_EQ(error_of([&] { gateway->process_graph(graph.generation - 1, block_for(graph.instance_id, 1, samples)); }),
              "graph PROCESS has a stale generation or wrong instance kind");
    auto no_deadline = block_for(graph.instance_id, 1, samples);
    no_deadline.deadline = 0;
    EXPECT_EQ(error_of([&] { gateway->process_graph(graph.generation, no_deadline); }),
              "graph PROCESS changed its profile or omitted deadline");

    const auto result = gateway->process_graph(graph.generation, block_for(graph.instance_id, 1, samples));
    EXPECT_EQ(result.status, orvex::service::GraphProcessStatus::processed);
    EXPECT_FALSE(result.bypassed);
    ASSERT_EQ(result.samples.size(), 128u);
    EXPECT_EQ(result.samples[0], 1.0f);
    EXPECT_NE(result.completed_at, 0u);

    orvex::service::GraphControlRequest controls;
    controls.instance_id = graph.instance_id;
    controls.generation = graph.generation;
    controls.client_revision = 1;
    controls.effective_sample_position = 128;
    orvex::service::GraphNodeControl node;
    node.node_id = "n1";
    node.knobs.fill(0.5f);
    node.switches.fill(1);
    node.stomp = 2;
    node.active_knobs = 1023;
    controls.nodes = {node};
    const auto ack = gateway->set_graph_controls(controls);
    EXPECT_EQ(ack.client_revision, 1u);
    controls.generation += 1;
    EXPECT_EQ(error_of([&] { gateway->set_graph_controls(controls); }), "graph controls target an unowned generation");
    orvex::service::GatewayControlRequest legacy_control;
    legacy_control.instance_id = graph.instance_id;
    EXPECT_EQ(error_of([&] { gateway->set_controls(legacy_control); }),
              "graph controls are immutable CREATE state in graph-v1");

    gateway->destroy_instance(graph.instance_id);
    EXPECT_EQ(gateway->budget()->used().workers, 1u);
    EXPECT_EQ(backend->destroyed.size(), 2u);
}

TEST(PedalboardGateway, counts_the_sessions_it_admitted_and_the_turns_they_ran) {
    for (const bool own_turns : {false, true}) {
        SCOPED_TRACE(own_turns ? "on the backend's own turns" : "through the gateway's scheduler");
        auto backend = std::make_shared<RecordingBackend>();
        backend->schedules = own_turns;
        auto gateway = make_gateway(backend);
        const auto legacy = gateway->create_instance(legacy_request());
        const auto graph = gateway->create_graph(graph_of(2), {});
        const std::vector<float> samples(128, 0.25f);
        for (std::uint64_t sequence = 1; sequence <= 3; ++sequence)
            gateway->process_graph(graph.generation, block_for(graph.instance_id, sequence, samples));
        orvex::service::GraphControlRequest controls;
        controls.instance_id = graph.instance_id;
        controls.generation = graph.generation;
        controls.client_revision = 1;
        controls.effective_sample_position = 3 * 128;
        orvex::service::GraphNodeControl node;
        node.node_id = "not-on-the-board";
        controls.nodes = {node};
        EXPECT_EQ(error_of([&] { gateway->set_graph_controls(controls); }), "unknown controlled node");
        gateway->destroy_instance(graph.instance_id);
        gateway->destroy_instance(legacy.instance_id);

        // Counted over the gateway's life, not just what is live now.
        const PedalboardGateway::SessionStats stats = gateway->session_stats();
        EXPECT_EQ(stats.admitted_sessions, 2u);
        EXPECT_EQ(stats.scheduled_turns, 4u);
        EXPECT_EQ(stats.failed_turns, 1u);
        EXPECT_EQ(gateway->budget()->used(), Resources{});
        EXPECT_EQ(gateway->budget()->peak().workers, 3u);
    }
}

TEST(PedalboardGateway, admits_at_most_sixteen_live_owners) {
    auto backend = std::make_shared<RecordingBackend>();
    auto gateway = make_gateway(backend);
    for (int i = 0; i < 8; ++i) gateway->create_instance(legacy_request());
    for (int i = 0; i < 8; ++i) gateway->create_graph(graph_of(1), {});
    const Resources before = gateway->budget()->used();
    EXPECT_EQ(error_of([&] { gateway->create_graph(graph_of(1), {}); }),
              "realtime appliance admission capacity exhausted");
    EXPECT_EQ(error_of([&] { gateway->create_instance(legacy_request()); }),
              "realtime appliance admission capacity exhausted");
    EXPECT_EQ(gateway->budget()->used(), before);  // the refused ones gave everything back
    EXPECT_EQ(gateway->lifecycle_session_count(), 16u);
    gateway->destroy_instance(3);
    EXPECT_EQ(gateway->create_instance(legacy_request()).instance_id, 19u);  // refused ids stay consumed
}

TEST(PedalboardGateway, rewrites_cabinet_irs_to_the_installed_renderer) {
    auto backend = std::make_shared<RecordingBackend>();
    backend->accept_assets = true;
    auto gateway = make_gateway(backend, true);
    const std::string first_ir(model_renderers::first_ir_renderer_identity());
    Node cabinet = node("cab", first_ir);
    cabinet.abi = "direct-v2";
    cabinet.assets.push_back({0, std::string(64, 'c'), "ir", 1000});
    Node other_slot = cabinet;
    other_slot.id = "cab2";
    other_slot.assets[0].slot = 1;
    gateway->create_graph(Snapshot::create({cabinet, other_slot}, 1, 128), {});
    ASSERT_EQ(backend->created.size(), 2u);
    EXPECT_EQ(backend->created[0].request.effect_sha256, model_renderers::second_ir_renderer_identity());
    EXPECT_EQ(backend->created[1].request.effect_sha256, first_ir);
}

TEST(PedalboardGateway, a_canceled_preparation_leaves_nothing_behind) {
    auto backend = std::make_shared<RecordingBackend>();
    auto gateway = make_gateway(backend);
    int polls = 0;
    gateway->destroy_instance(gateway->create_graph(graph_of(2), [&] { return ++polls == 0; }).instance_id);
    ASSERT_GT(polls, 2);
    // The last two polls come right before and right after publication.
    for (const int cancel_at : {polls - 1, polls, 3}) {
        SCOPED_TRACE(cancel_at);
        int count = 0;
        EXPECT_THROW(gateway->create_graph(graph_of(2), [&] { return ++count == cancel_at; }), GraphPreparationCanceled);
        EXPECT_EQ(gateway->lifecycle_session_count(), 0u);
        EXPECT_EQ(gateway->budget()->used(), Resources{});
        EXPECT_EQ(gateway->scheduler_stats().admitted_clients, 0u);
    }
}

TEST(PedalboardGateway, runs_q128_graphs_on_private_lanes_of_the_recovering_gateway) {
    auto owner = std::make_shared<TestRecoveringGateway>(true);
    auto gateway = make_gateway(owner);
    const auto info = gateway->create_private_q128_graph(graph_of(3), {});
    EXPECT_EQ(owner->lane_requests, 1);
    ASSERT_TRUE(owner->last_stage);
    EXPECT_EQ(owner->last_stage->lanes.created.size(), 3u);
    EXPECT_TRUE(owner->shared.created.empty());

    std::vector<std::vector<float>> samples(2, std::vector<float>(128, 0.125f));
    std::vector<BurstQuantum> quanta{{samples[0], 1, nullptr}, {samples[1], 1, nullptr}};
    const auto results =
        gateway->process_private_q128_graph(info.instance_id, info.generation, 1, 0, quanta, nullptr, nullptr);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].samples[0], 1.0f);
    const std::vector<float> block(128, 0.0f);
    EXPECT_EQ(error_of([&] { gateway->process_graph(info.generation, block_for(info.instance_id, 3, block)); }),
              "graph PROCESS has a stale generation or wrong instance kind");
    // A private graph owns the engine.
    EXPECT_THROW(gateway->create_graph(graph_of(1), {}), GraphCapacityError);
    gateway->destroy_instance(info.instance_id);
    EXPECT_EQ(owner->last_stage->lanes.destroyed, (std::vector<std::uint64_t>{3, 2, 1}));
    EXPECT_EQ(gateway->session_stats().scheduled_turns, 1u);  // the burst is one turn
    EXPECT_EQ(gateway->session_stats().failed_turns, 0u);

    const auto standard = gateway->create_graph(graph_of(1), {});
    EXPECT_EQ(error_of([&] {
                  gateway->process_private_q128_graph(standard.instance_id, standard.generation, 1, 0, quanta, nullptr,
                                                      nullptr);
              }),
              "graph has no private Q128 admission");
}

TEST(PedalboardGateway, q128_graphs_need_a_native_recovering_owner) {
    const std::string refusal = "Private Q128 lanes require the direct native owner";
    auto plain = make_gateway(std::make_shared<RecordingBackend>());
    EXPECT_EQ(error_of([&] { plain->create_private_q128_graph(graph_of(1), {}); }), refusal);
    auto not_native = make_gateway(std::make_shared<TestRecoveringGateway>(false));
    EXPECT_EQ(error_of([&] { not_native->create_streamed_q128_graph(graph_of(1), {}); }), refusal);

    auto owner = std::make_shared<TestRecoveringGateway>(true);  // 32 workers
    auto gateway = make_gateway(owner);
    try {
        gateway->create_streamed_q128_graph(Snapshot::create(gain_chain(17), 2, 128), {});
        FAIL() << "expected a capacity refusal";
    } catch (const GraphCapacityError& e) {
        EXPECT_EQ(e.reason(), orvex::service::GraphCapacityReason::configured_limit);
        EXPECT_EQ(e.required_workers(), 34u);
        EXPECT_EQ(e.maximum_workers(), 32u);
    }
    // Without an isolated-backend factory the gateway's own backend gives the lanes.
    gateway->create_streamed_q128_graph(graph_of(2), {});
    EXPECT_EQ(owner->lane_requests, 1);

    auto isolated = std::make_shared<TestRecoveringGateway>(true);
    auto with_factory = make_gateway(owner, false, [isolated] { return isolated; });
    with_factory->create_streamed_q128_graph(graph_of(2), {});
    EXPECT_EQ(isolated->lane_requests, 1);
    EXPECT_TRUE(with_factory->lifecycle_isolated_runtime_active());
    EXPECT_FALSE(gateway->lifecycle_isolated_runtime_active());  // no factory: never active
}

TEST(PedalboardGateway, isolated_runtime_query_answers_a_busy_budget_without_waiting) {
    auto backend = std::make_shared<RecordingBackend>();
    auto gateway = make_gateway(backend, false, [backend] { return backend; });
    EXPECT_FALSE(gateway->lifecycle_isolated_runtime_active());  // nothing reserved

    std::unique_lock hold(orvex::pedalboard::BudgetLockForTests::of(*gateway->budget()));
    auto answer = std::async(std::launch::async, [&] { return gateway->lifecycle_isolated_runtime_active(); });
    // The bound only turns a hang into a failure; the query itself must return at once.
    const bool returned = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    hold.unlock();
    ASSERT_TRUE(returned) << "the lifecycle query waited on the budget lock";
    EXPECT_TRUE(answer.get());  // busy counts as active

    const auto info = gateway->create_graph(graph_of(2), {});
    EXPECT_TRUE(gateway->lifecycle_isolated_runtime_active());
    gateway->destroy_instance(info.instance_id);
    EXPECT_FALSE(gateway->lifecycle_isolated_runtime_active());
}

// Many clients at once: run under ThreadSanitizer to check the lock order.
TEST(PedalboardGateway, serves_concurrent_clients_and_lifecycle_queries) {
    auto backend = std::make_shared<RecordingBackend>();
    backend->schedules = false;
    auto gateway = make_gateway(backend, false, [backend] { return backend; });
    constexpr int clients = 6;
    std::latch start(clients + 1);
    std::atomic<bool> done{false};
    // Under load an operation may miss its 50 ms start deadline; that is the scheduler
    // doing its job, not a fault of the gateway.
    const auto tolerate_expiry = [](const std::function<void()>& operation) {
        try {
            operation();
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()).find("expired") == std::string::npos) throw;
        }
    };
    std::vector<std::future<void>> workers;
    for (int c = 0; c < clients; ++c) {
        workers.push_back(std::async(std::launch::async, [&, c] {
            start.arrive_and_wait();
            for (int round = 0; round < 10; ++round) {
                const std::vector<float> samples(c % 2 ? 256 : 128, 0.5f);
                if (c % 3 == 0) {
                    const auto info = gateway->create_instance(legacy_request());
                    tolerate_expiry([&] { gateway->process_block(block_for(info.instance_id, 1, samples)); });
                    gateway->destroy_instance(info.instance_id);
                } else {
                    const auto info = gateway->create_graph(graph_of(2, c % 2 ? 2 : 1), {});
                    std::uint64_t next = 1;  // an expired block leaves the timeline where it was
                    for (int block = 0; block < 3; ++block) {
                        tolerate_expiry([&] {
                            gateway->process_graph(info.generation,
                                                   block_for(info.instance_id, next, samples, c % 2 ? 2 : 1));
                            ++next;
                        });
                    }
                    // Destroy while another thread may still look the session up.
                    auto racing = std::async(std::launch::async, [&] {
                        try {
                            tolerate_expiry([&] {
                                gateway->process_graph(info.generation,
                                                       block_for(info.instance_id, next, samples, c % 2 ? 2 : 1));
                            });
                        } catch (const std::invalid_argument&) {
                            // destroyed first, or the timeline moved on: both are refusals
                        }
                    });
                    gateway->destroy_instance(info.instance_id);
                    racing.get();
                }
            }
        }));
    }
    auto observer = std::async(std::launch::async, [&] {
        start.arrive_and_wait();
        while (!done.load()) {
            (void)gateway->lifecycle_session_count();
            (void)gateway->lifecycle_isolated_runtime_active();
            (void)gateway->scheduler_stats();
            std::this_thread::yield();
        }
    });
    for (auto& worker : workers) worker.wait();
    done = true;
    observer.get();
    for (auto& worker : workers) worker.get();
    EXPECT_EQ(gateway->lifecycle_session_count(), 0u);
    EXPECT_EQ(gateway->budget()->used(), Resources{});
}
