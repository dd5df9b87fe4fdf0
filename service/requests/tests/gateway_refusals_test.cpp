// What the service's gateway session refuses, and with which text. A request that breaks
// the link (its envelope, its type, the session's ownership or negotiation, a payload of a
// single-instance request) is never answered: the client only sees its connection close.
// A graph that cannot be created and a graph block that cannot be played are answered with
// an ERROR object of "code" and "message", and the session goes on. So each case serves one
// session on one end of a socket pair, exactly as the handshake hands it on after PONG,
// and plays the client on the other end.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "catalog/sha256.hpp"
#include "client/messages.hpp"
#include "engine/client/tests/link_fixture.hpp"
#include "gateway/effect_errors.hpp"
#include "gateway/pedalboard_gateway.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/model_renderers.hpp"
#include "pedalboard/snapshot.hpp"
#include "platform/testing/error_of.hpp"
#include "recording_backend.hpp"
#include "service/probe_server_impl.hpp"

namespace orvex::service {
namespace {

using namespace testing;
using orvex::test::gain_chain;
using orvex::test::gain_effect;
using MT = proto::MessageType;

constexpr std::uint64_t kSession = 0x5e55;

// One request of a script. `payload` may name the owned object as $ID and the owned
// graph's generation as $GEN, taken from the last CREATE or GRAPH_CREATE answer.
struct Request {
    MT type;
    std::string payload;
    std::uint8_t flags = static_cast<std::uint8_t>(proto::FrameFlag::request);
    std::uint64_t session = kSession;
    std::uint64_t sequence = 0;  // non-zero on audio requests
};

struct Case {
    const char* name;
    std::vector<Request> answered;  // each gets its answer
    Request refused;                 // ends the session without one
    std::string text;
};

std::string substitute(std::string text, const std::string& id, const std::string& generation) {
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"$ID", id}, {"$GEN", generation}}) {
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) text.replace(at, name.size(), value);
    }
    return text;
}

void send_request(int fd, const Request& request, std::uint64_t message_id, const std::string& id,
                  const std::string& generation) {
    proto::FrameHeader header;
    header.type = request.type;
    header.flags = static_cast<proto::FrameFlag>(request.flags);
    header.session_id = request.session;
    header.message_id = message_id;
    header.sequence = request.sequence;
    if (header.flags == proto::FrameFlag::response) header.correlation_id = message_id;
    send_json(fd, header, substitute(request.payload, id, generation), true);
}

// One gateway session of `server`, served on a thread on one end of a socket pair (as
// the handshake hands it on after PONG); the test is the client on the other end.
class RawSession {
public:
    explicit RawSession(ProbeServer::Impl& server) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
        client_ = link::Socket(pair[0]);
        service_ = link::Socket(pair[1]);
        serving_ = std::thread([this, &server] {
            try {
                server.serve_gateway(service_.get(), kSession);
            } catch (const std::exception& error) {
                ended_with_ = error.what();
            }
            ::shutdown(service_.get(), SHUT_RDWR);  // as serve_client does
        });
    }
    // The client leaves, so that the session always ends.
    ~RawSession() { end(); }

    // Sends a request (false when the session had already gone).
    bool send(const Request& request) {
        try {
            send_request(client_.get(), request, message_id_++, id_, generation_);
            return true;
        } catch (const ConnectionClosed&) {
            return false;
        }
    }
    // The answer to the request just sent; the owned ids of a CREATE or GRAPH_CREATE
    // answer are kept for $ID and $GEN.
    link::Frame answer() {
        link::Frame frame = receive(client_.get(), true);
        EXPECT_EQ(frame.header.message_id, message_id_ - 1);
        EXPECT_EQ(frame.header.correlation_id, message_id_ - 1);
        if (frame.header.type != MT::ERROR && frame.header.type != MT::GRAPH_PROCESS_RESULT) {
            const auto body = orvex::json::parse(text_of(frame.payload), 8).asObject();
            if (body.count("instanceId")) id_ = body.at("instanceId").asString();
            if (body.count("generation")) generation_ = body.at("generation").asString();
        }
        return frame;
    }
    bool closed_unanswered() {
        try {
            receive(client_.get(), true);
            return false;
        } catch (const ConnectionClosed&) {
            return true;
        }
    }
    // Ends the session and returns the text it ended with.
    std::string end() {
        ::shutdown(client_.get(), SHUT_RDWR);
        if (serving_.joinable()) serving_.join();
        return ended_with_;
    }

private:
    link::Socket client_;
    link::Socket service_;
    std::thread serving_;
    std::string ended_with_ = "the session ended without a refusal";
    std::uint64_t message_id_ = 3;
    std::string id_;
    std::string generation_;
};

// Serves one gateway session of `server` for the script of `c`; returns the text the
// session ended with.
std::string refusal_of(ProbeServer::Impl& server, const Case& c) {
    RawSession session(server);
    for (const Request& request : c.answered) {
        try {
            if (!session.send(request)) throw ConnectionClosed();
            session.answer();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "a request before the refused one was not answered: " << error.what();
            break;
        }
    }
    session.send(c.refused);  // the session may already have ended (no gateway at all)
    EXPECT_TRUE(session.closed_unanswered()) << "the refused request was answered";
    return session.end();
}

std::string create_json(const std::string& from = "", const std::string& to = "", const std::string& extra = "") {
    std::string text = R"({"type":"createInstance","gatewayVersion":1,"effectSha256":")" + gain_effect +
                       R"(","abi":"legacy","sampleRate":44100,"blockFrames":64,"channels":1,)"
                       R"("knobs":[{"index":0,"value":0.5}],"switches":[{"index":1,"value":2}],"stomp":0,"bypass":false)" +
                       extra + "}";
    return from.empty() ? text : replace_once(text, from, to);
}

std::string controls_json(const std::string& from = "", const std::string& to = "") {
    std::string text = R"({"type":"setControls","gatewayVersion":1,"instanceId":"$ID","clientRevision":"0000000000000001",)"
                       R"("effectiveSamplePosition":"0000000000000000","knobs":[{"index":2,"value":0.5}],)"
                       R"("switches":[{"index":0,"value":1}],"stomp":1})";
    return from.empty() ? text : replace_once(text, from, to);
}

std::string resolve_json(const std::string& sha = gain_effect, const std::string& type = "resolveEffect") {
    return R"({"type":")" + type + R"(","gatewayVersion":1,"effectSha256":")" + sha + "\"}";
}

std::string negotiate_json(const std::string& extra = "", std::uint32_t version = 1) {
    return "{\"graphGatewayVersion\":" + std::to_string(version) + extra + "}";
}

std::string graph_json(std::size_t nodes, std::uint8_t channels = 1, std::uint16_t frames = 128) {
    return pedalboard::Snapshot::create(gain_chain(nodes), channels, frames)->to_json();
}

std::string hex(std::uint64_t value) { return link::hex_u64(value); }

// Controls for node n0 of the owned graph ($ID) under `generation` ($GEN for its own).
std::string graph_controls_json(const std::string& generation) {
    GraphControlRequest request;
    request.instance_id = 0x1d1d1d;
    request.generation = 0x6e6e6e;
    request.client_revision = 1;
    GraphNodeControl node;
    node.node_id = "n0";
    request.nodes.push_back(node);
    const std::string text = text_of(link::graph_controls_payload(request, false, true));
    return replace_once(replace_once(text, hex(0x1d1d1d), "$ID"), hex(0x6e6e6e), generation);
}

class GatewayRefusals : public ::testing::Test {
protected:
    ProbeServerOptions options(bool graph_routes = false, std::string pinned = {}, bool native_nam = false) {
        backend = std::make_shared<orvex::test::RecordingBackend>();
        gateway = std::make_shared<PedalboardGateway>(backend, pedalboard::Resources{8, 8 * (64ull << 20), 8},
                                                      orvex::test::unit_cost, native_nam, 8, true,
                                                      PedalboardGateway::BackendFactory{}, false);
        ProbeServerOptions o;
        o.token = std::string(64, 'c');
        o.runtime_image_sha256 = std::string(64, 'a');
        o.arm_host_sha256 = std::string(64, 'b');
        o.gateway = gateway;
        o.pooled_runtime = true;
        o.graph_routes_permitted = graph_routes || !pinned.empty();
        o.graph_routes = graph_routes;
        o.pinned_graph_sha256 = std::move(pinned);
        return o;
    }
    // Runs every case on a fresh session and checks that nothing stays owned.
    void expect_refusals(ProbeServer::Impl& server, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(refusal_of(server, c), c.text);
            EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(0));
        }
    }

    std::shared_ptr<orvex::test::RecordingBackend> backend;
    std::shared_ptr<PedalboardGateway> gateway;
};

TEST_F(GatewayRefusals, single_instance_requests_end_the_session_with_their_text) {
    ProbeServer::Impl server(options());
    const Request create{MT::CREATE, create_json()};
    const Request negotiate_mapping{MT::CONTROL_MAPPING_NEGOTIATE, R"({"controlMappingVersion":1})"};
    const std::string mapping = R"(,"controlMapping":{"mode":0},"activeKnobs":1023)";
    const std::vector<Case> cases{
        {"a response", {}, {MT::RESOLVE_EFFECT_RESULT, resolve_json(), static_cast<std::uint8_t>(proto::FrameFlag::response)},
         "effect gateway request envelope is invalid"},
        {"another session", {}, {MT::RESOLVE_EFFECT, resolve_json(), 1, kSession + 1},
         "effect gateway request envelope is invalid"},
        {"a PING after the handshake", {}, {MT::PING, R"({"type":"ping","nonce":"0000000000000001"})"},
         "unsupported effect gateway request"},
        {"a payload that is no object", {}, {MT::RESOLVE_EFFECT, "[1]"}, "service JSON value is not an object"},
        {"resolve of another type", {}, {MT::RESOLVE_EFFECT, resolve_json(gain_effect, "resolve")},
         "effect gateway version is incompatible"},
        {"resolve of 64 zeros", {}, {MT::RESOLVE_EFFECT, resolve_json(std::string(64, '0'))},
         "effect gateway hash is malformed"},
        {"resolve in upper case", {}, {MT::RESOLVE_EFFECT, resolve_json(std::string(64, 'A'))},
         "effect gateway hash is malformed"},
        {"mapping negotiation while owning", {create}, negotiate_mapping,
         "Control mapping negotiation requires an unowned session"},
        {"a second CREATE", {create}, create, "effect gateway instance ownership is invalid"},
        {"a mapping never negotiated", {}, {MT::CREATE, create_json("", "", mapping)}, "Control mapping was not negotiated"},
        {"a mapping without active knobs", {negotiate_mapping},
         {MT::CREATE, create_json("", "", R"(,"controlMapping":{"mode":0})")}, "Control mapping was not negotiated"},
        {"CREATE of another type", {}, {MT::CREATE, create_json("createInstance", "create")},
         "effect gateway create version is incompatible"},
        {"bypass that is no boolean", {}, {MT::CREATE, create_json("\"bypass\":false", "\"bypass\":0")},
         "service JSON boolean is invalid"},
        {"an empty asset manifest on a legacy effect", {},
         {MT::CREATE, create_json("", "", R"(,"assetManifest":{"schemaVersion":1,"files":[]})")}, "Invalid asset manifest"},
        {"an unknown ABI", {}, {MT::CREATE, create_json("legacy", "elf")}, "effect gateway create identity is invalid"},
        {"an upper-case effect", {}, {MT::CREATE, create_json(gain_effect, std::string(64, 'A'))},
         "effect gateway create identity is invalid"},
        {"eleven knobs", {},
         {MT::CREATE, create_json(R"([{"index":0,"value":0.5}])",
                                  R"([{"index":0,"value":0},{"index":1,"value":0},{"index":2,"value":0},{"index":3,"value":0},)"
                                  R"({"index":4,"value":0},{"index":5,"value":0},{"index":6,"value":0},{"index":7,"value":0},)"
                                  R"({"index":8,"value":0},{"index":9,"value":0},{"index":9,"value":1}])")},
         "effect gateway controls are invalid"},
        {"a repeated knob", {},
         {MT::CREATE, create_json(R"({"index":0,"value":0.5})", R"({"index":3,"value":0.5},{"index":3,"value":0.1})")},
         "effect gateway knob is invalid"},
        {"a knob above 1", {}, {MT::CREATE, create_json("0.5", "1.5")}, "effect gateway knob is invalid"},
        {"a repeated switch", {},
         {MT::CREATE, create_json(R"({"index":1,"value":2})", R"({"index":1,"value":2},{"index":1,"value":0})")},
         "effect gateway switch is duplicated"},
        {"controls without an instance", {}, {MT::SET_CONTROLS, controls_json("$ID", hex(7))},
         "effect gateway control ownership is invalid"},
        {"controls of another type", {create}, {MT::SET_CONTROLS, controls_json("setControls", "set")},
         "effect gateway control version is incompatible"},
        {"a 15-digit sample position", {create},
         {MT::SET_CONTROLS, controls_json("0000000000000000", "000000000000000")}, "invalid hexadecimal gateway integer"},
        {"no switches", {create}, {MT::SET_CONTROLS, controls_json(R"([{"index":0,"value":1}])", "[]")},
         "effect gateway control set is invalid"},
        {"no knobs before a mapping", {create}, {MT::SET_CONTROLS, controls_json(R"([{"index":2,"value":0.5}])", "[]")},
         "effect gateway control set is invalid"},
        {"a repeated control knob", {create},
         {MT::SET_CONTROLS, controls_json(R"({"index":2,"value":0.5})", R"({"index":2,"value":0.5},{"index":2,"value":0.5})")},
         "effect gateway control knob is invalid"},
        {"a repeated control switch", {create},
         {MT::SET_CONTROLS, controls_json(R"({"index":0,"value":1})", R"({"index":0,"value":1},{"index":0,"value":2})")},
         "effect gateway control switch is duplicated"},
        {"controls of a foreign instance", {create}, {MT::SET_CONTROLS, controls_json("$ID", hex(0x77777))},
         "effect gateway control targets a foreign instance"},
        {"PROCESS before CREATE", {},
         {MT::PROCESS, text_of(link::process_payload([] {
              static const std::vector<float> samples(64, 0.0f);
              GatewayProcessRequest r;
              r.instance_id = 7;
              r.sequence = 1;
              r.frames = 64;
              r.channels = 1;
              r.deadline = 1;
              r.samples = samples;
              return r;
          }())), 1, kSession, 1},
         "effect gateway process has no instance"},
        {"DESTROY without an instance", {}, {MT::DESTROY, text_of(link::destroy_payload(7, false))},
         "effect gateway destroy ownership is invalid"},
        {"DESTROY of another instance", {create}, {MT::DESTROY, text_of(link::destroy_payload(0x77777, false))},
         "effect gateway destroy ownership is invalid"},
        {"a missing member", {}, {MT::CREATE, create_json(R"(,"stomp":0)", "")}, "service JSON object has unexpected fields"},
    };
    expect_refusals(server, cases);
    // Every CREATE that succeeded was destroyed when its session ended.
    EXPECT_EQ(backend->destroyed.size(), backend->created.size());

    ProbeServerOptions bare = options();
    bare.gateway.reset();
    ProbeServer::Impl without_gateway(std::move(bare));
    EXPECT_EQ(refusal_of(without_gateway, {"no gateway", {}, {MT::RESOLVE_EFFECT, resolve_json()}, ""}),
              "effect gateway is unavailable");
}

TEST_F(GatewayRefusals, graph_negotiation_and_creation_end_the_session_with_their_text) {
    pedalboard::Node partial_knobs = orvex::test::node("partial", gain_effect);
    partial_knobs.activeKnobs = 7;
    const Request negotiate{MT::GRAPH_NEGOTIATE, negotiate_json()};
    const Request negotiate_controls{MT::GRAPH_CONTROLS_NEGOTIATE, R"({"graphControlVersion":1})"};
    const Request create_graph{MT::GRAPH_CREATE, graph_json(2)};
    const Request negotiate_mapping{MT::CONTROL_MAPPING_NEGOTIATE, R"({"controlMappingVersion":1})"};
    const std::vector<Case> plain{
        {"negotiation while owning an instance", {{MT::CREATE, create_json()}}, negotiate,
         "graph gateway is unavailable or already owns an instance"},
        {"negotiation while owning a graph", {negotiate, create_graph}, negotiate,
         "graph gateway is unavailable or already owns an instance"},
        {"both Q128 transports", {}, {MT::GRAPH_NEGOTIATE, negotiate_json(R"(,"q128BurstVersion":1,"q128StreamVersion":1)", 2)},
         "Only one Q128 graph transport may be selected"},
        {"a private burst without a pinned board", {}, {MT::GRAPH_NEGOTIATE, negotiate_json(R"(,"q128BurstVersion":1)", 2)},
         "Private Q128 audio is unavailable for this owner"},
        {"streaming on a server without graph routes", {},
         {MT::GRAPH_NEGOTIATE, negotiate_json(R"(,"q128StreamVersion":1)", 2)},
         "Installed Q128 streaming is unavailable for this owner"},
        {"graph version 3", {}, {MT::GRAPH_NEGOTIATE, negotiate_json("", 3)}, "service JSON integer is invalid"},
        {"controls negotiation first", {}, negotiate_controls, "graph controls negotiation requires an unowned graph session"},
        {"controls negotiation while owning", {negotiate, create_graph}, negotiate_controls,
         "graph controls negotiation requires an unowned graph session"},
        {"GRAPH_CREATE first", {}, create_graph, "graph CREATE ownership or negotiation is invalid"},
        {"a second GRAPH_CREATE", {negotiate, create_graph}, create_graph, "graph CREATE ownership or negotiation is invalid"},
        {"controls before their negotiation", {negotiate, create_graph},
         {MT::GRAPH_CONTROLS, graph_controls_json("$GEN")}, "graph controls are not negotiated or owned"},
        {"controls without a graph", {negotiate, negotiate_controls},
         {MT::GRAPH_CONTROLS, graph_controls_json(hex(1))}, "graph controls are not negotiated or owned"},
        {"controls of another generation", {negotiate, negotiate_controls, create_graph},
         {MT::GRAPH_CONTROLS, graph_controls_json(hex(0x99999))}, "graph controls target a foreign generation"},
        // A graph that breaks what was negotiated.
        {"a schema 3 graph before a control mapping", {negotiate},
         {MT::GRAPH_CREATE, replace_once(graph_json(1), "\"schemaVersion\":1", "\"schemaVersion\":3")},
         "Control mapping was not negotiated"},
        {"a node's own mapping before a control mapping", {negotiate},
         {MT::GRAPH_CREATE, pedalboard::Snapshot::create({partial_knobs}, 1, 128)->to_json()},
         "Control mapping was not negotiated"},
        {"nine nodes after version 1", {negotiate}, {MT::GRAPH_CREATE, graph_json(9)},
         "Graph exceeds the negotiated node limit"},
        // A snapshot that cannot be read: the reader's, accessor's or lookup's own error.
        {"a snapshot that is no JSON", {negotiate}, {MT::GRAPH_CREATE, R"({"schemaVersion":)"},
         orvex::test::error_of([] { orvex::json::parse(R"({"schemaVersion":)", 8); })},
        {"a snapshot that is no object", {negotiate}, {MT::GRAPH_CREATE, "[1]"},
         orvex::test::error_of([] { orvex::json::parse("[1]", 8).asObject(); })},
        {"a snapshot without a schema version", {negotiate}, {MT::GRAPH_CREATE, R"({"nodes":[]})"},
         orvex::test::error_of([] { orvex::json::parse("{}", 8).asObject().at("schemaVersion"); })},
        {"a schema version that is no number", {negotiate}, {MT::GRAPH_CREATE, R"({"schemaVersion":"1"})"},
         orvex::test::error_of([] { orvex::json::Value(std::string("1")).asNumber(); })},
        {"a snapshot that is no graph", {negotiate}, {MT::GRAPH_CREATE, R"({"schemaVersion":1})"},
         orvex::test::error_of([] { pedalboard::Snapshot::from_json(R"({"schemaVersion":1})"); })},
        {"no JSON after a control mapping", {negotiate_mapping, negotiate}, {MT::GRAPH_CREATE, "[1"},
         orvex::test::error_of([] { pedalboard::Snapshot::from_json("[1"); })},
    };
    for (const Case& c : plain) ASSERT_FALSE(c.text.empty()) << c.name;
    {
        ProbeServer::Impl server(options());
        expect_refusals(server, plain);
    }
    const Request streamed{MT::GRAPH_NEGOTIATE, negotiate_json(R"(,"q128StreamVersion":1)", 2)};
    const std::vector<Case> streamed_cases{
        {"CREATE after a streamed Q128 negotiation", {streamed}, {MT::CREATE, create_json()},
         "effect gateway instance ownership is invalid"},
        {"a streamed graph of 64-frame blocks", {streamed}, {MT::GRAPH_CREATE, graph_json(2, 1, 64)},
         "Installed Q128 streaming requires a nonempty Q128 graph"},
        {"a streamed graph without nodes", {streamed}, {MT::GRAPH_CREATE, graph_json(0)},
         "Installed Q128 streaming requires a nonempty Q128 graph"},
    };
    {
        ProbeServer::Impl server(options(true));
        expect_refusals(server, streamed_cases);
    }
    const std::string stereo_pair = graph_json(2, 2);
    const Request burst{MT::GRAPH_NEGOTIATE, negotiate_json(R"(,"q128BurstVersion":1)", 2)};
    const std::vector<Case> pinned_cases{
        {"a board other than the pinned one", {burst}, {MT::GRAPH_CREATE, graph_json(3, 2)},
         "Graph does not match the pinned private stereo board"},
        {"a mono board under the pinned digest", {burst}, {MT::GRAPH_CREATE, graph_json(2, 1)},
         "Graph does not match the pinned private stereo board"},
    };
    {
        ProbeServer::Impl server(options(false, appliance::detail::hex_lower(appliance::detail::sha256_bytes(stereo_pair))));
        expect_refusals(server, pinned_cases);
    }
}

// The four typed rejections of GRAPH_CREATE: each an ERROR frame answering the request,
// whose payload is exactly its object. The session goes on, still negotiated, and a graph
// that fits follows.
TEST_F(GatewayRefusals, typed_graph_rejections_are_answered_and_the_session_goes_on) {
    ProbeServer::Impl server(options(false, {}, true));
    backend->accept_assets = true;
    pedalboard::Node model = orvex::test::node("model", std::string(appliance::model_renderers::nam_renderer_identity()));
    model.abi = "direct-v2";
    model.runtimeProfile = "native-nam-required-v1";
    model.assets = {{0, std::string(64, 'd'), "nam", 1000}};
    pedalboard::Node ir = orvex::test::node("ir", gain_effect);
    ir.abi = "direct-v2";
    ir.assets = {{0, std::string(64, 'f'), "ir", 1000}};
    const auto graph_of = [](std::vector<pedalboard::Node> nodes, std::uint8_t channels) {
        return pedalboard::Snapshot::create(std::move(nodes), channels, 128)->to_json();
    };
    struct Case {
        const char* name;
        std::function<void()> fault;
        std::string graph;
        std::string payload;
    };
    const Case cases[] = {
        {"eight mono workers of seven", {}, graph_of(gain_chain(4), 2),
         R"({"code":"graph_capacity","reason":"configured_limit","requiredWorkers":8,"maximumWorkers":7})"},
        {"a raw effect", [] { throw RawEffectUnsupported(); }, graph_of(gain_chain(1), 1),
         R"({"code":"raw_effect_unsupported","message":"A local effect does not have a supported Veltrix entrypoint or DSP version."})"},
        {"a model the worker cannot run", [] { throw NativeModelUnsupported(); }, graph_of({model}, 1),
         R"({"code":"native_model_unsupported","message":"This NAM model could not be loaded. Choose a different model."})"},
        {"a missing impulse response", [] { throw appliance::ImpulseResponseUnavailable("missing"); }, graph_of({ir}, 1),
         R"({"code":"ir_asset_unavailable","message":"missing"})"},
    };
    RawSession session(server);
    ASSERT_TRUE(session.send({MT::GRAPH_NEGOTIATE, negotiate_json()}));
    EXPECT_EQ(session.answer().header.type, MT::GRAPH_NEGOTIATE_RESULT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend->on_create = c.fault;
        ASSERT_TRUE(session.send({MT::GRAPH_CREATE, c.graph}));
        link::Frame answer;
        try {
            answer = session.answer();
        } catch (const ConnectionClosed&) {
            FAIL() << "not answered; the session ended with: " << session.end();
        }
        EXPECT_EQ(answer.header.type, MT::ERROR);
        EXPECT_EQ(answer.header.flags, proto::FrameFlag::response);
        EXPECT_EQ(orvex::json::parse(text_of(answer.payload), 8), orvex::json::parse(c.payload, 8)) << text_of(answer.payload);
        EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(0));
    }
    backend->on_create = {};
    ASSERT_TRUE(session.send({MT::GRAPH_CREATE, graph_json(2)}));
    EXPECT_EQ(session.answer().header.type, MT::GRAPH_CREATE_RESULT);
    EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(1));
    session.end();
    EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(0));
}

// The text of an answered refusal of `code`, or why there was none.
std::string refusal_answer(RawSession& session, std::string_view code) {
    link::Frame answer;
    try {
        answer = session.answer();
    } catch (const ConnectionClosed&) {
        return "not answered; the session ended with: " + session.end();
    }
    if (answer.header.type != MT::ERROR) return "answered with type " + std::to_string(static_cast<int>(answer.header.type));
    try {
        link::throw_request_refusal(answer.payload, code);
    } catch (const GatewayRequestRefused& refused) {
        return refused.what();
    } catch (const std::exception& error) {
        return std::string("malformed refusal: ") + error.what() + " in " + text_of(answer.payload);
    }
    return "no refusal";
}

// A graph that cannot be created (an effect, asset or model the service cannot run) is
// answered with the reason, nothing stays owned, and a graph that fits is created next on
// the same connection. A snapshot that cannot be read or a graph that breaks the
// negotiation ends the session instead (above).
TEST_F(GatewayRefusals, graph_creation_failures_are_answered_with_their_text_and_the_session_goes_on) {
    const std::string pinned;
    pedalboard::Node ir = orvex::test::node("ir", gain_effect);
    ir.abi = "direct-v2";
    ir.assets = {{0, std::string(64, 'f'), "ir", 1000}};
    struct Case {
        const char* name;
        bool graph_routes;
        bool pinned_board;
        std::string negotiation;
        std::function<void()> fault;  // of the backend's creation
        std::string graph;
        std::string text;
        std::string fitting;  // a graph the session then creates (none for the Q128 owners here)
    };
    const Case cases[] = {
        {"an unknown effect", false, false, negotiate_json(), [] { throw std::runtime_error("Effect is not installed"); },
         graph_json(2), "Effect is not installed", graph_json(2)},
        {"an unknown asset", false, false, negotiate_json(), {}, pedalboard::Snapshot::create({ir}, 1, 128)->to_json(),
         "", graph_json(2)},
        {"a model refusal the client cannot expect", false, false, negotiate_json(), [] { throw NativeModelUnsupported(); },
         graph_json(1), "This NAM model could not be loaded. Choose a different model.", graph_json(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeServer::Impl server(options(c.graph_routes, c.pinned_board ? pinned : std::string{}));
        RawSession session(server);
        ASSERT_TRUE(session.send({MT::GRAPH_NEGOTIATE, c.negotiation}));
        EXPECT_EQ(session.answer().header.type, MT::GRAPH_NEGOTIATE_RESULT);
        backend->on_create = c.fault;
        ASSERT_TRUE(session.send({MT::GRAPH_CREATE, c.graph}));
        const std::string text = refusal_answer(session, link::kGraphCreateRefused);
        if (c.text.empty()) {
            EXPECT_EQ(text.find("not answered"), std::string::npos) << text;  // the snapshot's or store's own text
            EXPECT_EQ(text.find("malformed"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
        EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(0));
        backend->on_create = {};
        // The session goes on, owning nothing.
        ASSERT_TRUE(session.send({MT::RESOLVE_EFFECT, resolve_json()}));
        EXPECT_EQ(session.answer().header.type, MT::RESOLVE_EFFECT_RESULT);
        if (!c.fitting.empty()) {
            ASSERT_TRUE(session.send({MT::GRAPH_CREATE, c.fitting}));
            const link::Frame created = session.answer();
            EXPECT_EQ(created.header.type, MT::GRAPH_CREATE_RESULT) << text_of(created.payload);
            EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(1));
        }
        session.end();
        EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(0));
    }
}

// A graph block that cannot be played is answered with the reason; the graph stays owned
// and its next block plays.
TEST_F(GatewayRefusals, graph_blocks_that_cannot_play_are_answered_with_their_text_and_the_graph_stays) {
    ProbeServer::Impl server(options());
    RawSession session(server);
    ASSERT_TRUE(session.send({MT::GRAPH_NEGOTIATE, negotiate_json()}));
    session.answer();
    ASSERT_TRUE(session.send({MT::GRAPH_CREATE, graph_json(2, 1, 64)}));
    const link::Frame created = session.answer();
    ASSERT_EQ(created.header.type, MT::GRAPH_CREATE_RESULT);
    const auto body = orvex::json::parse(text_of(created.payload), 8).asObject();
    const std::uint64_t id = link::parse_hex_u64(body.at("instanceId").asString());
    const std::uint64_t generation = link::parse_hex_u64(body.at("generation").asString());

    // A block of 64 mono frames at `position` under `block_generation`, with sample 3
    // replaced by the float of `bits` when given.
    const auto block = [&](std::uint64_t sequence, std::uint64_t position, std::uint64_t block_generation,
                           std::optional<std::uint32_t> bits = {}) {
        GatewayProcessRequest r;
        r.instance_id = id;
        r.sequence = sequence;
        r.sample_position = position;
        r.deadline = 1;
        r.frames = 64;
        r.channels = 1;
        static const std::vector<float> samples(64, 0.25f);
        r.samples = samples;
        std::vector<std::uint8_t> bytes = link::process_payload(r);
        if (bits) {
            for (int i = 0; i < 4; ++i) bytes[link::kProcessHeadBytes + 12 + i] = static_cast<std::uint8_t>(*bits >> (8 * i));
        }
        return Request{MT::GRAPH_PROCESS,
                       text_of(link::graph_audio_payload(std::move(bytes), block_generation, GraphProcessStatus::processed)),
                       static_cast<std::uint8_t>(proto::FrameFlag::request), kSession, sequence};
    };
    const struct {
        const char* name;
        Request request;
        std::string text;
    } cases[] = {
        {"a NaN sample", block(1, 0, generation, 0x7FC00000u), "effect gateway process request is non-finite"},
        {"an infinite sample", block(1, 0, generation, 0xFF800000u), "effect gateway process request is non-finite"},
        {"another generation", block(1, 0, generation + 1), "graph PROCESS has a stale generation"},
        {"a jump in the timeline", block(1, 640, generation), "graph timeline discontinuity; reconstruct graph before seek/reset"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(session.send(c.request));
        EXPECT_EQ(refusal_answer(session, link::kGraphProcessRefused), c.text);
        EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(1));
    }
    ASSERT_TRUE(session.send(block(1, 0, generation)));
    const link::Frame played = session.answer();
    EXPECT_EQ(played.header.type, MT::GRAPH_PROCESS_RESULT);
    EXPECT_EQ(link::parse_graph_audio(played, id, true).sample_position, 0u);
    session.end();
    EXPECT_EQ(gateway->lifecycle_session_count(), std::optional<std::size_t>(0));
}

}  // namespace
}  // namespace orvex::service
