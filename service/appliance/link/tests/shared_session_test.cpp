/*
 * Drives SharedApplianceSession, and the runtime backend built on it, against the fixture's fake
 * appliance. Tests that need special guest behaviour set it on fake before they ask for the
 * launcher. Instances are created, addressed by the id that creation returned, and destroyed,
 * while the counters, state revisions and error texts are checked at each stage. The last test
 * shares one link between several threads.
 */
#include <thread>

#include "session_fixture.hpp"
#include "shared_appliance_session.hpp"

namespace orvex::appliance::testing {
namespace {

using std::chrono::milliseconds;

class SharedSessionTest : public SessionTest {};

TEST_F(SharedSessionTest, counts_instances_up_to_the_negotiated_limit) {
    fake.behaviour.max_instances = 3;
    SharedApplianceSession shared(fake.launcher(), kStartup);
    EXPECT_EQ(shared.maximum_instances(), 3u);
    // This constructor was given no effect, so there is no first instance to ask for until one
    // comes in through the other constructor.
    EXPECT_EQ(error_of([&] { (void)shared.first_instance(); }), "shared effect instance is not active");
    const LiveEffectOptions options = effect();
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(shared.create_instance(options, kStartup).instance_id);
    EXPECT_EQ(shared.instance_count(), 3u);
    // Three instances were made from the same options, hence the same file and digest, and they
    // count as one uploaded blob.
    EXPECT_EQ(shared.uploaded_blob_count(), 1u);
    EXPECT_EQ(error_of([&] { (void)shared.create_instance(options, kStartup); }),
              "shared CREATE exceeds the appliance's negotiated instance limit");
    // Destroying the middle of three takes the count from 3 to 2 and frees a place under the
    // limit, which the create at the end of this test fills again.
    shared.destroy_instance(ids[1], milliseconds(1000));
    EXPECT_EQ(shared.instance_count(), 2u);
    EXPECT_EQ(error_of([&] { shared.destroy_instance(ids[1], milliseconds(1000)); }), "shared effect instance is not active");
    EXPECT_EQ(error_of([&] { (void)shared.instance_info(ids[1]); }), "shared effect instance is not active");
    EXPECT_NO_THROW((void)shared.create_instance(options, kStartup));
    EXPECT_EQ(shared.instance_count(), 3u);
}

TEST_F(SharedSessionTest, destroy_checks_its_timeout_before_sending) {
    SharedApplianceSession shared(fake.launcher(), kStartup);
    const auto id = shared.create_instance(effect(), kStartup).instance_id;
    // The transcript length is noted here and compared after the refused calls, which shows that
    // none of them put a frame on the link.
    const std::size_t before = fake.engine->transcript().size();
    // The values lie just outside the accepted range: 0 is too short, and 30001 is one above the
    // 30000 that succeeds below.
    for (const auto timeout : {milliseconds(0), milliseconds(30001)}) {
        EXPECT_EQ(error_of([&] { shared.destroy_instance(id, timeout); }), "invalid shared DESTROY timeout");
    }
    EXPECT_EQ(error_of([&] { shared.destroy_instance(12345, milliseconds(1)); }), "shared effect instance is not active");
    EXPECT_EQ(fake.engine->transcript().size(), before);
    shared.destroy_instance(id, milliseconds(30000));
    EXPECT_EQ(shared.instance_count(), 0u);
}

TEST_F(SharedSessionTest, the_first_instance_is_addressed_like_the_others) {
    SharedApplianceSession shared(fake.launcher(), effect(), kStartup);
    const LiveEffectInfo first = shared.first_instance();
    // A different size and seed give a different file, so this instance adds a second blob next to
    // the one uploaded at construction.
    const LiveEffectInfo second = shared.create_instance(effect(800, 4), kStartup);
    EXPECT_EQ(shared.instance_count(), 2u);
    EXPECT_EQ(shared.uploaded_blob_count(), 2u);
    const std::vector<float> block(32, 0.5f);
    // Without any knob set, the fake halves the signal: 0.5 in, 0.25 out.
    EXPECT_FLOAT_EQ(shared.process_block(first.instance_id, block, 0, 1, soon()).samples[0], 0.25f);
    // Setting knob 0 to 1.0 returns the new state revision, 2. The change stays with the second
    // instance: the first keeps revision 1, and the second now turns 0.5 into 0.5 instead of 0.25.
    EXPECT_EQ(shared.set_controls(second.instance_id, std::vector<KnobValue>{{0, 1.0f}}, {}, std::nullopt, std::nullopt,
                                  std::nullopt, milliseconds(1000)),
              2u);
    EXPECT_EQ(shared.instance_info(second.instance_id).state_revision, 2u);
    EXPECT_EQ(shared.instance_info(first.instance_id).state_revision, 1u);
    EXPECT_FLOAT_EQ(shared.process_block(second.instance_id, block, 0, 1, soon()).samples[0], 0.5f);
    shared.destroy_instance(first.instance_id, milliseconds(1000));
    EXPECT_EQ(shared.instance_count(), 1u);
    // The remaining instance does not move up to become the first one; once the original is
    // destroyed, the lookup fails although the count is still 1.
    EXPECT_EQ(error_of([&] { (void)shared.first_instance(); }), "shared effect instance is not active");
}

TEST_F(SharedSessionTest, a_moved_from_handle_counts_nothing_and_refuses_the_rest) {
    SharedApplianceSession shared(fake.launcher(), kStartup);
    SharedApplianceSession taken(std::move(shared));
    // The counters of a moved-from handle answer with zero, while calls that need the link throw.
    // Code that merely reports numbers can therefore still query such a handle.
    EXPECT_EQ(shared.instance_count(), 0u);
    EXPECT_EQ(shared.maximum_instances(), 0u);
    EXPECT_EQ(shared.uploaded_blob_count(), 0u);
    EXPECT_EQ(error_of([&] { (void)shared.ping(milliseconds(100)); }), "shared appliance session was moved from");
    EXPECT_EQ(error_of([&] { (void)shared.create_instance(effect(), kStartup); }), "shared appliance session was moved from");
    EXPECT_EQ(taken.maximum_instances(), 16u);
    // The clock is read before the ping and again after it, so this outer span encloses the one
    // the session measured and, rounded down alike, cannot be smaller.
    const auto called = std::chrono::steady_clock::now();
    const std::uint64_t round_trip = taken.ping(milliseconds(1000));
    EXPECT_LE(round_trip, static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(
                              std::chrono::steady_clock::now() - called).count()))
        << "the milliseconds the ping took";

    LiveEffectSession live(fake.launcher(), effect(), kStartup);
    LiveEffectSession moved(std::move(live));
    EXPECT_EQ(error_of([&] { (void)live.info(); }), "live effect session was moved from");
    EXPECT_EQ(moved.info().state_revision, 1u);
}

TEST_F(SharedSessionTest, callers_on_several_threads_share_one_link) {
    auto runtime = std::make_unique<service::ApplianceRuntime>(SharedApplianceSession(fake.launcher(), kStartup));
    service::SharedRuntimeBackend& backend = *runtime;
    constexpr int kThreads = 4;
    constexpr int kBlocks = 40;
    std::vector<std::uint64_t> ids;
    // The instances are created before any thread starts, so the threads read ids without changing
    // it and need no lock for it.
    for (int i = 0; i < kThreads; ++i) ids.push_back(backend.create_instance(effect(), kStartup).instance_id);
    // One counter per thread: a thread writes its own element, and the main thread reads them
    // after the joins, so plain ints are enough.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; the
        // rest is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            // The levels differ by thread, 0.1 for the first and 0.4 for the fourth, so a reply
            // handed to the wrong caller shows up as a wrong sample.
            const std::vector<float> block(64, 0.1f * static_cast<float>(t + 1));
            for (int k = 0; k < kBlocks; ++k) {
                // Position and sequence advance per instance: block 0 is sent with 0 and 1, block
                // 1 with 64 and 2, block 2 with 128 and 3.
                const LiveProcessResult result =
                    backend.process_block(ids[static_cast<std::size_t>(t)], block, 64u * k, k + 1, soon());
                if (result.samples.size() == 64 && result.samples[0] == 0.5f * block[0]) ++good[static_cast<std::size_t>(t)];
                // Pings at k = 0, 10, 20 and 30 mix another kind of request and reply into the
                // block traffic.
                if (k % 10 == 0) (void)backend.ping(milliseconds(1000));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[static_cast<std::size_t>(t)], kBlocks);
    EXPECT_EQ(backend.maximum_instances(), 16u);
    for (const auto id : ids) backend.destroy_instance(id, milliseconds(1000));
}

}  // namespace
}  // namespace orvex::appliance::testing
