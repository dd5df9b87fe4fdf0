// Golden bytes and refusals of the instance and graph payloads.

#include <cstring>
#include <limits>

#include "client/messages.hpp"
#include "link_fixture.hpp"
#include "pedalboard/model_renderers.hpp"

namespace orvex::service {
namespace {

using namespace testing;
using link::Frame;

std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::bad_variant_access&) {
        return "std::bad_variant_access";
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Frame frame_of(std::vector<std::uint8_t> payload, std::uint64_t sequence = 1) {
    Frame frame;
    frame.header.sequence = sequence;
    frame.payload = std::move(payload);
    return frame;
}

GatewayProcessRequest block(const std::vector<float>& samples, std::uint16_t frames, std::uint8_t channels) {
    GatewayProcessRequest request;
    request.instance_id = 0x0102030405060708;
    request.sequence = 9;
    request.sample_position = 0x10;
    request.deadline = 0x20;
    request.frames = frames;
    request.channels = channels;
    request.samples = samples;
    return request;
}

const std::string kProcessHead1x1 =
    "0807060504030201" "1000000000000000" "2000000000000000" "0000000000000000" "00000000" "0100" "01" "00";

TEST(InstanceMessages, ProcessLayoutGolden) {
    const std::vector<float> one{1.0f};
    const auto bytes = link::process_payload(block(one, 1, 1));
    EXPECT_EQ(hex(bytes), kProcessHead1x1 + "0000803f");
    const std::vector<float> big(512, 0.0f);
    EXPECT_EQ(link::process_payload(block(big, 256, 2)).size(), 2088u);

    auto result = bytes;
    link::set_process_result_fields(result, 0x77, 0x55, true);
    const auto parsed = link::parse_process_payload(frame_of(result, 9), 0x0102030405060708, true);
    EXPECT_EQ(parsed.sequence, 9u);
    EXPECT_EQ(parsed.sample_position, 0x10u);
    EXPECT_EQ(parsed.completed_at, 0x77u);
    EXPECT_EQ(parsed.processing_ns, 0x55u);
    EXPECT_TRUE(parsed.bypassed);
    EXPECT_EQ(parsed.samples, one);
}

TEST(InstanceMessages, ProcessRefusals) {
    const std::vector<float> one{1.0f};
    const auto good = link::process_payload(block(one, 1, 1));
    const auto with = [&](std::size_t at, std::uint8_t value) {
        auto b = good;
        b[at] = value;
        return b;
    };
    const std::uint64_t id = 0x0102030405060708;
    EXPECT_EQ(message_of([&] { link::parse_process_payload(frame_of({good.begin(), good.end() - 1}), id, false); }),
              "effect gateway process payload is truncated");
    auto longer = good;
    longer.push_back(0);
    const std::pair<std::vector<std::uint8_t>, bool> invalid[] = {
        {longer, false},       {with(0, 9), false},  {with(16, 0), false}, {with(24, 1), false},
        {with(32, 1), false},  {with(39, 1), false}, {good, true},         {with(38, 3), false},
    };
    for (const auto& c : invalid) {
        EXPECT_EQ(message_of([&] { link::parse_process_payload(frame_of(c.first), id, c.second); }),
                  "effect gateway process payload is invalid");
    }
    auto nan = good;
    nan[43] = 0x7f;
    nan[42] = 0xc0;
    // Requests and results name their own side.
    EXPECT_EQ(message_of([&] { link::parse_process_payload(frame_of(nan), id, false); }),
              "effect gateway process request is non-finite");
    auto nan_result = nan;
    nan_result[24] = 1;  // a completion time
    EXPECT_EQ(message_of([&] { link::parse_process_payload(frame_of(nan_result), id, true); }),
              "effect gateway process result is non-finite");
    const std::vector<float> inf{std::numeric_limits<float>::infinity()};
    EXPECT_EQ(message_of([&] { link::process_payload(block(inf, 1, 1)); }), "effect gateway audio is non-finite");
    const std::vector<float> edge{-0.0f, std::numeric_limits<float>::max()};
    EXPECT_NO_THROW(link::parse_process_payload(frame_of(link::process_payload(block(edge, 1, 2))), id, false));
    EXPECT_EQ(message_of([&] { link::process_payload(block(one, 2, 1)); }), "effect gateway process request is invalid");
}

TEST(InstanceMessages, JsonPayloadsGolden) {
    EXPECT_EQ(text_of(link::destroy_payload(0x2a, false)),
              R"({"gatewayVersion":1,"instanceId":"000000000000002a","type":"destroyInstance"})");
    EXPECT_EQ(text_of(link::resolve_effect_payload(kDigestA)),
              std::string(R"({"effectSha256":")") + kDigestA + R"(","gatewayVersion":1,"type":"resolveEffect"})");
    EXPECT_EQ(text_of(link::control_mapping_negotiate_payload()), R"({"controlMappingVersion":1})");

    GatewayControlRequest control;
    control.instance_id = 5;
    control.client_revision = 2;
    control.effective_sample_position = 0;
    control.knobs = {{1, 0.25f}};
    control.switches = {{0, 2}};
    control.stomp = 1;
    EXPECT_EQ(text_of(link::set_controls_payload(control)),
              R"({"clientRevision":"0000000000000002","effectiveSamplePosition":"0000000000000000",)"
              R"("gatewayVersion":1,"instanceId":"0000000000000005","knobs":[{"index":1,"value":0.25}],)"
              R"("stomp":1,"switches":[{"index":0,"value":2}],"type":"setControls"})");

    GatewayCreateRequest create;
    create.effect_sha256 = kDigestA;
    create.knobs = {{0, 0.5f}};
    create.switches = {{1, 2}};
    create.stomp = 2;
    EXPECT_EQ(text_of(link::create_payload(create)),
              std::string(R"({"abi":"auto","blockFrames":64,"bypass":false,"channels":1,"effectSha256":")") +
                  kDigestA +
                  R"(","gatewayVersion":1,"knobs":[{"index":0,"value":0.5}],"sampleRate":44100,"stomp":2,)"
                  R"("switches":[{"index":1,"value":2}],"type":"createInstance"})");
}

GatewayCreateRequest mapped_create(std::vector<GatewayKnobValue> knobs) {
    GatewayCreateRequest create;
    create.effect_sha256 = kDigestA;
    create.knobs = std::move(knobs);
    create.control_mapping.mode = appliance::ControlMappingMode::catalog_ranges;
    create.control_mapping.effectSha256 = kDigestA;
    create.control_mapping.catalogGuid = "guid-1";
    create.control_mapping.catalogVersion = "2";
    create.control_mapping.ranges = {{0, 0.0f, 1.0f}, {3, -12.0f, 12.0f}};
    create.active_knobs = 9;
    return create;
}

TEST(InstanceMessages, CreateChecksBeforeSending) {
    const std::string mapped = text_of(link::create_payload(mapped_create({{0, 0.5f}, {3, 0.5f}})));
    EXPECT_NE(mapped.find(R"("activeKnobs":9)"), std::string::npos);
    EXPECT_NE(mapped.find(R"("controlMapping":{)"), std::string::npos);
    EXPECT_EQ(message_of([] { link::create_payload(mapped_create({{0, 0.5f}, {2, 0.5f}})); }),
              "Initial knob values do not match their active mask");

    GatewayCreateRequest assets;
    assets.effect_sha256 = kDigestA;
    assets.abi = "legacy";
    assets.assets = {{0, kDigestB, "ir", 1000}};
    EXPECT_EQ(message_of([&] { link::create_payload(assets); }), "File assets require direct-v2");
    assets.abi = "direct-v2";
    const std::string manifest = text_of(link::create_payload(assets));
    EXPECT_NE(manifest.find(std::string(R"("assetManifest":{"files":[{"kind":"ir","sha256":")") + kDigestB +
                            R"(","sizeBytes":1000,"slot":0}],"schemaVersion":1})"),
              std::string::npos);

    GatewayCreateRequest bad;
    bad.effect_sha256 = kDigestA;
    bad.abi = "native";
    EXPECT_EQ(message_of([&] { link::create_payload(bad); }), "effect gateway create request is invalid");
    bad.abi = "auto";
    bad.knobs = {{10, 0.5f}};
    EXPECT_EQ(message_of([&] { link::create_payload(bad); }), "effect gateway knob is invalid");
    bad.knobs = {};
    bad.switches = {{0, 3}};
    EXPECT_EQ(message_of([&] { link::create_payload(bad); }), "effect gateway switch is invalid");
}

std::string create_result(std::string_view edit_from = "", std::string_view edit_to = "") {
    std::string text = std::string(R"({"blockFrames":64,"channels":1,"detectedAbi":"legacy","effectSha256":")") +
                       kDigestA +
                       R"(","gatewayVersion":1,"instanceId":"0000000000000007","maximumInFlightBlocks":2,)"
                       R"("pipelineLatencySamples":256,"sampleRate":44100,"type":"createInstanceResult"})";
    if (!edit_from.empty()) text = replace_once(text, edit_from, edit_to);
    return text;
}

TEST(InstanceMessages, ResultChecks) {
    GatewayCreateRequest create;
    create.effect_sha256 = kDigestA;
    EXPECT_EQ(link::parse_create_result(bytes_of(create_result()), create).instance_id, 7u);
    const std::pair<std::string, std::string> cases[] = {
        {create_result(R"("blockFrames":64)", R"("blockFrames":128)"), "effect gateway created an incompatible instance"},
        {create_result("createInstanceResult", "createInstance"), "effect gateway create result is incompatible"},
        {create_result(R"("detectedAbi":"legacy")", R"("detectedAbi":"")"), "effect gateway create result is invalid"},
        {create_result(R"("maximumInFlightBlocks":2)", R"("maximumInFlightBlocks":3)"), "service JSON integer is invalid"},
        {create_result(R"("instanceId":"0000000000000007")", R"("instanceId":"0000000000000000")"),
         "invalid service session ID"},
        {create_result(R"(,"type")", R"(,"extra":1,"type")"), "service JSON object has unexpected fields"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of([&] { link::parse_create_result(bytes_of(c.first), create); }), c.second) << c.first;
    }

    GatewayControlRequest control;
    control.instance_id = 5;
    control.client_revision = 2;
    const std::string control_result =
        R"({"clientRevision":"0000000000000002","effectiveSamplePosition":"0000000000000000",)"
        R"("engineStateRevision":"0000000000000004","gatewayVersion":1,"instanceId":"0000000000000005",)"
        R"("type":"setControlsResult"})";
    EXPECT_EQ(link::parse_control_result(bytes_of(control_result), control, 3).engine_state_revision, 4u);
    EXPECT_EQ(message_of([&] { link::parse_control_result(bytes_of(control_result), control, 4); }),
              "effect gateway control result changed its requested boundary");

    EXPECT_EQ(message_of([] {
                  link::parse_destroy_payload(
                      bytes_of(R"({"gatewayVersion":1,"instanceId":"000000000000002a","type":"destroyInstance"})"), true);
              }),
              "effect gateway destroy payload is invalid");
    EXPECT_EQ(message_of([] {
                  link::parse_destroy_payload(bytes_of(R"({"gatewayVersion":1,"instanceId":"000000000000002a",)"
                                                       R"("type":"destroyInstanceResult","x":0})"),
                                              true);
              }),
              "service JSON object has unexpected fields");
    const std::string resolve = std::string(R"({"effectSha256":")") + kDigestA +
                                R"(","gatewayVersion":1,"sizeBytes":18446744073709551615,"type":"resolveEffectResult"})";
    EXPECT_EQ(link::parse_resolve_effect_result(bytes_of(resolve), kDigestA), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(message_of([&] { link::parse_resolve_effect_result(bytes_of(resolve), kDigestB); }),
              "effect gateway resolution result is invalid");
}

// ---- graph messages ---------------------------------------------------------------------------

TEST(GraphMessages, NegotiateResults) {
    using T = Q128Transport;
    EXPECT_EQ(text_of(link::graph_negotiate_payload(2, true, T::streamed_q128)),
              R"({"graphGatewayVersion":2,"nativeModelRuntimeVersion":1,"q128StreamVersion":1})");
    const auto parse = [](std::string text, std::uint32_t version, bool native, T transport) {
        return message_of([&] { link::parse_graph_negotiate_result(bytes_of(text), version, native, transport); });
    };
    const std::string v1 = R"({"graphGatewayVersion":1,"maximumNodes":8,"maximumWorkers":7})";
    EXPECT_EQ(parse(v1, 1, false, T::standard), "accepted");
    EXPECT_EQ(parse(replace_once(v1, "\"maximumNodes\":8", "\"maximumNodes\":9"), 1, false, T::standard),
              "service JSON integer is invalid");
    EXPECT_EQ(parse(replace_once(v1, "\"maximumWorkers\":7", "\"maximumWorkers\":8"), 1, false, T::standard),
              "service JSON integer is invalid");
    const std::string v2 = R"({"capacityGeneration":3,"capacityPolicy":"machine-scaled-v1","graphGatewayVersion":2,)"
                           R"("maximumNodes":64,"maximumWorkers":16,"perApplianceWorkers":8})";
    const auto limits = link::parse_graph_negotiate_result(bytes_of(v2), 2, false, T::standard);
    EXPECT_EQ(limits.maximum_nodes, 64);
    EXPECT_TRUE(limits.machine_scaled);
    EXPECT_EQ(limits.capacity_generation, 3u);
    EXPECT_EQ(parse(replace_once(v2, "machine-scaled-v1", "single-appliance-v1"), 2, false, T::standard),
              "Invalid single-appliance capacity");
    EXPECT_EQ(parse(replace_once(v2, "machine-scaled-v1", "other"), 2, false, T::standard),
              "Invalid graph capacity policy");
    EXPECT_EQ(parse(replace_once(v2, "\"maximumNodes\":64", "\"maximumNodes\":7"), 2, false, T::standard),
              "service JSON integer is invalid");
    EXPECT_EQ(parse(v2, 2, false, T::private_q128), "service JSON field is missing");
    EXPECT_EQ(parse(replace_once(v2, "{", R"({"q128BurstVersion":2,)"), 2, false, T::private_q128),
              "service JSON integer is invalid");
    EXPECT_EQ(parse(replace_once(v2, "{", R"({"q128BurstVersion":1,)"), 2, false, T::standard),
              "service JSON object has unexpected fields");
    EXPECT_EQ(parse(replace_once(v1, "{", R"({"nativeModelRuntimeVersion":1,"nativeNamDualMono":1,)"), 1, true,
                    T::standard),
              "Invalid native model capability");
}

std::shared_ptr<const pedalboard::Snapshot> graph_of(std::vector<pedalboard::Node> nodes, std::uint8_t channels = 2,
                                                     std::uint16_t frames = 128) {
    return pedalboard::Snapshot::create(std::move(nodes), channels, frames);
}

pedalboard::Node arm_node(std::string id) {
    pedalboard::Node node;
    node.id = std::move(id);
    node.effectSha256 = kDigestA;
    return node;
}

TEST(GraphMessages, TypedRejections) {
    link::GraphRejectionExpectations expect;
    expect.required_workers = 12;
    expect.maximum_workers = 8;
    const auto reject = [&](const std::string& text) {
        return message_of([&] { link::throw_graph_rejection(bytes_of(text), expect); });
    };
    const std::string capacity = R"({"code":"graph_capacity","maximumWorkers":8,"reason":"configured_limit","requiredWorkers":12})";
    EXPECT_EQ(text_of(link::graph_capacity_rejection_payload(
                  GraphCapacityError(GraphCapacityReason::configured_limit, 12, 8))),
              capacity);
    EXPECT_THROW(link::throw_graph_rejection(bytes_of(capacity), expect), GraphCapacityError);
    EXPECT_EQ(reject(replace_once(capacity, "12", "6")), "invalid graph capacity rejection");
    expect.required_workers = 6;
    EXPECT_EQ(reject(replace_once(capacity, "12", "6")), "invalid graph capacity rejection");  // reason disagrees
    EXPECT_EQ(reject(replace_once(replace_once(capacity, "12", "6"), "configured_limit", "available_budget")),
              GraphCapacityError(GraphCapacityReason::available_budget, 6, 8).what());
    EXPECT_EQ(reject(replace_once(capacity, "graph_capacity", "graph_other")), "unknown graph rejection code");

    EXPECT_EQ(text_of(link::graph_rejection_payload("raw_effect_unsupported")), R"({"code":"raw_effect_unsupported"})");
    EXPECT_EQ(reject(R"({"code":"native_model_unsupported"})"), "unexpected native model rejection");
    EXPECT_EQ(reject(R"({"code":"raw_effect_unsupported"})"), "unexpected raw effect rejection");
    EXPECT_EQ(reject(R"({"code":"ir_asset_unavailable"})"), "unexpected impulse response rejection");
    expect.raw_effect = expect.native_model = expect.impulse_response = true;
    EXPECT_THROW(link::throw_graph_rejection(bytes_of(R"({"code":"raw_effect_unsupported"})"), expect),
                 RawEffectUnsupported);
    EXPECT_EQ(reject(R"({"code":"native_model_unsupported"})"),
              "This NAM model could not be loaded. Choose a different model.");
    EXPECT_THROW(link::throw_graph_rejection(bytes_of(R"({"code":"ir_asset_unavailable"})"), expect),
                 appliance::ImpulseResponseUnavailable);
    // The service's text may follow the code (as the service sends it); nothing else may.
    EXPECT_EQ(text_of(link::graph_rejection_payload("raw_effect_unsupported", "effect abc has no entry point")),
              R"({"code":"raw_effect_unsupported","message":"effect abc has no entry point"})");
    EXPECT_THROW(link::throw_graph_rejection(bytes_of(R"({"code":"raw_effect_unsupported","message":"x"})"), expect),
                 RawEffectUnsupported);
    EXPECT_THROW(link::throw_graph_rejection(bytes_of(R"({"code":"ir_asset_unavailable","message":"x"})"), expect),
                 appliance::ImpulseResponseUnavailable);
    EXPECT_EQ(reject(R"({"code":"raw_effect_unsupported","detail":"x"})"), "service JSON object has unexpected fields");
    EXPECT_EQ(reject(R"({"code":"raw_effect_unsupported","message":""})"), "invalid gateway request refusal");

    // A refused preparation carries the service's text.
    try {
        link::throw_graph_rejection(link::request_refusal_payload(link::kGraphCreateRefused, "unknown effect"), expect);
        ADD_FAILURE() << "no refusal thrown";
    } catch (const GatewayRequestRefused& refused) {
        EXPECT_EQ(refused.code(), "graph_create_refused");
        EXPECT_STREQ(refused.what(), "unknown effect");
    }

    // Which rejections a snapshot admits.
    const auto arm_only = graph_of({arm_node("a")});
    EXPECT_TRUE(link::expects_raw_effect_rejection(*arm_only));
    EXPECT_FALSE(link::permits_nam_rejection(*arm_only, true));
    EXPECT_FALSE(link::has_impulse_response(*arm_only));
    auto nam = arm_node("m");
    nam.effectSha256 = std::string(appliance::model_renderers::nam_renderer_identity());
    nam.abi = "direct-v2";
    nam.assets = {{0, kDigestB, "nam", 1000}};
    const auto model = graph_of({nam});
    EXPECT_TRUE(link::permits_nam_rejection(*model, true));
    EXPECT_FALSE(link::permits_nam_rejection(*model, false));
}

TEST(GraphMessages, RefusalsCarryTheServiceTextWithinTheirBound) {
    EXPECT_EQ(text_of(link::request_refusal_payload(link::kGraphProcessRefused, "nonfinite graph input")),
              R"({"code":"graph_process_refused","message":"nonfinite graph input"})");
    // Bytes that are not UTF-8 become "?"; a long text is cut at a character boundary.
    EXPECT_EQ(text_of(link::request_refusal_payload(link::kGraphProcessRefused, "bad \xff\xfe path")),
              R"({"code":"graph_process_refused","message":"bad ?? path"})");
    std::string accents;
    for (int i = 0; i < 600; ++i) accents += "\xc3\xa9";  // 1200 bytes of two-byte characters
    const std::string cut = text_of(link::request_refusal_payload(link::kGraphCreateRefused, "x" + accents));
    EXPECT_EQ(cut, R"({"code":"graph_create_refused","message":"x)" + accents.substr(0, 1022) + "\"}");
    EXPECT_EQ(text_of(link::request_refusal_payload(link::kGraphCreateRefused, "")),
              R"({"code":"graph_create_refused","message":"the request was refused"})");

    const auto refusal = [](const std::string& text, std::string_view code) {
        try {
            link::throw_request_refusal(bytes_of(text), code);
        } catch (const GatewayRequestRefused& refused) {
            return refused.code() + ": " + refused.what();
        } catch (const IncompatibleError& error) {
            return std::string("incompatible: ") + error.what();
        }
        return std::string("returned");
    };
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"({"code":"graph_process_refused","message":"graph PROCESS has a stale generation"})",
         "graph_process_refused: graph PROCESS has a stale generation"},
        {R"({"code":"graph_create_refused","message":"x"})", "incompatible: invalid gateway request refusal"},
        {R"({"code":"graph_process_refused"})", "incompatible: invalid gateway request refusal"},
        {R"({"code":"graph_process_refused","message":""})", "incompatible: invalid gateway request refusal"},
        {R"({"code":"graph_process_refused","message":7})", "incompatible: invalid gateway request refusal"},
        {R"({"code":"graph_process_refused","message":"x","fatal":true})", "incompatible: invalid gateway request refusal"},
        {"not json", "incompatible: invalid gateway request refusal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(refusal(c.text, link::kGraphProcessRefused), c.expected);
    }
    const std::string too_long = R"({"code":"graph_process_refused","message":")" + std::string(1025, 'a') + "\"}";
    EXPECT_EQ(refusal(too_long, link::kGraphProcessRefused), "incompatible: invalid gateway request refusal");
}

TEST(GraphMessages, ControlsEncodeAndParse) {
    GraphControlRequest request{1, 2, 3, 0, {}};
    GraphNodeControl node;
    node.node_id = "a";
    node.knobs.fill(0.5f);
    node.switches = {0, 1, 2, 0, 1};
    node.stomp = 1;
    node.active_knobs = 1023;
    request.nodes = {node};
    const std::string text = text_of(link::graph_controls_payload(request, false, false));
    EXPECT_EQ(text, R"({"clientRevision":"0000000000000003","effectiveSamplePosition":"0000000000000000",)"
                    R"("generation":"0000000000000002","graphControlVersion":1,"instanceId":"0000000000000001",)"
                    R"("nodes":[{"bypass":false,"knobs":[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5],"nodeId":"a",)"
                    R"("stomp":1,"switches":[0,1,2,0,1]}]})");
    EXPECT_EQ(link::parse_graph_controls(bytes_of(text), false, false).nodes.at(0).switches[2], 2);
    const auto parse = [](const std::string& t, bool protocol2 = false) {
        return message_of([&] { link::parse_graph_controls(bytes_of(t), false, protocol2); });
    };
    EXPECT_EQ(parse(replace_once(text, "[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5]", "[0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5,0.5]")),
              "incomplete graph control values");
    EXPECT_EQ(parse(replace_once(text, "[0.5,", "[1.5,")), "invalid graph knob");
    EXPECT_EQ(parse(replace_once(text, "[0,1,2", "[0,1.0,2")), "invalid graph switch");
    EXPECT_EQ(parse(replace_once(text, "\"bypass\":false", "\"bypass\":0")), "std::bad_variant_access");
    const auto entry = text.substr(text.find("[{") + 1, text.rfind("}]") - text.find("[{"));
    std::string nine = entry;
    for (int i = 0; i < 8; ++i) nine += "," + entry;
    const std::string many = replace_once(text, entry, nine);
    EXPECT_EQ(parse(many), "invalid graph control count");
    EXPECT_EQ(parse(many, true), "accepted");
    EXPECT_EQ(parse(replace_once(text, entry, "")), "invalid graph control count");
}

std::vector<std::uint8_t> graph_block(std::uint64_t generation, std::uint8_t status, std::uint8_t bypassed,
                                      std::uint16_t frames = 1, std::uint8_t channels = 1,
                                      std::uint64_t position = 0x10, std::uint64_t instance = 0x0102030405060708,
                                      bool result = true) {
    const std::vector<float> samples(static_cast<std::size_t>(frames) * channels, 0.25f);
    auto request = block(samples, frames, channels);
    request.sample_position = position;
    request.instance_id = instance;
    auto bytes = link::process_payload(request);
    if (result) {
        link::set_process_result_fields(bytes, 1, 0, bypassed != 0);
        bytes[39] = bypassed;
    }
    return link::graph_audio_payload(std::move(bytes), generation, static_cast<GraphProcessStatus>(status));
}

TEST(GraphMessages, GraphProcessTrailerGoldenAndChecks) {
    const std::vector<float> one{1.0f};
    const auto request = link::graph_audio_payload(link::process_payload(block(one, 1, 1)), 0x0a,
                                                   GraphProcessStatus::processed);
    EXPECT_EQ(hex(request), kProcessHead1x1 + "0000803f" + "0a00000000000000" + "00" + "00000000000000");
    EXPECT_EQ(link::parse_graph_audio(frame_of(request), 0x0102030405060708, false).generation, 0x0au);
    EXPECT_EQ(message_of([&] { link::graph_audio_payload(link::process_payload(block(one, 1, 1)), 0,
                                                         GraphProcessStatus::processed); }),
              "invalid graph generation or status");
    const std::uint64_t id = 0x0102030405060708;
    EXPECT_EQ(message_of([&] { link::parse_graph_audio(frame_of(graph_block(3, 2, 0)), id, true); }),
              "graph status disagrees with audio bypass flag");
    EXPECT_EQ(link::parse_graph_audio(frame_of(graph_block(3, 1, 1)), id, true).status, GraphProcessStatus::passthrough);
    auto reserved = graph_block(3, 0, 0);
    reserved.back() = 1;
    EXPECT_EQ(message_of([&] { link::parse_graph_audio(frame_of(reserved), id, true); }), "invalid graph audio trailer");
    EXPECT_EQ(message_of([&] { link::parse_graph_audio(frame_of(graph_block(3, 1, 1)), id, false); }),
              "invalid graph audio trailer");
    EXPECT_EQ(message_of([&] { link::parse_graph_audio(frame_of(std::vector<std::uint8_t>(59)), id, true); }),
              "truncated graph audio");
}

std::vector<std::uint8_t> burst(std::uint8_t count, std::uint8_t channels, std::uint8_t marker = 0,
                                std::uint8_t faulted_from = 255, std::uint64_t step = 128, bool result = true) {
    auto bytes = link::burst_head(count, marker);
    for (std::uint8_t j = 0; j < count; ++j) {
        const bool faulted = j >= faulted_from;
        const auto b = graph_block(7, faulted ? 2 : 0, faulted ? 1 : 0, 128, channels, 256 + step * j,
                                   0x0102030405060708, result);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return bytes;
}

TEST(GraphMessages, Q128BurstHeadsSizesAndTimeline) {
    EXPECT_EQ(hex(link::burst_head(3, 0)), "0300000000000000");
    EXPECT_EQ(hex(link::burst_head(8, 5)), "0805000000000000");
    EXPECT_EQ(burst(1, 1).size(), 576u);
    EXPECT_EQ(burst(3, 2).size(), 3248u);
    EXPECT_EQ(burst(8, 2).size(), 8648u);
    const std::uint64_t id = 0x0102030405060708;
    const auto parse = [&](std::vector<std::uint8_t> bytes, bool result, std::uint8_t channels = 2) {
        return message_of([&] { link::parse_private_burst(frame_of(std::move(bytes), 40), id, 7, channels, result); });
    };
    EXPECT_EQ(parse(burst(3, 2), true), "accepted");
    const auto blocks = link::parse_private_burst(frame_of(burst(3, 2), 40), id, 7, 2, true);
    EXPECT_EQ(blocks[2].result.sequence, 42u);
    EXPECT_EQ(blocks[2].result.sample_position, 512u);
    EXPECT_EQ(blocks[2].deadline, 0x20u);
    auto plus_one = burst(3, 2);
    plus_one.push_back(0);
    EXPECT_EQ(parse(plus_one, true), "Invalid private Q128 audio size");
    EXPECT_EQ(parse(burst(3, 2), true, 1), "Invalid private Q128 audio size");
    EXPECT_EQ(parse(burst(7, 2, 5), false), "Invalid private Q128 audio prefix");
    EXPECT_EQ(parse(burst(8, 2, 5), true), "Invalid private Q128 audio prefix");
    EXPECT_EQ(parse(burst(8, 2, 5, 255, 128, false), false), "accepted");
    EXPECT_EQ(parse(burst(3, 2, 0, 1), true), "Private Q128 audio changed the timeline, profile or status");
    EXPECT_EQ(parse(burst(3, 2, 0, 255, 127), true), "Private Q128 audio changed the timeline, profile or status");
    EXPECT_EQ(parse(burst(3, 2, 0, 0), true), "accepted");
    Frame late = frame_of(burst(3, 2), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(message_of([&] { link::parse_private_burst(late, id, 7, 2, true); }), "Invalid private Q128 audio timeline");
}

}  // namespace
}  // namespace orvex::service
