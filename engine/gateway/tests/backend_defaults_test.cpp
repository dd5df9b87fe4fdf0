// What the effect gateway and the effect runtime interfaces do for implementations that
// override only their pure operations.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "gateway/effect_gateway.hpp"
#include "gateway/shared_runtime_backend.hpp"

using namespace orvex::service;

namespace {

class MinimalGateway : public EffectGatewayBackend {
public:
    std::vector<std::uint64_t> processed;
    std::uint64_t fail_instance = 0;
    int turns = 0;
    int creates = 0;

    void process_turn(std::uint64_t id, const TurnOperation& operation) override {
        ++turns;
        EffectGatewayBackend::process_turn(id, operation);
    }
    std::uint64_t resolve_effect(const std::string&) override { return 1; }
    GatewayInstanceInfo create_instance(const GatewayCreateRequest&) override {
        ++creates;
        return {7, "", "legacy", 44100, 64, 1, 1, 1};
    }
    GatewayProcessResult process_block(const GatewayProcessRequest& request) override {
        processed.push_back(request.instance_id);
        if (request.instance_id == fail_instance) throw std::runtime_error("second block failed");
        GatewayProcessResult result;
        result.sequence = request.instance_id;
        return result;
    }
    GatewayControlResult set_controls(const GatewayControlRequest&) override { return {}; }
    void destroy_instance(std::uint64_t) override {}
};

class MinimalRuntime : public SharedRuntimeBackend {
public:
    std::vector<std::uint64_t> processed;
    int creates = 0;
    orvex::appliance::LiveEffectInfo create_instance(const orvex::appliance::LiveEffectOptions&, Timeout) override {
        ++creates;
        return {};
    }
    void destroy_instance(std::uint64_t, Timeout) override {}
    orvex::appliance::LiveProcessResult process_block(std::uint64_t id, std::span<const float>, std::uint64_t position,
                                                      std::uint64_t, Deadline) override {
        processed.push_back(id);
        if (id == 1) throw std::runtime_error("first block failed");
        return {{}, position, 1, 0, false};
    }
    std::uint64_t set_controls(std::uint64_t, std::span<const orvex::appliance::KnobValue>,
                               std::span<const orvex::appliance::SwitchValue>, std::optional<std::uint8_t>,
                               std::optional<bool>, std::optional<std::uint64_t>, Timeout) override {
        return 1;
    }
    std::uint64_t ping(Timeout) override { return 0; }
};

}  // namespace

TEST(EffectGatewayDefaults, accept_only_an_empty_asset_list) {
    MinimalGateway gateway;
    EXPECT_NO_THROW(gateway.resolve_assets({}));
    try {
        gateway.resolve_assets({{0, std::string(64, 'a'), "ir", 10}});
        FAIL() << "expected a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "This engine does not support file assets");
    }
}

TEST(EffectGatewayDefaults, process_a_pair_as_two_blocks_in_order) {
    MinimalGateway gateway;
    std::array<GatewayProcessRequest, 2> requests{};
    requests[0].instance_id = 1;
    requests[1].instance_id = 2;
    const auto results = gateway.process_pair(requests);
    EXPECT_EQ(gateway.processed, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(results[0].sequence, 1u);
    EXPECT_EQ(results[1].sequence, 2u);
    gateway.fail_instance = 2;
    EXPECT_THROW(gateway.process_pair(requests), std::runtime_error);
}

TEST(EffectGatewayDefaults, route_turns_and_prepared_creates_to_overrides) {
    MinimalGateway gateway;
    bool ran = false;
    gateway.process_audio_turn(1, 128, 5, [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(gateway.turns, 1);
    EXPECT_THROW(gateway.process_turn(1, {}), std::bad_function_call);
    EXPECT_FALSE(gateway.schedules_graph_turns());
    int polls = 0;
    EXPECT_EQ(gateway.create_prepared_instance({}, [&] { ++polls; return true; }).instance_id, 7u);
    EXPECT_EQ(gateway.creates, 1);
    EXPECT_EQ(polls, 0);
}

TEST(EffectGatewayDefaults, a_fresh_create_request_has_the_documented_defaults) {
    const GatewayCreateRequest request;
    EXPECT_EQ(request.abi, "auto");
    EXPECT_EQ(request.sample_rate, 44100u);
    EXPECT_EQ(request.block_frames, 64);
    EXPECT_EQ(request.channels, 1);
    EXPECT_EQ(request.stomp, 0);
    EXPECT_FALSE(request.bypass);
    EXPECT_FALSE(request.native_nam_required);
    EXPECT_EQ(request.active_knobs, 1023);
}

TEST(SharedRuntimeDefaults, keep_their_documented_behaviour) {
    MinimalRuntime runtime;
    EXPECT_EQ(runtime.maximum_instances(), 16);
    int polls = 0;
    runtime.create_prepared_instance({}, SharedRuntimeBackend::Timeout(5), [&] { ++polls; return true; });
    EXPECT_EQ(runtime.creates, 1);
    EXPECT_EQ(polls, 0);
    std::array<orvex::appliance::LiveProcessRequest, 2> requests{};
    requests[0].instance_id = 1;
    requests[1].instance_id = 2;
    EXPECT_THROW(runtime.process_pair(requests), std::runtime_error);
    EXPECT_EQ(runtime.processed, (std::vector<std::uint64_t>{1}));  // the second block was never sent

    const orvex::appliance::LiveEffectOptions options;
    EXPECT_EQ(options.block_frames, 64);
    EXPECT_EQ(options.channels, 1);
    EXPECT_EQ(options.stomp, 1);
    EXPECT_FALSE(options.bypass);
    EXPECT_EQ(options.active_knobs, 0x3FF);
    EXPECT_EQ(options.control_mapping.mode, orvex::appliance::ControlMappingMode::legacy_raw_pass);
}
