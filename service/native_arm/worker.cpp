#include "native_arm/worker.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <filesystem>
#include <limits>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "catalog/sha256.hpp"
#include "gateway/effect_errors.hpp"
#include "platform/process_memory.hpp"
#include "native_arm/texts.hpp"
#include "native_arm/worker_launch.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/model_renderers.hpp"
#include "gateway/service_log.hpp"
#include "platform/private_files.hpp"
#include "platform/realtime_thread_policy.hpp"
#include "protocol/little_endian.hpp"

namespace orvex::service::native_arm {
namespace le = orvex::engine::protocol::le;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void fail_worker(const char* text) { throw std::runtime_error(text); }

std::string make_private_directory() {
    std::string pattern = std::string(appliance::detail::private_temp_root) + "/orvex-arm-worker-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail_worker(text::cannot_create_directory);
    return pattern;
}

// Bytes of an effect or asset while they are staged: overwritten with zeros when they go.
class WipedBytes {
public:
    explicit WipedBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;
    ~WipedBytes() { release(); }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    void release() noexcept {
        if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
        bytes_.clear();
        bytes_.shrink_to_fit();
    }

private:
    std::vector<std::uint8_t> bytes_;
};

std::string digest_hex(std::span<const std::uint8_t> bytes) {
    const auto digest = appliance::detail::sha256_bytes(bytes);
    return appliance::detail::hex_lower(digest);
}

std::uint32_t abi_of_profile(const std::string& profile) {
    if (profile == "direct_cpp_legacy") return 1;
    if (profile == "direct_cpp_v2") return 2;
    if (profile == "faust_adaptor") return 3;
    fail_worker(text::unsupported_abi);
}

class SpawnFileActions {
public:
    SpawnFileActions() {
        if (::posix_spawn_file_actions_init(&actions_) != 0) fail_worker(text::cannot_prepare_descriptors);
    }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (::posix_spawnattr_init(&attributes_) != 0) fail_worker(text::cannot_prepare_process);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Reads `count` little-endian samples at `from`, into `into` when it is given; false when
// one of them is not finite.
bool read_samples(const std::uint8_t* from, float* into, std::size_t count) noexcept {
    bool finite = true;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t bits = le::get32(from + 4 * i);
        float sample;
        std::memcpy(&sample, &bits, sizeof bits);
        finite = finite && std::isfinite(sample);
        if (into != nullptr) into[i] = sample;
    }
    return finite;
}

}  // namespace

PrivateFiles::~PrivateFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string PrivateFiles::guest(const std::string& name) const {
    const auto slash = path_.find_last_of('/');
    const std::string last = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    return "/tmp/" + last + "/" + name;
}

void Descriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Worker::Worker(const NativeArmHelper& helper, const appliance::LiveEffectOptions& options, std::uint64_t id,
               std::chrono::milliseconds timeout, const CancelCallback& cancel)
    : files_(make_private_directory()),
      id_(id),
      block_frames_(options.block_frames),
      mapping_(options.control_mapping),
      bypassed_(false) {
    start(helper, options, timeout, cancel);
}

Worker::~Worker() { terminate(); }

void Worker::start(const NativeArmHelper& helper, const appliance::LiveEffectOptions& options,
                   std::chrono::milliseconds timeout, const CancelCallback& cancel) {
    check_cancel(cancel);

    if (!appliance::is_lower_hex_sha256(options.effect_sha256) || options.effect_size < 1 ||
        options.effect_size > kEffectSizeLimit || options.channels != 1 || options.block_frames < 1 ||
        options.block_frames > kMaximumBlockFrames) {
        fail_worker(text::unsupported_profile);
    }
    appliance::validate_control_mapping(options.control_mapping, options.effect_sha256, options.active_knobs);

    {
        WipedBytes effect(detail::read_input(options.effect_path, options.effect_size, kEffectSizeLimit, cancel));
        check_cancel(cancel);
        if (effect.span().size() != options.effect_size || digest_hex(effect.span()) != options.effect_sha256) {
            fail_worker(text::effect_digest_changed);
        }
        check_cancel(cancel);
        appliance::detail::write_private_file(files_.host("effect.so"), effect.span());
    }

    const std::string profile =
        detail::sandbox_profile(helper.helper_path.string(), helper.sysroot.string(), files_.path());

    std::vector<std::string> extra = detail::control_arguments(options);
    // An initial bypass travels with the first block (see control_arguments).
    if (options.bypass) pending_.bypass = true;

    std::vector<appliance::AssetReference> references;
    references.reserve(options.assets.size());
    for (const appliance::ResolvedAsset& asset : options.assets) {
        references.push_back({asset.slot, asset.sha256, asset.kind, asset.size_bytes});
    }
    appliance::validate_assets(references);
    for (const appliance::ResolvedAsset& asset : options.assets) {
        const std::string name = "asset-" + std::to_string(asset.slot) + appliance::asset_extension(asset.kind);
        WipedBytes bytes(detail::read_input(asset.path.string(), asset.size_bytes,
                                            appliance::asset_size_limit(asset.kind), cancel));
        check_cancel(cancel);
        if (digest_hex(bytes.span()) != asset.sha256) fail_worker(text::asset_digest_changed);
        check_cancel(cancel);
        appliance::detail::write_private_file(files_.host(name), bytes.span());
        extra.emplace_back("--file");
        extra.push_back(std::to_string(asset.slot) + "=" + files_.guest(name));
    }
    std::vector<std::string> args =
        detail::worker_arguments(helper, profile, files_.guest("effect.so"), options.block_frames, extra, timeout);
    std::vector<std::string> env = detail::worker_environment(files_.path(), options.block_frames);

    try {
        check_cancel(cancel);

        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail_worker(text::cannot_create_connection);
        connection_.reset(pair[0]);
        Descriptor child_end(pair[1]);
        Descriptor child_copy(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
        if (child_copy.get() < 0) fail_worker(text::cannot_isolate_connection);
        const int status_flags = ::fcntl(connection_.get(), F_GETFL);
        if (::fcntl(connection_.get(), F_SETFD, FD_CLOEXEC) != 0 || status_flags < 0 ||
            ::fcntl(connection_.get(), F_SETFL, status_flags | O_NONBLOCK) != 0) {
            fail_worker(text::cannot_isolate_connection);
        }
        // Linux has no per-socket SIGPIPE switch: every send on the connection passes
        // MSG_NOSIGNAL instead.

        SpawnFileActions actions;
        if (::posix_spawn_file_actions_adddup2(actions.get(), child_copy.get(), 0) != 0 ||
            ::posix_spawn_file_actions_adddup2(actions.get(), child_copy.get(), 1) != 0 ||
            ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0 ||
            ::posix_spawn_file_actions_addclose(actions.get(), child_copy.get()) != 0) {
            fail_worker(text::cannot_bind_descriptors);
        }
        SpawnAttributes attributes;
        // Its own process group, no descriptor beyond 0 to 2, and a clean signal state.
        sigset_t empty;
        sigset_t defaults;
        ::sigemptyset(&empty);
        ::sigemptyset(&defaults);
        ::sigaddset(&defaults, SIGPIPE);
        if (::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0 ||
            ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                             POSIX_SPAWN_SETSIGDEF) != 0 ||
            ::posix_spawnattr_setpgroup(attributes.get(), 0) != 0 ||
            ::posix_spawnattr_setsigmask(attributes.get(), &empty) != 0 ||
            ::posix_spawnattr_setsigdefault(attributes.get(), &defaults) != 0) {
            fail_worker(text::cannot_isolate_process);
        }

        std::vector<char*> argv = pointers(args);
        std::vector<char*> envp = pointers(env);
        pid_t child = -1;
        const int rc = ::posix_spawn(&child, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
        child_copy.reset();
        child_end.reset();
        if (rc != 0) fail_worker(text::cannot_launch);
        pid_ = child;
        memory_ = orvex::platform::ProcessMemory(pid_);

        check_memory(false);
        await_readiness(options, timeout, cancel);
        check_memory(true);
        if (options.block_frames == 128) ensure_realtime_policy();
        if (options.abi != appliance::EffectAbi::automatic && static_cast<std::uint32_t>(options.abi) != abi_) {
            fail_worker(text::wrong_abi);
        }
        last_peer_message_ = 1;
        if (::unlink(files_.host("effect.so").c_str()) != 0) fail_worker(text::cannot_remove_effect);
    } catch (...) {
        terminate();
        throw;
    }
}

// The translator puts the thread that runs the guest (the worker's main thread) under the
// real-time policy itself where the kernel lets it; where it does not (a desktop user), its
// sandbox reaches no bus, so RealtimeKit is asked for it from here, as for a model worker.
void Worker::ensure_realtime_policy() {
    const int policy = ::sched_getscheduler(pid_);
    if (policy >= 0 && ((policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO || (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR))
        return;
    // Asked in the background: the creation never waits for the answer.
    realtime_request_.ask(static_cast<std::int32_t>(pid_), [context = current_log_context()] {
        const ScopedLogContext logging(context);
        log_policy_change(text::standard_scheduling);
    });
}

void Worker::await_readiness(const appliance::LiveEffectOptions& options, std::chrono::milliseconds timeout,
                             const CancelCallback& cancel) {
    const json::Value status = receive_readiness(connection_.get(), Clock::now() + timeout, cancel);
    const std::string& state = status.asObject().at("status").asString();
    if (state == "ready") {
        check_capabilities(status);
        abi_ = abi_of_profile(status.asObject().at("abi").asObject().at("profile").asString());
        return;
    }
    if (state == "error") {
        const json::Value& error = status.asObject().at("error");
        if (appliance::model_renderers::is_nam_renderer(options.effect_sha256) &&
            error.asObject().at("code").asString() == "effect_initialization_exception" &&
            error.asObject().at("exit_code").asNumber() == 40 &&
            error.asObject().at("message").asString() == text::nam_refusal_message) {
            throw NativeArmNamAssetRejected();
        }
        if (options.assets.empty() && options.control_mapping.mode != appliance::ControlMappingMode::catalog_ranges &&
            !appliance::model_renderers::is_nam_renderer(options.effect_sha256) &&
            options.effect_sha256 != appliance::model_renderers::first_ir_renderer_identity()) {
            const std::string& code = error.asObject().at("code").asString();
            const double exit_code = error.asObject().at("exit_code").asNumber();
            if ((code == "missing_create_symbol" && exit_code == 30) ||
                (code == "unsupported_dsp_version" && exit_code == 31)) {
                throw RawEffectUnsupported("effect " + options.effect_sha256 + ": " + code);
            }
        }
    }
    fail_worker(text::rejected_initialization);
}

void Worker::check_memory(bool strict) {
    const std::optional<std::uint64_t> resident = memory_.resident_bytes();
    // A worker that has exited (and waits to be reaped) has no resident pages.
    if (!resident || *resident == 0) {
        if (!strict) return;
        fail_worker(text::memory_bound);
    }
    if (*resident > kWorkerMemoryBound) fail_worker(text::memory_bound);
}

Ticket Worker::prepare(const appliance::LiveProcessRequest& request) {
    const std::size_t frames = request.samples.size();
    bool valid = pid_ >= 1 && request.instance_id == id_ && request.sample_position == next_position_ &&
                 request.sequence == next_sequence_ && frames >= 1 && frames <= block_frames_ &&
                 kU64Max - request.sample_position >= frames && request.sequence <= kU64Max - 2;
    if (valid) {
        for (const float s : request.samples) {
            if (!std::isfinite(s)) {
                valid = false;
                break;
            }
        }
    }
    if (!valid) fail_worker(text::invalid_timeline);

    if ((((id_ * 17) ^ request.sequence) & 0xFF) == 0) {
        try {
            check_memory(true);
        } catch (...) {
            terminate();
            throw;
        }
    }

    Ticket t;
    t.sequence = request.sequence;
    t.position = request.sample_position;
    t.frames = static_cast<std::uint16_t>(frames);
    t.start = Clock::now();
    t.deadline = std::clamp(request.deadline, t.start + std::chrono::milliseconds(100),
                            t.start + std::chrono::seconds(2));
    t.bypass = pending_.bypass.value_or(bypassed_);

    const std::size_t events = pending_.event_count();
    std::uint8_t* p = t.frame.payload.data();
    std::memset(p, 0, kProcessFixedBytes);
    le::put64(p + 0, id_);
    le::put64(p + 8, request.sample_position);
    const auto deadline_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(request.deadline.time_since_epoch()).count();
    le::put64(p + 16, deadline_ns > 0 ? static_cast<std::uint64_t>(deadline_ns) : 0);
    le::put16(p + 24, t.frames);
    p[26] = 1;
    p[27] = 1;
    le::put16(p + 28, static_cast<std::uint16_t>(events));
    le::put32(p + 32, static_cast<std::uint32_t>(4 * frames));
    const std::size_t event_bytes = pending_.write_events(p + kProcessFixedBytes);
    std::uint8_t* samples = p + kProcessFixedBytes + event_bytes;
    for (std::size_t i = 0; i < frames; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &request.samples[i], sizeof bits);
        le::put32(samples + 4 * i, bits);
    }
    const auto payload = static_cast<std::uint32_t>(kProcessFixedBytes + event_bytes + 4 * frames);
    t.frame.set_header({kTypeProcess, kFlagRequest, payload, kStreamSession, request.sequence, 0, request.sequence});
    return t;
}

void Worker::send_now(const Frame& frame, Outstanding& block) {
    block.sent = Clock::now();
    send_frame(connection_.get(), frame, block.sent + kStuckLimit);
}

bool Worker::await_reply(const Outstanding& block, Deadline due) {
    const Deadline limit = block.sent + kStuckLimit;
    if (receive_frame_until(connection_.get(), inbox_, std::min(due, limit))) return true;
    if (Clock::now() >= limit) give_up(block, nullptr);
    return false;
}

void Worker::accept_reply(const Outstanding& block, appliance::LiveProcessResult* out) {
    const Frame& reply = inbox_.frame;
    const StreamHeader h = reply.fields();
    const std::uint8_t* p = reply.payload.data();
    const std::size_t expected = kProcessFixedBytes + 4u * block.frames;
    const bool valid = h.type == kTypeProcessResult && h.flags == kFlagResponse && h.session_id == kStreamSession &&
                       h.message_id > last_peer_message_ && h.correlation_id == block.sequence &&
                       h.sequence == block.sequence && h.payload_bytes == expected && le::get64(p) == id_ &&
                       le::get64(p + 8) == block.position && le::get64(p + 16) != 0 &&
                       le::get16(p + 24) == block.frames && p[26] == 1 && p[27] == 1 &&
                       le::get16(p + 28) == (block.bypass ? 1 : 0) && le::get16(p + 30) == 0 &&
                       le::get32(p + 32) == 4u * block.frames;
    if (!valid) fail_worker(text::invalid_process_response);
    last_peer_message_ = h.message_id;
    float* into = nullptr;
    if (out != nullptr) {
        out->samples.resize(block.frames);
        into = out->samples.data();
        out->runtime_stamp = le::get64(p + 16);
    }
    const bool finite = read_samples(p + kProcessFixedBytes, into, block.frames);
    inbox_.reset();
    if (!finite) fail_worker(text::nonfinite_pcm);
}

bool Worker::catch_up(Deadline due) {
    for (;;) {
        if (outstanding_.sequence != 0) {
            if (!await_reply(outstanding_, due)) return false;
            accept_reply(outstanding_, nullptr);
            outstanding_ = Outstanding{};
        }
        if (backlog_count_ == 0) return true;
        if (Clock::now() >= due) return false;
        const Ticket& held = backlog_[backlog_head_];
        outstanding_ = Outstanding{held.sequence, held.position, held.frames, held.bypass, {}};
        send_now(held.frame, outstanding_);
        backlog_head_ = (backlog_head_ + 1) % kBacklogBlocks;
        backlog_count_ -= 1;
    }
}

void Worker::give_up(const Outstanding& block, const char* what) {
    const double waited = std::chrono::duration<double>(Clock::now() - block.sent).count();
    char line[400];
    if (what == nullptr) {
        std::snprintf(line, sizeof line,
                      "Native ARM worker of instance %llu did not answer the block at sample %llu for %.3f s, "
                      "past its limit of %.0f s; the service stops the worker and fails the block, so the "
                      "pedal's graph faults until it is built again",
                      static_cast<unsigned long long>(id_), static_cast<unsigned long long>(block.position), waited,
                      std::chrono::duration<double>(kStuckLimit).count());
    } else {
        std::snprintf(line, sizeof line,
                      "Native ARM worker of instance %llu left the block at sample %llu unanswered for %.3f s "
                      "while %s; the service stops the worker and fails the block, so the pedal's graph faults "
                      "until it is built again",
                      static_cast<unsigned long long>(id_), static_cast<unsigned long long>(block.position), waited,
                      what);
    }
    write_log_line(LogLevel::standard, line);
    fail_worker(text::timed_out);
}

void Worker::send(Ticket& ticket) {
    ticket.sent = false;
    if (catch_up(ticket.deadline) && Clock::now() < ticket.deadline) {
        outstanding_ = Outstanding{ticket.sequence, ticket.position, ticket.frames, ticket.bypass, {}};
        send_now(ticket.frame, outstanding_);
        ticket.sent = true;
    } else {
        // The link is busy with a late reply (or the block is due already): the block is
        // held, to be sent in its turn, and its own answer now is dry.
        if (backlog_count_ >= kBacklogBlocks) {
            char what[80];
            std::snprintf(what, sizeof what, "%zu later blocks filled its backlog", kBacklogBlocks);
            const Ticket& oldest = backlog_[backlog_head_];
            give_up(outstanding_.sequence != 0
                        ? outstanding_
                        : Outstanding{oldest.sequence, oldest.position, oldest.frames, oldest.bypass, oldest.start},
                    what);
        }
        if (backlog_.empty()) backlog_.resize(kBacklogBlocks);
        backlog_[(backlog_head_ + backlog_count_) % kBacklogBlocks] = ticket;
        backlog_count_ += 1;
    }
    next_position_ += ticket.frames;
    next_sequence_ += 1;
    bypassed_ = ticket.bypass;
    pending_.clear();
}

appliance::LiveProcessResult Worker::receive(const Ticket& ticket) {
    appliance::LiveProcessResult result;
    bool answered = false;
    if (ticket.sent && outstanding_.sequence == ticket.sequence) {
        if (await_reply(outstanding_, ticket.deadline)) {
            accept_reply(outstanding_, &result);
            outstanding_ = Outstanding{};
            answered = true;
        }
        // Otherwise the block stays outstanding: its reply is read before anything else is sent.
    }
    if (!answered) {
        // Dry: the block's own input, as the effect's output.
        const std::uint8_t* p = ticket.frame.payload.data();
        const std::uint8_t* samples = p + kProcessFixedBytes + kEventBytes * le::get16(p + 28);
        result.samples.resize(ticket.frames);
        (void)read_samples(samples, result.samples.data(), ticket.frames);  // finite: prepare checked them
        result.runtime_stamp = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
        dry_blocks_ += 1;
    }
    result.sample_position = ticket.position;
    result.round_trip_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - ticket.start).count();
    result.bypassed = ticket.bypass;
    return result;
}

void Worker::stop(Deadline deadline) {
    if (behind()) fail_worker(text::timed_out);
    last_peer_message_ = exchange_stop(connection_.get(), next_sequence_, last_peer_message_, deadline);
}

bool Worker::reap_before(Deadline deadline) {
    if (pid_ > 0) realtime_request_.settle();  // its id stays its own while RealtimeKit may act on it
    for (;;) {
        if (pid_ < 0) return true;
        int status = 0;
        const pid_t rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_ || (rc < 0 && errno == ECHILD)) {
            pid_ = -1;
            return true;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Worker::terminate() noexcept {
    connection_.reset();
    memory_ = orvex::platform::ProcessMemory();
    if (pid_ < 1) {
        pid_ = -1;
        return;
    }
    ::kill(pid_, SIGKILL);
    realtime_request_.settle();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace orvex::service::native_arm

namespace orvex::service {

NativeArmNamAssetRejected::NativeArmNamAssetRejected() : std::runtime_error(native_arm::text::nam_asset_rejected) {}

}  // namespace orvex::service
