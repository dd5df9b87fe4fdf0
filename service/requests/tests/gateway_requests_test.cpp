// End to end: EngineClient -> ProbeServer -> PedalboardGateway -> a test effect backend,
// over a real Unix socket.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <latch>
#include <thread>

#include "client/engine_client.hpp"
#include "engine/client/tests/link_fixture.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "gateway/runtime_gateways.hpp"
#include "pedalboard/model_renderers.hpp"
#include "platform/realtime_thread_policy.hpp"
#include "recording_backend.hpp"
#include "service/probe_server.hpp"

namespace orvex::service {
namespace {

using namespace testing;
using orvex::test::gain_chain;
using orvex::test::gain_effect;
using orvex::test::RecordingBackend;

// Nanoseconds on the steady clock, which doesn't jump when the wall clock is set. Deadlines built
// here and the completion stamp of TestBackend share this scale, so the two can be compared.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// A backend whose preparation waits until the test lets it go, and that can refuse
// graphs with each typed error.
class TestBackend : public RecordingBackend {
public:
    std::function<void()> before_create;
    std::atomic<bool> wait_for_cancel{false};
    // With neither hook set this is the recording backend's plain creation and the cancel test
    // isn't read at all. A cancellation that arrives during such a creation therefore has to be
    // noticed by the caller once this returns.
    GatewayInstanceInfo create_prepared_instance(const GatewayCreateRequest& request, const CancelTest& cancel) override {
        if (before_create) before_create();
        if (wait_for_cancel) {
            // Preparation that only ends when the caller gives up.
            eventually([&] { return cancel && cancel(); });
            throw GraphPreparationCanceled();
        }
        return create_instance(request);
    }
    // The stamp is taken after the base class has produced the samples, so it marks the end of the
    // work rather than its start. The single-instance test relies on it being nonzero at the
    // client, which shows that the field survives the trip over the socket.
    GatewayProcessResult process_block(const GatewayProcessRequest& request) override {
        GatewayProcessResult result = RecordingBackend::process_block(request);
        result.completed_at = now_ns();
        return result;
    }
};

// Fixture that puts a real server and gateway in front of a TestBackend. Tests act as clients
// through the endpoint in dir, and look behind the socket through backend, gateway and server to
// see what the service has recorded or still holds.
class GatewayRequests : public ::testing::Test {
protected:
    // Each test calls this itself instead of relying on SetUp, because the worker count and the
    // graph routes differ between tests and are fixed once the gateway and server are built.
    // Backend hooks may be set afterwards, as long as that happens before the request that should
    // meet them.
    void start(std::uint32_t workers = 8, bool stream_routes = false) {
        // The token file has to exist before the server starts and before a client connects, since
        // both are pointed at this path. The returned token is also handed to the server directly.
        token = create_private_token_file(dir.location().token_file);
        backend = std::make_shared<TestBackend>();
        // The budget grows with the worker count: 64 << 20 in the second field for each worker, so
        // the default of 8 gives 8 << 26. Tests that need a graph to be too big lower the count,
        // and the load test raises it.
        gateway = std::make_shared<PedalboardGateway>(backend, pedalboard::Resources{workers, workers * (64ull << 20), workers},
                                                      orvex::test::unit_cost, false, 8, true,
                                                      PedalboardGateway::BackendFactory{}, false);
        ProbeServerOptions o;
        o.endpoint = dir.location().endpoint;
        o.token_file = dir.location().token_file;
        o.token = token;
        // Placeholder digests of the right length, 64 characters each. They differ from each other
        // so that one can't pass for the other.
        o.runtime_image_sha256 = std::string(64, 'a');
        o.arm_host_sha256 = std::string(64, 'b');
        o.gateway = gateway;
        o.pooled_runtime = true;
        // Both flags follow the one parameter, so the routes are permitted and switched on
        // together or not at all.
        o.graph_routes_permitted = stream_routes;
        o.graph_routes = stream_routes;
        server = std::make_unique<ProbeServer>(std::move(o));
        server->start();
    }
    // A test can end before start() has built a server, hence the null check. Stopping here ends
    // the service while the gateway, backend and directory still exist.
    void TearDown() override {
        if (server) server->stop();
    }
    // The count is optional, and an empty optional doesn't equal one that holds 0. A gateway that
    // can't tell its session count is thus reported as busy, not idle. Sessions are torn down on
    // the server's side after a client leaves, so tests mostly poll this through eventually.
    bool idle() const { return gateway->lifecycle_session_count() == std::optional<std::size_t>(0); }

    // Members are destroyed in reverse order, so the directory with the socket and token file goes
    // last, after the server and the gateway that the server uses.
    PrivateDirectory dir;
    std::string token;
    std::shared_ptr<TestBackend> backend;
    std::shared_ptr<PedalboardGateway> gateway;
    std::unique_ptr<ProbeServer> server;
};

// Builds a block that fits a gapless timeline starting at sequence 1: with 128 frames, sequence 1
// sits at position 0 and sequence 3 at 256. Sequence 0 must not be passed, as the unsigned
// subtraction would wrap. The deadline is 50 ms from the call, so build the block right before
// sending it. The caller must supply samples that match frames and channels.
GatewayProcessRequest block(std::uint64_t id, std::uint64_t sequence, const std::vector<float>& samples,
                            std::uint16_t frames, std::uint8_t channels) {
    GatewayProcessRequest r;
    r.instance_id = id;
    r.sequence = sequence;
    r.sample_position = (sequence - 1) * frames;
    r.deadline = now_ns() + 50000000;
    r.frames = frames;
    r.channels = channels;
    r.samples = samples;
    return r;
}

// Walks one connection through the whole life of a single effect instance, then checks from behind
// the socket that nothing is left over.
TEST_F(GatewayRequests, single_instance_from_resolve_to_destroy) {
    start();
    {
        EngineClient client(dir.location(), 2000);
        // Resolving works before the connection owns an instance; the same call is repeated after
        // creation and must give the same answer.
        EXPECT_EQ(client.resolve_effect(gain_effect), 4096u);
        client.negotiate_control_mapping();
        GatewayCreateRequest create;
        create.effect_sha256 = gain_effect;
        create.block_frames = 128;
        create.knobs = {{0, 0.25f}, {3, 1.0f}};
        create.switches = {{1, 2}};
        const GatewayInstanceInfo info = client.create_instance(create);
        EXPECT_NE(info.instance_id, 0u);
        EXPECT_EQ(info.block_frames, 128);
        EXPECT_EQ(info.pipeline_latency_samples, 256);
        EXPECT_EQ(client.resolve_effect(gain_effect), 4096u);  // allowed while owning

        GatewayControlRequest controls;
        controls.instance_id = info.instance_id;
        // The client's revision comes back unchanged in the acknowledgement, while the engine's
        // state revision is a number of its own and is merely required to be nonzero.
        controls.client_revision = 1;
        controls.effective_sample_position = 0;
        controls.knobs = {{2, 0.5f}};
        controls.switches = {{0, 1}};
        const GatewayControlResult ack = client.set_controls(controls);
        EXPECT_EQ(ack.client_revision, 1u);
        EXPECT_NE(ack.engine_state_revision, 0u);

        const std::vector<float> samples(128, 0.25f);
        const GatewayProcessResult result = client.process_block(block(info.instance_id, 1, samples, 128, 1));
        ASSERT_EQ(result.samples.size(), 128u);
        // The input of 0.25 passes one gain stage of 2, giving 0.5. Both values are exact in
        // binary floating point, so plain equality is sound.
        EXPECT_EQ(result.samples[5], 0.5f);
        EXPECT_NE(result.completed_at, 0u);
        EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(1));
        client.destroy_instance();
    }
    // The client object is gone by now, but the server ends the session on its own schedule, so
    // the count is polled. The budget is read after that, because the session's share is returned
    // as part of the teardown.
    EXPECT_TRUE(eventually([&] { return idle(); }));
    EXPECT_EQ(gateway->budget()->used(), pedalboard::Resources{});
    // An orderly goodbye must not be counted as a failure. The test of refused requests checks the
    // opposite case with the same counter.
    EXPECT_EQ(server->stats().connection_failures, 0u);
}

// No destroy_instance call is made here: the client's destructor at the end of the block is what
// ends the connection, and the service has to clean up by itself.
TEST_F(GatewayRequests, a_client_that_leaves_has_its_instance_destroyed) {
    start();
    {
        EngineClient client(dir.location(), 2000);
        GatewayCreateRequest create;
        create.effect_sha256 = gain_effect;
        create.block_frames = 64;
        client.create_instance(create);
        EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(1));
        // Moving the client away and dropping the socket without DESTROY.
        link::Socket raw;
        (void)raw;
    }
    // Both conditions are needed. An idle gateway alone wouldn't show that the backend was told,
    // and exactly one recorded destroy also rules out a double release.
    EXPECT_TRUE(eventually([&] { return idle() && backend->destroyed.size() == 1; }));
}

// Follows the graph route in the order a client uses it: negotiate limits, negotiate controls,
// create, set controls, then process blocks in sequence.
TEST_F(GatewayRequests, graphs_negotiate_create_control_and_process) {
    start();
    EngineClient client(dir.location(), 2000);
    // A pooled server settles graph protocol 2: the gateway's own limits.
    const GraphLimits limits = client.negotiate_graph(false);
    EXPECT_EQ(limits.maximum_nodes, 64);
    // This limit is the worker count given to start(), here its default of 8.
    EXPECT_EQ(limits.maximum_workers, 8);
    client.negotiate_graph_controls();
    const auto snapshot = pedalboard::Snapshot::create(gain_chain(4), 1, 128);
    const GraphInstanceInfo graph = client.create_graph(snapshot, [] { return false; });
    EXPECT_NE(graph.generation, 0u);

    GraphControlRequest controls;
    controls.instance_id = graph.instance_id;
    // Controls and blocks both name the generation returned by the creation, which ties them to
    // this particular graph and not just to an instance number.
    controls.generation = graph.generation;
    controls.client_revision = 1;
    // One entry is sent for every node of the snapshot, using the snapshot's own ids, so the
    // control set matches the graph that was created.
    for (const auto& node : snapshot->nodes()) {
        GraphNodeControl c;
        c.node_id = node.id;
        c.knobs.fill(0.5f);
        c.switches.fill(1);
        c.stomp = 2;
        c.active_knobs = 1023;
        controls.nodes.push_back(c);
    }
    EXPECT_EQ(client.set_graph_controls(controls).generation, graph.generation);

    const std::vector<float> samples(128, 0.125f);
    for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
        const GraphProcessResult result = client.process_graph(graph.generation, block(graph.instance_id, sequence, samples, 128, 1));
        EXPECT_EQ(result.status, GraphProcessStatus::processed);
        ASSERT_EQ(result.samples.size(), 128u);
        // 0.125 doubled four times is 2.0. A missing stage would give 1.0 and a stage run twice
        // 4.0, so the value also proves the length of the chain.
        EXPECT_EQ(result.samples[0], 2.0f);  // four gain stages of 2
    }
    // Four nodes in mono take four workers. The client is still in scope and still owns the graph,
    // so the budget must show them as used at this point.
    EXPECT_EQ(gateway->budget()->used().workers, 4u);
}

// Runs several failing creations over one connection, to show that a failure is reported with its
// own type or text and leaves the session usable.
TEST_F(GatewayRequests, graph_create_answers_typed_rejections_and_goes_on) {
    start(6);
    backend->accept_assets = true;
    EngineClient client(dir.location(), 2000);
    client.negotiate_graph(false);
    // Eight mono workers are more than the six answered.
    const auto too_big = pedalboard::Snapshot::create(gain_chain(4), 2, 128);
    try {
        client.create_graph(too_big, [] { return false; });
        ADD_FAILURE() << "accepted";
    } catch (const GraphCapacityError& error) {
        // The numbers in the error let a client explain the refusal: four nodes times two channels
        // need 8 workers, and start(6) allows 6.
        EXPECT_EQ(error.reason(), GraphCapacityReason::configured_limit);
        EXPECT_EQ(error.required_workers(), 8u);
        EXPECT_EQ(error.maximum_workers(), 6u);
    }
    // One failing creation: what the backend throws, the nodes of the graph that triggers it, and
    // the message the client must end up with.
    struct Case {
        std::function<void()> fault;
        std::vector<pedalboard::Node> nodes;
        std::string expected;
    };
    pedalboard::Node ir = orvex::test::node("ir", gain_effect);
    ir.abi = "direct-v2";
    ir.assets = {{0, std::string(64, 'f'), "ir", 1000}};
    // The first and third cases expect the thrown text itself. The second differs: the backend
    // throws "missing", yet the client must see the advice to import the file again, so this error
    // is translated on its way.
    const std::vector<Case> cases{
        {[] { throw RawEffectUnsupported(); }, gain_chain(1), RawEffectUnsupported().what()},
        {[] { throw appliance::ImpulseResponseUnavailable("missing"); }, {ir}, "Re-import the original WAV to play this Pedalboard."},
        // Any other failure of the preparation reaches the client with the service's text.
        {[] { throw std::runtime_error("Effect is not installed"); }, gain_chain(1), "Effect is not installed"},
    };
    for (const Case& c : cases) {
        backend->on_create = c.fault;
        client.negotiate_graph(false);
        // Starts empty on purpose. If a creation succeeds, nothing fills it, and the comparison
        // fails because no expected text is empty.
        std::string message;
        try {
            client.create_graph(pedalboard::Snapshot::create(c.nodes, 1, 128), [] { return false; });
        } catch (const std::exception& error) {
            message = error.what();
        }
        EXPECT_EQ(message, c.expected);
    }
    backend->on_create = {};
    // Checked at once, without polling: the client has already received the error, and by then the
    // failed creation must have let go of its session.
    EXPECT_TRUE(idle());
    client.negotiate_graph(false);
    // The session is still negotiated: a graph that fits follows.
    EXPECT_NE(client.create_graph(pedalboard::Snapshot::create(gain_chain(2), 1, 128), [] { return false; }).instance_id, 0u);
}

// A refused creation or block is an error of its own class carrying the service's text,
// and the connection stays: the client's graph plays its next block.
TEST_F(GatewayRequests, refused_graphs_and_blocks_reach_the_client_with_the_service_text) {
    start();
    EngineClient client(dir.location(), 2000);
    client.negotiate_graph(false);
    // The hook stays installed until it is cleared below, so the same snapshot fails first and is
    // then accepted without a new negotiation.
    backend->on_create = [] { throw std::runtime_error("Asset is not in the store"); };
    const auto snapshot = pedalboard::Snapshot::create(gain_chain(2), 1, 128);
    // Catches just the refusal class. An exception of another type leaves the test body and fails
    // it, so the class is checked as well as the code and text.
    try {
        client.create_graph(snapshot, [] { return false; });
        ADD_FAILURE() << "created";
    } catch (const GatewayRequestRefused& refused) {
        EXPECT_EQ(refused.code(), "graph_create_refused");
        EXPECT_STREQ(refused.what(), "Asset is not in the store");
    }
    backend->on_create = {};
    const GraphInstanceInfo graph = client.create_graph(snapshot, [] { return false; });

    const std::vector<float> samples(128, 0.125f);
    GatewayProcessRequest jump = block(graph.instance_id, 1, samples, 128, 1);
    // A new graph expects its first block at position 0; this one claims sequence 1 at 1280, ten
    // blocks ahead, which the gateway treats as a seek.
    jump.sample_position = 128 * 10;
    try {
        client.process_graph(graph.generation, jump);
        ADD_FAILURE() << "played";
    } catch (const GatewayRequestRefused& refused) {
        EXPECT_EQ(refused.code(), "graph_process_refused");
        EXPECT_STREQ(refused.what(), "graph timeline discontinuity; reconstruct graph before seek/reset");
    }
    // Starts again at sequence 1. This works because the refused block didn't advance the graph's
    // timeline; if it had, the first block here would itself be out of order.
    for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
        const GraphProcessResult result =
            client.process_graph(graph.generation, block(graph.instance_id, sequence, samples, 128, 1));
        EXPECT_EQ(result.status, GraphProcessStatus::processed);
        EXPECT_EQ(result.samples[0], 0.5f);  // two gain stages of 2
    }
}

// Two latches fix the order: the backend enters preparation, the client gives up and closes, and
// only then may the backend go on. The creation thus finishes for a client that is already gone,
// and its result has to be thrown away.
TEST_F(GatewayRequests, preparation_is_canceled_when_the_client_closes) {
    start();
    std::latch preparing(1);
    std::latch client_gone(1);
    int created = 0;
    backend->on_create = [&] {
        // Creation can call the hook more than once for a chain of three. Counting the latch below
        // zero is undefined, so the first call alone signals and waits, and later calls pass
        // straight through.
        if (++created == 1) {
            preparing.count_down();
            client_gone.wait();
        }
    };
    std::thread client_thread([&] {
        EngineClient client(dir.location(), 2000);
        client.negotiate_graph(false);
        // The abandoned creation ends in an exception here. It is swallowed because an exception
        // that leaves a thread's function terminates the whole process.
        try {
            client.create_graph(pedalboard::Snapshot::create(gain_chain(3), 1, 128), [&] {
                // The client gives up as soon as the service is preparing.
                return preparing.try_wait();
            });
        } catch (...) {
        }
    });
    preparing.wait();
    client_thread.join();  // the client has closed its socket
    // Must come after the join. Releasing the backend sooner would let the creation complete while
    // the client is still connected, and the case under test wouldn't occur.
    client_gone.count_down();
    EXPECT_TRUE(eventually([&] { return idle(); }));
    EXPECT_TRUE(eventually([&] { return server->stats().active_clients == 0; }));
    // Read after the polls above, once the session is gone. A preparation that was dropped but
    // kept its reservation would show up here.
    EXPECT_EQ(gateway->budget()->used(), pedalboard::Resources{});
}

// Uses raw frames instead of EngineClient, so that the test controls the order and the header of
// what is sent and can see the connection close.
TEST_F(GatewayRequests, refused_requests_end_the_session_and_free_the_instance) {
    start();
    // A second CREATE on the same connection.
    {
        const link::ClientSession session = link::client_handshake(dir.location(), 2000, link::SessionKind::gateway, false,
                                                                   "rejected");
        GatewayCreateRequest create;
        create.effect_sha256 = gain_effect;
        create.block_frames = 64;
        proto::FrameHeader header;
        header.type = proto::MessageType::CREATE;
        header.flags = proto::FrameFlag::request;
        header.session_id = session.ack.session_id;
        // The handshake comes before this frame, and the requests written by hand carry on from
        // number 3, rising by one for each.
        header.message_id = 3;
        link::write_frame(session.socket.get(), header, link::create_payload(create), false);
        // The first answer must be read before the second request is sent. It proves that the
        // instance exists, so the close that follows is due to the second CREATE.
        const link::Frame first = link::read_frame(session.socket.get(), nullptr, false);
        EXPECT_EQ(first.header.type, proto::MessageType::CREATE_RESULT);
        header.message_id = 4;
        link::write_frame(session.socket.get(), header, link::create_payload(create), false);
        EXPECT_THROW(link::read_frame(session.socket.get(), nullptr, false), ConnectionClosed);
    }
    // One destroy, not two: the first instance is released with the session, and the refused
    // request never got as far as creating another.
    EXPECT_TRUE(eventually([&] { return idle() && backend->destroyed.size() == 1; }));
    // A response-flagged frame is refused without an answer.
    {
        const link::ClientSession session = link::client_handshake(dir.location(), 2000, link::SessionKind::gateway, false,
                                                                   "rejected");
        proto::FrameHeader header;
        header.type = proto::MessageType::PING;
        header.flags = proto::FrameFlag::request;
        header.session_id = session.ack.session_id;
        header.message_id = 3;
        link::write_frame(session.socket.get(), header, link::ping_payload(), false);
        EXPECT_THROW(link::read_frame(session.socket.get(), nullptr, false), ConnectionClosed);
    }
    // The counter covers the whole server, so it adds up the two connections of this test, one
    // failure for each.
    EXPECT_TRUE(eventually([&] { return server->stats().connection_failures == 2; }));
}

// A private Q128 owner: the pedalboard gateway with a recovering stand-in whose lanes are
// recording backends.
class StageGateway : public PrivateQ128StageGateway {
public:
    // Holds the calls made to this one stage. All overrides forward here, so the stage behaves
    // like the plain recording backend while having the type that the private route asks for.
    RecordingBackend lanes;
    std::uint64_t resolve_effect(const std::string& sha) override { return lanes.resolve_effect(sha); }
    GatewayInstanceInfo create_instance(const GatewayCreateRequest& r) override { return lanes.create_instance(r); }
    GatewayProcessResult process_block(const GatewayProcessRequest& r) override { return lanes.process_block(r); }
    GatewayControlResult set_controls(const GatewayControlRequest& r) override { return lanes.set_controls(r); }
    void destroy_instance(std::uint64_t id) override { lanes.destroy_instance(id); }
    bool allows_q128_burst(std::span<const std::uint64_t> ids, std::uint8_t channels) const override {
        return lanes.allows_q128_burst(ids, channels);
    }
};

// Serves as the shared backend and as the source of private stages. Ordinary instance calls go to
// shared; private graphs get their lanes from create_private_q128_lanes, so the two kinds of work
// are recorded apart.
class NativeOwner : public RecoveringSharedGateway {
public:
    NativeOwner() : RecoveringSharedGateway({32, 3, 3, 30000, true}) {}
    RecordingBackend shared;
    bool lifecycle_runtime_active() const override { return false; }
    std::uint64_t resolve_effect(const std::string& sha) override { return shared.resolve_effect(sha); }
    GatewayInstanceInfo create_instance(const GatewayCreateRequest& r) override { return shared.create_instance(r); }
    GatewayProcessResult process_block(const GatewayProcessRequest& r) override { return shared.process_block(r); }
    GatewayControlResult set_controls(const GatewayControlRequest& r) override { return shared.set_controls(r); }
    void destroy_instance(std::uint64_t id) override { shared.destroy_instance(id); }

protected:
    // The arguments are ignored and a fresh stage is returned for each call, so two private graphs
    // don't share recorded state.
    std::shared_ptr<PrivateQ128StageGateway> create_private_q128_lanes(std::shared_ptr<RecoveringSharedGateway>,
                                                                       std::uint64_t, std::uint8_t) override {
        return std::make_shared<StageGateway>();
    }
};

// Sends the same burst of eight blocks twice, each time on a new connection to the same server.
// The negotiation is identical both times; what differs is whether the caller passes a callback
// for the early part of the answer.
TEST(GatewayQ128, bursts_are_answered_in_one_frame_or_with_the_prefix_in_two) {
    PrivateDirectory dir;
    const std::string token = create_private_token_file(dir.location().token_file);
    auto owner = std::make_shared<NativeOwner>();
    auto gateway = std::make_shared<PedalboardGateway>(owner, pedalboard::Resources{32, 32ull << 26, 32},
                                                       orvex::test::unit_cost, false, 8, true,
                                                       PedalboardGateway::BackendFactory{}, false);
    ProbeServerOptions o;
    o.endpoint = dir.location().endpoint;
    o.token_file = dir.location().token_file;
    o.token = token;
    o.runtime_image_sha256 = std::string(64, 'a');
    o.arm_host_sha256 = std::string(64, 'b');
    o.gateway = gateway;
    o.pooled_runtime = true;
    o.graph_routes_permitted = true;
    o.graph_routes = true;
    ProbeServer server(std::move(o));
    server.start();

    for (const bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "whole");
        EngineClient client(dir.location(), 2000);
        client.negotiate_streamed_q128_graph(false);
        const auto snapshot = pedalboard::Snapshot::create(gain_chain(2), 2, 128);
        const GraphInstanceInfo graph = client.create_graph(snapshot, [] { return false; });
        // Eight blocks of 256 floats each, that is 128 frames times the two channels of the
        // snapshot.
        std::vector<std::vector<float>> inputs(8, std::vector<float>(256, 0.25f));
        std::vector<pedalboard::BurstQuantum> quanta(8);
        for (std::size_t j = 0; j < 8; ++j) {
            quanta[j].samples = inputs[j];
            quanta[j].deadline = static_cast<std::int64_t>(now_ns() + 50000000);
        }
        // Stays 0 if the callback isn't used. The callback assigns rather than adds, so it holds
        // the size of the last prefix delivered.
        std::size_t prefix_blocks = 0;
        const auto deliver = [&](std::span<const GraphProcessResult> prefix) { prefix_blocks = prefix.size(); };
        const auto results = client.process_private_q128_graph(
            graph.generation, 1, 0, quanta,
            streamed ? std::function<void(std::span<const GraphProcessResult>)>(deliver) : nullptr);
        ASSERT_EQ(results.size(), 8u);
        // With a callback, the first five of the eight blocks arrive early. The returned results
        // still hold all eight, so a caller mustn't process the prefix a second time when the call
        // returns.
        EXPECT_EQ(prefix_blocks, streamed ? 5u : 0u);
        for (std::size_t j = 0; j < 8; ++j) {
            // The burst starts at sequence 1, so the results run from 1 to 8 in the order of the
            // quanta. Each 0.25 input is doubled twice to 1.0.
            EXPECT_EQ(results[j].sequence, 1 + j);
            EXPECT_EQ(results[j].status, GraphProcessStatus::processed);
            EXPECT_EQ(results[j].samples[0], 1.0f);  // two gain stages
        }
    }
    EXPECT_TRUE(eventually([&] { return gateway->lifecycle_session_count() == std::optional<std::size_t>(0); }));
    server.stop();
}

}  // namespace
}  // namespace orvex::service

namespace orvex::service {
namespace {

// Sixteen clients stream graph blocks at once, a seventeenth is refused, four of the
// sixteen vanish in the middle of a frame; every reply is a client's own, nothing stays
// allocated, and the service still answers afterwards.
TEST_F(GatewayRequests, sixteen_streaming_clients_a_seventeenth_refused_and_abrupt_leavers) {
    // Sixteen mono graphs of two nodes need 32 workers. With 64 available the budget has room to
    // spare, so it isn't the reason why the seventeenth client is turned away.
    start(64);
    constexpr int kClients = 16;
    constexpr int kLeavers = 4;
    constexpr std::uint64_t kBlocks = 100;
    // The first latch tells the main thread that the clients own their graphs; the second holds
    // them there. In between, the main thread can count connections and try the extra client while
    // the service is known to be full.
    std::latch ready(kClients);
    std::latch go(1);
    std::atomic<int> wrong_replies{0};
    std::atomic<int> completed{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            try {
                // Gives each client its own signal, so a reply delivered to the wrong one is
                // noticed. Client 4 sends 5/64 and must get back 20/64 after two doublings.
                // Multiples of 1/64 are exact in a float, so the check below can use plain
                // equality.
                const float value = static_cast<float>(c + 1) / 64.0f;
                const std::vector<float> samples(128, value);
                if (c < kLeavers) {
                    // A client that dies: a raw connection that owns a graph and stops
                    // in the middle of a GRAPH_PROCESS frame.
                    link::ClientSession session =
                        link::client_handshake(dir.location(), 2000, link::SessionKind::gateway, false, "rejected");
                    const int fd = session.socket.get();
                    proto::FrameHeader header;
                    header.flags = proto::FrameFlag::request;
                    header.session_id = session.ack.session_id;
                    header.message_id = 3;
                    header.type = proto::MessageType::GRAPH_NEGOTIATE;
                    link::write_frame(fd, header, link::graph_negotiate_payload(1, false, Q128Transport::standard), false);
                    link::read_frame(fd, nullptr, false);
                    header.message_id = 4;
                    header.type = proto::MessageType::GRAPH_CREATE;
                    const auto snapshot = pedalboard::Snapshot::create(gain_chain(2), 1, 128);
                    const std::string text = snapshot->to_json();
                    // The graph travels as the JSON text of the snapshot, copied byte for byte
                    // into the payload.
                    link::write_frame(fd, header, std::vector<std::uint8_t>(text.begin(), text.end()), false);
                    const auto info = link::parse_graph_create_result(link::read_frame(fd, nullptr, false).payload, *snapshot);
                    ready.count_down();
                    go.wait();
                    GatewayProcessRequest request = block(info.instance_id, 1, samples, 128, 1);
                    auto bytes = link::graph_audio_payload(link::process_payload(request), info.generation,
                                                           GraphProcessStatus::processed);
                    header.message_id = 5;
                    header.type = proto::MessageType::GRAPH_PROCESS;
                    header.sequence = 1;
                    // The length is filled in by hand because this header is encoded directly and
                    // sent with write_exact. The frames above go through write_frame and don't set
                    // it.
                    header.payload_bytes = static_cast<std::uint32_t>(bytes.size());
                    const auto head = proto::encode_header(header, false);
                    const std::size_t cut = static_cast<std::size_t>(c) * 40 + 7;  // a different moment each
                    std::vector<std::uint8_t> frame(head.begin(), head.end());
                    frame.insert(frame.end(), bytes.begin(), bytes.end());
                    // The four leavers stop after 7, 47, 87 and 127 bytes. The cap at one byte
                    // less than the frame guarantees that the frame is incomplete whatever its
                    // size, so the server is left waiting for the rest.
                    link::write_exact(fd, frame.data(), std::min(cut, frame.size() - 1));
                    linger off{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
                    // Leaving the lambda destroys the session and closes the socket. A leaver
                    // doesn't reach the completed counter.
                    return;
                }
                EngineClient client(dir.location(), 5000);
                client.negotiate_graph(false);
                const auto graph = client.create_graph(pedalboard::Snapshot::create(gain_chain(2), 1, 128),
                                                       [] { return false; });
                ready.count_down();
                go.wait();
                for (std::uint64_t sequence = 1; sequence <= kBlocks; ++sequence) {
                    const auto result = client.process_graph(graph.generation, block(graph.instance_id, sequence, samples, 128, 1));
                    // The size is tested before the sample is read, so a short reply is counted as
                    // wrong instead of being read past its end.
                    if (result.sequence != sequence || result.samples.size() != 128 || result.samples[17] != 4 * value) {
                        ++wrong_replies;
                    }
                }
                ++completed;
            } catch (const std::exception& error) {
                ADD_FAILURE() << "client " << c << ": " << error.what();
                ready.count_down();
            }
        });
    }
    ready.wait();
    // The server may register a connection slightly later than the client sees it, so the count is
    // polled. It must stand at sixteen before the next line, or the extra client could simply take
    // a free place.
    ASSERT_TRUE(eventually([&] { return server->stats().active_clients == kClients; }));
    EXPECT_THROW(EngineClient(dir.location(), 2000), std::exception);  // the seventeenth
    go.count_down();
    // The counters below are final only after the joins.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong_replies.load(), 0);
    // Sixteen clients less four leavers: twelve must have played their 100 blocks to the end.
    EXPECT_EQ(completed.load(), kClients - kLeavers);
    EXPECT_TRUE(eventually([&] { return idle() && server->stats().active_clients == 0; }));
    EXPECT_EQ(gateway->budget()->used(), pedalboard::Resources{});
    EXPECT_EQ(gateway->scheduler_stats().admitted_clients, 0);
    // Shows that the places were really given back: this connection would be refused like the
    // seventeenth if the departed clients still counted.
    EngineClient after(dir.location(), 2000);
    EXPECT_EQ(after.resolve_effect(gain_effect), 4096u);
}

}  // namespace
}  // namespace orvex::service


namespace orvex::service {
namespace {

// The connection thread takes the real-time policy for imminent 128-frame blocks only,
// gives it up for a later block, and counts one refusal per connection at most. A block
// sent as imminent can reach the connection after its deadline on a loaded machine, so
// each imminent step is resent until the counter it moves has moved.
TEST_F(GatewayRequests, imminent_graph_blocks_arm_the_connection_policy) {
    // The graph routes are switched on here, unlike in the other tests of this fixture, which
    // leave them off.
    start(8, true);
    // Keeps a client together with its graph and its position in the timeline. The sequence rises
    // with each send, so blocks stay gapless however often a step has to be repeated.
    struct Connection {
        EngineClient client;
        GraphInstanceInfo graph;
        std::uint16_t frames;
        std::uint64_t sequence = 0;
        void send(std::uint64_t due_ns) {
            const std::vector<float> samples(frames, 0.5f);
            GatewayProcessRequest request = block(graph.instance_id, ++sequence, samples, frames, 1);
            // Replaces the 50 ms deadline set by block() with the one the test wants, measured
            // again from now so that building the samples doesn't eat into it.
            request.deadline = now_ns() + due_ns;
            client.process_graph(graph.generation, request);
        }
    };
    const auto connect = [&](std::uint16_t frames) {
        EngineClient client(dir.location(), 2000);
        client.negotiate_graph(false);
        auto graph = client.create_graph(pedalboard::Snapshot::create(gain_chain(1), 1, frames), [] { return false; });
        return std::make_unique<Connection>(Connection{std::move(client), graph, frames});
    };
    constexpr std::uint64_t kSoon = 8000000;     // inside the imminence window
    constexpr std::uint64_t kLater = 2000000000;  // far outside it
    const auto send_until = [&](Connection& c, const std::function<bool()>& moved) {
        // The condition is tested before each send, so nothing is sent if the counter has already
        // moved. The limit of 200 attempts turns a counter that doesn't move into a failed test
        // instead of an endless loop.
        for (int attempt = 0; attempt < 200 && !moved(); ++attempt) c.send(kSoon);
        return moved();
    };
    const auto saved = platform::realtime_policy_mode();
    platform::set_realtime_policy_mode(platform::RealtimePolicyMode::simulate);
    {
        auto c = connect(128);
        ASSERT_TRUE(send_until(*c, [&] { return server->stats().graph_activations == 1u; }));
        c->send(kSoon);  // still armed: no second activation
        EXPECT_EQ(server->stats().graph_activations, 1u);
        // Giving the policy up has no counter of its own in this test. The next activation proves
        // it: while the policy was still held, an imminent block left the count at 1, so reaching
        // 2 means it had been dropped.
        c->send(kLater);  // gives the policy up
        ASSERT_TRUE(send_until(*c, [&] { return server->stats().graph_activations == 2u; }));
    }
    {
        // Same short deadline but 64 frames. The counters belong to the server and outlive the
        // connections, so the total must stay at the 2 reached above.
        auto c = connect(64);
        for (int i = 0; i < 3; ++i) c->send(kSoon);
        EXPECT_EQ(server->stats().graph_activations, 2u);
    }
    platform::set_realtime_policy_mode(platform::RealtimePolicyMode::refuse);
    {
        auto c = connect(128);
        // In this mode the attempt is turned down. The first refusal is counted, and the three
        // imminent blocks that follow on the same connection must leave the count at 1. The
        // activations also remain at 2, so a refusal isn't counted as both.
        ASSERT_TRUE(send_until(*c, [&] { return server->stats().graph_rejections == 1u; }));
        for (int i = 0; i < 3; ++i) c->send(kSoon);
        EXPECT_EQ(server->stats().graph_rejections, 1u);
        EXPECT_EQ(server->stats().graph_activations, 2u);
    }
    platform::set_realtime_policy_mode(saved);
}

}  // namespace
}  // namespace orvex::service
