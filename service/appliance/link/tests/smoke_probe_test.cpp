/*
 * Checks the smoke probes from the test signal up to complete runs against a launched fake QEMU.
 * Where a test needs the frames the guest received or altered replies, it uses a ThreadAppliance
 * and calls the probe on its endpoint directly. Timing results are bounded by clocks read around
 * the call, so no test depends on how fast the machine is. The last test feeds launch faults to
 * LiveEffectSession and expects the link's own error texts.
 */
#include <cmath>
#include <system_error>
#include <thread>

#include "live_effect_session.hpp"
#include "session_fixture.hpp"
#include "smoke_probes.hpp"

namespace orvex::appliance::testing {
namespace {

using std::chrono::milliseconds;

class SmokeTest : public SessionTest {};

TEST_F(SmokeTest, the_test_signal_is_an_impulse_then_fixed_noise) {
    detail::SmokeSignal a;
    detail::SmokeSignal b;
    float first[64];
    float again[64];
    // Two separate generators must produce the same block, since a repeatable signal is what makes
    // output digests comparable between runs.
    a.next_block(first);
    b.next_block(again);
    EXPECT_EQ(first[0], 0.5f);
    for (int i = 1; i < 64; ++i) {
        EXPECT_GE(first[i], -0.25f);
        EXPECT_LT(first[i], 0.25f);
        EXPECT_EQ(first[i], again[i]);
    }
    // Sample 1 comes from the second step of the generator.
    std::uint32_t x = 1831565813u;
    // The impulse at sample 0 uses up a generator step too, so two steps are needed to reach the
    // value behind sample 1.
    for (int step = 0; step < 2; ++step) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
    }
    // The low 16 bits are centred and scaled: 0 becomes -32768 / 131072 = -0.25, and 65535 becomes
    // 32767 / 131072, just under 0.25. That is why the range check above includes the lower bound
    // and excludes the upper one.
    EXPECT_EQ(first[1], static_cast<float>((static_cast<std::int32_t>(x & 0xFFFF) - 32768) / 131072.0));
}

TEST_F(SmokeTest, the_kova_probe_pings_a_launched_appliance) {
    const auto called = std::chrono::steady_clock::now();
    const SmokeTestResult result = smoke_test(process_launcher({}), milliseconds(5000));
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - called).count();
    EXPECT_EQ(result.session_id, 0x5eed00000000c0deull);
    // Start-up and the ping split the time the probe took, in milliseconds.
    EXPECT_LE(result.ping_ms, took);
    // Two spans rounded down separately add up to no more than their sum rounded down, so this
    // holds if start-up and ping do not overlap.
    EXPECT_LE(result.startup_ms + result.ping_ms, took);
    // 99 ms is one below the accepted minimum.
    EXPECT_EQ(error_of([&] { (void)smoke_test(process_launcher({}), milliseconds(99)); }),
              "smoke timeout must be between 100 ms and 5 minutes");
}

TEST_F(SmokeTest, startup_is_counted_from_the_start_of_qemu_not_from_verification) {
    // A launcher that spends a while verifying and hashing before it starts the appliance.
    std::chrono::steady_clock::time_point started;
    const auto slow_verification = [&started] {
        // The launcher keeps a reference to started, which has to outlive it, and holds its own
        // inner launcher. Each call to slow_verification builds a new one, so the two probes below
        // do not share a launcher.
        return ApplianceLauncher([&started, inner = process_launcher({})] {
            std::this_thread::sleep_for(milliseconds(500));  // stands in for hashing a large release
            // Taken after the sleep, so the 500 ms lie outside the span that since_start measures.
            started = std::chrono::steady_clock::now();
            return inner();
        });
    };
    const auto since_start = [&started] {
        return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    const SmokeTestResult smoke = smoke_test(slow_verification(), milliseconds(5000));
    // If start-up were counted from the call to the launcher, it would include the 500 ms sleep
    // and exceed the time since started.
    EXPECT_LE(smoke.startup_ms, since_start());
    const EffectSmokeOptions options{file("timed.so", 100).string(), EffectAbi::automatic, 2};
    // This launch overwrites started, so the comparison below is against the second appliance and
    // not the first.
    const EffectSmokeTestResult effect = effect_smoke_test(slow_verification(), options, milliseconds(5000));
    EXPECT_LE(effect.elapsed_ms, since_start());
}

TEST_F(SmokeTest, the_effect_probe_plays_the_signal_through_the_effect) {
    const auto path = file("smoke.so", 61441);
    EffectSmokeOptions options{path.string(), EffectAbi::automatic, 4};
    const auto called = std::chrono::steady_clock::now();
    // The gain of 0.5 is what the expected peak and level below are worked out from.
    const EffectSmokeTestResult result =
        effect_smoke_test(process_launcher({"--fake-gain=0.5"}), options, milliseconds(5000));
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - called).count();
    EXPECT_EQ(result.effect_sha256, file_sha256(path));
    EXPECT_EQ(result.blocks, 4u);
    // Four blocks of 64 frames.
    EXPECT_EQ(result.frames, 256u);
    EXPECT_NE(result.instance_id, 0u);
    // The noise stays within 0.25 before the gain and 0.125 after it, so the impulse is the
    // largest sample.
    EXPECT_DOUBLE_EQ(result.peak, 0.25);  // the impulse, halved
    EXPECT_LE(result.elapsed_ms, took) << "milliseconds of the probe's own run";

    // The same input gives the same output digest, and the level is that of the halved signal.
    detail::SmokeSignal signal;
    // Sums the squares of the 256 halved samples in double; the square root of their mean is the
    // level the probe should report. The signal object runs on across the four blocks, because
    // restarting it would repeat the impulse.
    double sum = 0;
    float block[64];
    for (int k = 0; k < 4; ++k) {
        signal.next_block(block);
        for (float s : block) sum += static_cast<double>(0.5f * s) * static_cast<double>(0.5f * s);
    }
    EXPECT_NEAR(result.rms, std::sqrt(sum / 256.0), 1e-12);
    // A second launch, so the equal digest also shows that nothing from the particular run, such
    // as timing, enters the hash.
    const EffectSmokeTestResult again =
        effect_smoke_test(process_launcher({"--fake-gain=0.5"}), options, milliseconds(5000));
    EXPECT_EQ(again.output_sha256, result.output_sha256);
}

TEST_F(SmokeTest, the_effect_probe_uploads_in_bounded_chunks) {
    // 61441 is one byte more than a chunk carries, so the upload splits into 61440 bytes and 1
    // byte.
    const auto path = file("chunks.so", 61441);
    ThreadAppliance appliance(fake.behaviour);
    const auto result = detail::probe_effect_kova(appliance.kova_endpoint(), appliance.auth_token_hex(),
                                                  appliance.identities(), path.string(), EffectAbi::direct_v2, 2, soon());
    EXPECT_EQ(result.blocks, 2u);
    const auto chunks = frames_of(appliance.engine().transcript(), 290);
    ASSERT_EQ(chunks.size(), 2u);
    // Each chunk payload has 24 bytes in front of the file data, and these come on top of the
    // 61440.
    EXPECT_EQ(chunks[0].payload.size(), 24u + 61440u);
    EXPECT_EQ(chunks[1].payload.size(), 24u + 1u);
    const auto blocks = frames_of(appliance.engine().transcript(), 512);
    ASSERT_EQ(blocks.size(), 2u);
    // The 64 float samples take 256 of the 296 bytes; the other 40 precede or describe them.
    EXPECT_EQ(blocks[0].payload.size(), 296u);
    EXPECT_EQ(blocks[1].sequence, 2u);
}

TEST_F(SmokeTest, the_effect_probe_refuses_bad_arguments_before_connecting) {
    const auto path = file("args.so", 100);
    // Nothing listens at this path. An argument error instead of a connection timeout shows that
    // the check ran before any attempt to connect.
    const std::string nowhere = (directory_ / "none.sock").string();
    const auto probe = [&](const std::string& effect, std::uint32_t blocks) {
        return error_of([&] {
            (void)detail::probe_effect_kova(nowhere, std::string(64, 'a'), kIdentities, effect, EffectAbi::automatic,
                                            blocks, soon());
        });
    };
    // 1 and 33 are the nearest values outside the accepted 2 to 32.
    EXPECT_EQ(probe(path.string(), 1), "effect smoke requires between 2 and 32 blocks");
    EXPECT_EQ(probe(path.string(), 33), "effect smoke requires between 2 and 32 blocks");
    EXPECT_EQ(probe(file("zero.so", 0).string(), 2), "effect size must be between 1 byte and 128 MiB");
    // The link points to a file the probe would accept by itself, so the refusal is about the link
    // and not about its target.
    std::filesystem::create_symlink(path, directory_ / "link.so");
    EXPECT_EQ(probe((directory_ / "link.so").string(), 2), "effect must be a regular non-symlink file");
    EXPECT_EQ(error_of([&] { (void)effect_smoke_test(process_launcher({}), {path.string(), EffectAbi::automatic, 2}, milliseconds(999)); }),
              "effect smoke timeout must be between 1 second and 5 minutes");
    // 1000 ms is the shortest accepted timeout, so this call gets past the timeout check and fails
    // on the empty path.
    EXPECT_EQ(error_of([&] { (void)effect_smoke_test(process_launcher({}), {"", EffectAbi::automatic, 2}, milliseconds(1000)); }),
              "effect smoke needs an effect file");
}

TEST_F(SmokeTest, the_effect_probe_refuses_a_bypassed_result) {
    // Changes one byte in process results (type 513) and leaves other frames alone, so the session
    // opens normally and the probe fails when it checks its first block.
    fake.behaviour.tamper_binary = [](std::uint16_t type, std::vector<std::uint8_t>& payload) {
        if (type == 513) payload[28] = 1;
    };
    ThreadAppliance appliance(fake.behaviour);
    EXPECT_EQ(error_of([&] {
                  (void)detail::probe_effect_kova(appliance.kova_endpoint(), appliance.auth_token_hex(),
                                                  appliance.identities(), file("b.so", 10).string(),
                                                  EffectAbi::automatic, 2, soon());
              }),
              "appliance returned an invalid PROCESS_RESULT timeline or shape");
}

TEST_F(SmokeTest, a_misbehaving_qemu_fails_the_session_with_the_link_error) {
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--fake-fault=bad-handshake"}, "HELLO_ACK does not identify the selected appliance artifact"},
        {{"--fake-fault=auth-error"}, "appliance returned KOVA error: AUTH_FAILED: boot token refused"},
        {{"--fake-fault=wrong-sequence"}, "appliance returned an uncorrelated KOVA response"},
        {{"--fake-fault=error-reply"}, "appliance returned KOVA error: INTERNAL_ERROR: guest engine failure"},
    };
    // Opening the session is enough to bring out these faults; no block is processed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        EXPECT_EQ(error_of([&] { LiveEffectSession session(process_launcher(c.arguments), effect(), kStartup); }), c.error);
    }
    // A guest that drops the link mid-session.
    try {
        LiveEffectSession session(process_launcher({"--fake-fault=drop-link", "--fake-fault-after=4"}), effect(), kStartup);
        (void)session.process_block(std::vector<float>(16, 0.1f), 0, 1, soon());
        // FAIL records the failure and returns from the test without throwing, so the handler
        // below does not catch it.
        FAIL() << "processed on a dropped link";
    } catch (const std::system_error& e) {
        // rfind with position 0 tests for a prefix. The rest of a system_error text comes from the
        // platform and is not compared.
        EXPECT_EQ(std::string(e.what()).rfind("read KOVA", 0), 0u) << e.what();
    }
    // A guest that stops answering runs into the caller's deadline.
    LiveEffectSession slow(process_launcher({"--fake-fault=slow-reply", "--fake-fault-after=4"}), effect(), kStartup);
    // The 20 ms limit belongs to this ping; the session was opened under the longer kStartup.
    EXPECT_EQ(error_of([&] { (void)slow.ping(milliseconds(20)); }), "KOVA I/O deadline expired");
}

}  // namespace
}  // namespace orvex::appliance::testing
