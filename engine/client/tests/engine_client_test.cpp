// The engine client against a scripted raw-frame server: preconditions, reply checks,
// typed rejections, the cancel poll and the create wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "client/engine_client.hpp"
#include "pedalboard/model_renderers.hpp"
#include "client/messages.hpp"
#include "link_fixture.hpp"

namespace orvex::service {
namespace {

using namespace testing;
using proto::MessageType;

// A one-shot latch.
class Latch {
public:
    // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
    // notification before it goes to sleep.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Lets the cancel poll look at the latch without waiting for it.
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate makes wait() return at once if the latch was opened earlier, and sends a
        // spurious wakeup back to sleep.
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_; once true it is not reset.
    bool open_ = false;
};

class EngineClientTest : public ::testing::Test {
protected:
    void SetUp() override { create_private_token_file(dir.location().token_file); }

    // Runs the handshake for session 0x1234 and then hands the connection to the script, whose
    // first frame is therefore the client's first request after HELLO and PING. Scripts capture
    // test locals by reference, so those locals must outlive the server, and what a script writes
    // is read only after the join.
    std::unique_ptr<ScriptedServer> serve(std::function<void(int)> script, bool pooled = true) {
        return std::make_unique<ScriptedServer>(dir.location(), [script = std::move(script), pooled](int fd) {
            serve_handshake(fd, 0x1234, pooled);
            script(fd);
        });
    }

    // GoogleTest builds a new fixture for each test, so sockets and tokens are not shared. Servers
    // and clients are locals of the test body and are gone before this directory is.
    PrivateDirectory dir;
};

// Names instance 7, the one granted by create_result_json(); the graph tests own instance 9 and
// need a different answer.
const std::string kDestroyResult =
    R"({"gatewayVersion":1,"instanceId":"0000000000000007","type":"destroyInstanceResult"})";

// Grants 64 frames on 1 channel, which is the shape of the block that the lifecycle test
// processes, and repeats the digest that plain_create() asks for.
std::string create_result_json() {
    return std::string(R"({"blockFrames":64,"channels":1,"detectedAbi":"legacy","effectSha256":")") + kDigestA +
           R"(","gatewayVersion":1,"instanceId":"0000000000000007","maximumInFlightBlocks":2,)"
           R"("pipelineLatencySamples":256,"sampleRate":44100,"type":"createInstanceResult"})";
}

// One knob, one switch and the default control mapping, so create_instance() sends CREATE without
// negotiating a mapping first.
GatewayCreateRequest plain_create() {
    GatewayCreateRequest create;
    create.effect_sha256 = kDigestA;
    create.knobs = {{0, 0.5f}};
    create.switches = {{0, 1}};
    return create;
}

// HELLO and PING use message ids 1 and 2, so the first request carries 3. A refused answer still
// uses up its id: the three calls send 3, 4 and 5, and an id is not reused for the next request.
TEST_F(EngineClientTest, MessageIdsAdvanceAlsoAfterARefusedResponse) {
    std::vector<std::uint64_t> ids;
    auto server = serve([&](int fd) {
        for (int i = 0; i < 3; ++i) {
            const auto request = receive(fd);
            ids.push_back(request.header.message_id);
            auto header = response_to(request.header, MessageType::RESOLVE_EFFECT_RESULT);
            // The body is the same valid one in all three rounds, so the refusals come from the
            // header alone: first a correlation id that does not match the request, then the type
            // ERROR.
            if (i == 0) header.correlation_id = 99;
            if (i == 1) header.type = MessageType::ERROR;
            send_json(fd, header,
                      std::string(R"({"effectSha256":")") + kDigestA +
                          R"(","gatewayVersion":1,"sizeBytes":4096,"type":"resolveEffectResult"})");
        }
    });
    EngineClient client(dir.location(), 2000);
    EXPECT_EQ(client.session_id(), 0x1234u);
    EXPECT_EQ(message_of([&] { client.resolve_effect(kDigestA); }), "effect gateway response envelope is invalid");
    EXPECT_EQ(message_of([&] { client.resolve_effect(kDigestA); }), "effect gateway rejected the request");
    // The third call succeeds on the same connection: neither refusal above closed it.
    EXPECT_EQ(client.resolve_effect(kDigestA), 4096u);
    // The identity has the right length, 1 + 63 = 64 characters, and fails on its upper-case
    // letter. It is refused locally, which is why `ids` ends up with three entries and not four.
    EXPECT_EQ(message_of([&] { client.resolve_effect("A" + std::string(63, 'a')); }),
              "effect identity must be a lowercase SHA-256");
    server->join();
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(server->failure(), "");
}

TEST_F(EngineClientTest, PreconditionsFailBeforeAnythingIsSent) {
    std::atomic<int> requests{0};
    auto server = serve(
        [&](int fd) {
            char byte;
            // Blocks until the client sends something or closes. MSG_PEEK leaves the byte unread;
            // recv() gives 1 if any request was sent and 0 on a clean close, so the counter stays
            // 0 when every call was refused locally.
            if (::recv(fd, &byte, 1, MSG_PEEK) > 0) requests++;
        },
        false);
    EngineClient client(dir.location(), 2000);
    // The ids and the revision are nonzero, so what remains to be refused is that this client owns
    // no instance.
    GatewayControlRequest control;
    control.instance_id = 7;
    control.client_revision = 1;
    GatewayProcessRequest process;
    process.instance_id = 7;
    GraphControlRequest graph_control;
    const std::vector<pedalboard::BurstQuantum> quanta(1);
    // Each action runs on the same client in this order, and none of them may change its state.
    // Even negotiate_graph_controls() fails here: the graph test below calls negotiate_graph()
    // before it.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { client.set_controls(control); }, "effect gateway control does not advance its owned instance"},
        {[&] { client.process_block(process); }, "effect gateway process does not own the instance"},
        {[&] { client.negotiate_graph_controls(); }, "negotiate graph controls before CREATE"},
        {[&] { client.create_graph(nullptr, {}); }, "graph CREATE requires negotiation and an unowned session"},
        {[&] { client.set_graph_controls(graph_control); }, "graph controls do not advance the owned generation"},
        {[&] { client.process_graph(1, process); }, "graph PROCESS does not own this generation"},
        {[&] { client.process_private_q128_graph(1, 1, 0, quanta, {}); },
         "Private Q128 audio does not own this generation"},
        {[&] { client.negotiate_private_q128_graph(false); }, "Q128 graph audio requires graph protocol version 2"},
        {[&] { client.negotiate_streamed_q128_graph(false); }, "Q128 graph audio requires graph protocol version 2"},
    };
    for (const auto& [action, text] : cases) EXPECT_EQ(message_of(action), text);
    client.destroy_instance();  // nothing owned: nothing sent
    EngineClient moved(std::move(client));
    // `client` is used after the move on purpose: a moved-from client must report session 0 and
    // accept destroy_instance() as a no-op, while the connection lives on in `moved`.
    EXPECT_EQ(client.session_id(), 0u);
    EXPECT_NO_THROW(client.destroy_instance());
    EXPECT_EQ(moved.session_id(), 0x1234u);
    // Moves the connection into a temporary and back by move assignment. The session has to
    // survive the round trip without a frame being sent.
    moved = EngineClient(std::move(moved));
    {
        // Destroying `gone` closes the connection, which ends the script's recv() and allows the
        // join.
        EngineClient gone(std::move(moved));
    }
    server->join();
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(EngineClientTest, InstanceLifecycleWithStrictReplies) {
    std::vector<MessageType> seen;
    auto server = serve([&](int fd) {
        auto create = receive(fd);
        seen.push_back(create.header.type);
        send_json(fd, response_to(create.header, MessageType::CREATE_RESULT), create_result_json());

        auto control = receive(fd);
        seen.push_back(control.header.type);
        // The answer repeats what the client sends, revision 2 and position 0x40, and adds the
        // engine's own revision 1, which set_controls() returns.
        send_json(fd, response_to(control.header, MessageType::CONTROL_RESULT),
                  R"({"clientRevision":"0000000000000002","effectiveSamplePosition":"0000000000000040",)"
                  R"("engineStateRevision":"0000000000000001","gatewayVersion":1,"instanceId":"0000000000000007",)"
                  R"("type":"setControlsResult"})");

        for (int i = 0; i < 2; ++i) {
            auto process = receive(fd);
            seen.push_back(process.header.type);
            // The answer is the request's own bytes with the result fields filled in, so the
            // samples come back as sent. The value 99 is what the client later reports as
            // completed_at.
            auto bytes = process.payload;
            if (i == 0) bytes[8] ^= 1;  // another sample position
            link::set_process_result_fields(bytes, 99, 10, false);
            send_frame(fd, response_to(process.header, MessageType::PROCESS_RESULT), bytes);
        }

        auto destroy = receive(fd);
        seen.push_back(destroy.header.type);
        EXPECT_EQ(link::parse_destroy_payload(destroy.payload, false), 7u);
        send_json(fd, response_to(destroy.header, MessageType::DESTROY_RESULT), kDestroyResult);
    });
    EngineClient client(dir.location(), 2000);
    const GatewayInstanceInfo info = client.create_instance(plain_create());
    EXPECT_EQ(info.instance_id, 7u);
    // Both calls are refused locally because instance 7 is owned. The script's next receive()
    // expects SET_CONTROLS, so a stray CREATE or negotiation would upset the order recorded in
    // `seen`.
    EXPECT_EQ(message_of([&] { client.create_instance(plain_create()); }),
              "effect gateway client already owns an instance");
    EXPECT_EQ(message_of([&] { client.negotiate_graph(false); }), "negotiate graph before CREATE");

    GatewayControlRequest control;
    control.instance_id = 7;
    control.client_revision = 2;
    control.effective_sample_position = 0x40;
    control.knobs = {{0, 1.0f}};
    // The instance was created with one knob and one switch, and this request carries a knob only.
    // The refusal does not use up revision 2: the same revision passes once the switch is added.
    EXPECT_EQ(message_of([&] { client.set_controls(control); }), "effect gateway control request is invalid");
    control.switches = {{0, 2}};
    EXPECT_EQ(client.set_controls(control).engine_state_revision, 1u);
    // Revision 2 has now been acknowledged, so sending it again does not advance the instance and
    // is refused locally.
    EXPECT_EQ(message_of([&] { client.set_controls(control); }),
              "effect gateway control does not advance its owned instance");

    // 64 frames times 1 channel gives the 64 samples that the process request below announces.
    const std::vector<float> samples(64, 0.5f);
    GatewayProcessRequest process{7, 11, 640, 123456, 64, 1, samples};
    // The first answer belongs to another block and is refused, but the client keeps its instance
    // and may send sequence 11 again, as the next call does.
    EXPECT_EQ(message_of([&] { client.process_block(process); }), "effect gateway process result changed block identity");
    const GatewayProcessResult result = client.process_block(process);
    EXPECT_EQ(result.sequence, 11u);
    EXPECT_EQ(result.completed_at, 99u);
    EXPECT_EQ(result.samples, samples);
    client.destroy_instance();
    client.destroy_instance();  // nothing owned any more
    server->join();
    // Two PROCESS entries and one DESTROY: the locally refused calls left no frame, and neither
    // did the second destroy_instance().
    EXPECT_EQ(seen, (std::vector<MessageType>{MessageType::CREATE, MessageType::SET_CONTROLS, MessageType::PROCESS,
                                              MessageType::PROCESS, MessageType::DESTROY}));
    EXPECT_EQ(server->failure(), "");
}

// The test does not negotiate before creating: create_instance() does so itself for a
// catalog_ranges mapping, which is why the script receives the negotiation first.
TEST_F(EngineClientTest, CatalogMappingIsNegotiatedOnceBeforeCreate) {
    std::vector<MessageType> seen;
    auto server = serve([&](int fd) {
        auto negotiate = receive(fd);
        seen.push_back(negotiate.header.type);
        send_json(fd, response_to(negotiate.header, MessageType::CONTROL_MAPPING_NEGOTIATE_RESULT),
                  R"({"controlMappingVersion":1,"maximumKnobs":10})");
        auto create = receive(fd);
        seen.push_back(create.header.type);
        send_json(fd, response_to(create.header, MessageType::CREATE_RESULT), create_result_json());
        // This request is answered but not added to `seen`, so the list checked at the end has two
        // entries.
        auto destroy = receive(fd);
        send_json(fd, response_to(destroy.header, MessageType::DESTROY_RESULT), kDestroyResult);
    });
    {
    EngineClient client(dir.location(), 2000);
    GatewayCreateRequest create = plain_create();
    // The mapping names the same effect digest as the request, and its ten ranges, 0 to 9, just
    // fill the maximumKnobs of 10 that the service grants.
    create.control_mapping.mode = appliance::ControlMappingMode::catalog_ranges;
    create.control_mapping.effectSha256 = kDigestA;
    create.control_mapping.catalogGuid = "guid-1";
    for (std::uint8_t i = 0; i < 10; ++i) create.control_mapping.ranges.push_back({i, 0.0f, 10.0f});
    // The knob from plain_create() is dropped first; otherwise index 0 would occur twice.
    // Afterwards every range has one knob.
    create.knobs.clear();
    for (std::uint8_t i = 0; i < 10; ++i) create.knobs.push_back({i, 0.5f});
    client.create_instance(create);
    // A second negotiation frame would reach the script where it expects DESTROY.
    client.negotiate_control_mapping();  // already negotiated: returns at once while owning
    }  // the destructor sends DESTROY, which the script answers
    // The server goes before `seen` is read, because its script writes that vector.
    server.reset();
    EXPECT_EQ(seen, (std::vector<MessageType>{MessageType::CONTROL_MAPPING_NEGOTIATE, MessageType::CREATE}));
}

// The maximum of 4 workers decides the capacity cases: a stereo node needs 2, so two nodes fit
// exactly and three do not.
const std::string kNegotiateV2 =
    R"({"capacityGeneration":1,"capacityPolicy":"machine-scaled-v1","graphGatewayVersion":2,)"
    R"("maximumNodes":64,"maximumWorkers":4,"perApplianceWorkers":16})";
// Matches stereo_graph() with its 2 channels and 128 frames. The later calls must name instance 9
// and generation 5 from here. graphGatewayVersion is 1 although version 2 was negotiated, and the
// client accepts that.
const std::string kGraphCreated =
    R"({"blockFrames":128,"channels":2,"generation":"0000000000000005","graphGatewayVersion":1,)"
    R"("instanceId":"0000000000000009"})";

pedalboard::Node arm_node(std::string id) {
    pedalboard::Node node;
    node.id = std::move(id);
    node.effectSha256 = kDigestA;
    return node;
}

// The nodes are named n0, n1 and so on; control requests address them by these names.
std::shared_ptr<const pedalboard::Snapshot> stereo_graph(std::size_t nodes) {
    std::vector<pedalboard::Node> list;
    for (std::size_t i = 0; i < nodes; ++i) list.push_back(arm_node("n" + std::to_string(i)));
    return pedalboard::Snapshot::create(std::move(list), 2, 128);
}

// Graphs the service's preparation would refuse (by closing the session without a word) are
// refused here with the service's own text, and nothing is sent.
TEST_F(EngineClientTest, GraphsTheServiceRefusesAreRefusedBeforeSending) {
    std::atomic<int> requests{0};
    auto server = serve([&](int fd) {
        auto negotiate = receive(fd);
        send_json(fd, response_to(negotiate.header, MessageType::GRAPH_NEGOTIATE_RESULT), kNegotiateV2);
        char byte;
        // Blocks until a frame arrives or the client closes, so a CREATE that slipped through
        // would be counted.
        if (::recv(fd, &byte, 1, MSG_PEEK) > 0) requests++;
    });
    EngineClient client(dir.location(), 2000);
    client.negotiate_graph(false);
    // Builds a one-node mono graph with a single file asset. Only the ABI, the effect, the asset
    // kind and the block size vary between the cases.
    const auto with_asset = [](std::string abi, std::string effect, std::string kind, std::uint16_t frames) {
        pedalboard::Node node = arm_node("n0");
        node.effectSha256 = std::move(effect);
        node.abi = std::move(abi);
        node.assets = {{0, std::string(64, 'e'), std::move(kind), 100}};
        return pedalboard::Snapshot::create({node}, 1, frames);
    };
    const std::string nam(appliance::model_renderers::nam_renderer_identity());
    // The first two graphs fail on their ABI. The third has the required direct-v2 but runs the
    // NAM renderer with 64-sample blocks, so it gets past the ABI rule and fails on the block
    // size.
    for (const auto& refused : std::vector<std::pair<std::shared_ptr<const pedalboard::Snapshot>, std::string>>{
             {with_asset("auto", kDigestA, "asset", 128), "File assets require explicit direct-v2 ABI"},
             {with_asset("legacy", kDigestA, "asset", 128), "File assets require explicit direct-v2 ABI"},
             {with_asset("direct-v2", nam, "nam", 64), "Veltrix NAM requires 128-sample-aligned guest blocks"}}) {
        EXPECT_EQ(message_of([&] { client.create_graph(refused.first, {}); }), refused.second);
    }
    { EngineClient closing(std::move(client)); }
    // The scope above moves the client into a local that is destroyed at once. That closes the
    // connection, so the script's peek returns and the join can finish.
    server->join();
    EXPECT_EQ(requests.load(), 0);
}

TEST_F(EngineClientTest, GraphCreateRejectionsCapacityAndProcess) {
    std::vector<MessageType> seen;
    auto server = serve([&](int fd) {
        auto negotiate = receive(fd);
        EXPECT_EQ(text_of(negotiate.payload), R"({"graphGatewayVersion":2})");
        send_json(fd, response_to(negotiate.header, MessageType::GRAPH_NEGOTIATE_RESULT), kNegotiateV2);
        auto controls = receive(fd);
        send_json(fd, response_to(controls.header, MessageType::GRAPH_CONTROLS_NEGOTIATE_RESULT),
                  R"({"graphControlVersion":1})");
        // These answer the four one-node creates below in this order. Such a graph needs 1 node
        // times 2 channels = 2 workers. The third answer claims 3 and is therefore itself invalid;
        // the fourth claims 2 and is believed, although 2 is within the maximum of 4, because its
        // reason is the available budget.
        const char* rejections[] = {
            R"({"code":"raw_effect_unsupported"})",
            R"({"code":"native_model_unsupported"})",
            R"({"code":"graph_capacity","maximumWorkers":4,"reason":"available_budget","requiredWorkers":3})",
            R"({"code":"graph_capacity","maximumWorkers":4,"reason":"available_budget","requiredWorkers":2})",
        };
        for (const char* rejection : rejections) {
            auto create = receive(fd, true);
            seen.push_back(create.header.type);
            send_json(fd, response_to(create.header, MessageType::ERROR), rejection);
        }
        auto create = receive(fd, true);
        // The graph has to arrive exactly as the snapshot's own JSON text.
        EXPECT_EQ(text_of(create.payload), stereo_graph(1)->to_json());
        send_json(fd, response_to(create.header, MessageType::GRAPH_CREATE_RESULT), kGraphCreated);

        auto set = receive(fd, true);
        auto parsed = link::parse_graph_controls(set.payload, false, true);
        // Instance, generation and revision are repeated from the request, but the last value is 1
        // where the request has 0. The client must refuse this as the wrong boundary.
        send_json(fd, response_to(set.header, MessageType::GRAPH_CONTROLS_RESULT),
                  text_of(link::json_bytes(link::graph_control_identity({parsed.instance_id, parsed.generation,
                                                                         parsed.client_revision, 1}),
                                           65536)));
        for (int i = 0; i < 2; ++i) {
            auto process = receive(fd, true);
            auto bytes = process.payload;
            link::set_process_result_fields(bytes, 5, 1, false);
            // The first answer names a different deadline from the request and must be refused;
            // the second is left intact.
            if (i == 0) bytes[16] ^= 1;  // another deadline
            send_frame(fd, response_to(process.header, MessageType::GRAPH_PROCESS_RESULT), bytes);
        }
        auto destroy = receive(fd, true);
        send_json(fd, response_to(destroy.header, MessageType::DESTROY_RESULT),
                  R"({"gatewayVersion":1,"instanceId":"0000000000000009","type":"destroyInstanceResult"})");
    });
    EngineClient client(dir.location(), 2000);
    const GraphLimits limits = client.negotiate_graph(false);
    EXPECT_EQ(limits.graph_gateway_version, 2u);
    client.negotiate_graph_controls();
    // Three stereo nodes need 3 * 2 = 6 workers, more than the negotiated 4. The client refuses
    // this itself with configured_limit, so the script's first rejection is still there for the
    // next call.
    try {
        client.create_graph(stereo_graph(3), {});
        // Without this line a create_graph() that returned normally would let the test pass.
        ADD_FAILURE() << "capacity not refused";
    } catch (const GraphCapacityError& error) {
        EXPECT_EQ(error.reason(), GraphCapacityReason::configured_limit);
        EXPECT_EQ(error.required_workers(), 6u);
        EXPECT_EQ(error.maximum_workers(), 4u);
    }
    // These calls must stay in the order of the script's rejections. None of the rejections ends
    // the session or leaves a graph owned, so the fifth request can still succeed.
    EXPECT_THROW(client.create_graph(stereo_graph(1), {}), RawEffectUnsupported);
    EXPECT_EQ(message_of([&] { client.create_graph(stereo_graph(1), {}); }), "unexpected native model rejection");
    EXPECT_EQ(message_of([&] { client.create_graph(stereo_graph(1), {}); }), "invalid graph capacity rejection");
    EXPECT_THROW(client.create_graph(stereo_graph(1), {}), GraphCapacityError);
    const GraphInstanceInfo info = client.create_graph(stereo_graph(1), {});
    EXPECT_EQ(info.instance_id, 9u);
    EXPECT_EQ(info.generation, 5u);

    GraphControlRequest control{9, 5, 1, 0, {}};
    GraphNodeControl node;
    node.node_id = "n0";
    // 1023 has the ten bits 0 to 9 set. That mask is sent without a mask negotiation, while 3,
    // with bits 0 and 1 only, is refused further down.
    node.active_knobs = 1023;
    control.nodes = {node};
    EXPECT_EQ(message_of([&] { client.set_graph_controls(control); }), "graph controls acknowledged the wrong boundary");
    // Moving on to revision 2 keeps the rule that revisions must advance out of the way, so the
    // refusal can be put down to the mask.
    control.client_revision = 2;
    node.active_knobs = 3;
    // The request holds a copy of `node`, so the changed mask has to be stored again.
    control.nodes = {node};
    EXPECT_EQ(message_of([&] { client.set_graph_controls(control); }), "Control masks require negotiation before CREATE");

    // 128 frames times 2 channels gives 256 samples.
    const std::vector<float> samples(256, 0.25f);
    const GatewayProcessRequest process{9, 3, 0, 1000, 128, 2, samples};
    // The graph has generation 5, so generation 4 is refused locally and the script's two PROCESS
    // rounds are left for the next two calls.
    EXPECT_EQ(message_of([&] { client.process_graph(4, process); }), "graph PROCESS does not own this generation");
    EXPECT_EQ(message_of([&] { client.process_graph(5, process); }), "graph PROCESS result changed its block identity");
    EXPECT_EQ(client.process_graph(5, process).samples, samples);
    client.destroy_instance();
    server->join();
    // The script records the four rejected creates; the accepted fifth is not added to the list.
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(server->failure(), "");
}

// Answers quanta [from, from + count) of a Q128 burst request, every block with `status`.
std::vector<std::uint8_t> burst_answer(const link::Frame& request, std::uint8_t from, std::uint8_t count,
                                       GraphProcessStatus status) {
    // A stereo block takes 56 + 512 * 2 = 1080 bytes, where 512 is 128 float samples of 4 bytes.
    // After the 8-byte burst head block j starts at 8 + j * 1080, so block 5 starts at 5408. This
    // holds for two channels only.
    const std::size_t block = 56 + 512 * 2;
    auto bytes = link::burst_head(count, 0);
    // With from = 5 and count = 3 this copies blocks 5, 6 and 7.
    for (std::uint8_t j = from; j < from + count; ++j) {
        // Starting from the request's bytes keeps each block's identity and samples unchanged, so
        // the client can match the answer to what it sent.
        std::vector<std::uint8_t> b(request.payload.begin() + 8 + j * block, request.payload.begin() + 8 + (j + 1) * block);
        link::set_process_result_fields(b, 1, 1, status != GraphProcessStatus::processed);
        // The status byte is at 1080 - 16 + 8 = 1072, within the last 16 bytes of the block.
        b[block - 16 + 8] = static_cast<std::uint8_t>(status);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}

TEST_F(EngineClientTest, StreamedQ128BurstDeliversThePrefixFirstAndAFaultForgetsTheGraph) {
    // Opened by the client's callback and awaited by the script before it sends the tail. A client
    // that held back the prefix until all eight blocks had arrived would leave both sides waiting,
    // so this proves the early delivery.
    Latch prefix_delivered;
    auto server = serve([&](int fd) {
        auto negotiate = receive(fd);
        EXPECT_EQ(text_of(negotiate.payload), R"({"graphGatewayVersion":2,"q128StreamVersion":1})");
        send_json(fd, response_to(negotiate.header, MessageType::GRAPH_NEGOTIATE_RESULT),
                  replace_once(kNegotiateV2, "{", R"({"q128StreamVersion":1,)"));
        auto create = receive(fd, true);
        send_json(fd, response_to(create.header, MessageType::GRAPH_CREATE_RESULT), kGraphCreated);

        auto request = receive(fd, true, true);
        // Eight quanta in the burst and five in the first answer, which is how the script splits
        // its reply: 5 now, 3 later.
        EXPECT_EQ(request.payload[0], 8);
        EXPECT_EQ(request.payload[1], 5);
        send_frame(fd, response_to(request.header, MessageType::Q128_BURST_RESULT),
                   burst_answer(request, 0, 5, GraphProcessStatus::processed));
        prefix_delivered.wait();
        auto tail = response_to(request.header, MessageType::Q128_BURST_RESULT);
        // The tail's header starts at its own first block: for a burst that begins at sequence 100
        // this is 105. The correlation still points to the one request.
        tail.sequence += 5;
        send_frame(fd, tail, burst_answer(request, 5, 3, GraphProcessStatus::processed));

        request = receive(fd, true, true);
        // Both parts are answered as faulted, so the client receives a complete burst and the
        // fault reaches it as a status, not as a broken connection.
        send_frame(fd, response_to(request.header, MessageType::Q128_BURST_RESULT),
                   burst_answer(request, 0, 5, GraphProcessStatus::faulted));
        tail = response_to(request.header, MessageType::Q128_BURST_RESULT);
        tail.sequence += 5;
        send_frame(fd, tail, burst_answer(request, 5, 3, GraphProcessStatus::faulted));
    });
    EngineClient client(dir.location(), 2000);
    client.negotiate_streamed_q128_graph(false);
    // Two stereo nodes need 4 workers, exactly the negotiated maximum.
    client.create_graph(stereo_graph(2), {});
    std::vector<float> samples(256);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 256.0f;
    std::vector<pedalboard::BurstQuantum> quanta(8);
    for (std::size_t j = 0; j < quanta.size(); ++j) {
        quanta[j].samples = samples;
        quanta[j].deadline = 1000 + static_cast<std::int64_t>(j);
    }
    // In streamed mode the prefix callback goes with a full burst, so seven quanta are refused
    // before anything is sent.
    EXPECT_EQ(message_of([&] {
                  client.process_private_q128_graph(5, 1, 0, std::span(quanta).first(7),
                                                    [](std::span<const GraphProcessResult>) {});
              }),
              "A streamed private Q128 burst requires eight quanta");
    // Sequence 0 is not a valid start for the timeline.
    EXPECT_EQ(message_of([&] { client.process_private_q128_graph(5, 0, 0, quanta, {}); }),
              "Invalid private Q128 audio timeline");
    // Nine quanta exceed the largest burst and are refused by the same timeline check.
    std::vector<pedalboard::BurstQuantum> nine(9, quanta[0]);
    EXPECT_EQ(message_of([&] { client.process_private_q128_graph(5, 1, 0, nine, {}); }),
              "Invalid private Q128 audio timeline");

    std::size_t delivered = 0;
    const auto results = client.process_private_q128_graph(5, 100, 1280, quanta,
                                                           [&](std::span<const GraphProcessResult> prefix) {
                                                               // Runs inside process_private_q128_graph(), before
                                                               // the tail exists. Opening the latch lets the script
                                                               // send it.
                                                               delivered = prefix.size();
                                                               prefix_delivered.open();
                                                           });
    EXPECT_EQ(delivered, 5u);
    ASSERT_EQ(results.size(), 8u);
    // The last quantum is the eighth: sequence 100 + 7 = 107, and sample position 1280 + 7 * 128 =
    // 2176.
    EXPECT_EQ(results[7].sequence, 107u);
    EXPECT_EQ(results[7].sample_position, 1280u + 7 * 128);

    // Continues the timeline without a gap: sequence 100 + 8 = 108 and position 1280 + 8 * 128 =
    // 2304. The call returns its results although every block is faulted.
    const auto faulted = client.process_private_q128_graph(5, 108, 2304, quanta,
                                                           [](std::span<const GraphProcessResult>) {});
    EXPECT_EQ(faulted.back().status, GraphProcessStatus::faulted);
    // 116 and 3328 would again be the right continuation, so the refusal is due to lost ownership.
    // Once a fault has been reported, generation 5 is no longer the client's.
    EXPECT_EQ(message_of([&] { client.process_private_q128_graph(5, 116, 3328, quanta, {}); }),
              "Private Q128 audio does not own this generation");
    server->join();
    EXPECT_EQ(server->failure(), "");
}

TEST_F(EngineClientTest, CanceledGraphCreateClosesTheConnection) {
    Latch received;
    auto server = serve([&](int fd) {
        auto negotiate = receive(fd);
        send_json(fd, response_to(negotiate.header, MessageType::GRAPH_NEGOTIATE_RESULT), kNegotiateV2);
        receive(fd, true);
        // Tells the cancel function that CREATE has arrived, so that cancellation strikes while
        // the client waits for the result and not before it has sent the request.
        received.open();  // never answered
    });
    EngineClient client(dir.location(), 2000);
    client.negotiate_graph(false);
    std::atomic<int> polls{0};
    std::chrono::steady_clock::time_point last{};
    std::chrono::nanoseconds widest{0};
    const std::function<bool()> cancel = [&] {
        const auto now = std::chrono::steady_clock::now();
        // The first poll has no predecessor to measure from, so gaps count from the second one on.
        if (polls++ > 0) widest = std::max(widest, std::chrono::nanoseconds(now - last));
        last = now;
        // Turns true on the sixth poll at the earliest, and only after the script has read CREATE.
        return received.is_open() && polls > 5;
    };
    EXPECT_THROW(client.create_graph(stereo_graph(1), cancel), GraphPreparationCanceled);
    EXPECT_GT(polls.load(), 5);
    EXPECT_LT(widest, std::chrono::milliseconds(200));  // polled in slices of at most 10 ms, with slack for CI
    EXPECT_NO_THROW(client.destroy_instance());
    // Cancellation gives up the whole connection, since a late CREATE result could otherwise be
    // taken for the answer to a later request. destroy_instance() stays a harmless no-op, but a
    // new request fails.
    EXPECT_THROW(client.negotiate_graph(false), ConnectionClosed);
    server->join();
}

TEST_F(EngineClientTest, CancellableCreateWaitEndsAtItsDeadline) {
    auto server = serve([&](int fd) {
        auto negotiate = receive(fd);
        send_json(fd, response_to(negotiate.header, MessageType::GRAPH_NEGOTIATE_RESULT), kNegotiateV2);
        receive(fd, true);  // never answered
    });
    EngineClient client(dir.location(), 2000);
    // Shortens the wait for the CREATE result so that the test need not sit through the normal
    // one.
    client.set_create_wait_for_testing(std::chrono::milliseconds(50));
    client.negotiate_graph(false);
    // Never asks to cancel, so only the deadline can end the wait. The client reports that as
    // ConnectionClosed and not as GraphPreparationCanceled.
    const std::function<bool()> never = [] { return false; };
    EXPECT_THROW(client.create_graph(stereo_graph(1), never), ConnectionClosed);
    server->join();
}

TEST_F(EngineClientTest, EmptyTokenPathIsRefusedWithoutTouchingTheSocket) {
    Location location = dir.location();
    // SetUp() has created the token file, and no server runs here. A client that tried the socket
    // first would say that the service is not running; the text about the location shows that the
    // empty path is caught earlier.
    location.token_file.clear();
    EXPECT_EQ(message_of([&] { EngineClient client(location, 100); }), "local service location is unavailable");
}

}  // namespace
}  // namespace orvex::service
