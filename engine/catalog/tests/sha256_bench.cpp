// SHA-256 speed on a 64 MiB file, for every block function this processor supports.
//
//   orvex_sha256_bench [benchmark flags]   Google Benchmark runs
//   orvex_sha256_bench --compare [file]    times sha256sum, openssl dgst -sha256 and our
//                                          file hash on the same file, side by side
#include "catalog/sha256.hpp"
#include "catalog/sha256_kernels.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; run_tool passes it on so that the tools inherit
// our environment.
extern char** environ;

namespace {

using namespace orvex::appliance::detail;
namespace fs = std::filesystem;

// 67,108,864 bytes. It must stay a multiple of 8, because test_bytes fills the buffer in whole
// 8-byte words.
constexpr std::size_t kFileBytes = 64u << 20;

std::vector<std::uint8_t> test_bytes() {
    std::vector<std::uint8_t> bytes(kFileBytes);
    // A fixed seed gives every run the same bytes, so timings are taken on equal input.
    std::mt19937_64 random(64);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// The 64 MiB test file, written once per run and removed at exit.
const fs::path& test_file() {
    static const fs::path path = [] {
        // An unset or empty TMPDIR falls back to /tmp; the process id in the name keeps concurrent
        // runs apart.
        const char* tmp = std::getenv("TMPDIR");
        fs::path file = fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
                        ("orvex-sha256-bench-" + std::to_string(::getpid()) + ".bin");
        const auto bytes = test_bytes();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before anyone hashes it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        std::atexit([] { std::error_code ignored; fs::remove(test_file(), ignored); });
        return file;
    }();
    return path;
}

// Times opening, reading and hashing together. The file is made before the loop, so its creation
// is not counted, and the UINT64_MAX budget sets no practical size limit.
void BM_Sha256File(benchmark::State& state, Sha256Kernel kernel) {
    const fs::path& path = test_file();
    for (auto _ : state) {
        benchmark::DoNotOptimize(sha256_file_bounded_with(path, UINT64_MAX, kernel.blocks));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

// Hashes from memory only; the gap to the file benchmark shows what reading costs.
void BM_Sha256Memory(benchmark::State& state, Sha256Kernel kernel) {
    // Built once and shared by the runs of every kernel, outside the timed loop.
    static const auto bytes = test_bytes();
    for (auto _ : state) {
        Sha256 hasher(kernel.blocks);
        hasher.update(bytes);
        benchmark::DoNotOptimize(hasher.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileBytes));
}

// Wall-clock seconds of one call, or a negative value when it failed.
double time_once(const std::function<bool()>& once) {
    // A steady clock, so setting the system time cannot distort a measurement or make it negative,
    // the value kept for failure.
    const auto start = std::chrono::steady_clock::now();
    if (!once()) {
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a tool on the file with its output discarded; false when it cannot run.
bool run_tool(const std::vector<std::string>& argv) {
    // Holds pointers into argv's strings, which outlive the spawn; the list must end in a null
    // pointer.
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded; a tool's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Searches PATH, and returns the error number directly instead of setting errno.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    // Waits again when a signal interrupts the call, so the child is still reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool that was killed or exited with a nonzero status counts as failed, like one that never
    // started.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int compare(const fs::path& file) {
    const double mib = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
    constexpr int runs = 7;
    struct Row {
        std::string name;
        std::function<bool()> once;
        // Larger than any real timing, so the first successful run replaces it.
        double best = 1e30;
    };
    std::vector<Row> rows;
    // The two reference tools must stay at positions 0 and 1: the ratios below read them by index.
    rows.push_back({"sha256sum", [&] { return run_tool({"sha256sum", file.string()}); }});
    rows.push_back({"openssl dgst -sha256", [&] { return run_tool({"openssl", "dgst", "-sha256", file.string()}); }});
    for (const Sha256Kernel& kernel : sha256_supported_kernels()) {
        // The rows run after this loop has ended, so each keeps its own copy of the kernel; file
        // lives until compare returns.
        rows.push_back({std::string("orvex sha256_file (") + kernel.name + ")", [&file, kernel] {
                            benchmark::DoNotOptimize(sha256_file_bounded_with(file, UINT64_MAX, kernel.blocks));
                            return true;
                        }});
    }
    run_tool({"cat", file.string()});  // warm the page cache
    // Round-robin, so every contender sees the same machine load; the best run counts.
    for (int run = 0; run < runs; ++run) {
        for (Row& row : rows) {
            // One failure marks the row for good: it is not run again and prints as unavailable.
            const double seconds = row.best < 0 ? -1 : time_once(row.once);
            row.best = seconds < 0 ? -1 : std::min(row.best, seconds);
        }
    }
    const double sha256sum = rows[0].best;
    const double openssl = rows[1].best;
    std::printf("SHA-256 of %s (%.0f MiB), best of %d interleaved runs, warm page cache\n", file.c_str(), mib, runs);
    std::printf("%-34s %10s %10s %14s %12s\n", "tool", "ms", "MiB/s", "vs sha256sum", "vs openssl");
    for (const Row& row : rows) {
        if (row.best < 0) {
            std::printf("%-34s %10s\n", row.name.c_str(), "unavailable");
            continue;
        }
        // 64 MiB in 0.05 s prints as 50.0 ms and 1280 MiB/s, and as 0.50x against a tool that took
        // 0.1 s. A ratio of 0.00x means that the reference tool was unavailable.
        std::printf("%-34s %10.1f %10.0f %13.2fx %11.2fx\n", row.name.c_str(), row.best * 1e3, mib / row.best,
                    sha256sum > 0 ? row.best / sha256sum : 0.0, openssl > 0 ? row.best / openssl : 0.0);
    }
    std::printf("(ratios are time relative to the tool: below 1 is faster)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before Google Benchmark sees the arguments, since --compare is not one of its flags.
    if (argc >= 2 && std::strcmp(argv[1], "--compare") == 0) {
        return compare(argc >= 3 ? fs::path(argv[2]) : test_file());
    }
    // The kernels are known only at run time, so the benchmarks are registered here, before
    // RunSpecifiedBenchmarks.
    for (const Sha256Kernel& kernel : sha256_supported_kernels()) {
        benchmark::RegisterBenchmark((std::string("BM_Sha256File64MiB/") + kernel.name).c_str(), BM_Sha256File, kernel)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_Sha256Memory64MiB/") + kernel.name).c_str(), BM_Sha256Memory,
                                     kernel)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
