// The graph runtime against the engine service's own pieces in-process: the probe server
// with the pedalboard gateway over a test effect backend whose gain effect doubles every
// sample, reached by the runtime's worker through the real engine client and socket.
// The test thread plays the host's audio thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "app/processor/graph_runtime.hpp"
#include "app/processor/model_profile.hpp"
#include "app/processor/offline_effect_session.hpp"
#include "client/engine_client.hpp"
#include "engine/client/tests/link_fixture.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "gateway/runtime_gateways.hpp"
#include "pedalboard/model_renderers.hpp"
#include "platform/realtime_thread_policy.hpp"
#include "recording_backend.hpp"
#include "service/probe_server.hpp"

#include "counting_allocator.hpp"

namespace orvex::plugin {
namespace {

using orvex::service::testing::eventually;
using orvex::service::testing::PrivateDirectory;
using orvex::test::gain_chain;
using orvex::test::gain_effect;

// Fault injection for the private route: the first block the engine runs at the armed
// position is held until the test releases it, which the test does once the callback
// that sent the block has returned. Its reply then comes after the audio thread gave up
// on it, however fast or slow the machine is.
class LateBlock {
public:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    void arm(std::uint64_t sample_position) {
        released_.store(false);
        reached_.store(false);
        position_.store(sample_position);
    }
    void release() { released_.store(true); }
    // The held block reached the engine.
    bool reached() const { return reached_.load(); }
    // Engine side: holds the armed block (at most a minute, so a failed test cannot hang).
    void hold(std::uint64_t sample_position) {
        std::uint64_t expected = sample_position;
        if (!position_.compare_exchange_strong(expected, kNone)) return;
        reached_.store(true);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!released_.load() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

private:
    std::atomic<std::uint64_t> position_{kNone};
    std::atomic<bool> released_{true};
    std::atomic<bool> reached_{false};
};
LateBlock late_block;

class TestBackend : public orvex::test::RecordingBackend {
public:
    std::atomic<std::uint16_t> pipeline_latency{256};
    service::GatewayInstanceInfo create_instance(const service::GatewayCreateRequest& request) override {
        service::GatewayInstanceInfo info = RecordingBackend::create_instance(request);
        info.pipeline_latency_samples = pipeline_latency.load();
        return info;
    }
    // Fault injection: the first `slow_blocks` blocks each take `slow_ms` (a cold worker on
    // a loaded machine).
    std::atomic<int> slow_blocks{0};
    std::atomic<int> slow_ms{0};
    // Fault injection: the next `failing_blocks` blocks fail in the effect (a model worker
    // given up on), which faults the graph.
    std::atomic<int> failing_blocks{0};
    service::GatewayProcessResult process_block(const service::GatewayProcessRequest& request) override {
        late_block.hold(request.sample_position);
        if (failing_blocks.load() > 0 && failing_blocks.fetch_sub(1) > 0) throw std::runtime_error("injected pedal failure");
        if (slow_blocks.fetch_sub(1) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
        service::GatewayProcessResult result = RecordingBackend::process_block(request);
        result.completed_at = private_q1024_now_ns();
        return result;
    }
};

// The lanes of a private Q128 stage owner: recording backends.
class StageLanes : public service::PrivateQ128StageGateway {
public:
    TestBackend lanes;
    std::uint64_t resolve_effect(const std::string& sha) override { return lanes.resolve_effect(sha); }
    service::GatewayInstanceInfo create_instance(const service::GatewayCreateRequest& r) override {
        return lanes.create_instance(r);
    }
    service::GatewayProcessResult process_block(const service::GatewayProcessRequest& r) override {
        return lanes.process_block(r);
    }
    service::GatewayControlResult set_controls(const service::GatewayControlRequest& r) override {
        return lanes.set_controls(r);
    }
    void destroy_instance(std::uint64_t id) override { lanes.destroy_instance(id); }
    bool allows_q128_burst(std::span<const std::uint64_t> ids, std::uint8_t channels) const override {
        return lanes.allows_q128_burst(ids, channels);
    }
};

// The direct native owner that streamed Q128 graphs need.
class NativeOwner : public service::RecoveringSharedGateway {
public:
    NativeOwner() : RecoveringSharedGateway({32, 3, 3, 30000, true}) {}
    TestBackend shared;
    bool lifecycle_runtime_active() const override { return false; }
    std::uint64_t resolve_effect(const std::string& sha) override { return shared.resolve_effect(sha); }
    service::GatewayInstanceInfo create_instance(const service::GatewayCreateRequest& r) override {
        return shared.create_instance(r);
    }
    service::GatewayProcessResult process_block(const service::GatewayProcessRequest& r) override {
        return shared.process_block(r);
    }
    service::GatewayControlResult set_controls(const service::GatewayControlRequest& r) override {
        return shared.set_controls(r);
    }
    void destroy_instance(std::uint64_t id) override { shared.destroy_instance(id); }

protected:
    std::shared_ptr<service::PrivateQ128StageGateway> create_private_q128_lanes(
        std::shared_ptr<RecoveringSharedGateway>, std::uint64_t, std::uint8_t) override {
        return std::make_shared<StageLanes>();
    }
};

// The engine service's side, in-process. With streamed routes the gateway sits on a
// native owner that runs streamed Q128 graphs.
class Engine {
public:
    explicit Engine(std::uint32_t workers = 8, bool streamed_routes = false) {
        orvex::platform::set_realtime_policy_mode(orvex::platform::RealtimePolicyMode::simulate);
        const std::string token = service::create_private_token_file(dir.location().token_file);
        backend = std::make_shared<TestBackend>();
        // Graph work runs on the backend's own turns, never behind the fair scheduler's
        // 50 ms admission window, so a loaded machine cannot expire a block.
        backend->schedules = true;
        std::shared_ptr<service::EffectGatewayBackend> below = backend;
        if (streamed_routes) below = std::make_shared<NativeOwner>();
        gateway = std::make_shared<service::PedalboardGateway>(
            below, pedalboard::Resources{workers, workers * (64ull << 20), workers}, orvex::test::unit_cost, false, 8,
            true, service::PedalboardGateway::BackendFactory{}, false);
        service::ProbeServerOptions o;
        o.endpoint = dir.location().endpoint;
        o.token_file = dir.location().token_file;
        o.token = token;
        o.runtime_image_sha256 = std::string(64, 'a');
        o.arm_host_sha256 = std::string(64, 'b');
        o.gateway = gateway;
        o.pooled_runtime = true;
        o.graph_routes_permitted = streamed_routes;
        o.graph_routes = streamed_routes;
        server = std::make_unique<service::ProbeServer>(std::move(o));
        server->start();
    }
    ~Engine() { server->stop(); }
    service::Location location() const { return dir.location(); }

    PrivateDirectory dir;
    std::shared_ptr<TestBackend> backend;
    std::shared_ptr<service::PedalboardGateway> gateway;
    std::unique_ptr<service::ProbeServer> server;
};

// The processor's board as the runtime reads it.
class Board {
public:
    void set(std::vector<pedalboard::Node> nodes, std::uint8_t channels = 1) {
        GraphSelection next;
        next.snapshot = pedalboard::Snapshot::create(nodes, channels, 128);
        for (std::size_t i = 0; i < nodes.size(); ++i) next.slot_node_ids[i] = nodes[i].id;
        std::lock_guard guard(lock_);
        next.revision = revision_.load() + 1;
        selection_ = next;
        revision_.store(next.revision);
    }
    GraphSelection selection() const {
        std::lock_guard guard(lock_);
        return selection_;
    }
    std::uint64_t revision() const { return revision_.load(); }

private:
    mutable std::mutex lock_;
    GraphSelection selection_;
    std::atomic<std::uint64_t> revision_{0};
};

// A tone well inside the pass band at every host rate, a different phase per channel.
float signal_at(std::uint64_t frame, std::size_t channel) {
    return static_cast<float>(0.5 * std::sin(0.0627 * static_cast<double>(frame) + 1.3 * static_cast<double>(channel)));
}

// Plays host callbacks into the runtime and keeps what it played.
class Host {
public:
    Host(GraphRuntime& runtime, Board& board, int channels)
        : runtime_(runtime), board_(board), channels_(channels), data_(channels), pointers_(channels) {}

    // One callback; while the stream runs it waits until the worker has answered every
    // block so far, so that the engine is never late for the audio thread (unless told
    // not to wait, as a host's clock does not).
    void callback(int frames, bool bypass = false, bool wait = true) {
        for (int c = 0; c < channels_; ++c) {
            data_[c].resize(frames);
            for (int i = 0; i < frames; ++i) data_[c][i] = signal_at(frame_ + i, c);
            pointers_[c] = data_[c].data();
        }
        const std::uint64_t revision = board_.revision();
        const std::uint64_t now = private_q1024_now_ns();
        orvex::test::counting_allocations = count_allocations;
        runtime_.process(AudioBufferView{pointers_.data(), channels_, frames}, bypass, revision, controls, now);
        orvex::test::counting_allocations = false;
        for (int c = 0; c < channels_; ++c) played[c].insert(played[c].end(), data_[c].begin(), data_[c].end());
        frame_ += frames;
        if (wait)
            eventually([&] { return !runtime_.stream_running() || runtime_.settled_blocks() >= runtime_.stats().submitted; });
    }
    // Plays callbacks until `done` holds, giving the worker a moment between callbacks as
    // a host's clock would (at most thirty seconds in all).
    bool play_until(int frames, const std::function<bool()>& done, bool bypass = false) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            callback(frames, bypass);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return true;
    }
    std::uint64_t frames() const { return frame_; }

    engine::GraphControlSnapshot controls;
    std::array<std::vector<float>, 4> played;
    bool count_allocations = false;  // count what process() allocates on this thread

private:
    GraphRuntime& runtime_;
    Board& board_;
    int channels_;
    std::uint64_t frame_ = 0;
    std::vector<std::vector<float>> data_;
    std::vector<float*> pointers_;
};

AudioProfile profile_for(ProcessingMode mode, double rate, int block, bool standalone = false,
                         RenderPolicy policy = RenderPolicy::realtime) {
    AudioProfile p = select_audio_profile(rate, block, 1, 1, policy, mode, standalone);
    EXPECT_TRUE(p.ok) << p.error;
    return p;
}

// The private route's rules are checked with windows about a hundred times its real-time
// ones (about a second for a reply), so that no reply is late on a loaded machine unless
// the test makes it late.
const PrivateQ1024Windows kRouteWindows{2300000000, 900000000, 1000000000, 128000};

struct Runtime {
    Runtime(const AudioProfile& profile, std::uint8_t channels, const service::Location& location, Board& board,
            int host_block, bool start_at_once = true, bool private_route = false)
        : runtime(std::make_unique<GraphRuntime>(
              profile, channels, location, [&board] { return board.selection(); },
              [&board] { return board.revision(); }, mailbox, start_at_once, host_block, private_route,
              kRouteWindows)) {}
    AudioWorkgroupMailbox mailbox;
    std::unique_ptr<GraphRuntime> runtime;
};

// ---- controls and the configured graph -------------------------------------------------

TEST(GraphRuntimeControls, only_changed_nodes_travel_with_their_mapped_knobs) {
    std::vector<pedalboard::Node> nodes = gain_chain(3);
    nodes[1].controlMapping.mode = appliance::ControlMappingMode::catalog_ranges;
    nodes[1].controlMapping.effectSha256 = gain_effect;
    nodes[1].controlMapping.catalogGuid = "guid";
    nodes[1].controlMapping.ranges = {{0, 0.0f, 1.0f}, {2, 0.0f, 1.0f}};
    nodes[1].activeKnobs = 5;
    GraphSelection selection;
    selection.snapshot = pedalboard::Snapshot::create(nodes, 1, 128);
    selection.revision = 3;
    selection.slot_node_ids[0] = "n2";
    selection.slot_node_ids[5] = "n0";
    selection.slot_node_ids[9] = "n1";
    service::GraphInstanceInfo graph{11, 22, 128, 1};

    auto as_sent = [&](std::size_t slot, const pedalboard::Node& node, engine::GraphControlSnapshot& s) {
        s.nodes[slot].knobs = node.knobs;
        s.nodes[slot].switches = node.switches;
        s.nodes[slot].stomp = node.stomp;
        s.nodes[slot].bypass = node.bypass;
        s.nodes[slot].active_knobs = node.activeKnobs;
    };
    engine::GraphControlSnapshot current;
    current.revision = 7;
    as_sent(5, nodes[0], current);
    as_sent(9, nodes[1], current);
    as_sent(0, nodes[2], current);
    engine::GraphControlSnapshot never;
    never.revision = 0;
    // Nothing differs from the values the graph was created with.
    EXPECT_TRUE(GraphRuntime::controls_for(graph, selection, current, never, 64).nodes.empty());

    current.nodes[9].knobs[2] = 0.9f;
    current.nodes[9].active_knobs = 1023;
    current.nodes[0].bypass = 1;
    const service::GraphControlRequest request = GraphRuntime::controls_for(graph, selection, current, never, 64);
    EXPECT_EQ(request.instance_id, 11u);
    EXPECT_EQ(request.generation, 22u);
    EXPECT_EQ(request.client_revision, 7u);
    EXPECT_EQ(request.effective_sample_position, 64u);
    ASSERT_EQ(request.nodes.size(), 2u);
    EXPECT_EQ(request.nodes[0].node_id, "n1");  // board order
    EXPECT_EQ(request.nodes[0].knobs[2], 0.9f);
    EXPECT_EQ(request.nodes[0].active_knobs, 5);  // only the knobs its ranges name
    EXPECT_EQ(request.nodes[1].node_id, "n2");
    EXPECT_TRUE(request.nodes[1].bypass);
    EXPECT_EQ(request.nodes[1].active_knobs, 1023);

    // Against a snapshot already sent, only further changes travel.
    EXPECT_TRUE(GraphRuntime::controls_for(graph, selection, current, current, 128).nodes.empty());

    GraphSelection lost = selection;
    lost.slot_node_ids[9].clear();
    try {
        GraphRuntime::controls_for(graph, lost, current, never, 0);
        ADD_FAILURE();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "pedal has no stable automation slot");
    }
}

TEST(GraphRuntimeConfiguration, construction_refuses_what_it_cannot_run) {
    Board board;
    board.set({});
    PrivateDirectory dir;
    const AudioProfile fixed = profile_for(ProcessingMode::Fixed, 44100, 128);
    for (const std::uint8_t channels : {std::uint8_t{0}, std::uint8_t{3}}) {
        try {
            Runtime r(fixed, channels, dir.location(), board, 128);
            ADD_FAILURE();
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "unsupported graph audio configuration");
        }
    }
    const AudioProfile refused = select_audio_profile(44100, 128, 1, 2, RenderPolicy::realtime, ProcessingMode::Fixed, false);
    EXPECT_THROW(Runtime(refused, 1, dir.location(), board, 128), std::invalid_argument);

    // Private route windows nest: each reply window longer than the margin and shorter
    // than the block (block, reply, first streamed reply, margin).
    const PrivateQ1024Windows unnested[] = {
        {1000, 1000, 500, 10}, {1000, 500, 1000, 10}, {1000, 500, 600, 500}, {1000, 600, 500, 500}};
    for (const PrivateQ1024Windows& windows : unnested) {
        AudioWorkgroupMailbox mailbox;
        try {
            GraphRuntime(fixed, 1, dir.location(), [&board] { return board.selection(); },
                         [&board] { return board.revision(); }, mailbox, false, 1024, true, windows);
            ADD_FAILURE() << windows.block_ns << " " << windows.reply_ns << " " << windows.first_streamed_reply_ns;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "private route windows do not nest");
        }
    }

    const AudioProfile offline =
        profile_for(ProcessingMode::Fixed, 48000, 256, false, RenderPolicy::non_realtime);
    Runtime r(offline, 1, dir.location(), board, 256);
    EXPECT_FALSE(r.runtime->has_worker());
    EXPECT_EQ(r.runtime->status(), "Pedalboard awaiting selection");
    // Without a bridge the offline path plays its input through, delayed.
    Host host(*r.runtime, board, 1);
    for (int i = 0; i < 4; ++i) host.callback(256);
    EXPECT_TRUE(std::isfinite(host.played[0][1000]));
}

TEST(GraphRuntimeConfiguration, model_nodes_get_the_profile_the_engine_can_run) {
    const std::string nam(appliance::model_renderers::nam_renderer_identity());
    std::vector<pedalboard::Node> nodes = gain_chain(1);
    nodes.push_back(orvex::test::node("m0", nam));
    nodes.push_back(orvex::test::node("m1", nam));
    nodes[1].abi = nodes[2].abi = "direct-v2";
    nodes[1].assets = {{0, std::string(64, 'c'), "nam", 1000}};
    nodes[2].assets = {{0, std::string(64, 'd'), "nam", 1000}};
    Board board;
    board.set({});
    PrivateDirectory dir;
    GraphSelection selection;
    selection.snapshot = pedalboard::Snapshot::create(nodes, 1, 256);

    Runtime fixed(profile_for(ProcessingMode::Fixed, 44100, 128), 1, dir.location(), board, 128);
    const auto graph = fixed.runtime->configured(selection, true);
    EXPECT_EQ(graph->blockFrames(), 128);
    EXPECT_EQ(graph->nodes()[0].runtimeProfile, "compatibility-256-v1");
    EXPECT_EQ(graph->nodes()[1].runtimeProfile, "native-nam-required-v1");
    EXPECT_EQ(graph->nodes()[2].runtimeProfile, "native-nam-required-v1");
    EXPECT_THROW(fixed.runtime->configured(selection, false), ModelProfileError);

    Runtime live(profile_for(ProcessingMode::Live, 44100, 128), 1, dir.location(), board, 128);
    try {
        live.runtime->configured(selection, true);
        ADD_FAILURE();
    } catch (const ModelProfileError& error) {
        EXPECT_STREQ(error.what(),
                     "NAM requires Mixing mode for fixed-size DSP blocks. Board retained; audio is dry fallback.");
    }
}

TEST(GraphRuntimeConfiguration, workgroup_mailbox_hands_over_the_latest_value) {
    AudioWorkgroupMailbox mailbox;
    EXPECT_FALSE(mailbox.latest().valid());
    mailbox.publish(platform::AudioWorkgroup{});
    mailbox.publish(platform::AudioWorkgroup{});
    EXPECT_FALSE(mailbox.latest().valid());
    mailbox.clear();
    EXPECT_FALSE(mailbox.latest().valid());
}

// ---- against the engine ------------------------------------------------------------

// Output equals the engine's (x 2 per gain node) after the fade-in, the dry input before
// it, each exactly `latency` host frames late.
void expect_delayed(const std::vector<float>& played, std::size_t channel, std::uint64_t latency, float gain,
                    std::uint64_t wet_from, std::uint64_t wet_to) {
    for (std::uint64_t n = wet_from; n < wet_to; ++n)
        ASSERT_EQ(played[n], gain * signal_at(n - latency, channel)) << "frame " << n;
}

TEST(GraphRuntimeEngine, a_fixed_board_starts_with_the_audio_and_plays_the_engine_at_the_fixed_latency) {
    Engine engine;
    Board board;
    board.set(gain_chain(2));
    Runtime r(profile_for(ProcessingMode::Fixed, 44100, 128), 1, engine.location(), board, 128);
    GraphRuntime& rt = *r.runtime;
    ASSERT_TRUE(eventually([&] { return rt.awaiting_audio(); })) << rt.status();
    EXPECT_EQ(rt.status(), "Pedalboard prepared; it starts with the audio");

    Host host(rt, board, 1);
    host.callback(128);  // the first callback starts the primed stream
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live(); })) << rt.status();
    EXPECT_EQ(rt.status().rfind("Pedalboard connected: 2 pedals", 0), 0u);
    for (int i = 0; i < 40; ++i) host.callback(128);
    // The very first callback started the stream: the whole stream is engine output after
    // the 384-frame latency and the 32-frame fade-in.
    for (std::uint64_t n = 0; n < 384; ++n) ASSERT_EQ(host.played[0][n], 0.0f) << n;
    expect_delayed(host.played[0], 0, 384, 4.0f, 384 + 32, host.frames());
    EXPECT_EQ(rt.graph_connections(), 1u);
    EXPECT_EQ(rt.stats().underruns, 0u);
    EXPECT_EQ(rt.skipped_blocks(), 0u);
    EXPECT_NE(rt.status().find(" | mean graph work "), std::string::npos);

    // A control change reaches the engine's instances.
    host.controls.revision = 2;
    host.controls.nodes[1].knobs = pedalboard::Node{}.knobs;
    host.controls.nodes[1].knobs[4] = 0.75f;
    host.controls.nodes[1].switches = {1, 1, 1, 1, 1};
    host.controls.nodes[1].stomp = 2;
    host.controls.nodes[0] = host.controls.nodes[1];
    host.controls.nodes[0].knobs[4] = 0.5f;
    const std::size_t before = [&] {
        std::lock_guard guard(engine.backend->lock);
        return engine.backend->controls.size();
    }();
    for (int i = 0; i < 4; ++i) host.callback(128);
    std::lock_guard guard(engine.backend->lock);
    ASSERT_GT(engine.backend->controls.size(), before);
    bool seen = false;
    for (const auto& c : engine.backend->controls)
        for (const auto& k : c.knobs) seen = seen || (k.index == 4 && k.value == 0.75f);
    EXPECT_TRUE(seen);
}

TEST(GraphRuntimeEngine, the_audio_thread_allocates_nothing) {
    if (!orvex::test::counting_available) GTEST_SKIP() << "the sanitizer runtime owns operator new";
    Engine engine;
    Board board;
    board.set(gain_chain(2));
    Runtime r(profile_for(ProcessingMode::Fixed, 48000, 256), 1, engine.location(), board, 256);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    ASSERT_TRUE(host.play_until(256, [&] { return rt.graph_live(); })) << rt.status();
    host.count_allocations = true;
    orvex::test::counted_allocations = 0;
    for (int i = 0; i < 20; ++i) {
        host.controls.revision += 1;
        host.controls.nodes[0].knobs[1] = 0.01f * float(i);
        host.callback(256);
    }
    board.set(gain_chain(1));  // a restart on the audio thread
    for (int i = 0; i < 4; ++i) host.callback(256);
    host.count_allocations = false;
    EXPECT_EQ(orvex::test::counted_allocations, 0u);
}

TEST(GraphRuntimeEngine, a_board_edit_restarts_the_stream_and_reconnects) {
    Engine engine;
    Board board;
    board.set(gain_chain(1));
    Runtime r(profile_for(ProcessingMode::Fixed, 44100, 128), 1, engine.location(), board, 128);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live(); })) << rt.status();
    for (int i = 0; i < 10; ++i) host.callback(128);
    const std::uint64_t generation = rt.stream_generation();

    board.set(gain_chain(3));
    const std::uint64_t edit_at = host.frames();
    host.callback(128);
    EXPECT_GT(rt.stream_generation(), generation);
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live() && rt.graph_connections() == 2; })) << rt.status();
    for (int i = 0; i < 20; ++i) host.callback(128);
    EXPECT_EQ(rt.status().rfind("Pedalboard connected: 3 pedals", 0), 0u);
    // The end of the recording is the new board's engine output at the same latency.
    expect_delayed(host.played[0], 0, 384, 8.0f, host.frames() - 512, host.frames());
    // The restart played dry audio, never a gap of silence, right after the edit.
    for (std::uint64_t n = edit_at + 384; n < edit_at + 512; ++n)
        ASSERT_EQ(host.played[0][n], signal_at(n - 384, 0)) << n;
    EXPECT_EQ(rt.graph_failures(), 0u);
}

TEST(GraphRuntimeEngine, bypass_plays_latency_matched_dry_audio_while_blocks_reach_the_engine) {
    Engine engine;
    Board board;
    board.set(gain_chain(1));
    Runtime r(profile_for(ProcessingMode::Fixed, 44100, 128), 1, engine.location(), board, 128);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live(); })) << rt.status();
    for (int i = 0; i < 8; ++i) host.callback(128);
    const std::uint64_t quanta = rt.graph_quanta();
    const std::uint64_t from = host.frames();
    for (int i = 0; i < 8; ++i) host.callback(128, true);
    EXPECT_GT(rt.graph_quanta(), quanta);
    for (std::uint64_t n = from; n < host.frames(); ++n) ASSERT_EQ(host.played[0][n], signal_at(n - 384, 0)) << n;
}

TEST(GraphRuntimeEngine, live_and_mixing_modes_keep_the_profile_latency) {
    struct Case {
        ProcessingMode mode;
        double rate;
        int block;
        float tolerance;
    };
    const Case cases[] = {
        {ProcessingMode::Live, 44100, 64, 0.0f},
        {ProcessingMode::Live, 44100, 16, 0.0f},  // quantum of 64 guest frames
        {ProcessingMode::Mixing, 44100, 256, 0.0f},
        // Resampled: the profile rounds the latency to whole host samples, so the tone
        // may be up to half a sample off (one whole sample would be 6.3e-2).
        {ProcessingMode::Fixed, 48000, 256, 3.5e-2f},
        {ProcessingMode::Live, 96000, 128, 3.5e-2f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mode) << " " << c.rate << " [" << c.block << "]");
        Engine engine;
        Board board;
        board.set(gain_chain(1));
        const AudioProfile profile = profile_for(c.mode, c.rate, c.block);
        Runtime r(profile, 1, engine.location(), board, c.block, true);
        GraphRuntime& rt = *r.runtime;
        Host host(rt, board, 1);
        ASSERT_TRUE(host.play_until(c.block, [&] { return rt.graph_live(); })) << rt.status();
        const std::uint64_t live_at = host.frames();
        host.play_until(c.block, [&] { return host.frames() >= live_at + 3u * profile.latency + 2048; });
        const std::uint64_t from = host.frames() - 1024;
        if (c.tolerance == 0.0f) {
            expect_delayed(host.played[0], 0, profile.latency, 2.0f, from, host.frames());
        } else {
            double worst = 0;
            for (std::uint64_t n = from; n < host.frames(); ++n)
                worst = std::max(worst, std::fabs(double(host.played[0][n]) - 2.0 * signal_at(n - profile.latency, 0)));
            EXPECT_LT(worst, c.tolerance);
        }
        EXPECT_EQ(rt.graph_failures(), 0u) << rt.status();
    }
}

// A cold engine on a loaded machine answers the first blocks after a preparation late: the
// host's clock goes on, those blocks play the delayed input (a very slow start makes the
// worker build the graph again), and once the engine keeps up the board plays at the
// latency the profile reported, not a block later.
TEST(GraphRuntimeEngine, slow_first_blocks_leave_the_reported_latency) {
    struct Case {
        int slow_blocks;
        int slow_ms;
    };
    const Case cases[] = {{0, 0}, {2, 20}, {3, 20}, {8, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slow_blocks << " blocks of " << c.slow_ms << " ms");
        Engine engine;
        engine.backend->slow_blocks = c.slow_blocks;
        engine.backend->slow_ms = c.slow_ms;
        Board board;
        board.set(gain_chain(1));
        const AudioProfile profile = profile_for(ProcessingMode::Fixed, 48000, 64);
        Runtime r(profile, 1, engine.location(), board, 64, true);
        GraphRuntime& rt = *r.runtime;
        ASSERT_TRUE(eventually([&] { return rt.awaiting_audio(); })) << rt.status();
        Host host(rt, board, 1);
        // A host clock of 64 frames at 48 kHz that never waits for the engine, until the
        // slow blocks are behind and the board plays.
        auto next = std::chrono::steady_clock::now();
        const auto give_up = next + std::chrono::seconds(30);
        while (!(rt.graph_live() && engine.backend->slow_blocks.load() <= 0)) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << rt.status();
            host.callback(64, false, false);
            next += std::chrono::microseconds(1333);
            std::this_thread::sleep_until(next);
        }
        const std::uint64_t caught_up = host.frames();
        host.play_until(64, [&] { return host.frames() >= caught_up + 3u * profile.latency + 2048; });
        // Resampled: up to half a sample off, as in the other 48 kHz cases.
        double worst = 0;
        for (std::uint64_t n = host.frames() - 1024; n < host.frames(); ++n)
            worst = std::max(worst, std::fabs(double(host.played[0][n]) - 2.0 * signal_at(n - profile.latency, 0)));
        EXPECT_LT(worst, 3.5e-2) << rt.status();
    }
}

TEST(GraphRuntimeEngine, an_oversize_block_plays_dry_from_silence_and_a_host_reset_reconnects) {
    Engine engine;
    Board board;
    board.set(gain_chain(1));
    const AudioProfile profile = profile_for(ProcessingMode::Fixed, 44100, 128);
    ASSERT_EQ(profile.host_block_limit, 128u);
    Runtime r(profile, 1, engine.location(), board, 128);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live(); })) << rt.status();
    for (int i = 0; i < 8; ++i) host.callback(128);

    // A block above the host block limit restarts the stream with an empty dry ring, and
    // oversize blocks always play dry. (Once blocks fit again, when the worker is back is
    // up to the machine, so only the oversize blocks are checked sample by sample.)
    const std::uint64_t generation = rt.stream_generation();
    const std::uint64_t oversize_at = host.frames();
    host.callback(256);
    EXPECT_GT(rt.stream_generation(), generation);
    host.callback(256);
    for (std::uint64_t n = oversize_at; n < host.frames(); ++n) {
        const float dry = n < oversize_at + 384 ? 0.0f : signal_at(n - 384, 0);
        ASSERT_EQ(host.played[0][n], dry) << n - oversize_at;
    }
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live() && rt.graph_connections() == 2; })) << rt.status();

    // A host reset restarts the stream and the worker connects again.
    rt.reset();
    EXPECT_FALSE(rt.graph_live());
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live() && rt.graph_connections() == 3; })) << rt.status();
    for (int i = 0; i < 12; ++i) host.callback(128);
    expect_delayed(host.played[0], 0, 384, 2.0f, host.frames() - 512, host.frames());
    EXPECT_EQ(rt.graph_failures(), 0u);
}

TEST(GraphRuntimeEngine, wide_buffers_copy_the_first_channel_and_narrow_ones_are_cleared) {
    Engine engine;
    Board board;
    board.set(gain_chain(1), 2);
    Runtime r(profile_for(ProcessingMode::Fixed, 44100, 128), 2, engine.location(), board, 128);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 4);
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live(); })) << rt.status();
    for (int i = 0; i < 12; ++i) host.callback(128);
    expect_delayed(host.played[0], 0, 384, 2.0f, host.frames() - 768, host.frames());
    expect_delayed(host.played[1], 1, 384, 2.0f, host.frames() - 768, host.frames());
    for (std::uint64_t n = 0; n < host.frames(); ++n) {
        ASSERT_EQ(host.played[2][n], host.played[0][n]);
        ASSERT_EQ(host.played[3][n], host.played[0][n]);
    }
    std::vector<float> only(128, 1.0f);
    float* one[] = {only.data()};
    rt.process(AudioBufferView{one, 1, 128}, false, board.revision(), host.controls, private_q1024_now_ns());
    for (float s : only) ASSERT_EQ(s, 0.0f);
}

TEST(GraphRuntimeEngine, an_empty_board_connects_once_its_revision_plays) {
    Engine engine;
    Board board;
    board.set({});
    Runtime r(profile_for(ProcessingMode::Fixed, 44100, 128), 1, engine.location(), board, 128, false);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live(); })) << rt.status();
    EXPECT_EQ(rt.status().rfind("Pedalboard connected: 0 pedals", 0), 0u);
    host.controls.revision = 5;
    for (int i = 0; i < 10; ++i) host.callback(128);
    std::lock_guard guard(engine.backend->lock);
    EXPECT_TRUE(engine.backend->controls.empty());
}

TEST(GraphRuntimeEngine, an_unreachable_engine_is_tried_four_times_then_waits_for_an_edit) {
    PrivateDirectory nowhere;
    Board board;
    board.set(gain_chain(1));
    // Not started at once: every attempt belongs to the stream the first callback starts.
    Runtime r(profile_for(ProcessingMode::Fixed, 44100, 128), 1, nowhere.location(), board, 128, false);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    ASSERT_TRUE(host.play_until(128, [&] { return rt.board_failed(); })) << rt.status();
    EXPECT_EQ(rt.graph_failures(), 4u);
    EXPECT_EQ(rt.status().rfind("Pedalboard retry limit reached; edit/reset to retry: ", 0), 0u) << rt.status();
    for (std::uint64_t n = 0; n < host.frames(); ++n) {
        ASSERT_EQ(host.played[0][n], n < 384 ? 0.0f : signal_at(n - 384, 0)) << n;
    }
    // An edit starts a fresh round of attempts.
    board.set(gain_chain(2));
    ASSERT_TRUE(host.play_until(128, [&] { return rt.status().rfind("Pedalboard unavailable: ", 0) == 0; }))
        << rt.status();
    EXPECT_EQ(rt.graph_failures(), 5u);
}

// A graph that faults after it has played (a model worker that the engine gave up on) is
// built again at once, without an edit, as often as it happens: more often than the four
// attempts a board that never plays gets. Each time the amp returns.
TEST(GraphRuntimeEngine, a_graph_that_faults_after_it_played_is_rebuilt_without_an_edit) {
    Engine engine;
    Board board;
    board.set(gain_chain(1));
    Runtime r(profile_for(ProcessingMode::Fixed, 44100, 128), 1, engine.location(), board, 128);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live(); })) << rt.status();
    constexpr int kFaults = 6;
    double slowest_ms = 0;
    for (int fault = 1; fault <= kFaults; ++fault) {
        SCOPED_TRACE(fault);
        ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_quanta() >= 40; })) << rt.status();
        const std::uint64_t connections = rt.graph_connections();
        const auto faulted_at = std::chrono::steady_clock::now();
        engine.backend->failing_blocks.store(1);
        ASSERT_TRUE(host.play_until(128, [&] { return rt.graph_live() && rt.graph_connections() == connections + 1; }))
            << rt.status();
        slowest_ms = std::max(
            slowest_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - faulted_at).count());
        EXPECT_FALSE(rt.board_failed()) << rt.status();
    }
    EXPECT_EQ(rt.graph_failures(), static_cast<std::uint64_t>(kFaults));
    EXPECT_EQ(rt.graph_rebuilds(), static_cast<std::uint64_t>(kFaults));
    // The amp is back: the end of the recording is the engine's output again.
    for (int i = 0; i < 20; ++i) host.callback(128);
    expect_delayed(host.played[0], 0, 384, 2.0f, host.frames() - 512, host.frames());
    std::printf("graph rebuilt after a fault within %.1f ms (slowest of %d)\n", slowest_ms, kFaults);
}

TEST(GraphRuntimeEngine, a_capacity_refusal_is_not_retried) {
    Engine engine(2);
    Board board;
    board.set(gain_chain(3));
    Runtime r(profile_for(ProcessingMode::Fixed, 44100, 128), 1, engine.location(), board, 128, false);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    ASSERT_TRUE(host.play_until(128, [&] { return rt.board_failed(); })) << rt.status();
    EXPECT_EQ(rt.capacity_error(), 1);
    EXPECT_EQ(rt.graph_failures(), 1u);
    EXPECT_EQ(rt.status().rfind("Pedalboard cannot run: ", 0), 0u) << rt.status();
    EXPECT_NE(rt.status().find(" Audio is dry fallback."), std::string::npos);
    EXPECT_EQ(rt.maximum_workers(), 2);
}

// ---- the private 1024-frame route ------------------------------------------------------

// True when the callback that ended at `end` played the engine (x gain) 384 frames late
// in [from, 1024) and the delayed input before it.
bool callback_is(const std::vector<float>& played, std::uint64_t end, std::size_t wet_from, float gain) {
    const std::uint64_t start = end - 1024;
    for (std::size_t i = 0; i < 1024; ++i) {
        const std::uint64_t n = start + i;
        const float dry = n < 384 ? 0.0f : signal_at(n - 384, 0);
        if (played[n] != (i >= wet_from ? gain * dry : dry)) return false;
    }
    return true;
}

TEST(GraphRuntimePrivateRoute, large_host_blocks_play_the_engine_384_frames_late) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "plain");
        Engine engine(8, streamed);
        Board board;
        board.set(gain_chain(2));
        Runtime r(profile_for(ProcessingMode::Fixed, 44100, 1024), 1, engine.location(), board, 1024, true, true);
        GraphRuntime& rt = *r.runtime;
        ASSERT_TRUE(rt.has_private_route());
        ASSERT_TRUE(rt.private_route_active());
        Host host(rt, board, 1);

        // Until the route serves, callbacks play the input 384 frames late. The first
        // accepted block has no tail yet (384 dry frames, then engine output); once
        // three callbacks in a row are wholly engine output the route is steady.
        bool first_seen = false;
        int steady = 0;
        ASSERT_TRUE(host.play_until(1024, [&] {
            if (host.frames() == 0) return false;
            if (callback_is(host.played[0], host.frames(), 384, 4.0f) && !callback_is(host.played[0], host.frames(), 0, 4.0f))
                first_seen = true;
            steady = callback_is(host.played[0], host.frames(), 0, 4.0f) ? steady + 1 : 0;
            return first_seen && steady >= 3;
        })) << rt.status();
        EXPECT_EQ(rt.status().rfind("Pedalboard ready", 0), 0u) << rt.status();
        EXPECT_TRUE(rt.graph_live());

        // Bypassed blocks still go to the engine but play the delayed input, and are not
        // counted as dry callbacks.
        const std::uint64_t quanta = rt.graph_quanta();
        const std::uint64_t dry_callbacks = rt.stats().dry_callbacks;
        const std::uint64_t bypass_from = host.frames();
        ASSERT_TRUE(host.play_until(1024, [&] { return rt.graph_quanta() >= quanta + 8; }, true));
        for (std::uint64_t end = bypass_from + 1024; end <= host.frames(); end += 1024)
            EXPECT_TRUE(callback_is(host.played[0], end, 1024, 4.0f));
        EXPECT_EQ(rt.stats().dry_callbacks, dry_callbacks);

        // A smaller block leaves the route for the moment (delayed input); 1024-frame
        // blocks bring it back on a new graph.
        const std::uint64_t generation = rt.stream_generation();
        const std::uint64_t connections = rt.graph_connections();
        host.callback(512);
        EXPECT_GT(rt.stream_generation(), generation);
        for (std::uint64_t n = host.frames() - 512; n < host.frames(); ++n)
            ASSERT_EQ(host.played[0][n], signal_at(n - 384, 0)) << n;
        steady = 0;
        // The odd block shifted the callback grid; compare whole frames from here on.
        ASSERT_TRUE(host.play_until(1024, [&] {
            const std::uint64_t end = host.frames();
            bool wet = end >= 2048;
            for (std::uint64_t n = end - 1024; wet && n < end; ++n) wet = host.played[0][n] == 4.0f * signal_at(n - 384, 0);
            steady = wet ? steady + 1 : 0;
            return steady >= 2 && rt.graph_connections() > connections;
        })) << rt.status();
        EXPECT_EQ(rt.graph_failures(), 0u) << rt.status();
    }
}


// Plays 1024-frame callbacks on the private route with the callback times the test
// chooses. Nothing here retries a board or plays on past a dry callback: a block that
// misses its window shows as a failed expectation.
class RouteHost {
public:
    RouteHost(GraphRuntime& runtime, Board& board) : runtime_(runtime), board_(board), data_(1024) {}

    // One callback that began at `callback_ns` (0: the host gave no time, so nothing is
    // exchanged with the worker).
    void callback(std::uint64_t callback_ns) {
        for (std::size_t i = 0; i < 1024; ++i) data_[i] = signal_at(frames_ + i, 0);
        float* channels[] = {data_.data()};
        runtime_.process(AudioBufferView{channels, 1, 1024}, false, board_.revision(), controls_, callback_ns);
        played.insert(played.end(), data_.begin(), data_.end());
        frames_ += 1024;
    }
    void callback_now() { callback(private_q1024_now_ns()); }
    // The worker serves the board and offers its slot for the next block.
    bool ready() const {
        return runtime_.private_route_offered() && runtime_.private_route_revision() == board_.revision() &&
               runtime_.graph_live();
    }
    // Waits until the worker is ready for the next block (the previous verdict taken).
    bool await_ready() const { return eventually([&] { return ready(); }); }
    // While the worker builds a graph the host goes on calling (each callback plays dry),
    // at a host clock's pace, until the worker is ready; at most thirty seconds.
    bool play_until_ready() {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            callback_now();
            const auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(23220);
            while (!ready() && std::chrono::steady_clock::now() < next)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Plays a new graph's first two blocks, once the worker is ready for each: the first
    // has no tail yet (384 frames of delayed input, then engine output), the second is
    // wholly engine output.
    void play_first_blocks() {
        ASSERT_TRUE(await_ready());
        callback_now();
        EXPECT_TRUE(last_played(384)) << "a new graph has no tail yet";
        ASSERT_TRUE(await_ready());
        callback_now();
        EXPECT_TRUE(last_played(0)) << "the first block's tail leads the second callback";
    }
    // What the last callback played: engine output from frame `wet_from` of it on
    // (0: all of it, from the previous block's tail; 384: the first block of a graph;
    // 1024: none, the delayed input).
    bool last_played(std::size_t wet_from) const { return callback_is(played, frames_, wet_from, 4.0f); }

    std::vector<float> played;

private:
    GraphRuntime& runtime_;
    Board& board_;
    std::vector<float> data_;
    std::uint64_t frames_ = 0;
    engine::GraphControlSnapshot controls_;
};

// A reply that comes after the audio thread's window plays the whole callback dry, but the
// verdict was only late: the worker keeps the stream, offers the slot again and keeps the
// block's tail, which the next callback plays in its first 384 frames.
TEST(GraphRuntimePrivateRoute, a_late_reply_plays_dry_and_the_next_block_still_uses_its_tail) {
    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "plain");
        Engine engine(8, streamed);
        Board board;
        board.set(gain_chain(2));
        Runtime r(profile_for(ProcessingMode::Fixed, 44100, 1024), 1, engine.location(), board, 1024, true, true);
        GraphRuntime& rt = *r.runtime;
        RouteHost host(rt, board);

        ASSERT_TRUE(host.play_until_ready()) << rt.status();
        ASSERT_NO_FATAL_FAILURE(host.play_first_blocks()) << rt.status();
        ASSERT_EQ(rt.graph_connections(), 1u);
        const std::uint64_t connections = rt.graph_connections();
        const std::uint64_t dry = rt.q1024_dry_callbacks();
        const std::uint64_t underruns = rt.q1024_underruns();

        // The third block's first quantum is held in the engine until its callback has
        // returned, so its reply comes after the audio thread's window.
        ASSERT_TRUE(host.await_ready());
        late_block.arm(2 * 1024);
        host.callback_now();
        late_block.release();
        EXPECT_TRUE(host.last_played(1024)) << "a late reply plays the delayed input";
        EXPECT_TRUE(eventually([] { return late_block.reached(); })) << "the held block reached the engine";
        EXPECT_EQ(rt.q1024_dry_callbacks(), dry + 1);
        EXPECT_EQ(rt.q1024_underruns(), underruns + 1);

        // Late, not refused: the same graph offers the slot again, and its tail plays.
        ASSERT_TRUE(host.await_ready()) << rt.status();
        EXPECT_EQ(rt.graph_connections(), connections);
        EXPECT_EQ(rt.skipped_blocks(), 0u);
        host.callback_now();
        EXPECT_TRUE(host.last_played(0)) << "the late block's tail leads this callback";
        ASSERT_TRUE(host.await_ready());
        host.callback_now();
        EXPECT_TRUE(host.last_played(0));
        EXPECT_EQ(rt.graph_connections(), connections);
        EXPECT_EQ(rt.graph_failures(), 0u);
        EXPECT_EQ(rt.q1024_dry_callbacks(), dry + 1);
    }
}

// A callback that exchanges nothing (the host gave no time) leaves a gap in the worker's
// timeline: the next block fails the continuity check and plays dry, the worker gives the
// graph up ("missed its render window"), and builds a new one by itself while the host
// keeps calling; the new graph starts without a tail and then plays as before.
TEST(GraphRuntimePrivateRoute, a_skipped_callback_fails_the_next_block_and_the_worker_builds_a_new_graph) {
    Engine engine;
    Board board;
    board.set(gain_chain(2));
    Runtime r(profile_for(ProcessingMode::Fixed, 44100, 1024), 1, engine.location(), board, 1024, true, true);
    GraphRuntime& rt = *r.runtime;
    RouteHost host(rt, board);

    ASSERT_TRUE(host.play_until_ready()) << rt.status();
    ASSERT_NO_FATAL_FAILURE(host.play_first_blocks()) << rt.status();
    const std::uint64_t connections = rt.graph_connections();
    const std::uint64_t dry = rt.q1024_dry_callbacks();

    host.callback(0);
    EXPECT_TRUE(host.last_played(1024));
    EXPECT_EQ(rt.q1024_dry_callbacks(), dry + 1);
    EXPECT_TRUE(host.await_ready()) << "nothing was claimed: the same graph still offers its slot";
    EXPECT_EQ(rt.graph_connections(), connections);

    host.callback_now();
    EXPECT_TRUE(host.last_played(1024)) << "the block after the gap is refused";
    EXPECT_EQ(rt.q1024_dry_callbacks(), dry + 2);
    ASSERT_TRUE(eventually([&] { return rt.skipped_blocks() == 8 && rt.graph_failures() == 1; })) << rt.status();
    ASSERT_TRUE(eventually([&] {
        return rt.status().rfind("Pedalboard unavailable: The large audio buffer missed its render window", 0) == 0;
    })) << rt.status();

    // The worker's own retry builds a new graph; no retry is asked for.
    ASSERT_TRUE(host.play_until_ready()) << rt.status();
    EXPECT_EQ(rt.graph_connections(), connections + 1);
    EXPECT_FALSE(rt.board_failed());
    ASSERT_NO_FATAL_FAILURE(host.play_first_blocks()) << rt.status();
    EXPECT_EQ(rt.graph_connections(), connections + 1);
    EXPECT_EQ(rt.graph_failures(), 1u);
    EXPECT_EQ(rt.skipped_blocks(), 8u);
}

// ---- non-real-time rendering -------------------------------------------------------

AudioProfile offline_profile() { return profile_for(ProcessingMode::Fixed, 44100, 128, false, RenderPolicy::non_realtime); }

// Played exactly `gain` x the input, `latency` frames late (silence before), over [from, to).
bool plays(const std::vector<float>& played, std::uint64_t latency, float gain, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t n = from; n < to; ++n)
        if (played[n] != (n < latency ? 0.0f : gain * signal_at(n - latency, 0))) return false;
    return true;
}

std::size_t recorded_controls(Engine& engine) {
    std::lock_guard guard(engine.backend->lock);
    return engine.backend->controls.size();
}

TEST(GraphRuntimeOffline, a_board_renders_synchronously_and_follows_controls_edits_and_retirement) {
    Engine engine;
    Board board;
    board.set(gain_chain(2));
    const AudioProfile profile = offline_profile();
    Runtime r(profile, 1, engine.location(), board, 128);
    GraphRuntime& rt = *r.runtime;
    ASSERT_FALSE(rt.has_worker());
    Host host(rt, board, 1);
    for (int i = 0; i < 12; ++i) host.callback(128);
    ASSERT_TRUE(rt.graph_live()) << rt.status();
    EXPECT_EQ(rt.status(), "Pedalboard connected for offline rendering");
    EXPECT_EQ(rt.graph_connections(), 1u);
    EXPECT_EQ(rt.graph_failures(), 0u);
    // Every block came back before its callback ended: the whole render is the engine's.
    EXPECT_TRUE(plays(host.played[0], profile.latency, 4.0f, 0, host.frames()));

    // A turned knob travels once, before the next block; unchanged controls send nothing.
    host.controls.revision = 2;
    host.controls.nodes[0].knobs = pedalboard::Node{}.knobs;
    host.controls.nodes[0].switches = pedalboard::Node{}.switches;
    host.controls.nodes[0].active_knobs = pedalboard::Node{}.activeKnobs;
    host.controls.nodes[1] = host.controls.nodes[0];
    host.callback(128);
    const std::size_t sent = recorded_controls(engine);
    for (int i = 0; i < 4; ++i) host.callback(128);
    EXPECT_EQ(recorded_controls(engine), sent);
    host.controls.revision = 3;
    host.controls.nodes[1].knobs[3] = 0.25f;
    host.callback(128);
    ASSERT_EQ(recorded_controls(engine), sent + 1);
    {
        std::lock_guard guard(engine.backend->lock);
        bool seen = false;
        for (const auto& k : engine.backend->controls.back().knobs) seen = seen || (k.index == 3 && k.value == 0.25f);
        EXPECT_TRUE(seen);
    }
    for (int i = 0; i < 4; ++i) host.callback(128);
    EXPECT_EQ(recorded_controls(engine), sent + 1);

    // An edit is a new stream generation: the old graph closes and the new one renders.
    board.set(gain_chain(1));
    const std::uint64_t edited_at = host.frames();
    for (int i = 0; i < 12; ++i) host.callback(128);
    EXPECT_EQ(rt.graph_connections(), 2u);
    EXPECT_TRUE(plays(host.played[0], profile.latency, 2.0f, edited_at + 2 * profile.latency, host.frames()));
    {
        std::lock_guard guard(engine.backend->lock);
        EXPECT_EQ(engine.backend->destroyed.size(), 2u);
    }

    // Retiring closes the service's graph; the next board block opens it again.
    rt.retire_offline();
    EXPECT_FALSE(rt.graph_live());
    {
        std::lock_guard guard(engine.backend->lock);
        EXPECT_EQ(engine.backend->destroyed.size(), 3u);
    }
    host.callback(128);
    EXPECT_TRUE(rt.graph_live());
    EXPECT_EQ(rt.graph_connections(), 3u);
}

TEST(GraphRuntimeOffline, an_empty_board_is_created_and_processed_without_controls) {
    Engine engine;
    Board board;
    board.set({});
    const AudioProfile profile = offline_profile();
    Runtime r(profile, 1, engine.location(), board, 128);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    host.controls.revision = 5;
    for (int i = 0; i < 8; ++i) host.callback(128);
    EXPECT_TRUE(rt.graph_live()) << rt.status();
    EXPECT_EQ(rt.graph_connections(), 1u);
    EXPECT_EQ(recorded_controls(engine), 0u);
    EXPECT_TRUE(plays(host.played[0], profile.latency, 1.0f, 0, host.frames()));
}

// A render whose graph faults after it has played (an ARM worker or a model worker that
// the engine gave up on) builds the graph again at once, in the same call, and the block
// that met the fault is the new graph's first: the render goes on processed without a
// reset or an edit, as often as that happens.
TEST(GraphRuntimeOffline, a_graph_that_faults_after_it_played_is_built_again_in_the_same_render) {
    Engine engine;
    Board board;
    board.set(gain_chain(1));
    const AudioProfile profile = offline_profile();
    Runtime r(profile, 1, engine.location(), board, 128);
    GraphRuntime& rt = *r.runtime;
    Host host(rt, board, 1);
    for (int i = 0; i < 40; ++i) host.callback(128);
    ASSERT_TRUE(rt.graph_live()) << rt.status();
    constexpr int kFaults = 3;
    for (int fault = 1; fault <= kFaults; ++fault) {
        SCOPED_TRACE(fault);
        engine.backend->failing_blocks.store(1);
        const std::uint64_t faulted_at = host.frames();
        for (int i = 0; i < 40; ++i) host.callback(128);
        EXPECT_TRUE(rt.graph_live()) << rt.status();
        EXPECT_FALSE(rt.board_failed()) << rt.status();
        EXPECT_EQ(rt.graph_connections(), static_cast<std::uint64_t>(fault + 1));
        EXPECT_EQ(rt.graph_failures(), static_cast<std::uint64_t>(fault));
        EXPECT_EQ(rt.graph_rebuilds(), static_cast<std::uint64_t>(fault));
        EXPECT_TRUE(plays(host.played[0], profile.latency, 2.0f, faulted_at + 2 * profile.latency, host.frames()));
    }
    {
        std::lock_guard guard(engine.backend->lock);
        EXPECT_EQ(engine.backend->destroyed.size(), static_cast<std::size_t>(kFaults));
    }
}

TEST(GraphRuntimeOffline, a_failed_generation_plays_its_input_without_new_attempts) {
    struct Case {
        const char* name;
        bool engine_running;
        std::uint32_t workers;
        std::uint64_t fail_on_sequence;
        const char* prefix;
        std::uint8_t capacity;
    };
    const Case cases[] = {
        {"engine not running", false, 8, 0, "Offline Pedalboard failed: ", 0},
        {"capacity refusal", true, 2, 0, "Offline Pedalboard cannot run: ", 1},
        {"faulted block", true, 8, 3, "Offline Pedalboard failed: offline Pedalboard fault", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Engine> engine;
        PrivateDirectory nowhere;
        if (c.engine_running) {
            engine = std::make_unique<Engine>(c.workers);
            engine->backend->fail_on_sequence = c.fail_on_sequence;
        }
        Board board;
        board.set(gain_chain(3));
        const AudioProfile profile = offline_profile();
        Runtime r(profile, 1, engine ? engine->location() : nowhere.location(), board, 128);
        GraphRuntime& rt = *r.runtime;
        Host host(rt, board, 1);
        for (int i = 0; i < 10; ++i) host.callback(128);
        EXPECT_FALSE(rt.graph_live());
        EXPECT_TRUE(rt.board_failed());
        EXPECT_EQ(rt.graph_failures(), 1u);
        EXPECT_EQ(rt.capacity_error(), c.capacity);
        EXPECT_EQ(rt.status().rfind(c.prefix, 0), 0u) << rt.status();
        if (c.capacity != 0) {
            EXPECT_NE(rt.status().find(" Audio is dry fallback."), std::string::npos);
        }
        // The input, latency-matched, wherever the engine's output is missing.
        const std::uint64_t dry_from = c.fail_on_sequence == 0 ? 0 : host.frames() - 256;
        EXPECT_TRUE(plays(host.played[0], profile.latency, 1.0f, dry_from, host.frames()));

        // A host reset is a new generation and so a new attempt.
        rt.reset();
        host.callback(128);
        EXPECT_EQ(rt.graph_failures(), c.fail_on_sequence == 0 ? 2u : 1u);
    }
}


// ---- a single effect rendered offline ----------------------------------------------

service::GatewayCreateRequest effect_request(std::uint32_t rate = 44100) {
    service::GatewayCreateRequest request;
    request.effect_sha256 = gain_effect;
    request.sample_rate = rate;
    request.block_frames = 128;
    return request;
}

TEST(OfflineEffectSession, renders_blocks_synchronously_and_sends_changed_controls_once) {
    Engine engine;
    OfflineEffectSession session(engine.location());
    ASSERT_TRUE(session.start(effect_request())) << session.detail();
    EXPECT_EQ(session.detail(), "Compatibility engine connected for synchronous offline rendering");
    EXPECT_TRUE(session.connected());
    EXPECT_EQ(session.generation(), 1u);

    std::vector<float> in(128), out(128);
    for (int i = 0; i < 128; ++i) in[i] = signal_at(i, 0);
    engine::ControlSnapshot controls;
    ASSERT_TRUE(session.process(in.data(), out.data(), 128, controls));
    for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 2.0f * in[i]) << i;
    EXPECT_EQ(recorded_controls(engine), 0u);

    controls.revision = 4;
    controls.active_knobs = 0b101;
    controls.knobs[2] = 0.75f;
    controls.switches[3] = 2;
    ASSERT_TRUE(session.process(in.data(), out.data(), 128, controls));
    ASSERT_TRUE(session.process(in.data(), out.data(), 128, controls));
    {
        std::lock_guard guard(engine.backend->lock);
        ASSERT_EQ(engine.backend->controls.size(), 1u);
        const service::GatewayControlRequest& sent = engine.backend->controls[0];
        EXPECT_EQ(sent.client_revision, 4u);
        EXPECT_EQ(sent.effective_sample_position, 128u);
        ASSERT_EQ(sent.knobs.size(), 2u);
        EXPECT_EQ(sent.knobs[0].index, 0);
        EXPECT_EQ(sent.knobs[1].index, 2);
        EXPECT_EQ(sent.knobs[1].value, 0.75f);
        ASSERT_EQ(sent.switches.size(), 5u);
        EXPECT_EQ(sent.switches[3].index, 3);
        EXPECT_EQ(sent.switches[3].value, 2);
    }
    EXPECT_EQ(session.applied_control_revision(), 4u);
    EXPECT_NE(session.applied_engine_state_revision(), 0u);

    // Re-opening starts a fresh session on a new instance.
    ASSERT_TRUE(session.start(effect_request()));
    EXPECT_EQ(session.generation(), 2u);
}

TEST(OfflineEffectSession, failures_leave_the_input_and_say_why) {
    OfflineEffectSession none(PrivateDirectory().location());
    EXPECT_FALSE(none.start(service::GatewayCreateRequest{}));
    EXPECT_EQ(none.detail(), "No local effect selected");

    PrivateDirectory nowhere;
    OfflineEffectSession absent(nowhere.location());
    EXPECT_FALSE(absent.start(effect_request()));
    EXPECT_EQ(absent.detail().rfind("Offline compatibility engine unavailable: ", 0), 0u) << absent.detail();
    EXPECT_FALSE(absent.connected());

    Engine engine;
    OfflineEffectSession odd(engine.location());
    engine.backend->pipeline_latency = 512;
    EXPECT_FALSE(odd.start(effect_request()));
    EXPECT_FALSE(odd.open());
    // (The service itself refuses such an instance; the session refuses it either way.)
    EXPECT_EQ(odd.detail().rfind("Offline compatibility engine unavailable: ", 0), 0u) << odd.detail();

    engine.backend->pipeline_latency = 256;
    engine.backend->fail_on_sequence = 2;
    OfflineEffectSession failing(engine.location());
    ASSERT_TRUE(failing.start(effect_request())) << failing.detail();
    std::vector<float> in(128, 0.25f), out(128, 9.0f);
    EXPECT_TRUE(failing.process(in.data(), out.data(), 128, {}));
    EXPECT_FALSE(failing.process(in.data(), out.data(), 128, {}));
    EXPECT_EQ(out, in);
    EXPECT_FALSE(failing.open());
    EXPECT_FALSE(failing.connected());
    EXPECT_EQ(failing.detail().rfind("Offline compatibility engine failed: ", 0), 0u) << failing.detail();
    // Closed until the next start: nothing is written.
    std::fill(out.begin(), out.end(), 9.0f);
    EXPECT_FALSE(failing.process(in.data(), out.data(), 128, {}));
    EXPECT_EQ(out[0], 9.0f);
}

}  // namespace
}  // namespace orvex::plugin
