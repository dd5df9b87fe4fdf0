// Round trip of one 128-frame GRAPH_PROCESS of a 4-node mono graph from an EngineClient
// through the probe server's request loop to a zero-cost backend and back, over the real
// Unix socket. Prints the median and the 99th percentile against the 2.902 ms period.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "client/engine_client.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include "gateway/pedalboard_gateway.hpp"
#include "recording_backend.hpp"
#include "service/probe_server.hpp"
#include "zero_cost_backend.hpp"

using namespace orvex::service;

namespace {

// Returns its input, stamped with its completion time.
class StampedZeroCostBackend final : public orvex::test::ZeroCostBackend {
public:
    // Lets the base backend answer, then replaces its completion time with the steady clock, the
    // clock that main also uses for the deadlines.
    GatewayProcessResult process_block(const GatewayProcessRequest& request) override {
        GatewayProcessResult result = ZeroCostBackend::process_block(request);
        result.completed_at = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
        return result;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
    // mkdtemp overwrites the six X characters in place, so this has to be a writable string. After
    // the call it holds the name of the new directory.
    std::string pattern = "/tmp/orvex-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::filesystem::path place = pattern;
    // Declared before the gateway, server and client, so it is destroyed after them. The directory
    // with the socket and token goes only when nothing here uses it any more.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{place};
    const Location location{place / "kova.sock", place / "auth-token"};
    // The server gets this token as a value and as a file path; the client gets only the location
    // that names the file.
    const std::string token = create_private_token_file(location.token_file);
    auto gateway = std::make_shared<PedalboardGateway>(std::make_shared<StampedZeroCostBackend>(),
                                                       orvex::pedalboard::Resources{8, 8ull << 26, 8},
                                                       orvex::test::unit_cost, false, 8, true,
                                                       PedalboardGateway::BackendFactory{}, false);
    ProbeServerOptions o;
    o.endpoint = location.endpoint;
    o.token_file = location.token_file;
    o.token = token;
    o.runtime_image_sha256 = std::string(64, 'a');
    o.arm_host_sha256 = std::string(64, 'b');
    o.gateway = gateway;
    // With a pooled runtime the session accepts graph gateway version 2 as well as 1.
    o.pooled_runtime = true;
    ProbeServer server(std::move(o));
    server.start();

    EngineClient client(location, 2000);
    // Has to precede create_graph, because the session rejects a GRAPH_CREATE that no negotiation
    // came before.
    client.negotiate_graph(false);
    const auto graph = client.create_graph(orvex::pedalboard::Snapshot::create(orvex::test::gain_chain(4), 1, 128),
                                           [] { return false; });
    const std::vector<float> samples(128, 0.25f);
    std::vector<double> micros;
    micros.reserve(rounds);
    // The first 500 round trips warm up the path and are not recorded. By default 20500 blocks are
    // sent and 20000 are measured.
    for (std::size_t i = 0; i < rounds + 500; ++i) {
        GatewayProcessRequest request;
        request.instance_id = graph.instance_id;
        // Sequences start at 1 and positions advance by one block: i = 2 gives sequence 3 at
        // position 256.
        request.sequence = i + 1;
        request.sample_position = i * 128;
        request.frames = 128;
        request.channels = 1;
        request.samples = samples;
        const auto start = std::chrono::steady_clock::now();
        // 50 ms lies outside the session's 10 ms imminence window, so a promptly delivered block
        // is served without the real-time policy or the raised reply priority.
        request.deadline = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>((start + std::chrono::milliseconds(50)).time_since_epoch()).count());
        client.process_graph(graph.generation, request);
        const auto end = std::chrono::steady_clock::now();
        if (i >= 500) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    // The list is sorted by now, so a percentile is an index: of 20000 samples the median is
    // number 10000 and p99 number 19800, counted from 0.
    const double median = micros[micros.size() / 2];
    const double p99 = micros[micros.size() * 99 / 100];
    // A tenth of the block period in microseconds, about 290.2. The exit status is 0 only when p99
    // is strictly below it.
    const double budget = 0.1 * 2902.494;
    std::printf("GRAPH_PROCESS round trip, 4-node mono graph, 128 frames, %zu rounds: median %.1f us, p99 %.1f us "
                "(limit %.1f us: %s)\n",
                micros.size(), median, p99, budget, p99 < budget ? "met" : "NOT met");
    return p99 < budget ? 0 : 1;
}
