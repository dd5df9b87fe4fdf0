#pragma once
// The service's owner of one native model worker process.
//
// A ModelProcess verifies the worker executable, makes a private directory for it, starts
// it with the link socket on descriptor 3 and the model file on descriptor 4, loads the
// model over the native model link and then carries blocks and control changes to it
// under deadlines while watching its resident memory. It has no thread: every operation
// runs on the caller's thread, blocking in the socket's send or receive for slices of at
// most 5 ms (the socket's own time-outs: no poll). A block costs one send, one receive and
// two readings of the worker's resident size (before the wait for the reply, and at the
// reply) when its reply comes within the first slice, and allocates nothing. A block whose
// reply misses its deadline comes back dry (its input)
// and the worker keeps running: the late reply is still read, as the answer to its own
// request, before anything else is sent, and the blocks that arrive while it is awaited
// are held and sent after it in their order. The worker so sees every block of the stream
// once and in order, and its counters and the service's stay in step without any frame
// beyond the link's process requests. A worker that leaves a block unanswered for the
// stuck limit (2 s for real-time workers, 5 s for others), or whose held blocks fill the
// backlog, is given up. Any failure of the worker stops it for good; the owner destroys
// the ModelProcess, which removes the private directory. Not for use from two threads at
// once.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "gateway/shared_runtime_backend.hpp"
#include "kvnm.hpp"
#include "native_model/native_model_helper.hpp"
#include "platform/process_memory.hpp"
#include "platform/realtime_thread_policy.hpp"

namespace orvex::service::native_model {

// An owned file descriptor; -1 when empty.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// The resident-memory bound of a worker, in bytes (96 MiB).
inline constexpr std::uint64_t kWorkerResidentLimit = 100663296;
// Read budget when hashing the worker executable (32 MiB).
inline constexpr std::uint64_t kWorkerHashBudget = 33554432;
inline constexpr std::string_view kWorkerFileName = "orvex-native-model-worker";
inline constexpr std::string_view kMemoryBudgetError = "Native model helper exceeded its observed resident-memory budget";
inline constexpr std::string_view kStandardSchedulingLine =
    "Native NAM worker using standard scheduling. Q128 Mach policy unavailable.";

class ModelProcess {
public:
    using Clock = std::chrono::steady_clock;
    using Cancel = std::function<bool()>;

    // One block in flight: its whole message, the header written when it is sent.
    struct Ticket {
        std::array<std::uint8_t, kHeaderBytes + kMaxProcessRequestBytes> message;
        std::size_t payload_bytes = 0;
        std::uint64_t block_index = 0;
        std::uint64_t frame_position = 0;
        std::uint64_t sequence = 0;  // filled in when sent; 0 while the block is held
        std::uint16_t frames = 0;
        Clock::time_point sent{};
        Clock::time_point deadline{};
    };

    // Blocks held while a late reply is awaited: 128 blocks (0.37 s of 128-frame blocks).
    static constexpr std::size_t kBacklogBlocks = 128;

    // Starts and loads the worker, or throws: std::runtime_error "Invalid native model
    // helper protocol" for a failed check, spawn, time-out or malformed reply;
    // GraphPreparationCanceled when `cancel` (may be empty) returns true; the refusals of
    // receive_response. Nothing is left behind on failure.
    ModelProcess(const NativeModelHelper& helper, const appliance::LiveEffectOptions& options,
                 std::chrono::milliseconds timeout, const Cancel& cancel);
    ~ModelProcess();
    ModelProcess(const ModelProcess&) = delete;
    ModelProcess& operator=(const ModelProcess&) = delete;

    // Validates one block against the stream's counters (the next block's index and
    // position) and encodes it; sends nothing. Throws "Invalid native model helper
    // protocol" and leaves the worker running.
    Ticket prepare(std::span<const float> samples, std::uint64_t frame_position, std::uint64_t block_index,
                   Clock::time_point deadline) const;
    // Sends one request; returns its sequence. Failures are raw (see send_ticket). Only
    // while no block is outstanding or held.
    std::uint64_t send_request(Command command, std::span<const std::uint8_t> payload, Clock::time_point deadline,
                               const Cancel& cancel);
    // Until the ticket's deadline: reads a late reply that is still due and sends the held
    // blocks; then sends the prepared block, or holds it when the link is still busy. A
    // failure stops the worker and is mapped as by exchange.
    void send_ticket(Ticket& ticket);
    // Waits until the ticket's deadline for the reply of a sent block and checks it; a
    // block held or still unanswered at its deadline comes back dry (its input samples).
    // Then the stream's counters advance. A failure stops the worker.
    appliance::LiveProcessResult receive(const Ticket& ticket);
    // One request and its reply payload. A failure other than cancellation stops the
    // worker.
    std::vector<std::uint8_t> exchange(Command command, std::span<const std::uint8_t> payload,
                                       Clock::time_point deadline, const Cancel& cancel);
    // Sends a complete new controls record at the next block's position and returns the
    // worker's new control generation; a late reply and the held blocks go first. A
    // malformed answer throws and keeps the old controls.
    std::uint64_t change_controls(const Controls& next, std::chrono::milliseconds timeout);

    // Ends the worker (end of file, then SIGTERM, then SIGKILL) and closes the socket.
    void stop() noexcept;
    // Removes the staged model file and the private directory when they are still ours.
    void cleanup() noexcept;

    bool running() const noexcept { return pid_ > 0; }
    pid_t pid() const noexcept { return pid_; }
    int wait_status() const noexcept { return wait_status_; }
    bool realtime_q128() const noexcept { return realtime_q128_; }
    std::uint16_t max_block_frames() const noexcept { return max_block_frames_; }
    // The stream's next block.
    std::uint64_t frame_position() const noexcept { return next_position_; }
    std::uint64_t block_index() const noexcept { return next_block_; }
    // The worker's next block: behind the stream's by the late and the held blocks.
    std::uint64_t answered_position() const noexcept { return frame_position_; }
    // Blocks that came back dry because their reply was late or they were held.
    std::uint64_t dry_blocks() const noexcept { return dry_blocks_; }
    // A late reply is awaited, or blocks are held.
    bool behind() const noexcept { return outstanding_.sequence != 0 || backlog_count_ != 0; }
    std::uint64_t control_generation() const noexcept { return control_generation_; }
    const Controls& controls() const noexcept { return controls_; }
    const std::string& directory_path() const noexcept { return directory_path_; }

private:
    // A block sent whose reply has not been read.
    struct Outstanding {
        std::uint64_t sequence = 0;  // 0: none
        std::uint64_t block_index = 0;
        std::uint64_t frame_position = 0;
        std::uint16_t frames = 0;
        Clock::time_point sent{};
    };

    void start(const NativeModelHelper& helper, const appliance::LiveEffectOptions& options,
               std::chrono::milliseconds timeout, const Cancel& cancel);
    // Receives the reply of `sequence` into `inbox_` and returns its payload (valid until
    // the next receive).
    std::span<const std::uint8_t> receive_response(Command command, std::uint64_t sequence,
                                                   Clock::time_point deadline, const Cancel& cancel);
    // The same, except that at `deadline` it returns false and keeps what arrived so far
    // for the next call; it fails only past `give_up`.
    bool receive_until(Command command, const Outstanding& block, Clock::time_point deadline,
                       std::span<const std::uint8_t>& payload);
    // `block` is the block whose reply is read, or null for another request's.
    bool read_reply(Command command, std::uint64_t sequence, Clock::time_point deadline, Clock::time_point give_up,
                    const Cancel& cancel, const Outstanding* block, std::span<const std::uint8_t>& payload);
    // Logs why the worker is given up on `block` (`what` null: silent past the stuck
    // limit) and fails.
    [[noreturn]] void give_up(const Outstanding& block, const char* what) const;
    // Checks the process reply of `block`, advances the worker's counters and copies the
    // samples to `out` when given.
    void accept_process_reply(std::span<const std::uint8_t> payload, const Outstanding& block,
                              appliance::LiveProcessResult* out);
    // Reads the late reply and sends the held blocks, each awaited in turn, until
    // `deadline`; true when nothing is outstanding or held any more.
    bool catch_up(Clock::time_point deadline);
    Clock::time_point stuck_limit(Clock::time_point sent) const;
    std::uint64_t send_block(Ticket& ticket);
    // Between two wait slices: cancellation, the deadline, the memory guard, and the
    // socket time-out of the next slice.
    void next_slice(Clock::time_point now, Clock::time_point deadline, const Cancel& cancel);
    void send_bytes(std::span<const std::uint8_t> bytes, Clock::time_point deadline, const Cancel& cancel);
    // Writes the header in front of the payload at `message` + 24 and sends both.
    std::uint64_t send_message(std::uint8_t* message, Command command, std::size_t payload_bytes,
                               Clock::time_point deadline, const Cancel& cancel);
    void set_slice(int milliseconds);
    void memory_guard() const;
    // Called inside a catch block: stops the worker and rethrows the failure, mapped
    // through the worker's exit status.
    [[noreturn]] void fail_exchange();

    pid_t pid_ = -1;
    int wait_status_ = 0;
    // RealtimeKit's question for the worker's thread, settled before the worker is reaped.
    orvex::platform::WorkerRealtimeRequest realtime_request_;
    orvex::platform::ProcessMemory memory_;  // the worker's resident size while it runs
    Descriptor socket_;
    int slice_ms_ = 0;  // the socket's send time-out and a receive's wait in poll
    std::array<std::uint8_t, kHeaderBytes + kMaxPayloadBytes> inbox_{};  // the reply being read
    std::size_t inbox_bytes_ = 0;  // of it, what arrived so far
    Descriptor directory_;
    std::string directory_path_;
    Controls controls_;
    std::uint16_t max_block_frames_ = 0;
    bool realtime_q128_ = false;
    std::uint64_t last_sequence_ = 0;
    std::uint64_t frame_position_ = 0;
    std::uint64_t block_index_ = 1;
    std::uint64_t control_generation_ = 1;
    std::uint64_t next_position_ = 0;  // the stream's next block
    std::uint64_t next_block_ = 1;
    Outstanding outstanding_;  // a block given up on at its deadline, its reply still due
    std::vector<Ticket> backlog_;  // a ring of held blocks, kBacklogBlocks long once used
    std::size_t backlog_head_ = 0;
    std::size_t backlog_count_ = 0;
    std::uint64_t dry_blocks_ = 0;
};

namespace detail {

// One entry of the walk from the worker executable up to "/": what lstat reported and
// whether it is the executable itself. True when the entry may hold or be the worker.
bool walk_entry_acceptable(const std::string& path, mode_t mode, uid_t owner, nlink_t links, bool executable,
                           uid_t effective_user) noexcept;

}  // namespace detail

}  // namespace orvex::service::native_model
