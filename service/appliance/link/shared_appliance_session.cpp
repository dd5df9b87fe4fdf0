#include "shared_appliance_session.hpp"

#include <mutex>
#include <stdexcept>

#include "live_session_impl.hpp"

namespace orvex::appliance {

class SharedApplianceSession::Impl {
public:
    Impl(ApplianceLauncher launcher, const LiveEffectOptions& options, std::chrono::milliseconds timeout, bool load)
        : live(std::move(launcher), options, timeout, true, load),
          first_instance_id(load ? live.current.instance_id : 0) {}

    mutable std::mutex mutex;
    LiveEffectSession::Impl live;
    std::uint64_t first_instance_id = 0;
};

SharedApplianceSession::SharedApplianceSession(ApplianceLauncher launcher, std::chrono::milliseconds startup_timeout)
    : impl_(std::make_unique<Impl>(std::move(launcher), LiveEffectOptions{}, startup_timeout, false)) {}

SharedApplianceSession::SharedApplianceSession(ApplianceLauncher launcher, const LiveEffectOptions& options,
                                               std::chrono::milliseconds startup_timeout)
    : impl_(std::make_unique<Impl>(std::move(launcher), options, startup_timeout, true)) {}

SharedApplianceSession::SharedApplianceSession(SharedApplianceSession&&) noexcept = default;
SharedApplianceSession& SharedApplianceSession::operator=(SharedApplianceSession&&) noexcept = default;
SharedApplianceSession::~SharedApplianceSession() = default;

SharedApplianceSession::Impl& SharedApplianceSession::impl() const {
    if (!impl_) throw std::runtime_error("shared appliance session was moved from");
    return *impl_;
}

LiveEffectInfo SharedApplianceSession::first_instance() const {
    Impl& s = impl();
    std::lock_guard lock(s.mutex);
    return s.live.lookup_effect(s.first_instance_id);
}

LiveEffectInfo SharedApplianceSession::instance_info(std::uint64_t instance_id) const {
    Impl& s = impl();
    std::lock_guard lock(s.mutex);
    return s.live.lookup_effect(instance_id);
}

LiveEffectInfo SharedApplianceSession::create_instance(const LiveEffectOptions& options,
                                                       std::chrono::milliseconds timeout) {
    Impl& s = impl();
    std::lock_guard lock(s.mutex);
    return s.live.create_additional_effect(options, timeout);
}

void SharedApplianceSession::destroy_instance(std::uint64_t instance_id, std::chrono::milliseconds timeout) {
    Impl& s = impl();
    if (timeout < std::chrono::milliseconds(1) || timeout > std::chrono::milliseconds(30000)) {
        throw std::runtime_error("invalid shared DESTROY timeout");
    }
    std::lock_guard lock(s.mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    LiveEffectSession::Impl& live = s.live;
    if (live.current_active && live.current.instance_id == instance_id) {
        live.destroy(deadline);
        return;
    }
    live.with_effect(instance_id, [&] { live.destroy(deadline); });
    live.additional.erase(instance_id);
}

LiveProcessResult SharedApplianceSession::process_block(std::uint64_t instance_id, std::span<const float> samples,
                                                        std::uint64_t sample_position, std::uint64_t sequence,
                                                        Deadline deadline) {
    Impl& s = impl();
    std::lock_guard lock(s.mutex);
    LiveProcessResult result;
    s.live.with_effect(instance_id, [&] {
        const LiveProcessTicket ticket = s.live.submit_process_block(samples, sample_position, sequence, deadline, {});
        result = s.live.receive_process_block(ticket);
    });
    return result;
}

std::array<LiveProcessResult, 2> SharedApplianceSession::process_pair(const std::array<LiveProcessRequest, 2>& requests) {
    Impl& s = impl();
    std::lock_guard lock(s.mutex);
    return s.live.process_pair(requests);
}

std::uint64_t SharedApplianceSession::set_controls(std::uint64_t instance_id, std::span<const KnobValue> knobs,
                                                   std::span<const SwitchValue> switches,
                                                   std::optional<std::uint8_t> stomp, std::optional<bool> bypass,
                                                   std::optional<std::uint64_t> effective_sample_position,
                                                   std::chrono::milliseconds timeout) {
    Impl& s = impl();
    std::lock_guard lock(s.mutex);
    std::uint64_t revision = 0;
    s.live.with_effect(instance_id, [&] {
        revision = s.live.set_controls(knobs, switches, stomp, bypass, effective_sample_position, timeout);
    });
    return revision;
}

std::uint64_t SharedApplianceSession::ping(std::chrono::milliseconds timeout) {
    Impl& s = impl();
    std::lock_guard lock(s.mutex);
    return s.live.ping(timeout);
}

std::size_t SharedApplianceSession::instance_count() const {
    if (!impl_) return 0;
    std::lock_guard lock(impl_->mutex);
    return impl_->live.additional.size() + (impl_->live.current_active ? 1 : 0);
}

std::uint16_t SharedApplianceSession::maximum_instances() const {
    if (!impl_) return 0;
    return impl_->live.handshake.max_instances;
}

std::size_t SharedApplianceSession::uploaded_blob_count() const {
    if (!impl_) return 0;
    std::lock_guard lock(impl_->mutex);
    return impl_->live.effect_blobs.size();
}

}  // namespace orvex::appliance
