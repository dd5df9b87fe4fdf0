// The engine service program.

#include "service/program/service_program.hpp"

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <chrono>
#include <ostream>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "client/link.hpp"
#include "service/lifecycle/lifecycle_control.hpp"
#include "service/probe_server.hpp"
#include "service/refusal.hpp"
#include "service/runtime/installed_runtime.hpp"
#include "gateway/service_log.hpp"
#include "platform/realtime_thread_policy.hpp"

namespace orvex::service {

namespace {

void prepare_private_directory(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT || ::mkdir(path.c_str(), 0700) != 0) {
            throw DetailedRuntimeError("cannot create private service directory",
                                       path.string() + ": " + std::strerror(errno));
        }
        return;
    }
    const char* rule = !S_ISDIR(info.st_mode)           ? "not a directory (or a link to one)"
                       : info.st_uid != ::geteuid()      ? "owned by another user"
                       : (info.st_mode & 07777) != 0700 ? "its mode is not 0700"
                                                         : nullptr;
    if (rule != nullptr) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        throw DetailedRuntimeError("service directory must be an owner-controlled mode-0700 directory",
                                   path.string() + ": " + rule + " (mode " + mode + ", owner user id " +
                                       std::to_string(info.st_uid) + "); it is left unchanged");
    }
}

std::filesystem::path running_executable() { return std::filesystem::read_symlink("/proc/self/exe"); }

// Tries the pedalboard gateway's lock and the runtimes' activity, never waiting.
std::function<LifecycleActivity()> lifecycle_activity(std::shared_ptr<RecoveringSharedGateway> shared,
                                                      std::shared_ptr<EffectGatewayBackend> served) {
    return [shared = std::move(shared), served = std::move(served)] {
        LifecycleActivity activity;
        auto* pedalboard = dynamic_cast<PedalboardGateway*>(served.get());
        if (pedalboard != nullptr) {
            const std::optional<std::size_t> sessions = pedalboard->lifecycle_session_count();
            activity.active_graphs = static_cast<std::uint16_t>(sessions ? std::min<std::size_t>(*sessions, 64) : 64);
        }
        if (shared && shared->lifecycle_runtime_active()) {
            activity.runtime_active = true;
        } else if (pedalboard != nullptr) {
            activity.runtime_active = pedalboard->lifecycle_isolated_runtime_active();
        }
        return activity;
    };
}

std::mutex log_mutex;

int serve(CommandLine& line, EngineKind kind, EngineFactory& factory, std::ostream& out, std::ostream& err) {
    Arguments& a = line.arguments;
    // The stop signals are taken by this thread's wait below and by no handler: every thread
    // the engine starts from here on inherits them blocked, so a stop never waits on a thread
    // that sleeps in a wait of its own (a sanitizer runtime runs a handler only when its
    // thread next wakes).
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::shared_ptr<PedalboardGateway> pedalboard;
    EngineParts parts;
    if (kind != EngineKind::none) {
        const auto [image, host] = factory.verify(a, kind);
        if ((!a.runtime_image_sha256.empty() && a.runtime_image_sha256 != image) ||
            (!a.arm_host_sha256.empty() && a.arm_host_sha256 != host)) {
            throw std::runtime_error("requested service provenance disagrees with the verified runtime");
        }
        a.runtime_image_sha256 = image;
        a.arm_host_sha256 = host;
        parts = factory.build(a, kind);
        const std::uint32_t n = parts.instances;
        pedalboard = std::make_shared<PedalboardGateway>(
            parts.shared_gateway, pedalboard::Resources{n, std::uint64_t{n} * 67108864u, n}, parts.estimate,
            !a.native_model_helper.empty(), static_cast<std::uint16_t>(a.maximum_realtime_clients), a.runtime_pool,
            kind == EngineKind::native_arm ? parts.isolated_gateway_factory : PedalboardGateway::BackendFactory{},
            !a.renderer_adapter.empty());
        out << (kind == EngineKind::native_arm ? "Native ARM lifecycle ready: runtime=idle"
                                               : "Shared appliance lifecycle ready: runtime=idle")
            << " idle_timeout_ms=" << a.runtime_idle_timeout_ms << '\n';
    }

    const std::filesystem::path endpoint_parent = a.endpoint.parent_path();
    prepare_private_directory(endpoint_parent);
    if (a.token_file.parent_path() != endpoint_parent) prepare_private_directory(a.token_file.parent_path());
    std::error_code status_error;
    const auto token_status = std::filesystem::symlink_status(a.token_file, status_error);
    ProbeServerOptions options;
    options.token = (status_error || token_status.type() == std::filesystem::file_type::not_found)
                        ? create_private_token_file(a.token_file)
                        : load_private_token_file(a.token_file);
    options.endpoint = a.endpoint;
    options.token_file = a.token_file;
    options.runtime_image_sha256 = a.runtime_image_sha256;
    options.arm_host_sha256 = a.arm_host_sha256;
    options.maximum_clients = 16;
    options.gateway = pedalboard;
    options.lifecycle_identity = a.lifecycle_identity;
    if (!a.installed_runtime.empty()) options.lifecycle_activity = lifecycle_activity(parts.recovering_gateway, pedalboard);
    options.token_upkeep_interval = 2000;
    options.pooled_runtime = true;
    options.graph_routes_permitted = kind == EngineKind::native_arm;
    options.graph_routes = kind == EngineKind::native_arm && !a.installed_runtime.empty();
    options.require_pinned_graph = false;
    options.session_log = [&err](const std::string& line) {
        const std::string text = line + "\n";
        std::lock_guard lock(log_mutex);
        err << text << std::flush;
    };

    std::unique_ptr<ProbeServer> server;
    try {
        server = std::make_unique<ProbeServer>(std::move(options));
    } catch (...) {
        link::WipeOnExit<std::string>::wipe(options.token);
        throw;
    }
    link::WipeOnExit<std::string>::wipe(options.token);
    server->start();
    out << "Orvex Audio service boundary listening at \"";
    for (const char c : a.endpoint.string()) {
        if (c == '"' || c == '\\') out << '\\';
        out << c;
    }
    out << "\"\n" << std::flush;

    std::uint64_t printed_repairs = 0;
    for (;;) {
        if (server->drain_requested()) break;
        const timespec slice{0, 100000000};
        const int taken = ::sigtimedwait(&stop_signals, nullptr, &slice);
        if (taken == SIGINT || taken == SIGTERM) break;
        if (server->listener_failed()) {
            const std::string reason = server->listener_failure();
            server->stop();
            throw std::runtime_error(reason);
        }
        const ProbeServerStats stats = server->stats();
        if (stats.token_repairs != printed_repairs) {
            printed_repairs = stats.token_repairs;
            out << "Service token file was missing or changed and has been put back (" << printed_repairs << ")\n"
                << std::flush;
        }
    }
    server->stop();

    const ProbeServerStats stats = server->stats();
    if (kind == EngineKind::native_arm) {
        out << "Native graph request scheduling: activations=" << stats.graph_activations
            << " rejections=" << stats.graph_rejections << '\n';
    }
    if (pedalboard) {
        // Over the service's life: the most the sessions held reserved at once, and what
        // they did. (At stop every session has ended, so what is reserved now is only what
        // a failed teardown left quarantined.)
        const auto reserved = pedalboard->budget()->peak();
        const PedalboardGateway::SessionStats sessions = pedalboard->session_stats();
        out << "Pedalboard gateway summary: reserved_workers=" << reserved.workers
            << " reserved_memory_bytes=" << reserved.memory_bytes
            << " reserved_processing_units=" << reserved.processing_units
            << " quarantined_workers=" << pedalboard->budget()->quarantined().workers
            << " admitted_sessions=" << sessions.admitted_sessions << " scheduled_turns=" << sessions.scheduled_turns
            << " failed_turns=" << sessions.failed_turns << '\n';
    }
    if (parts.recovering_gateway) {
        const GatewayRecoveryStats r = parts.recovering_gateway->recovery_stats();
        const FairSchedulerStats s = parts.recovering_gateway->scheduler_stats();
        out << "Shared recovery summary: runtime_generation=" << r.runtime_generation
            << " runtime_available=" << int{r.runtime_available}
            << " isolated_instance_failures=" << r.isolated_instance_failures
            << " shared_runtime_failures=" << r.shared_runtime_failures
            << " recovery_attempts=" << r.recovery_attempts << " recovery_successes=" << r.recovery_successes
            << " recovery_failures=" << r.recovery_failures
            << " reconstructed_instances=" << r.reconstructed_instances
            << " circuit_rejections=" << r.circuit_rejections << " cold_start_attempts=" << r.cold_start_attempts
            << " cold_start_successes=" << r.cold_start_successes
            << " cold_start_failures=" << r.cold_start_failures << " idle_stop_arms=" << r.idle_stop_arms
            << " idle_stop_cancellations=" << r.idle_stop_cancellations
            << " idle_stop_completions=" << r.idle_stop_completions << " active_instances=" << r.active_instances
            << " runtime_idle=" << int{r.runtime_idle} << " idle_stop_armed=" << int{r.idle_stop_armed}
            << " scheduled_operations=" << s.scheduled_operations << " scheduler_failures=" << s.scheduler_failures
            << '\n';
        out << "Native graph fair scheduler: activations=" << s.realtime_activations
            << " rejections=" << s.realtime_rejections
            << " long_queue_waits=" << s.long_queue_waits << " max_queue_ns=" << s.max_queue_ns << '\n';
    }
    if (parts.engine_summary) out << parts.engine_summary() << '\n';
    out << std::flush;
    server.reset();
    pedalboard.reset();
    parts = EngineParts{};
    return 0;
}

}  // namespace

int run_service_program(std::span<const std::string_view> arguments, EngineFactory& factory, std::ostream& out,
                        std::ostream& err) {
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
        out << kServiceHelp << std::flush;
        return 0;
    }
    try {
        std::signal(SIGPIPE, SIG_IGN);
        // RealtimeKit's first refusal in the service's life is logged once, with its reason.
        orvex::platform::set_realtime_refusal_log(
            [](std::string_view line) { write_log_line(LogLevel::standard, line); });
        CommandLine line = parse_command_line(arguments);
        apply_installed_runtime(line, running_executable);
        const EngineKind kind = check_arguments(line);
        const Arguments& a = line.arguments;
        if (!a.lifecycle_control.empty()) {
            const LifecycleResult result = lifecycle_control(Location{a.endpoint, a.token_file}, a.lifecycle_identity,
                                                             a.lifecycle_control == "drain", 2000);
            out << lifecycle_json(result) << '\n' << std::flush;
            return 0;
        }
        return serve(line, kind, factory, out, err);
    } catch (const std::exception& error) {
        out << std::flush;
        err << "Orvex Audio service boundary failed: " << error.what() << '\n';
        const std::string detail = refusal_detail(error);
        if (!detail.empty()) err << "Orvex Audio service boundary refused because " << detail << '\n';
        err << std::flush;
        return 1;
    }
}

}  // namespace orvex::service
