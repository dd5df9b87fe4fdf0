// CPU of the model worker per model frame, streaming paced 128-frame blocks at 44100 Hz
// through the service's native model runtime (its driver, the link and the real worker), for
// the standard, lite and feather WaveNet profiles, beside what its parts cost:
//
//   worker     the worker process's CPU (the kernel's scheduler account, /proc/PID/schedstat)
//              per model frame of the stream: waking, reading and checking the request, the
//              effect (rate conversion, model, tone stack), the reply
//   loop       the same with the stomp switch off, so that the effect does not run: the block
//              loop alone
//   effect, kernel   the model effect and the model alone, in this process, on the same
//              blocks, paced the same way (a paced block starts with caches that other work
//              used meanwhile, so it costs more than one of a tight loop, which is also given)
//   outside    (loop + effect - kernel) / (worker - loop - effect + kernel): the worker's time
//              outside the model kernel per block, as a share of the kernel's time in it
//
// --before=PATH runs a second worker program (another build of orvex-native-model-worker)
// the same way, interleaved with this tree's, so both sets of figures see the same machine.
// Every figure is the best of --rounds=N interleaved rounds (default 3) of --seconds=S of
// streamed audio each (default 2). Run as a normal user, or as
// root (it then drops to an unprivileged user, as the workers require).
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "model_files.hpp"
#include "nam_effect.hpp"
#include "nam/bench/peak_loop.hpp"
#include "nam/get_dsp.hpp"
#include "nam/kernels/kernels.hpp"
#include "native_model/native_model_runtime.hpp"
#include "service/tests/worker_processes.hpp"
#include "test_support.hpp"

namespace {

using namespace native_model_test;
namespace nm = orvex::service::native_model;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = 128;
constexpr double kHostRate = 44100.0;
constexpr double kModelRate = 48000.0;

// Nanoseconds the process has run on a CPU, all its threads.
double cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = -1;
    in >> ns;
    return ns;
}

// The model frames the worker's effect hands its model for host block i: the blocks the
// 44100 Hz to 48000 Hz conversion makes, 139 or 140 frames.
int model_frames(std::uint64_t block) {
    const double per_block = kBlock * kModelRate / kHostRate;
    return static_cast<int>(std::floor(static_cast<double>(block + 1) * per_block) -
                            std::floor(static_cast<double>(block) * per_block));
}

// The kernel alone: the model processing the worker's block sizes, thread CPU per model frame.
double kernel_ns_per_frame(const nlohmann::json& document, std::uint64_t blocks, bool paced) {
    auto model = nam::get_dsp(document);
    model->Reset(kHostRate, 512);
    model->prewarm();
    std::vector<float> in(512), out(512);
    nam_test::Rng rng(5);
    for (auto& v : in) v = 0.3f * rng.uniform();
    float* ip[] = {in.data()};
    float* op[] = {out.data()};
    for (std::uint64_t b = 0; b < 200; ++b) model->process(ip, op, model_frames(b));
    double frames = 0, seconds = 0;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kBlock * 1e9 / kHostRate));
    Clock::time_point due = Clock::now();
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const int n = model_frames(b);
        const double start = nam_bench::thread_seconds();
        model->process(ip, op, n);
        seconds += nam_bench::thread_seconds() - start;
        frames += n;
        due += period;
        if (paced) std::this_thread::sleep_until(due);
    }
    return seconds * 1e9 / frames;
}

// The model effect (rate conversion, model, tone stack) on the host's 128-frame blocks.
double effect_ns_per_frame(const nlohmann::json& document, std::uint64_t blocks, bool paced) {
    auto model = nam::get_dsp(document);
    model->Reset(kHostRate, 512);
    NAMEffect effect;
    effect.attachLoadedModel(std::move(model));
    std::vector<float> in(kBlock), out(kBlock);
    nam_test::Rng rng(5);
    for (auto& v : in) v = 0.3f * rng.uniform();
    for (std::uint64_t b = 0; b < 200; ++b) effect.compute(kBlock, in.data(), out.data());
    double frames = 0, seconds = 0;
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kBlock * 1e9 / kHostRate));
    Clock::time_point due = Clock::now();
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const double start = nam_bench::thread_seconds();
        effect.compute(kBlock, in.data(), out.data());
        seconds += nam_bench::thread_seconds() - start;
        frames += model_frames(b);
        due += period;
        if (paced) std::this_thread::sleep_until(due);
    }
    return seconds * 1e9 / frames;
}

struct Streamed {
    double worker_ns_per_frame = 0;
    std::uint64_t dry_blocks = 0;
    double start_ms = 0;  // starting the worker and loading the model
};

// The worker through the service's runtime, blocks paced at the host's rate (or back to back).
Streamed worker_ns_per_frame(const fs::path& worker, const nlohmann::json& document, std::uint64_t blocks,
                             bool paced, bool stomp = true) {
    Scratch scratch;
    const fs::path model = scratch / "model.nam";
    write_file(model, document.dump());
    auto log = std::make_shared<BaseLog>();
    auto runtime = nm::make_native_model_runtime_with(helper_for(staged_worker(worker)), recording_factory(log), 1,
                                                      test_identity);
    LiveEffectOptions options = model_options(model, kBlock);
    options.stomp = stomp ? 1 : 0;
    const Clock::time_point creating = Clock::now();
    const std::uint64_t id = runtime->create_instance(options, std::chrono::milliseconds(20000)).instance_id;
    const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - creating).count();
    const std::vector<pid_t> workers = orvex::test::descendants_named("orvex-native-mo");
    if (workers.size() != 1) throw std::runtime_error("expected one model worker");
    std::vector<float> in(kBlock);
    nam_test::Rng rng(7);
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(kBlock * 1e9 / kHostRate));
    std::uint64_t position = 0, sequence = 1, dry = 0;
    double frames = 0, before = 0;
    const std::uint64_t warm = 200;
    Clock::time_point due = Clock::now();
    for (std::uint64_t b = 0; b < warm + blocks; ++b) {
        if (b == warm) before = cpu_ns(workers[0]);
        for (auto& v : in) v = 0.3f * rng.uniform();
        const LiveProcessResult r = runtime->process_block(id, in, position, sequence, Clock::now() + std::chrono::seconds(2));
        if (b >= warm) {
            frames += model_frames(b);
            if (stomp && r.samples == in) ++dry;
        }
        position += kBlock;
        sequence += 1;
        due += period;
        if (paced) std::this_thread::sleep_until(due);
    }
    const double after = cpu_ns(workers[0]);
    runtime->destroy_instance(id, std::chrono::milliseconds(2000));
    return {(after - before) / frames, dry, start_ms};
}

struct Figures {
    double worker = 0, loop = 0, back_to_back = 0, start_ms = 0;
    std::uint64_t dry = 0;
};

Figures measure(const fs::path& worker, const nlohmann::json& document, std::uint64_t blocks) {
    Figures f;
    const Streamed paced = worker_ns_per_frame(worker, document, blocks, true);
    f.worker = paced.worker_ns_per_frame;
    f.dry = paced.dry_blocks;
    f.start_ms = paced.start_ms;
    f.loop = worker_ns_per_frame(worker, document, blocks, true, false).worker_ns_per_frame;
    const Streamed tight = worker_ns_per_frame(worker, document, blocks, false);
    f.back_to_back = tight.worker_ns_per_frame;
    f.dry += tight.dry_blocks;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2;
    int rounds = 3;
    std::string before;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) seconds = std::atof(argv[i] + 10);
        if (std::strncmp(argv[i], "--before=", 9) == 0) before = argv[i] + 9;
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    }
    const std::uint64_t blocks = static_cast<std::uint64_t>(seconds * kHostRate / kBlock);
    // Below a folder that the worker's path rules accept (not the world-writable /tmp).
    const char* home = std::getenv("HOME");
    std::string scratch = std::string(::geteuid() == 0 ? "/run" : (home != nullptr ? home : ".")) +
                          "/orvex-native-model-cpu-bench-XXXXXX";
    if (::mkdtemp(scratch.data()) == nullptr) return 2;
    ::chmod(scratch.c_str(), 0755);
    if (::geteuid() == 0) {
        open_worker_before_dropping_privileges(ORVEX_MODEL_WORKER);
        if (!before.empty()) open_worker_before_dropping_privileges(before);
        if (::chown(scratch.c_str(), kTestUid, kTestGid) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setresgid(kTestGid, kTestGid, kTestGid) != 0 || ::setresuid(kTestUid, kTestUid, kTestUid) != 0) {
            std::perror("dropping privileges");
            return 2;
        }
    }
    set_scratch_root(scratch);
    std::cerr.rdbuf(nullptr);  // routing notes of the loader
    const double peak = nam_bench::measure_peak(nam::kernels::active());
    std::printf("kernel variant %s, multiply-add peak %.2f GFLOP/s, best of %d rounds of %.1f s of audio\n",
                nam::kernels::active().name, peak * 1e-9, rounds, seconds);
    std::printf("ns per model frame (48 kHz); %% of peak counts 2 operations per weight per model frame\n\n");
    std::printf("| model | worker | worker ns | loop ns | effect ns | kernel ns | outside / kernel | worker %% of peak | "
                "kernel %% of peak | tight loop: worker ns | tight loop: kernel ns | dry blocks | start and load ms "
                "(slowest) |\n|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const char* names[] = {"standard (16/8)", "lite (12/6)", "feather (8/4)"};
    struct Program {
        const char* name;
        fs::path path;
    };
    std::vector<Program> programs;
    if (!before.empty()) programs.push_back({"before", before});
    programs.push_back({before.empty() ? "this tree" : "after", ORVEX_MODEL_WORKER});
    int status = 0;
    for (int i = 0; i < 3; ++i) {
        try {
            const nlohmann::json document = model_files::profile_document(nm::profile_detail::shapes[i]);
            const double weights = static_cast<double>(document.at("weights").size());
            const auto share = [&](double ns) { return 100.0 * 2.0 * weights / (ns * 1e-9) / peak; };
            // The best of interleaved rounds: a loaded machine only ever adds time.
            std::vector<Figures> figures(programs.size());
            double effect = 1e300, kernel = 1e300, tight_kernel = 1e300;
            for (int round = 0; round < rounds; ++round) {
                for (std::size_t p = 0; p < programs.size(); ++p) {
                    const Figures f = measure(programs[p].path, document, blocks);
                    Figures& best = figures[p];
                    best.worker = round == 0 ? f.worker : std::min(best.worker, f.worker);
                    best.loop = round == 0 ? f.loop : std::min(best.loop, f.loop);
                    best.back_to_back = round == 0 ? f.back_to_back : std::min(best.back_to_back, f.back_to_back);
                    best.start_ms = std::max(best.start_ms, f.start_ms);
                    best.dry += f.dry;
                }
                effect = std::min(effect, effect_ns_per_frame(document, blocks, true));
                kernel = std::min(kernel, kernel_ns_per_frame(document, blocks, true));
                tight_kernel = std::min(tight_kernel, kernel_ns_per_frame(document, blocks, false));
            }
            for (std::size_t p = 0; p < programs.size(); ++p) {
                const Figures& f = figures[p];
                const double outside = f.loop + effect - kernel;
                std::printf("| %s | %s | %.1f | %.1f | %.1f | %.1f | %.2f | %.1f | %.1f | %.1f | %.1f | %llu | %.1f |\n",
                            names[i], programs[p].name, f.worker, f.loop, effect, kernel, outside / (f.worker - outside),
                            share(f.worker), share(kernel), f.back_to_back, tight_kernel,
                            static_cast<unsigned long long>(f.dry), f.start_ms);
            }
        } catch (const std::exception& e) {
            std::fprintf(stdout, "%s: %s\n", names[i], e.what());
            status = 1;
        }
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return status;
}
