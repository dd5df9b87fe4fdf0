// What a stalled ARM worker costs the instance beside it (a benchmark, not a test).
//
// Two instances of one native ARM runtime behind the recovering gateway, as two pedals of
// two clients: each is played from a thread of its own at the audio pace of 128-frame
// blocks at 44.1 kHz (2.9 ms), each block due one block after it is sent. For a while the
// worker of instance A is stopped (SIGSTOP, then SIGCONT). Both instances' turns run on the
// gateway's one scheduler, so while A's turns wait for its late replies (at least the
// 100 ms that every block gets) B's blocks wait for theirs. Printed for each phase (before,
// during and after the stall) and instance: blocks, dry blocks, failed blocks, blocks
// answered after their deadline, and the delay from a block's pace time to its answer
// (median, 99th percentile, largest).
//
// Run: orvex_native_arm_stall_neighbour_bench [STALL_MS] (default 1000), from the build
// tree (the fake translator and the sandbox launcher are the test ones).

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateways/recovering_gateway.hpp"
#include "native_arm/native_arm_runtime.hpp"
#include "native_arm/tests/worker_fixture.hpp"
#include "service/tests/worker_processes.hpp"

namespace {

namespace ap = orvex::appliance;
namespace sv = orvex::service;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orvex::service::native_arm::testing;

constexpr std::uint16_t kFrames = 128;
constexpr auto kPeriod = std::chrono::nanoseconds(1'000'000'000LL * kFrames / 44100);

struct Block {
    int phase = 0;
    bool dry = false;
    bool failed = false;
    bool late = false;
    double delay_ms = 0;
};

std::uint64_t ns_of(Clock::time_point t) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

void report(const char* name, const std::vector<Block>& blocks) {
    static const char* const phases[] = {"before", "stall", "after"};
    for (int phase = 0; phase < 3; ++phase) {
        std::vector<double> delays;
        int dry = 0, failed = 0, late = 0;
        for (const Block& b : blocks) {
            if (b.phase != phase) continue;
            delays.push_back(b.delay_ms);
            dry += b.dry;
            failed += b.failed;
            late += b.late;
        }
        if (delays.empty()) continue;
        std::sort(delays.begin(), delays.end());
        std::printf("  %s %-6s blocks %4zu  dry %4d  failed %3d  late %4d  delay ms: median %7.2f  p99 %7.2f  max %7.2f\n",
                    name, phases[phase], delays.size(), dry, failed, late, delays[delays.size() / 2],
                    delays[std::min(delays.size() - 1, delays.size() * 99 / 100)], delays.back());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto stall = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 1000);
    const auto calm = std::chrono::milliseconds(1000);
    Scratch scratch;
    fs::create_directories(scratch.path() / "sysroot");
    const StagedFile gain = scratch.file("gain.so", "\n");  // the fake's gain: out = 2 × in
    sv::RecoveringRuntimeGateway gateway(
        [&](std::string_view sha) { return ap::ResolvedEffect{std::string(sha), gain.path, gain.size, {}}; },
        [&] { return sv::make_native_arm_runtime(fake_helper(scratch.path() / "sysroot"), 2); },
        sv::GatewayRecoveryLimits{2, 3, 3, 30000, true, 5000}, {});
    sv::GatewayCreateRequest create;
    create.effect_sha256 = gain.sha256;
    create.abi = "direct-v2";
    create.block_frames = kFrames;
    const std::uint64_t a = gateway.create_instance(create).instance_id;
    const std::vector<pid_t> first = orvex::test::descendants_named("");
    const std::uint64_t b = gateway.create_instance(create).instance_id;
    if (first.size() != 1) {
        std::fprintf(stderr, "expected one worker process for instance A, found %zu\n", first.size());
        return 1;
    }

    const std::vector<float> in = ramp(kFrames, 0.2f);
    std::atomic<int> phase{0};
    std::atomic<bool> done{false};
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    const auto play = [&](std::uint64_t id, std::vector<Block>& blocks) {
        const Clock::time_point start = Clock::now();
        for (std::uint64_t n = 0; !done.load(); ++n) {
            const Clock::time_point paced = start + n * kPeriod;
            std::this_thread::sleep_until(paced);
            Block block;
            block.phase = phase.load();
            sv::GatewayProcessRequest r;
            r.instance_id = id;
            r.sequence = n + 1;
            r.sample_position = n * kFrames;
            r.frames = kFrames;
            r.channels = 1;
            r.deadline = ns_of(paced + kPeriod);
            r.samples = in;
            try {
                const sv::GatewayProcessResult result = gateway.process_block(r);
                block.dry = result.samples.size() == in.size() && std::equal(in.begin(), in.end(), result.samples.begin());
            } catch (const std::exception& error) {
                block.failed = true;
                std::lock_guard lock(errors_mutex);
                errors.push_back(std::string(id == a ? "A" : "B") + " block " + std::to_string(n + 1) + ": " + error.what());
            }
            const Clock::time_point answered = Clock::now();
            block.late = answered > paced + kPeriod;
            block.delay_ms = std::chrono::duration<double, std::milli>(answered - paced).count();
            blocks.push_back(block);
        }
    };
    std::vector<Block> blocks_a, blocks_b;
    blocks_a.reserve(4096);
    blocks_b.reserve(4096);
    std::thread player_a(play, a, std::ref(blocks_a));
    std::thread player_b(play, b, std::ref(blocks_b));
    std::this_thread::sleep_for(calm);
    phase = 1;
    orvex::test::stop_and_wait(first[0]);
    std::this_thread::sleep_for(stall);
    orvex::test::continue_and_wait(first[0]);
    phase = 2;
    std::this_thread::sleep_for(calm + stall);  // time for A to catch up
    done = true;
    player_a.join();
    player_b.join();
    std::printf("Two ARM instances paced at 128 frames / 44.1 kHz (%.2f ms a block), A's worker stopped %lld ms:\n",
                std::chrono::duration<double, std::milli>(kPeriod).count(), static_cast<long long>(stall.count()));
    report("A", blocks_a);
    report("B", blocks_b);
    for (std::size_t i = 0; i < errors.size() && i < 5; ++i) std::printf("  failed: %s\n", errors[i].c_str());
    if (errors.size() > 5) std::printf("  ... and %zu more failures\n", errors.size() - 5);
    gateway.destroy_instance(a);
    gateway.destroy_instance(b);
    return 0;
}
