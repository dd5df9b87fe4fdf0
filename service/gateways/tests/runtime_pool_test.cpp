// The runtime pool: machine sizing, first-fit shards started on demand, its own instance
// ids and pairs across shards.
#include "gateways/runtime_pool.hpp"

#include <gtest/gtest.h>

#include <future>

#include "scripted_runtime.hpp"

using namespace orvex::service;
using namespace orvex::test;
namespace appliance = orvex::appliance;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

appliance::LiveEffectOptions options() {
    appliance::LiveEffectOptions o;
    o.effect_sha256 = std::string(64, 'a');
    // The scripted runtime echoes this as max_block_frames and does not check blocks against it,
    // so tests below also send 64 or 32 samples.
    o.block_frames = 128;
    return o;
}

const SharedRuntimeBackend::Timeout timeout{1000};

}  // namespace

// An expected policy lists instances per shard, shards, instances of the whole pool and bytes.
// With cores and memory both known, the bytes are 96 MiB per instance plus 512 MiB per shard: 8
// cores and 16 GiB give 5 shards and 10 instances, so 960 + 2560 = 3520 MiB = 3690987520. A core
// count or memory size of 0 gives one shard and 0 bytes.
TEST(RuntimePoolPolicy, sizes_the_pool_to_the_machine) {
    struct Case {
        std::uint32_t cores;
        std::uint64_t memory;
        std::uint16_t ceiling;
        RuntimePoolPolicy expected;
    };
    const std::vector<Case> cases = {
        {8, 16 * GiB, 2, {2, 5, 10, 3690987520ull}},
        {16, 64 * GiB, 2, {2, 8, 16, 5905580032ull}},
        {16, 64 * GiB, 8, {8, 8, 64, 10240 * MiB}},
        {1, 64 * GiB, 16, {16, 1, 4, 896 * MiB}},
        {4, 3 * GiB, 2, {2, 1, 2, 704 * MiB}},
        {0, 64 * GiB, 4, {4, 1, 2, 0}},
        {8, 0, 1, {1, 1, 1, 0}},
        {64, 512 * GiB, 16, {16, 8, 128, 128 * 96 * MiB + 8 * 512 * MiB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memory);
        EXPECT_EQ(machine_pool_policy(c.cores, c.memory, c.ceiling), c.expected);
    }
    // 3 GiB still gives one shard in the table above; 2 GiB is refused rather than answered with
    // an empty pool.
    EXPECT_EQ(error_of([] { machine_pool_policy(8, 2 * GiB, 2); }),
              "Insufficient physical memory for a runtime pool reservation");
    EXPECT_EQ(error_of([] { machine_pool_policy(8, 16 * GiB, 0); }), "Invalid signed appliance ceiling");
    EXPECT_EQ(error_of([] { machine_pool_policy(8, 16 * GiB, 17); }), "Invalid signed appliance ceiling");
    // This machine: whatever it is, the policy is one make_runtime_pool accepts.
    const RuntimePoolPolicy here = current_machine_pool_policy(2);
    EXPECT_NO_THROW(make_runtime_pool(here, scripted_factory(std::make_shared<Script>())));
}

TEST(RuntimePool, refuses_an_invalid_policy_or_factory) {
    const auto factory = scripted_factory(std::make_shared<Script>());
    // The ranges are 1 to 16 instances per shard, 1 to 8 shards, and a total from 1 up to the
    // product of the two. So {16, 8, 129, 0} is one above 16 * 8 = 128, and {2, 2, 5, 0} one above
    // 4.
    const std::vector<RuntimePoolPolicy> bad = {{0, 1, 1, 0},  {17, 1, 1, 0}, {2, 0, 1, 0},
                                                {2, 9, 1, 0},  {2, 1, 0, 0},  {16, 8, 129, 0},
                                                {2, 2, 5, 0}};
    for (const auto& policy : bad) {
        EXPECT_EQ(error_of([&] { make_runtime_pool(policy, factory); }), "Invalid runtime pool policy");
    }
    EXPECT_EQ(error_of([&] { make_runtime_pool({2, 1, 2, 0}, {}); }), "Invalid runtime pool policy");
}

TEST(RuntimePool, fills_shards_first_fit_and_starts_them_on_demand) {
    auto script = std::make_shared<Script>();
    script->maximum_instances = 1;  // each shard negotiates room for one instance only
    auto pool = make_runtime_pool({2, 5, 10, 0}, scripted_factory(script));
    // The pool answers from its policy before there is a shard to negotiate with.
    EXPECT_EQ(pool->maximum_instances(), 10);
    EXPECT_EQ(pool->ping(timeout), 0u);
    EXPECT_EQ(script->made, 0);

    // Ids are the pool's own. Each runtime calls its first instance 1, so passing on a shard's id
    // would give five instances the same name.
    for (std::uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(pool->create_instance(options(), timeout).instance_id, id);
    EXPECT_EQ(script->made, 5);
    // Only five of the ten reserved places are taken. The refusal comes from the shards: all five
    // are started and none has room.
    EXPECT_EQ(error_of([&] { pool->create_instance(options(), timeout); }), "Runtime pool appliance capacity is full");

    // A freed place on the first shard is the next one taken.
    pool->destroy_instance(1, timeout);
    EXPECT_EQ(pool->create_instance(options(), timeout).instance_id, 6u);
    EXPECT_EQ(script->calls_of("create").back().runtime, 1);
    EXPECT_EQ(script->made, 5);

    EXPECT_NO_THROW(pool->ping(timeout));
    // The ping before the first create reached no runtime, so these five are one for each started
    // shard.
    EXPECT_EQ(script->calls_of("ping").size(), 5u);
    // Id 1 is not given out again, so a late call for it cannot reach instance 6, which now has
    // its place.
    EXPECT_EQ(error_of([&] { pool->destroy_instance(1, timeout); }), "Unknown runtime pool instance");
    const std::vector<float> samples(128, 1.0f);
    EXPECT_EQ(error_of([&] { pool->process_block(1, samples, 0, 1, {}); }), "Unknown runtime pool instance");

    // Set-controls and blocks reach the instance's shard with its own id.
    EXPECT_EQ(pool->set_controls(3, {}, {}, 1, std::nullopt, 0, timeout), 2u);
    EXPECT_EQ(script->calls_of("controls").back().runtime, 3);
    EXPECT_EQ(pool->process_block(6, samples, 256, 3, {}).sample_position, 256u);
    const auto processed = script->calls_of("process");
    ASSERT_EQ(processed.size(), 1u);
    // Pool id 6 took the freed place on runtime 1, which knows it as its own id 2.
    EXPECT_EQ(processed[0].runtime, 1);
    EXPECT_EQ(processed[0].sequence, 3u);

    pool.reset();
    EXPECT_EQ(script->destroyed, 5);
}

TEST(RuntimePool, holds_no_more_than_its_reservation) {
    auto script = std::make_shared<Script>();
    // Two shards of two would hold four, but the policy allows three in all. The script offers 16
    // places per runtime, yet the third instance starts a second shard, because the policy's two
    // per shard is the lower limit.
    auto pool = make_runtime_pool({2, 2, 3, 0}, scripted_factory(script));
    for (int n = 0; n < 3; ++n) pool->create_instance(options(), timeout);
    EXPECT_EQ(script->made, 2);
    EXPECT_EQ(error_of([&] { pool->create_instance(options(), timeout); }), "Runtime pool reservation is full");
}

TEST(RuntimePool, a_failed_create_consumes_no_id_and_keeps_its_new_shard) {
    auto script = std::make_shared<Script>();
    script->create_failures = 1;
    auto pool = make_runtime_pool({2, 2, 4, 0}, scripted_factory(script));
    EXPECT_EQ(error_of([&] { pool->create_instance(options(), timeout); }), "scripted create failure");
    EXPECT_EQ(script->made, 1);
    EXPECT_EQ(pool->create_instance(options(), timeout).instance_id, 1u);
    EXPECT_EQ(script->made, 1);

    // Shards that lie about themselves.
    auto liar = std::make_shared<Script>();
    liar->zero_ids = true;
    auto zero = make_runtime_pool({2, 2, 4, 0}, scripted_factory(liar));
    // Here the shard did answer, with id 0, and the pool's id 1 is spent on it, unlike a create
    // that throws.
    EXPECT_EQ(error_of([&] { zero->create_instance(options(), timeout); }), "Runtime pool shard returned no instance");
    // The first answer of id 1 is new to the pool; the second collides with an instance still
    // alive on the same shard.
    liar->edit([](Script& s) {
        s.zero_ids = false;
        s.repeat_ids = true;
    });
    EXPECT_EQ(zero->create_instance(options(), timeout).instance_id, 2u);  // id 1 was consumed
    EXPECT_EQ(error_of([&] { zero->create_instance(options(), timeout); }),
              "Runtime pool shard reused an active identity");

    auto empty = std::make_shared<Script>();
    empty->factory_nulls = 1;
    auto nothing = make_runtime_pool({2, 2, 4, 0}, scripted_factory(empty));
    EXPECT_EQ(error_of([&] { nothing->create_instance(options(), timeout); }), "Runtime pool factory returned no shard");
    // The null answer left no shard behind, so the next create calls the factory again and gets a
    // runtime that claims 17 places, one above the limit of 16.
    empty->edit([](Script& s) { s.maximum_instances = 17; });
    EXPECT_EQ(error_of([&] { nothing->create_instance(options(), timeout); }), "Invalid negotiated appliance capacity");
    EXPECT_EQ(empty->destroyed, 1);  // the refused shard is dropped
}

TEST(RuntimePool, pairs_go_to_one_shard_as_a_pair_and_across_shards_block_by_block) {
    auto script = std::make_shared<Script>();
    auto pool = make_runtime_pool({2, 2, 4, 0}, scripted_factory(script));
    for (int n = 0; n < 3; ++n) pool->create_instance(options(), timeout);  // 1, 2 on shard 1; 3 on shard 2
    const std::vector<float> samples(64, 1.0f);
    const auto pair = [&](std::uint64_t a, std::uint64_t b) {
        return pool->process_pair({appliance::LiveProcessRequest{a, samples, 64, 2, {}},
                                   appliance::LiveProcessRequest{b, samples, 128, 3, {}}});
    };
    auto results = pair(1, 2);
    EXPECT_EQ(results[1].sample_position, 128u);
    // The script records one entry for each half of a pair, so a single process_pair call shows as
    // two.
    EXPECT_EQ(script->calls_of("pair").size(), 2u);
    EXPECT_TRUE(script->calls_of("process").empty());

    results = pair(2, 3);
    EXPECT_EQ(results[0].sample_position, 64u);
    // Instances 2 and 3 live on different shards, so no runtime can take both. The pool sends two
    // single blocks, in the order of the requests.
    const auto blocks = script->calls_of("process");
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].runtime, 1);
    EXPECT_EQ(blocks[1].runtime, 2);
    EXPECT_EQ(error_of([&] { pair(1, 9); }), "Unknown runtime pool instance");
}

TEST(RuntimePool, serialises_calls_from_several_threads) {
    auto script = std::make_shared<Script>();
    auto pool = make_runtime_pool({2, 4, 8, 0}, scripted_factory(script));
    std::vector<std::future<void>> work;
    for (int t = 0; t < 4; ++t) {
        // launch::async gives each worker its own thread. A worker keeps one instance at a time,
        // so at most four are alive and no create should be refused for lack of room.
        work.push_back(std::async(std::launch::async, [&] {
            const std::vector<float> samples(32, 0.5f);
            for (int n = 0; n < 20; ++n) {
                const std::uint64_t id = pool->create_instance(options(), timeout).instance_id;
                EXPECT_EQ(pool->process_block(id, samples, 0, 1, {}).samples.size(), 32u);
                (void)pool->ping(timeout);
                pool->destroy_instance(id, timeout);
            }
        }));
    }
    // get rethrows what a worker threw, so a refused call fails the test.
    for (auto& w : work) w.get();
    EXPECT_LE(script->made, 4);
}
