// The recovering gateway's runtime life: construction, cold start, recovery, failure
// notes, create cohorts, the idle stop and destruction. The operations are in
// recovering_gateway_operations.cpp.
#include "gateways/recovering_gateway.hpp"

#include <stdexcept>
#include <system_error>
#include <vector>

#include "gateways/private_q128_stages.hpp"

namespace orvex::service {
namespace {

using namespace std::chrono_literals;

constexpr SharedRuntimeBackend::Timeout destroy_timeout{2000};
constexpr SharedRuntimeBackend::Timeout ping_timeout{250};
// Measured on the gateway's clock, so with a manual clock it passes only when the clock is
// advanced.
constexpr auto cohort_wait = 6s;

// Called from the member initializers, before valid_limits has run. The last value is twice the
// worker limit, such as 256 for the highest accepted limit of 128.
FairSchedulerLimits scheduler_limits(const GatewayRecoveryLimits& limits) {
    return {limits.maximum_workers, 2, static_cast<std::uint16_t>(2u * limits.maximum_workers)};
}

// The two circuit limits may not be 0, because their >= tests would then hold at once and refuse
// the first create or cold start.
bool valid_limits(const GatewayRecoveryLimits& limits) {
    return limits.maximum_workers >= 1 && limits.maximum_workers <= 128 && limits.maximum_effect_failures != 0 &&
           limits.maximum_recovery_attempts != 0 && limits.idle_timeout_ms >= 100 &&
           limits.idle_timeout_ms <= 600000 && limits.create_timeout_ms >= 1000 &&
           limits.create_timeout_ms <= 300000;
}

}  // namespace

RecoveringRuntimeGateway::RecoveringRuntimeGateway(EffectResolver effect_resolver, RuntimeFactory runtime_factory,
                                                   GatewayRecoveryLimits limits, AssetResolver asset_resolver,
                                                   std::shared_ptr<GatewayClock> clock, RecoveringGatewayTiming timing)
    : RecoveringSharedGateway(limits),
      effect_resolver_(std::move(effect_resolver)),
      asset_resolver_(std::move(asset_resolver)),
      runtime_factory_(std::move(runtime_factory)),
      limits_(limits),
      clock_(std::move(clock)),
      timing_(timing),
      scheduler_(scheduler_limits(limits)) {
    if (!effect_resolver_ || !runtime_factory_ || !clock_ || !valid_limits(limits_)) {
        throw std::invalid_argument("recovering gateway configuration is invalid");
    }
    try {
        // Started last, when all members exist, since the loop uses them at once. No runtime is
        // made yet; that is left to ensure_runtime_locked.
        lifecycle_thread_ = std::thread([this] { lifecycle_loop(); });
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "thread constructor failed");
    }
}

// Ends the lifecycle thread before the runtime goes. stopping_ is set under runtime_mutex_, so the
// thread cannot miss it between testing its condition and falling asleep. The lock must be
// released before the join, because the thread needs it to leave its wait.
RecoveringRuntimeGateway::~RecoveringRuntimeGateway() {
    {
        std::lock_guard lock(runtime_mutex_);
        stopping_ = true;
        idle_armed_ = false;
        idle_stop_armed_ = false;
    }
    runtime_changed_.notify_all();
    if (lifecycle_thread_.joinable()) lifecycle_thread_.join();
    std::lock_guard lock(runtime_mutex_);
    runtime_.reset();
    runtime_available_ = false;
    // The scheduler (a later member) goes first as the members are destroyed.
}

// The empty locked block is needed: a waiter reads the clock and falls asleep under
// runtime_mutex_, so once this lock was taken, a waiter that saw the old time is asleep and gets
// the notification. The clock must be advanced before this call.
void RecoveringRuntimeGateway::clock_advanced() {
    { std::lock_guard lock(runtime_mutex_); }
    runtime_changed_.notify_all();
}

// Never blocks: a busy mutex may mean a create or recovery in progress, so it is reported as
// active. A pending create counts even before a runtime exists.
bool RecoveringRuntimeGateway::lifecycle_runtime_active() const {
    std::unique_lock lock(runtime_mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return true;
    if (runtime_ || pending_creates_ != 0) return true;
    return active_instances_.load() != 0;
}

// The lock holds the circuit failure count still, but fields changed under runtime_mutex_, such as
// the generation, can move between the loads, so the result need not show one exact moment.
GatewayRecoveryStats RecoveringRuntimeGateway::recovery_stats() const {
    std::lock_guard lock(instances_mutex_);
    GatewayRecoveryStats s;
    s.isolated_instance_failures = counters_.isolated_instance_failures.load();
    s.shared_runtime_failures = counters_.shared_runtime_failures.load();
    s.recovery_attempts = counters_.recovery_attempts.load();
    s.recovery_successes = counters_.recovery_successes.load();
    s.recovery_failures = counters_.recovery_failures.load();
    s.reconstructed_instances = counters_.reconstructed_instances.load();
    s.circuit_rejections = counters_.circuit_rejections.load();
    s.cold_start_attempts = counters_.cold_start_attempts.load();
    s.cold_start_successes = counters_.cold_start_successes.load();
    s.cold_start_failures = counters_.cold_start_failures.load();
    s.idle_stop_arms = counters_.idle_stop_arms.load();
    s.idle_stop_cancellations = counters_.idle_stop_cancellations.load();
    s.idle_stop_completions = counters_.idle_stop_completions.load();
    s.runtime_generation = runtime_generation_.load();
    s.active_instances = active_instances_.load();
    s.runtime_available = runtime_available_.load();
    s.runtime_idle = runtime_idle_.load();
    s.idle_stop_armed = idle_stop_armed_.load();
    return s;
}

std::shared_ptr<PrivateQ128StageGateway> RecoveringRuntimeGateway::create_private_q128_lanes(
    std::shared_ptr<RecoveringSharedGateway> self, std::uint64_t node_count, std::uint8_t channels) {
    // Only this class's override is reached, so the owner is this gateway.
    return std::make_shared<PrivateQ128RuntimeStages>(std::static_pointer_cast<RecoveringRuntimeGateway>(self),
                                                      node_count, channels);
}

// Filled by position, so the order must follow the members of Profile; swapped neighbours of the
// same type would still compile.
RecoveringRuntimeGateway::Profile RecoveringRuntimeGateway::profile_of(const appliance::LiveEffectInfo& info) {
    return {info.detected_abi, info.sample_rate, info.max_block_frames, info.pipeline_latency_samples,
            info.max_in_flight, info.channels};
}

// Leaves a usable runtime in runtime_ or throws. A set runtime_failed_ selects recovery, which
// re-creates the instances in the map; a clear one selects a cold start, which requires an empty
// map. The new runtime is filled in a local and published only when complete, so holders of
// runtime_mutex_ never see a partly rebuilt one.
void RecoveringRuntimeGateway::ensure_runtime_locked() {
    if (runtime_ && !runtime_failed_) return;
    if (stopping_) throw std::runtime_error("recovering gateway is stopping");
    const bool recovery = runtime_failed_;
    if (recovery) {
        // Success does not reset this total, unlike cold_start_streak_ below. With a limit of 3, a
        // fourth recovery is refused even if the first three worked, while cold starts are refused
        // only after three failures in a row.
        if (counters_.recovery_attempts.load() >= limits_.maximum_recovery_attempts) {
            throw std::runtime_error("shared runtime recovery circuit is open; service relaunch is required");
        }
        ++counters_.recovery_attempts;
    } else {
        if (cold_start_streak_ >= limits_.maximum_recovery_attempts) {
            throw std::runtime_error("shared runtime cold-start circuit is open; service relaunch is required");
        }
        ++counters_.cold_start_attempts;
    }

    std::unique_ptr<SharedRuntimeBackend> fresh;
    const std::uint64_t generation = runtime_generation_.load() + 1;
    try {
        fresh = runtime_factory_();
        if (!fresh) throw std::runtime_error("shared runtime factory returned no runtime");
        if (!recovery) {
            std::lock_guard lock(instances_mutex_);
            if (!instances_.empty()) throw std::logic_error("idle cold start found reconstructable instances");
        } else {
            std::vector<std::uint64_t> ids;
            {
                // The map cannot stay locked across create_instance, so the ids are copied and
                // each is looked up again before and after its create. An instance removed in
                // between is skipped, or its new worker is destroyed below.
                std::lock_guard lock(instances_mutex_);
                ids.reserve(instances_.size());
                for (const auto& entry : instances_) ids.push_back(entry.first);
            }
            for (const std::uint64_t id : ids) {
                appliance::LiveEffectOptions options;
                {
                    std::lock_guard lock(instances_mutex_);
                    const auto found = instances_.find(id);
                    if (found == instances_.end()) continue;
                    options = found->second.options;
                }
                const appliance::LiveEffectInfo info = fresh->create_instance(options, SharedRuntimeBackend::Timeout(limits_.create_timeout_ms));
                bool gone = false;
                {
                    std::lock_guard lock(instances_mutex_);
                    const auto found = instances_.find(id);
                    if (found == instances_.end()) {
                        gone = true;
                    } else {
                        Instance& instance = found->second;
                        // The instance was set up with the old profile and controls, so a
                        // different answer fails the whole recovery instead of changing them
                        // unnoticed.
                        if (info.effect_sha256 != instance.effect_sha256 || profile_of(info) != instance.profile ||
                            !(info.control_mapping == instance.options.control_mapping) ||
                            info.active_knobs != instance.options.active_knobs) {
                            throw std::runtime_error(
                                "reconstructed appliance instance changed its negotiated profile");
                        }
                        // The new worker starts its own timeline at sequence 1 and position 0. The
                        // client fields are left alone, so a caller at position 12800 goes on from
                        // there. An instance that had failed by itself is usable again too.
                        instance.runtime_instance = info.instance_id;
                        instance.generation = generation;
                        instance.failed = false;
                        instance.runtime_sequence = 1;
                        instance.runtime_position = 0;
                        ++counters_.reconstructed_instances;
                    }
                }
                if (gone) fresh->destroy_instance(info.instance_id, destroy_timeout);
            }
        }
    } catch (...) {
        // Instances already pointed at the discarded runtime are not rolled back. After a failed
        // recovery runtime_failed_ stays set, so the next call rebuilds them again; after a failed
        // cold start it stays clear, so the next call is another cold start.
        fresh.reset();
        runtime_.reset();
        runtime_available_ = false;
        if (recovery) {
            runtime_failed_ = true;
            runtime_idle_ = false;
            ++counters_.recovery_failures;
        } else {
            // Stops at 255, because wrapping to 0 would let cold starts through again.
            if (cold_start_streak_ != 255) ++cold_start_streak_;
            runtime_idle_ = true;
            ++counters_.cold_start_failures;
        }
        throw;
    }

    runtime_ = std::move(fresh);
    runtime_generation_ = generation;
    runtime_failed_ = false;
    runtime_available_ = true;
    runtime_idle_ = false;
    if (recovery) {
        ++counters_.recovery_successes;
    } else {
        cold_start_streak_ = 0;
        ++counters_.cold_start_successes;
    }
}

// The exchange lets only the first report through, so several operations failing on one dead
// runtime count as one shared failure. Nothing is rebuilt here; the flag makes the next
// ensure_runtime_locked recover.
void RecoveringRuntimeGateway::mark_runtime_failed_locked() {
    if (runtime_failed_.exchange(true)) return;
    idle_armed_ = false;
    idle_stop_armed_ = false;
    runtime_available_ = false;
    runtime_idle_ = false;
    runtime_.reset();
    ++counters_.shared_runtime_failures;
    runtime_changed_.notify_all();
}

// False means there is no usable runtime. A failed ping throws instead, and the two functions
// below treat that as no answer.
bool RecoveringRuntimeGateway::runtime_responds_locked() {
    if (!runtime_ || runtime_failed_) return false;
    runtime_->ping(ping_timeout);
    return true;
}

// Private lanes count here too. The count stops at 255, since wrapping to 0 would admit a failing
// effect again.
void RecoveringRuntimeGateway::count_circuit_failure_locked(const std::string& key) {
    std::uint8_t& count = circuit_failures_[key];
    if (count != 255) ++count;
    ++counters_.isolated_instance_failures;
}

// Decides what a failed create is charged to. If the runtime still answers a ping, the effect's
// key takes the failure; otherwise the runtime is marked failed and the effect is not charged.
void RecoveringRuntimeGateway::note_create_failure_locked(const std::string& key) {
    bool responds = false;
    try {
        responds = runtime_responds_locked();
    } catch (...) {
        responds = false;
    }
    if (!responds) {
        mark_runtime_failed_locked();
        return;
    }
    std::lock_guard lock(instances_mutex_);
    count_circuit_failure_locked(key);
}

void RecoveringRuntimeGateway::note_operation_failure_locked(std::uint64_t external_id) {
    bool responds = false;
    try {
        responds = runtime_responds_locked();
    } catch (...) {
        responds = false;
    }
    if (!responds) {
        mark_runtime_failed_locked();
        return;
    }
    std::lock_guard lock(instances_mutex_);
    const auto found = instances_.find(external_id);
    // An instance already marked failed is not charged again, so one broken worker adds one count
    // while the flag stays set.
    if (found == instances_.end() || found->second.failed) return;
    found->second.failed = true;
    count_circuit_failure_locked(found->second.circuit_key);
}

// Callers need not test first: it arms only for a live runtime with no active instance and no
// pending create. A stop already armed keeps its deadline, so repeated calls do not postpone it.
void RecoveringRuntimeGateway::arm_idle_stop_locked() {
    if (!runtime_ || runtime_failed_ || active_instances_.load() != 0 || pending_creates_ != 0 || idle_armed_) return;
    idle_deadline_ = clock_->now() + std::chrono::milliseconds(limits_.idle_timeout_ms);
    idle_armed_ = true;
    idle_stop_armed_ = true;
    ++counters_.idle_stop_arms;
    runtime_changed_.notify_all();
}

// The pending count keeps the lifecycle thread from stopping the runtime under a create. Each call
// needs one finish_create, or the count stays up and no idle stop can be armed.
void RecoveringRuntimeGateway::begin_create() {
    std::lock_guard lock(runtime_mutex_);
    ++pending_creates_;
    if (idle_armed_) {
        idle_armed_ = false;
        idle_stop_armed_ = false;
        ++counters_.idle_stop_cancellations;
        runtime_changed_.notify_all();
    }
}

void RecoveringRuntimeGateway::finish_create(bool created) {
    std::lock_guard lock(runtime_mutex_);
    if (pending_creates_ != 0) --pending_creates_;
    // Raised before the arming test, so a successful create arms nothing. When the last pending
    // create fails and no instance is active, the idle time starts anew.
    if (created) ++active_instances_;
    arm_idle_stop_locked();
    runtime_changed_.notify_all();
}

// The wait releases runtime_mutex_, which finish_create needs to lower the count. The loop tests
// again because waits may end early and other changes notify the same condition variable.
void RecoveringRuntimeGateway::await_create_cohort() {
    std::unique_lock lock(runtime_mutex_);
    const GatewayClock::TimePoint until = clock_->now() + cohort_wait;
    while (!stopping_ && pending_creates_ != 0 && clock_->now() < until) {
        clock_->wait_until(runtime_changed_, lock, until);
    }
}

void RecoveringRuntimeGateway::release_active_instance() {
    std::lock_guard lock(runtime_mutex_);
    // The loop stops at 0, so an extra release changes nothing; a plain subtraction would wrap to
    // a huge count and prevent idle stops.
    std::uint64_t current = active_instances_.load();
    while (current != 0 && !active_instances_.compare_exchange_weak(current, current - 1)) {
    }
    arm_idle_stop_locked();
}

std::uint64_t RecoveringRuntimeGateway::next_external_instance() {
    std::uint64_t id = next_external_id_.fetch_add(1);
    // If the counter wraps around, 0 is passed over and never names an instance.
    if (id == 0) id = next_external_id_.fetch_add(1);
    return id;
}

// Holds runtime_mutex_ except while waiting, so it cannot destroy the runtime while another holder
// of that lock is using it.
void RecoveringRuntimeGateway::lifecycle_loop() {
    std::unique_lock lock(runtime_mutex_);
    while (!stopping_) {
        if (!idle_armed_) {
            runtime_changed_.wait(lock, [&] { return idle_armed_ || stopping_; });
            continue;
        }
        // One armed stop is told from a later one by the arm count.
        const std::uint64_t arm = counters_.idle_stop_arms.load();
        const GatewayClock::TimePoint deadline = idle_deadline_;
        // A stop can be canceled and a new one armed while the thread sleeps, leaving idle_armed_
        // true. If it slept on arm 4 and wakes to arm 5, this is false and the loop starts over
        // with the new deadline instead of stopping the runtime early.
        const auto same_stop = [&] {
            return !stopping_ && idle_armed_ && counters_.idle_stop_arms.load() == arm && idle_deadline_ == deadline;
        };
        while (same_stop() && clock_->now() < deadline) clock_->wait_until(runtime_changed_, lock, deadline);
        if (!same_stop()) continue;
        // Disarmed before the last test, so a stop refused there is not retried until it is armed
        // again.
        idle_armed_ = false;
        idle_stop_armed_ = false;
        if (!runtime_ || active_instances_.load() != 0 || pending_creates_ != 0 || runtime_failed_) continue;
        runtime_available_ = false;
        // runtime_failed_ stays clear, so the next ensure_runtime_locked does a cold start, not a
        // recovery.
        runtime_.reset();
        runtime_idle_ = true;
        ++counters_.idle_stop_completions;
    }
}

}  // namespace orvex::service
