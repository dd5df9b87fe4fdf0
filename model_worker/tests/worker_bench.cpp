// Round trips of one 128-frame block over the native model link through the worker process:
// the A2 Nano model, a standard WaveNet, and the link alone (stomp off, so the effect does not
// run). The A2 model with 8 channels is not an asset the worker admits; its computation is
// timed in this process for comparison. Figures: median and 99th percentile against the
// 800 us computation budget of a 128-frame period.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "desktop_nam.hpp"
#include "model_files.hpp"
#include "worker_driver.hpp"

namespace nm = orvex::service::native_model;
namespace fs = std::filesystem;

namespace {

constexpr int kWarmup = 200;
constexpr int kBlocks = 5000;

struct Figures {
    double median_us;
    double p99_us;
    double worker_compute_median_us;
};

Figures summarize(std::vector<double> total, std::vector<double> compute) {
    std::sort(total.begin(), total.end());
    std::sort(compute.begin(), compute.end());
    auto pct = [](const std::vector<double>& v, double p) { return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * (v.size() - 1))]; };
    return {pct(total, 0.5), pct(total, 0.99), pct(compute, 0.5)};
}

Figures round_trips(const std::string& program, const std::vector<std::uint8_t>& bytes, const std::string& name,
                    bool stomp) {
    const std::string path = "/tmp/orvex-worker-bench-" + name + ".nam";
    worker_driver::write_model_file(path, bytes);
    const worker_driver::PrivateDirectory dir;
    nm::LoadRequest q;
    q.asset_bytes = bytes.size();
    q.asset_sha256 = worker_driver::digest_of(bytes);
    q.max_block_frames = 128;
    q.asset_kind = 1;
    q.private_dir_name = fs::path(dir.path).filename().string();
    q.controls.stomp = stomp ? 1 : 0;
    worker_driver::Worker worker(program, path);
    const auto loaded = worker.request(nm::Command::load, worker_driver::load_payload(q));
    if (loaded.header.command != 1) {
        std::fprintf(stderr, "%s: worker refused the model\n", name.c_str());
        std::exit(1);
    }
    std::vector<float> in(128), out(128);
    nam_test::Rng rng(3);
    std::vector<double> total, compute;
    nm::Writer w;
    std::uint64_t position = 0;
    for (int b = 0; b < kWarmup + kBlocks; ++b) {
        for (float& s : in) s = 0.3f * rng.uniform();
        w.clear();
        nm::write_process_request(w, {static_cast<std::uint64_t>(b + 1), position, 128}, in.data());
        const auto t0 = std::chrono::steady_clock::now();
        const auto r = worker.request(nm::Command::process, w.bytes());
        const auto f = nm::read_process_reply(r.payload, out.data(), out.size());
        const auto t1 = std::chrono::steady_clock::now();
        position += 128;
        if (b < kWarmup) continue;
        total.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        compute.push_back(static_cast<double>(f.elapsed_ns) / 1000.0);
    }
    worker.request(nm::Command::stop, {});
    worker.wait();
    fs::remove(path);
    return summarize(total, compute);
}

Figures in_process(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const std::string path = "/tmp/orvex-worker-bench-" + name + ".nam";
    worker_driver::write_model_file(path, bytes);
    DesktopNAM effect(nm::ValidatedModel{0, path});
    effect.filePaths[0] = path;
    effect.instanceConstants();
    std::vector<float> in(128), out(128);
    nam_test::Rng rng(3);
    std::vector<double> times;
    for (int b = 0; b < kWarmup + kBlocks; ++b) {
        for (float& s : in) s = 0.3f * rng.uniform();
        const auto t0 = std::chrono::steady_clock::now();
        effect.stompSwitchPressed(128, in.data(), out.data());
        const auto t1 = std::chrono::steady_clock::now();
        if (b >= kWarmup) times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    fs::remove(path);
    return summarize(times, times);
}

// A budget for the median alone when `median_only`.
void print(const char* what, const Figures& f, double budget_us, bool median_only = false) {
    std::printf("%-44s median %8.1f us  p99 %8.1f us  (worker compute median %7.1f us)  budget %4.0f us: %s\n", what,
                f.median_us, f.p99_us, f.worker_compute_median_us, budget_us,
                f.median_us < budget_us && (median_only || f.p99_us < budget_us) ? "within" : "OVER");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <orvex-native-model-worker>\n", argv[0]);
        return 2;
    }
    const std::string worker = argv[1];
    const auto a2 = model_files::bytes_of(model_files::a2_document(3).dump());
    const auto a2_8 = model_files::bytes_of(model_files::a2_document(8).dump());
    const auto standard = model_files::bytes_of(model_files::profile_document(nm::profile_detail::shapes[0]).dump());
    print("KVNM round trip, A2 Nano (C = 3)", round_trips(worker, a2, "a2", true), 800);
    print("KVNM round trip, standard WaveNet (16/8)", round_trips(worker, standard, "standard", true), 800);
    print("KVNM link alone (pass-through, stomp off)", round_trips(worker, a2, "pass", false), 50, true);
    print("in process, A2 C = 8 (not admitted by the worker)", in_process(a2_8, "a2-8"), 800);
    print("in process, A2 Nano (C = 3)", in_process(a2, "a2-3"), 800);
    return 0;
}
