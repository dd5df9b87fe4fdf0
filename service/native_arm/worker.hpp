#pragma once
// One running ARM effect instance: a private directory with a copy of the effect and its
// file assets, one sandboxed translator process running fxguest in stream mode, and the
// service's end of the socket pair that is the guest's standard input and output.
//
// Constructing a Worker does everything up to a ready, checked guest; destroying it kills
// the process and removes the directory. A Worker is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "gateway/shared_runtime_backend.hpp"
#include "native_arm/controls.hpp"
#include "native_arm/errors.hpp"
#include "native_arm/helper.hpp"
#include "platform/process_memory.hpp"
#include "platform/realtime_thread_policy.hpp"
#include "native_arm/stream.hpp"

namespace orvex::service::native_arm {

// Resident memory above this kills a worker.
inline constexpr std::uint64_t kWorkerMemoryBound = 536870912;
inline constexpr std::uint64_t kEffectSizeLimit = 134217728;

using orvex::service::NativeArmNamAssetRejected;

// A worker that leaves a sent block unanswered this long is given up (the longest
// deadline a block gets).
inline constexpr std::chrono::milliseconds kStuckLimit{2000};
// Blocks held while a late reply is awaited: 128 blocks.
inline constexpr std::size_t kBacklogBlocks = 128;

// A prepared PROCESS.
struct Ticket {
    Frame frame;
    std::uint64_t sequence = 0;
    std::uint64_t position = 0;
    std::uint16_t frames = 0;
    std::chrono::steady_clock::time_point start{};
    Deadline deadline{};
    bool bypass = false;
    bool sent = false;  // set by Worker::send: false while the block is held
};

// A directory that is removed with everything in it when the owner goes.
class PrivateFiles {
public:
    explicit PrivateFiles(std::string path) : path_(std::move(path)) {}
    PrivateFiles(const PrivateFiles&) = delete;
    PrivateFiles& operator=(const PrivateFiles&) = delete;
    ~PrivateFiles();
    const std::string& path() const noexcept { return path_; }
    std::string host(const std::string& name) const { return path_ + "/" + name; }
    // The path under which the guest sees a file of the directory: "/tmp/" + the
    // directory's last component + "/" + name (the translator passes guest paths under
    // /tmp through to the host's /tmp).
    std::string guest(const std::string& name) const;

private:
    std::string path_;
};

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const noexcept { return fd_; }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

class Worker {
public:
    // Stages the effect and assets, starts the sandboxed translator and waits up to
    // `timeout` for a ready guest. Throws and leaves no process and no directory behind.
    Worker(const NativeArmHelper& helper, const appliance::LiveEffectOptions& options, std::uint64_t id,
           std::chrono::milliseconds timeout, const CancelCallback& cancel);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();

    // Checks the request against this worker's timeline and builds its PROCESS with the
    // pending controls. "Invalid native ARM process timeline or audio" leaves the worker
    // as it was; the sampled memory check kills it on failure.
    Ticket prepare(const appliance::LiveProcessRequest& request);
    // Until the ticket's deadline: reads a late reply that is still due and sends the held
    // blocks in their order; then sends the ticket's frame, or holds it when the link is
    // still busy with a late reply. Either way the timeline advances, the ticket's bypass
    // state is taken over and the pending controls are cleared.
    void send(Ticket& ticket);
    // Reads and checks the PROCESS_RESULT of the ticket. A block held, or still unanswered
    // at its deadline, comes back dry (its input samples): its reply is read later, as the
    // answer to its own block, before anything else is sent. A worker that leaves a block
    // unanswered for kStuckLimit, or whose held blocks fill the backlog, is given up:
    // "Native ARM worker timed out", with a log line that says so.
    appliance::LiveProcessResult receive(const Ticket& ticket);
    // STOP and its status answer, before the deadline. A worker that is behind (a late
    // reply awaited, blocks held) is not asked: "Native ARM worker timed out".
    void stop(Deadline deadline);
    // Polls the process every 1 ms until it exited (true, pid forgotten) or the deadline.
    bool reap_before(Deadline deadline);
    // Closes the connection and kills and reaps the process. Never throws.
    void terminate() noexcept;

    pid_t pid() const noexcept { return pid_; }
    std::uint64_t id() const noexcept { return id_; }
    std::uint64_t next_position() const noexcept { return next_position_; }
    std::uint64_t next_sequence() const noexcept { return next_sequence_; }
    std::uint64_t revision() const noexcept { return revision_; }
    void set_revision(std::uint64_t revision) noexcept { revision_ = revision; }
    std::uint16_t block_frames() const noexcept { return block_frames_; }
    std::uint32_t abi() const noexcept { return abi_; }
    bool bypassed() const noexcept { return bypassed_; }
    const appliance::ControlMapping& mapping() const noexcept { return mapping_; }
    const Controls& pending() const noexcept { return pending_; }
    void set_pending(const Controls& controls) noexcept { pending_ = controls; }
    const std::string& directory() const noexcept { return files_.path(); }
    // A late reply is awaited, or blocks are held.
    bool behind() const noexcept { return outstanding_.sequence != 0 || backlog_count_ != 0; }
    // Blocks that came back dry because their reply was late or they were held.
    std::uint64_t dry_blocks() const noexcept { return dry_blocks_; }

private:
    // A block sent whose reply has not been read.
    struct Outstanding {
        std::uint64_t sequence = 0;  // 0: none
        std::uint64_t position = 0;
        std::uint16_t frames = 0;
        bool bypass = false;
        std::chrono::steady_clock::time_point sent{};
    };

    void start(const NativeArmHelper& helper, const appliance::LiveEffectOptions& options,
               std::chrono::milliseconds timeout, const CancelCallback& cancel);
    // Asks RealtimeKit for the worker's audio thread when it could not take the real-time
    // policy itself (128-frame blocks only); logs the standard scheduling once otherwise.
    void ensure_realtime_policy();
    void await_readiness(const appliance::LiveEffectOptions& options, std::chrono::milliseconds timeout,
                         const CancelCallback& cancel);
    void check_memory(bool strict);
    // Reads the reply of `block` until `due`; false when it has not come (kept for later).
    // Past the block's stuck limit the worker is given up.
    bool await_reply(const Outstanding& block, Deadline due);
    // Checks a complete reply against `block` and copies its samples into `out` when given.
    void accept_reply(const Outstanding& block, appliance::LiveProcessResult* out);
    // Reads the late reply and sends the held blocks, each awaited in turn, until `due`;
    // true when nothing is outstanding or held any more.
    bool catch_up(Deadline due);
    void send_now(const Frame& frame, Outstanding& block);
    [[noreturn]] void give_up(const Outstanding& block, const char* what);

    PrivateFiles files_;
    Descriptor connection_;
    pid_t pid_ = -1;
    // RealtimeKit's question for the worker's thread, settled before the worker is reaped.
    orvex::platform::WorkerRealtimeRequest realtime_request_;
    std::uint64_t id_;
    std::uint64_t next_position_ = 0;
    std::uint64_t next_sequence_ = 1;
    std::uint64_t revision_ = 1;
    std::uint64_t last_peer_message_ = 0;
    std::uint16_t block_frames_;
    appliance::ControlMapping mapping_;
    Controls pending_;
    std::uint32_t abi_ = 0;
    bool bypassed_ = false;
    orvex::platform::ProcessMemory memory_;  // the worker's resident size while it runs
    FrameReader inbox_;  // the reply being read
    Outstanding outstanding_;  // a block given up on at its deadline, its reply still due
    std::vector<Ticket> backlog_;  // a ring of held blocks, kBacklogBlocks long once used
    std::size_t backlog_head_ = 0;
    std::size_t backlog_count_ = 0;
    std::uint64_t dry_blocks_ = 0;
};

}  // namespace orvex::service::native_arm
