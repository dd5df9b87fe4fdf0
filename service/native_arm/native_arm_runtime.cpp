/*
 * Runs each ARM effect in a Worker of its own and checks the helper executable that workers are
 * started from. create_prepared_instance starts a worker under a fresh id; each block then goes
 * through prepare, send and receive, while control changes are merged into the worker's pending
 * set. A failure in send or receive terminates the worker, but its map entry and its place in the
 * budget remain until destroy_instance. The start-up counters belong to the process and are shared
 * by all runtimes.
 */
#include "native_arm/native_arm_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "catalog/sha256.hpp"
#include "refusal.hpp"
#include "native_arm/platform/helper_signature.hpp"
#include "native_arm/texts.hpp"
#include "native_arm/worker.hpp"
#include "pedalboard/budget.hpp"

namespace orvex::service {
namespace native_arm::detail {
namespace {

constexpr std::uint64_t kHelperHashBudget = 33554432;

// Upper-case digits are refused because the digest is later compared, character by character, with
// the lower-case text from hex_lower.
bool is_lower_hex_digest(const std::string& digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// The mask drops the file type and leaves at most four octal digits, so the buffer has room for
// the terminator: a regular file's 0100755 becomes 0755.
std::string octal_mode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The first broken rule throws, so the order decides which error is reported. User ids and text
// forms come first, then the walk over owners and modes, and the file is hashed only after the
// walk has passed.
void verify_helper_as(const NativeArmHelper& helper, uid_t real_uid, uid_t effective_uid) {
    namespace fs = std::filesystem;
    const fs::path& path = helper.helper_path;
    const auto refuse = [](const char* text, std::string detail) { throw DetailedRuntimeError(text, std::move(detail)); };
    // Root, with id 0, is refused here too. The next test refuses a process started through a
    // set-user-ID program, where the two ids differ.
    if (real_uid < 500) {
        refuse(text::invalid_helper, "the real user id " + std::to_string(real_uid) + " is below 500");
    }
    if (real_uid != effective_uid) {
        refuse(text::invalid_helper, "the real user id " + std::to_string(real_uid) + " differs from the effective " +
                                         std::to_string(effective_uid));
    }
    if (!is_lower_hex_digest(helper.helper_sha256)) {
        refuse(text::invalid_helper, "the helper digest is not 64 lower-case hexadecimal digits");
    }
    if (!path.is_absolute() || path.filename() != "orvex-native-arm-worker") {
        refuse(text::invalid_helper, path.string() + ": not an absolute path to orvex-native-arm-worker");
    }
    // A missing helper fails here with the file-system library's own error.
    if (fs::canonical(path) != path) refuse(text::invalid_helper, path.string() + ": not its own canonical path");

    // The path is canonical by now, so every parent_path is a real containing folder. For
    // /opt/x/orvex-native-arm-worker the loop examines the file, then /opt/x, /opt and finally /.
    fs::path element = path;
    for (bool helper_file = true;; helper_file = false) {
        struct stat st {};
        if (::lstat(element.c_str(), &st) != 0) refuse(text::unsafe_ancestor, element.string() + ": cannot be examined");
        if (st.st_uid != 0 && st.st_uid != effective_uid) {
            refuse(text::unsafe_ancestor, element.string() + ": owned by user id " + std::to_string(st.st_uid) +
                                              ", neither root nor the running user");
        }
        // Whoever can write to a folder can usually rename or replace what is in it, so ancestors
        // are held to the same rule as the helper. The sticky bit makes no exception: a helper
        // below a folder with mode 1777 is refused.
        if ((st.st_mode & S_IWOTH) != 0) {
            refuse(text::unsafe_ancestor, element.string() + ": writable by others (mode " + octal_mode(st.st_mode) +
                                              "); install under a folder only its owner can write");
        }
        // The one exception is /Applications, which macOS keeps writable by its administrators'
        // group. It holds only for a directory owned by root at exactly that path.
        if ((st.st_mode & S_IWGRP) != 0 && !(element == "/Applications" && st.st_uid == 0 && S_ISDIR(st.st_mode))) {
            refuse(text::unsafe_ancestor, element.string() + ": writable by its group (mode " + octal_mode(st.st_mode) + ")");
        }
        // lstat does not follow links, so a symbolic link fails both shapes. A link count of 1
        // means the file has no second name in some folder that this walk does not examine.
        const bool shape_ok = helper_file
                                  ? S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 && st.st_nlink == 1
                                  : S_ISDIR(st.st_mode);
        if (!shape_ok) {
            refuse(text::unsafe_helper_file,
                   element.string() + (helper_file ? ": not a single-link regular file its owner may execute"
                                                   : ": not a directory"));
        }
        const fs::path parent = element.parent_path();
        // The parent of / is / itself, so the loop ends after the root has been examined.
        if (parent == element) break;
        element = parent;
    }

    const auto digest = appliance::detail::sha256_file_bounded(path, kHelperHashBudget);
    if (appliance::detail::hex_lower(digest) != helper.helper_sha256) {
        refuse(text::helper_digest_changed, path.string() + ": SHA-256 differs from the configured digest");
    }

    platform::check_helper_publisher(path.string());
}

}  // namespace native_arm::detail

void verify_native_arm_helper(const NativeArmHelper& helper) {
    native_arm::detail::verify_helper_as(helper, ::getuid(), ::geteuid());
}

namespace {

// Each counter stands alone and publishes no other data, so relaxed ordering is enough for all
// four.
std::atomic<std::uint64_t> started_workers{0};
std::atomic<std::uint64_t> startup_total_ns{0};
std::atomic<std::uint64_t> startup_maximum_ns{0};
std::atomic<std::uint64_t> failed_starts{0};

void note_startup(std::chrono::steady_clock::duration took) noexcept {
    const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    started_workers.fetch_add(1, std::memory_order_relaxed);
    startup_total_ns.fetch_add(ns, std::memory_order_relaxed);
    // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends when ns
    // is stored or is no longer larger: with ns 100 and seen 80, another thread storing 120 first
    // ends it with 120 kept.
    std::uint64_t seen = startup_maximum_ns.load(std::memory_order_relaxed);
    while (ns > seen && !startup_maximum_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

using native_arm::Worker;
namespace text = native_arm::text;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kStopBudget = std::chrono::milliseconds(250);

[[noreturn]] void fail(const char* what) { throw std::runtime_error(what); }

class NativeArmRuntime final : public SharedRuntimeBackend {
public:
    NativeArmRuntime(NativeArmHelper helper, std::uint16_t budget) : helper_(std::move(helper)), budget_(budget) {}

    // Every worker is killed without a STOP and its directory removed.
    ~NativeArmRuntime() override = default;

    std::uint16_t maximum_instances() const override { return budget_; }

    appliance::LiveEffectInfo create_instance(const appliance::LiveEffectOptions& options, Timeout timeout) override {
        return create_prepared_instance(options, timeout, {});
    }

    appliance::LiveEffectInfo create_prepared_instance(const appliance::LiveEffectOptions& options, Timeout timeout,
                                                       const std::function<bool()>& cancel) override {
        native_arm::check_cancel(cancel);
        // These refusals come before an id is used or a process started, and all give the same
        // error. Stopping at the largest id keeps next_id_ from wrapping round to ids already
        // given out.
        if (instances_.size() >= budget_ || next_id_ == kU64Max || options.native_nam_required) {
            fail(text::capacity_unavailable);
        }
        // The id is spent even if the start fails: when worker 1 fails to start, the next attempt
        // gets 2.
        const std::uint64_t id = next_id_++;
        const auto started = std::chrono::steady_clock::now();
        std::unique_ptr<Worker> worker;
        try {
            worker = std::make_unique<Worker>(helper_, options, id, timeout, cancel);
        } catch (const std::runtime_error& error) {
            failed_starts.fetch_add(1, std::memory_order_relaxed);
            // The time-out is recognised by its message text, so the wording of text::timed_out
            // takes part in the control flow. Other runtime errors pass through unchanged.
            if (std::string_view(error.what()) != text::timed_out) throw;
            // The same error, telling the log which limit the start-up missed.
            throw DetailedRuntimeError(text::timed_out,
                                       "the worker was not ready within the start limit of " +
                                           std::to_string(timeout.count()) + " ms (workerCreateTimeoutMs)");
        } catch (...) {
            failed_starts.fetch_add(1, std::memory_order_relaxed);
            throw;
        }
        note_startup(std::chrono::steady_clock::now() - started);
        // Cancellation may be requested while the worker starts. The start has already been
        // counted as successful, but the worker is destroyed before the throw and never takes a
        // place in instances_.
        if (cancel && cancel()) {
            worker.reset();
            throw GraphPreparationCanceled();
        }
        appliance::LiveEffectInfo info;
        info.session_id = native_arm::kStreamSession;
        info.instance_id = id;
        info.effect_sha256 = options.effect_sha256;
        info.detected_abi = static_cast<appliance::EffectAbi>(worker->abi());
        info.sample_rate = 44100;
        info.max_block_frames = options.block_frames;
        info.pipeline_latency_samples = 256;
        info.max_in_flight = 1;
        info.max_events_per_block = native_arm::kGuestMaximumEvents;
        info.channels = 1;
        info.state_revision = 1;
        info.control_mapping = options.control_mapping;
        info.active_knobs = options.active_knobs;
        // The map takes ownership here, so everything info needs from the worker has to be read
        // before this line.
        instances_.emplace(id, std::move(worker));
        return info;
    }

    void destroy_instance(std::uint64_t instance_id, Timeout timeout) override {
        const auto it = instances_.find(instance_id);
        if (it == instances_.end()) fail(text::worker_absent);
        Worker& worker = *it->second;
        bool reaped = false;
        if (worker.pid() != -1) {
            // One deadline covers both the stop and the wait for exit. A timeout of 1000 ms is cut
            // to 250, and if stop uses 200 of them, reap_before has 50 left; a timeout of 100 ms
            // stays 100.
            const auto budget = std::chrono::steady_clock::now() + std::min<Timeout>(timeout, kStopBudget);
            try {
                worker.stop(budget);
                reaped = worker.reap_before(budget);
            } catch (...) {
                // A guest that does not stop cleanly is killed below.
            }
        }
        // Reached with reaped still false when there was no process, stop threw or the deadline
        // passed. The erase that follows frees the place in the budget.
        if (!reaped) worker.terminate();
        instances_.erase(it);
    }

    appliance::LiveProcessResult process_block(std::uint64_t instance_id, std::span<const float> samples,
                                               std::uint64_t sample_position, std::uint64_t sequence,
                                               Deadline deadline) override {
        Worker& worker = find(instance_id);
        // prepare stays outside the try, so a request it refuses leaves the worker running. Once
        // send has begun, the stream may hold half an exchange, and the worker cannot be used for
        // another block.
        native_arm::Ticket ticket = worker.prepare({instance_id, samples, sample_position, sequence, deadline});
        try {
            worker.send(ticket);
            return worker.receive(ticket);
        } catch (...) {
            worker.terminate();
            throw;
        }
    }

    std::array<appliance::LiveProcessResult, 2> process_pair(
        const std::array<appliance::LiveProcessRequest, 2>& requests) override {
        if (requests[0].instance_id == requests[1].instance_id ||
            requests[0].samples.size() != requests[1].samples.size()) {
            fail(text::invalid_pairing);
        }
        Worker& first = find(requests[0].instance_id);
        Worker& second = find(requests[1].instance_id);
        // Both tickets are prepared before anything is sent, so a refusal of the second request
        // leaves the first worker without a block in flight.
        native_arm::Ticket first_ticket = first.prepare(requests[0]);
        native_arm::Ticket second_ticket = second.prepare(requests[1]);
        try {
            // Both blocks go out before either answer is awaited, so the two processes can work at
            // the same time: blocks of 2 ms and 3 ms take about 3 ms instead of 5.
            first.send(first_ticket);
            second.send(second_ticket);
            appliance::LiveProcessResult a = first.receive(first_ticket);
            appliance::LiveProcessResult b = second.receive(second_ticket);
            return {std::move(a), std::move(b)};
        } catch (...) {
            // Both workers end even if only one failed, because the other may still have an unread
            // answer in its stream that the next block would mistake for its own.
            first.terminate();
            second.terminate();
            throw;
        }
    }

    std::uint64_t set_controls(std::uint64_t instance_id, std::span<const appliance::KnobValue> knobs,
                               std::span<const appliance::SwitchValue> switches, std::optional<std::uint8_t> stomp,
                               std::optional<bool> bypass, std::optional<std::uint64_t> effective_sample_position,
                               Timeout) override {
        Worker& worker = find(instance_id);
        // A given position must be exactly the next block's start; changes cannot be scheduled
        // further ahead. With next_position() at 512, 512 is accepted and 768 throws.
        if (worker.pid() < 1 || (effective_sample_position && *effective_sample_position != worker.next_position()) ||
            worker.revision() == kU64Max) {
            fail(text::invalid_control_timeline);
        }
        // Starting from the pending set keeps earlier changes that this call does not mention. If
        // set throws, only the copy is affected, and neither the pending set nor the revision
        // moves.
        native_arm::Controls merged = worker.pending();
        merged.set(worker.mapping(), knobs, switches, stomp, bypass);
        worker.set_pending(merged);
        worker.set_revision(worker.revision() + 1);
        return worker.revision();
    }

    std::uint64_t ping(Timeout) override { return 0; }

private:
    // The map holds pointers, so the reference stays valid while other instances are added or
    // removed, until this one is erased. A terminated worker is still found.
    Worker& find(std::uint64_t instance_id) {
        const auto it = instances_.find(instance_id);
        if (it == instances_.end()) fail(text::worker_absent);
        return *it->second;
    }

    NativeArmHelper helper_;
    std::map<std::uint64_t, std::unique_ptr<Worker>> instances_;
    std::uint16_t budget_;
    // Starts at 1, so 0 is never the id of an instance.
    std::uint64_t next_id_ = 1;
};

}  // namespace

std::unique_ptr<SharedRuntimeBackend> make_native_arm_runtime(NativeArmHelper helper, std::uint16_t budget) {
    if (budget == 0) throw std::runtime_error(text::requires_budget);
    return std::make_unique<NativeArmRuntime>(std::move(helper), budget);
}

// The four loads are separate, so a start noted between them may appear in workers but not in
// total_ns, and an average computed from them is approximate while workers are starting.
NativeArmStartupStats native_arm_startup_stats() noexcept {
    NativeArmStartupStats stats;
    stats.workers = started_workers.load(std::memory_order_relaxed);
    stats.total_ns = startup_total_ns.load(std::memory_order_relaxed);
    stats.maximum_ns = startup_maximum_ns.load(std::memory_order_relaxed);
    stats.failed = failed_starts.load(std::memory_order_relaxed);
    return stats;
}

}  // namespace orvex::service
