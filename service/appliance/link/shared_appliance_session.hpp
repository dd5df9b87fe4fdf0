#pragma once
// One appliance shared by several effect instances and several callers: every operation
// holds the session's mutex across its whole link exchange.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "appliance_host.hpp"
#include "gateway/shared_runtime_backend.hpp"

namespace orvex::appliance {

class SharedApplianceSession {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Starts an appliance without an effect; the handshake asks for automatic ABI detection.
    SharedApplianceSession(ApplianceLauncher launcher, std::chrono::milliseconds startup_timeout);
    // Starts an appliance and creates the options' effect in it (the first instance).
    SharedApplianceSession(ApplianceLauncher launcher, const LiveEffectOptions& options,
                           std::chrono::milliseconds startup_timeout);
    SharedApplianceSession(SharedApplianceSession&&) noexcept;
    SharedApplianceSession& operator=(SharedApplianceSession&&) noexcept;
    ~SharedApplianceSession();

    LiveEffectInfo first_instance() const;
    LiveEffectInfo instance_info(std::uint64_t instance_id) const;
    LiveEffectInfo create_instance(const LiveEffectOptions& options, std::chrono::milliseconds timeout);
    void destroy_instance(std::uint64_t instance_id, std::chrono::milliseconds timeout);
    LiveProcessResult process_block(std::uint64_t instance_id, std::span<const float> samples,
                                    std::uint64_t sample_position, std::uint64_t sequence, Deadline deadline);
    std::array<LiveProcessResult, 2> process_pair(const std::array<LiveProcessRequest, 2>& requests);
    std::uint64_t set_controls(std::uint64_t instance_id, std::span<const KnobValue> knobs,
                               std::span<const SwitchValue> switches, std::optional<std::uint8_t> stomp,
                               std::optional<bool> bypass, std::optional<std::uint64_t> effective_sample_position,
                               std::chrono::milliseconds timeout);
    std::uint64_t ping(std::chrono::milliseconds timeout);

    // 0 on a moved-from handle.
    std::size_t instance_count() const;
    std::uint16_t maximum_instances() const;
    std::size_t uploaded_blob_count() const;

    class Impl;

private:
    Impl& impl() const;

    std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::appliance

namespace orvex::service {

// The service's appliance runtime: the runtime backend interface over one shared session.
class ApplianceRuntime final : public SharedRuntimeBackend {
public:
    explicit ApplianceRuntime(appliance::SharedApplianceSession session) : session_(std::move(session)) {}

    std::uint16_t maximum_instances() const override { return session_.maximum_instances(); }
    appliance::LiveEffectInfo create_instance(const appliance::LiveEffectOptions& options, Timeout timeout) override {
        return session_.create_instance(options, timeout);
    }
    appliance::LiveEffectInfo create_prepared_instance(const appliance::LiveEffectOptions& options, Timeout timeout,
                                                       const std::function<bool()>&) override {
        return session_.create_instance(options, timeout);
    }
    void destroy_instance(std::uint64_t instance_id, Timeout timeout) override {
        session_.destroy_instance(instance_id, timeout);
    }
    appliance::LiveProcessResult process_block(std::uint64_t instance_id, std::span<const float> samples,
                                               std::uint64_t sample_position, std::uint64_t sequence,
                                               Deadline deadline) override {
        return session_.process_block(instance_id, samples, sample_position, sequence, deadline);
    }
    std::array<appliance::LiveProcessResult, 2> process_pair(
        const std::array<appliance::LiveProcessRequest, 2>& requests) override {
        return session_.process_pair(requests);
    }
    std::uint64_t set_controls(std::uint64_t instance_id, std::span<const appliance::KnobValue> knobs,
                               std::span<const appliance::SwitchValue> switches, std::optional<std::uint8_t> stomp,
                               std::optional<bool> bypass, std::optional<std::uint64_t> effective_sample_position,
                               Timeout timeout) override {
        return session_.set_controls(instance_id, knobs, switches, stomp, bypass, effective_sample_position, timeout);
    }
    std::uint64_t ping(Timeout timeout) override { return session_.ping(timeout); }

private:
    appliance::SharedApplianceSession session_;
};

}  // namespace orvex::service
