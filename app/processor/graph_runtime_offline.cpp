// Graph runtime: non-real-time rendering. A host that exports or freezes calls the
// runtime on its render thread; there is no bridge and no worker, so every block goes to
// the engine synchronously and the call waits for the reply. The graph is built by the
// first block of each stream generation; a generation whose build or block failed plays
// its input until the next generation (a board edit, a host reset or a retry request).
// A graph that faults after it has played (a worker that the engine gave up on, a worker
// the system killed) is built again at once, in the same call, and the block that met the
// fault is the new graph's first, as often as that happens.

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>

#include "app/processor/graph_runtime.hpp"
#include "app/processor/model_profile.hpp"
#include "client/engine_client.hpp"
#include "gateway/effect_errors.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/budget.hpp"

namespace orvex::plugin {
namespace {

constexpr std::int64_t kOfflineTimeoutMs = 5000;
constexpr std::uint64_t kOfflineDeadlineNs = 5000000000ull;

}  // namespace

void GraphRuntime::retire_offline() noexcept {
    if (bridge_) return;
    offline_client_.reset();
    graph_live_.store(false, std::memory_order_release);
}

bool GraphRuntime::build_offline(std::uint64_t generation) {
    capacity_error_.store(0);
    board_failed_.store(false);
    native_model_unsupported_.store(false);
    impulse_response_unavailable_.store(false);
    raw_effect_unsupported_.store(false);
    graph_quanta_.store(0);
    graph_work_ns_.store(0);

    GraphSelection selection = selection_source_();
    if (!selection.snapshot) return false;
    const std::shared_ptr<const pedalboard::Snapshot> graph = configured(selection, false);

    auto client = std::make_unique<service::EngineClient>(location_, kOfflineTimeoutMs);
    const service::GraphLimits limits = client->negotiate_graph(count_nam_nodes(*graph) != 0);
    maximum_workers_.store(limits.maximum_workers);
    client->negotiate_graph_controls();
    offline_graph_ = client->create_graph(graph, {});

    offline_client_ = std::move(client);
    offline_generation_ = generation;
    offline_sequence_ = 1;
    offline_position_ = 0;
    offline_selection_ = std::move(selection);
    offline_sent_controls_.revision = 0;
    graph_connections_.fetch_add(1);
    detail("Pedalboard connected for offline rendering");
    graph_live_.store(true, std::memory_order_release);
    return true;
}

void GraphRuntime::offline_failed(std::uint64_t generation) noexcept {
    graph_failures_.fetch_add(1);
    graph_live_.store(false, std::memory_order_release);
    offline_client_.reset();
    offline_failed_generation_ = generation;
    // The text goes first, the flags that announce it after.
    try {
        try {
            throw;
        } catch (const service::NativeModelUnsupported& error) {
            detail(std::string(error.what()) + " Audio passes through dry.");
            native_model_unsupported_.store(true);
        } catch (const appliance::ImpulseResponseUnavailable& error) {
            detail(std::string(error.what()) + " Audio passes through dry.");
            impulse_response_unavailable_.store(true);
        } catch (const service::RawEffectUnsupported& error) {
            detail(std::string(error.what()) + " Audio passes through dry.");
            raw_effect_unsupported_.store(true);
        } catch (const service::GraphCapacityError& error) {
            detail("Offline Pedalboard cannot run: " + std::string(error.what()) + " Audio is dry fallback.");
            capacity_error_.store(error.reason() == service::GraphCapacityReason::configured_limit ? 1 : 2);
        } catch (const std::exception& error) {
            detail("Offline Pedalboard failed: " + std::string(error.what()));
        } catch (...) {
            detail("Offline Pedalboard failed: unknown failure");
        }
    } catch (...) {
        // No memory for the text: the flags below still tell the status texts.
    }
    board_failed_.store(true);
}

bool GraphRuntime::offline(const float* input, float* output, std::uint16_t frames,
                           const engine::GraphControlSnapshot* controls) noexcept {
    const std::uint64_t generation = stream_generation_.load(std::memory_order_acquire);
    if (generation == offline_failed_generation_) return false;
    try {
        if (offline_client_ && offline_generation_ != generation) {
            offline_client_.reset();
            graph_live_.store(false, std::memory_order_release);
        }
        if (!offline_client_ && !build_offline(generation)) return false;

        const engine::GraphControlSnapshot& current = controls ? *controls : controls_;
        const auto send_controls = [&] {
            if (offline_selection_.snapshot->nodes().empty() || current.revision == offline_sent_controls_.revision)
                return;
            const service::GraphControlRequest request =
                controls_for(offline_graph_, offline_selection_, current, offline_sent_controls_, offline_position_);
            if (!request.nodes.empty()) offline_client_->set_graph_controls(request);
            offline_sent_controls_ = current;
        };
        send_controls();

        const std::size_t samples = static_cast<std::size_t>(frames) * channels_;
        const auto process = [&] {
            service::GatewayProcessRequest request;
            request.instance_id = offline_graph_.instance_id;
            request.sequence = offline_sequence_;
            request.sample_position = offline_position_;
            request.deadline = private_q1024_now_ns() + kOfflineDeadlineNs;
            request.frames = frames;
            request.channels = channels_;
            request.samples = std::span<const float>(input, samples);
            return offline_client_->process_graph(offline_graph_.generation, request);
        };
        service::GraphProcessResult result = process();
        if (result.status == service::GraphProcessStatus::faulted && offline_sequence_ > kPlayedBlocks) {
            graph_failures_.fetch_add(1);
            graph_rebuilds_.fetch_add(1);
            detail("Pedalboard rebuilding after a fault: offline Pedalboard fault");
            offline_client_.reset();
            graph_live_.store(false, std::memory_order_release);
            if (!build_offline(generation)) return false;
            send_controls();
            result = process();
        }
        if (result.status == service::GraphProcessStatus::faulted) throw std::runtime_error("offline Pedalboard fault");
        if (result.samples.size() < samples) throw std::runtime_error("offline Pedalboard reply is short");
        ++offline_sequence_;
        offline_position_ += frames;
        std::copy_n(result.samples.begin(), samples, output);
        return true;
    } catch (...) {
        offline_failed(generation);
        return false;
    }
}

}  // namespace orvex::plugin
