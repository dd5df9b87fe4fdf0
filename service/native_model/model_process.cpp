/*
 * Runs one model worker as a child process and talks to it in numbered messages over a socket
 * pair: a load request at construction, then audio blocks and control changes. A block goes
 * through prepare, send_ticket and receive, in that order. When its reply is late, the caller gets
 * the input back, the reply stays outstanding, and later blocks wait in a ring that catch_up
 * empties in order. next_position_ and next_block_ follow the caller's blocks, while
 * frame_position_ and block_index_ follow the replies read. Failed exchanges pass through
 * fail_exchange, which ends the worker before the exception leaves.
 */
#include "native_model/model_process.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalog/sha256.hpp"
#include "gateway/service_log.hpp"
#include "native_model/native_model_runtime.hpp"
#include "platform/process_memory.hpp"
#include "native_model/platform/worker_spawn.hpp"
#include "pedalboard/asset_reference.hpp"
#include "pedalboard/budget.hpp"
#include "platform/private_files.hpp"
#include "platform/realtime_thread_policy.hpp"

namespace orvex::service::native_model {

namespace {

namespace fs = std::filesystem;
using Clock = ModelProcess::Clock;

// An empty callback means the step cannot be canceled; the audio path passes one on purpose.
void check_cancel(const ModelProcess::Cancel& cancel) {
    if (cancel && cancel()) throw GraphPreparationCanceled();
}

// Uppercase digits are refused because the digest is later compared as text with a lowercase
// rendering.
bool lower_hex_64(std::string_view text) {
    if (text.size() != kDigestChars) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// nanosleep writes the time still left back into `ts`, so a sleep broken by a signal goes on with
// the rest and does not start over.
void sleep_one_millisecond() noexcept {
    timespec ts{0, 1000000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The worker executable: absolute, normal, named for the worker, its own canonical form,
// on a walk to "/" of acceptable entries, with the pinned digest.
void verify_executable(const NativeModelHelper& helper, const ModelProcess::Cancel& cancel) {
    const fs::path& path = helper.path;
    need(path.has_root_directory() && path == path.lexically_normal() && path.filename() == kWorkerFileName);
    need(lower_hex_64(helper.sha256));
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    // A symbolic link anywhere in the path makes the canonical form differ, so it is refused here.
    need(!ec && canonical == path);
    const uid_t effective = ::geteuid();
    fs::path step = path;
    // True for the first step alone, which is the file itself; the steps above it must be
    // directories. For /a/b/worker the walk checks the file, then /a/b, /a and /.
    bool executable = true;
    for (;;) {
        struct stat st{};
        need(::lstat(step.c_str(), &st) == 0);
        need(detail::walk_entry_acceptable(step.string(), st.st_mode, st.st_uid, st.st_nlink, executable, effective));
        executable = false;
        if (step == step.root_path()) break;
        fs::path parent = step.parent_path();
        if (parent.empty() || parent == step) break;
        step = std::move(parent);
    }
    const auto digest = appliance::detail::sha256_file_bounded(path, kWorkerHashBudget);
    need(appliance::detail::hex_lower(digest) == helper.sha256);
    check_cancel(cancel);
}

std::uint64_t nanoseconds_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

}  // namespace

// Closes the held descriptor before taking over `fd`, so `fd` must not be the number already held.
void Descriptor::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace detail {

// Judges one entry of the walk from its lstat data alone. Whoever can write to a directory can
// replace what lies in it, so writing is left to the owner, who must be root or the effective
// user. /Applications is the exception because macOS makes it group-writable: a root-owned
// directory of mode 0775 passes there and fails elsewhere. An executable must have a single link,
// since a second name could lie outside the checked path.
bool walk_entry_acceptable(const std::string& path, mode_t mode, uid_t owner, nlink_t links, bool executable,
                           uid_t effective_user) noexcept {
    if (S_ISLNK(mode)) return false;
    if (owner != 0 && owner != effective_user) return false;
    if ((mode & S_IWOTH) != 0) return false;
    if ((mode & S_IWGRP) != 0 && !(path == "/Applications" && owner == 0 && S_ISDIR(mode))) return false;
    if (executable) return S_ISREG(mode) && (mode & S_IXUSR) != 0 && links == 1;
    return S_ISDIR(mode);
}

}  // namespace detail

ModelProcess::ModelProcess(const NativeModelHelper& helper, const appliance::LiveEffectOptions& options,
                           std::chrono::milliseconds timeout, const Cancel& cancel)
    : controls_(initial_controls(options)),
      max_block_frames_(options.block_frames),
      realtime_q128_(helper.realtime_q128 && options.block_frames == 128) {
    check_cancel(cancel);
    // A constructor that throws gets no destructor call, so the process and the directory are
    // released by hand. The worker is stopped first, so that it no longer uses the directory when
    // that is removed.
    try {
        start(helper, options, timeout, cancel);
    } catch (...) {
        stop();
        cleanup();
        throw;
    }
}

// Checks the configuration before it creates anything, then makes the directory, the link and the
// process, and ends with the load request. `timeout` starts to run at that request; hashing the
// executable and spawning the worker are not counted in it.
void ModelProcess::start(const NativeModelHelper& helper, const appliance::LiveEffectOptions& options,
                         std::chrono::milliseconds timeout, const Cancel& cancel) {
    // 128 and 256 are multiples that can pass, 192 is not.
    need(max_block_frames_ >= 1 && max_block_frames_ <= kMaxBlockFrames && max_block_frames_ % 128 == 0);
    verify_executable(helper, cancel);
    const uid_t real = ::getuid();
    // On macOS user ids below 500 belong to the system, so the worker runs for an ordinary account
    // alone, and not when real and effective user differ.
    need(real >= 500 && real == ::geteuid());

    // The model file.
    need(!options.assets.empty());
    // The first asset is the model; further entries are not looked at here.
    const appliance::ResolvedAsset& asset = options.assets.front();
    appliance::validate_asset(appliance::AssetReference{asset.slot, asset.sha256, asset.kind, asset.size_bytes});
    // The worker later inherits a duplicate of this descriptor, so the path is resolved once and
    // the file checked below is the one it reads.
    Descriptor model(::open(asset.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    need(model.valid());
    {
        struct stat st{};
        need(::fstat(model.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
             static_cast<std::uint64_t>(st.st_size) == asset.size_bytes);
    }

    // The private directory, alone in a private parent folder of the same name (the
    // worker's sandbox may remove what lies in that parent); both mode 0700.
    std::string parent = std::string(appliance::detail::private_temp_root) + "/" + std::string(kPrivateDirPrefix) + "XXXXXX";
    // mkdtemp replaces the X characters in place, so `parent` holds the real name from here on,
    // and its last component also names the inner directory.
    need(::mkdtemp(parent.data()) != nullptr);
    const std::string name = private_directory_path(appliance::detail::private_temp_root,
                                                    fs::path(parent).filename().string());
    Descriptor directory(::mkdir(name.c_str(), 0700) == 0
                             ? ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                             : -1);
    // The members are not set yet, so cleanup() would find nothing to remove; both folders are
    // taken away here.
    if (!directory.valid()) {
        ::rmdir(name.c_str());
        ::rmdir(parent.c_str());
        fail();
    }
    // From here on cleanup() knows the directory and removes it when a later step throws.
    directory_path_ = name;
    directory_ = std::move(directory);
    check_cancel(cancel);

    // The link and the descriptors the worker inherits (numbered 10 and up, so that the
    // spawn's own descriptor moves cannot collide with them).
    int pair[2] = {-1, -1};
    need(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    socket_.reset(pair[0]);
    Descriptor worker_end(pair[1]);
    Descriptor worker_link(::fcntl(worker_end.get(), F_DUPFD_CLOEXEC, 10));
    Descriptor worker_asset(::fcntl(model.get(), F_DUPFD_CLOEXEC, 10));
    need(worker_link.valid() && worker_asset.valid());

    std::vector<std::string> environment{"LANG=C"};
    if (realtime_q128_) environment.emplace_back("ORVEX_NATIVE_MODEL_REALTIME_Q128=1");
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build's worker cannot start the leak checker's thread in its sandbox.
    environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
#endif
#endif
    check_cancel(cancel);
    pid_ = platform::spawn_worker(helper.path.string(), worker_link.get(), worker_asset.get(), environment);
    need(pid_ > 0);
    memory_ = orvex::platform::ProcessMemory(pid_);

    // Once the worker holds the only other end, its death shows as a hang-up at once. The
    // socket blocks in its sends and receives for at most one wait slice (its time-outs).
    worker_end.reset();
    worker_link.reset();
    set_slice(5);

    LoadRequest load;
    load.asset_bytes = asset.size_bytes;
    load.asset_sha256 = asset.sha256;
    load.max_block_frames = max_block_frames_;
    // Every kind other than "namb" is sent as nam.
    load.asset_kind = static_cast<std::uint8_t>(asset.kind == "namb" ? AssetKind::namb : AssetKind::nam);
    load.controls = controls_;
    // The worker is told the directory's last component, not its full path.
    load.private_dir_name = fs::path(directory_path_).filename().string();
    Writer request;
    write_load_request(request, load);
    const std::vector<std::uint8_t> reply = exchange(Command::load, request.bytes(), Clock::now() + timeout, cancel);

    Reader r(reply);
    need(r.u32() == 1);
    need(r.u64() == 1);
    if (realtime_q128_) {
        std::uint8_t applied = 0;
        // The byte may be absent from the reply; `applied` then stays 0 and the request to
        // RealtimeKit is made as well.
        if (r.remaining() > 0) {
            applied = r.u8();
            need(applied <= 1);
        }
        // The worker's sandbox reaches no bus: RealtimeKit is asked for it from here, in
        // the background (the creation never waits for its answer).
        if (applied == 0) {
            // The log context is captured by value because the callback can run after this
            // function has returned.
            realtime_request_.ask(static_cast<std::int32_t>(pid_), [context = current_log_context()] {
                const ScopedLogContext logging(context);
                log_policy_change(kStandardSchedulingLine);
            });
        }
    }
    r.done();
    check_cancel(cancel);
    // The worker keeps its own copies of the model file.
}

// cleanup() compares the directory with its open descriptor, so the descriptor is closed after it
// and not before.
ModelProcess::~ModelProcess() {
    stop();
    cleanup();
    directory_.reset();
    socket_.reset();
}

// A resident size that cannot be read counts as a failure too; being over the limit is the case
// with a message of its own.
void ModelProcess::memory_guard() const {
    need(pid_ > 0);
    const std::optional<std::uint64_t> resident = memory_.resident_bytes();
    need(resident.has_value());
    if (*resident > kWorkerResidentLimit) throw std::runtime_error(std::string(kMemoryBudgetError));
}

// Sets both socket time-outs, and skips the two system calls when the value is unchanged. The
// length is remembered only after both calls succeeded. It must stay below 1000 because the
// seconds field is fixed at 0; the callers here pass 1 to 5.
void ModelProcess::set_slice(int milliseconds) {
    if (milliseconds == slice_ms_) return;
    timeval value{};
    value.tv_sec = 0;
    value.tv_usec = static_cast<suseconds_t>(milliseconds) * 1000;
    need(::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
         ::setsockopt(socket_.get(), SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0);
    slice_ms_ = milliseconds;
}

// A wait for a reply looks at the worker's resident memory before its first slice
// (read_reply; a send is always followed by the wait for its reply, so it does not look a
// moment before as well), and every wait looks again before each further slice (the
// socket's time-out passed without the transfer), with cancellation. `now` is the caller's
// reading, the one it compared with its deadlines: a second reading here could fall past
// a block's deadline that the caller found still ahead (the thread preempted in between)
// and fail a worker that was only late.
void ModelProcess::next_slice(Clock::time_point now, Clock::time_point deadline, const Cancel& cancel) {
    check_cancel(cancel);
    need(now < deadline);
    memory_guard();
    // With 10 ms left the slice is 5 ms. With 2.7 ms left the count is cut to 2 and the slice
    // becomes 3 ms, so it ends just after the deadline and not just before it. The added 1 also
    // keeps the value from being 0, which for a socket time-out means waiting without limit.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    set_slice(static_cast<int>(std::min<std::int64_t>(remaining, 4)) + 1);
}

// Repeats until every byte is out, since a stream socket may take part of a message. A failure can
// leave half a message on the link, after which the worker cannot be used; the callers pass such
// failures to fail_exchange.
void ModelProcess::send_bytes(std::span<const std::uint8_t> bytes, Clock::time_point deadline, const Cancel& cancel) {
    check_cancel(cancel);
    need(Clock::now() < deadline);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // This is the send time-out running out. next_slice throws once the deadline is reached,
        // which ends the loop.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            next_slice(Clock::now(), deadline, cancel);
            continue;
        }
        need(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

// Expects kHeaderBytes of room in front of the payload at `message` and fills in the header there.
// The counter is raised before use, so a sent message has a sequence of at least 1 and 0 can stand
// for "not sent".
std::uint64_t ModelProcess::send_message(std::uint8_t* message, Command command, std::size_t payload_bytes,
                                         Clock::time_point deadline, const Cancel& cancel) {
    need(pid_ > 0 && socket_.valid() && last_sequence_ < UINT64_MAX);
    need(payload_bytes <= kMaxPayloadBytes);
    const std::uint64_t sequence = ++last_sequence_;
    const auto head = header(command, static_cast<std::uint32_t>(payload_bytes), sequence);
    std::memcpy(message, head.data(), kHeaderBytes);
    // One message, one send: the header and the payload leave together.
    send_bytes(std::span<const std::uint8_t>(message, kHeaderBytes + payload_bytes), deadline, cancel);
    return sequence;
}

// Refused while a late reply or held blocks are pending: the next bytes on the link would answer
// an earlier block and not this request.
std::uint64_t ModelProcess::send_request(Command command, std::span<const std::uint8_t> payload,
                                         Clock::time_point deadline, const Cancel& cancel) {
    need(payload.size() <= kMaxPayloadBytes && !behind());
    std::array<std::uint8_t, kHeaderBytes + kMaxPayloadBytes> message;
    std::copy(payload.begin(), payload.end(), message.begin() + kHeaderBytes);
    return send_message(message.data(), command, payload.size(), deadline, cancel);
}

// Two limits apply. At `deadline` it returns false and the worker lives on; at the block's stuck
// limit the worker is given up.
bool ModelProcess::receive_until(Command command, const Outstanding& block, Clock::time_point deadline,
                                 std::span<const std::uint8_t>& payload) {
    return read_reply(command, block.sequence, deadline, stuck_limit(block.sent), Cancel{}, &block, payload);
}

std::span<const std::uint8_t> ModelProcess::receive_response(Command command, std::uint64_t sequence,
                                                             Clock::time_point deadline, const Cancel& cancel) {
    std::span<const std::uint8_t> payload;
    // With the latest possible time as the soft deadline the call cannot return false, so its
    // result needs no check: it delivers a payload or throws at the real deadline.
    read_reply(command, sequence, Clock::time_point::max(), deadline, cancel, nullptr, payload);
    return payload;
}

// Logs why the worker is abandoned and then throws; callers rely on it not returning. A null
// `what` means the block passed its stuck limit, otherwise `what` is the reason put into the line.
void ModelProcess::give_up(const Outstanding& block, const char* what) const {
    const double waited = std::chrono::duration<double>(Clock::now() - block.sent).count();
    char line[400];
    if (what == nullptr) {
        std::snprintf(line, sizeof line,
                      "Native model worker did not answer the block at sample %llu for %.3f s, past its limit of "
                      "%.0f s; the service stops the worker and fails the block, so the pedal's graph faults until "
                      "it is built again",
                      static_cast<unsigned long long>(block.frame_position), waited,
                      std::chrono::duration<double>(stuck_limit(Clock::time_point{}) - Clock::time_point{}).count());
    } else {
        std::snprintf(line, sizeof line,
                      "Native model worker left the block at sample %llu unanswered for %.3f s while %s; the service "
                      "stops the worker and fails the block, so the pedal's graph faults until it is built again",
                      static_cast<unsigned long long>(block.frame_position), waited, what);
    }
    write_log_line(LogLevel::standard, line);
    fail();
}

// Waits for the one reply that is due and checks its header. `payload` becomes a view into inbox_,
// valid until the next reply is read. False means that `deadline` passed first; the other failures
// throw.
bool ModelProcess::read_reply(Command command, std::uint64_t sequence, Clock::time_point deadline,
                              Clock::time_point give_up_at, const Cancel& cancel, const Outstanding* block,
                              std::span<const std::uint8_t>& payload) {
    check_cancel(cancel);
    // Past this limit a reply no longer counts, even one that already arrived. `deadline` is not
    // tested here: the loop polls first, so a reply waiting on the socket is still taken when the
    // deadline has just passed.
    if (Clock::now() >= give_up_at) {
        if (block != nullptr) give_up(*block, nullptr);
        fail();
    }
    memory_guard();
    // One receive takes the header and the payload together: the worker has nothing else
    // to send while this request is outstanding. What arrived of a reply stays in the
    // inbox when `deadline` ends the wait.
    std::size_t total = 0;  // header and payload, once the header is in
    Header h;
    const auto header_in = [&] {
        h = parse_header(std::span<const std::uint8_t>(inbox_.data(), kHeaderBytes));
        need(h.sequence == sequence);
        total = kHeaderBytes + h.payload_bytes;
    };
    // An earlier call may have ended at its deadline with the header already in the inbox. `total`
    // is local, so it is worked out again from those bytes.
    if (inbox_bytes_ >= kHeaderBytes) header_in();
    while (total == 0 || inbox_bytes_ < total) {
        // Waiting in poll for input alone: a receive blocked on the stream socket is also
        // woken when the worker takes the request (the freed send space shares the wait
        // queue), a second sleep for every block.
        pollfd entry{socket_.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, slice_ms_);
        if (ready < 0 && errno == EINTR) continue;
        need(ready >= 0);
        if (ready == 0) {
            const Clock::time_point now = Clock::now();
            if (now >= give_up_at) {
                if (block != nullptr) give_up(*block, nullptr);
                fail();
            }
            if (now >= deadline) return false;
            next_slice(now, std::min(deadline, give_up_at), cancel);
            continue;
        }
        const ssize_t n =
            ::recv(socket_.get(), inbox_.data() + inbox_bytes_, inbox_.size() - inbox_bytes_, MSG_DONTWAIT);
        // poll has done the waiting, so finding nothing to read leads back to it. A result of 0
        // means the worker closed its end and fails in the check below.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        need(n > 0);
        inbox_bytes_ += static_cast<std::size_t>(n);
        if (total == 0 && inbox_bytes_ >= kHeaderBytes) header_in();
    }
    // More bytes than the header announced break the protocol, since no second reply can be due.
    need(inbox_bytes_ == total);
    // Clears the count but not the bytes, which `payload` points to.
    inbox_bytes_ = 0;
    payload = std::span<const std::uint8_t>(inbox_.data() + kHeaderBytes, h.payload_bytes);
    check_cancel(cancel);
    if (h.command == static_cast<std::uint32_t>(Command::error)) {
        Reader r(payload);
        const std::uint32_t stage = r.u32();
        r.done();
        need(stage >= 1 && stage <= 14);
        // Stages 4 and 5 get a type of their own so that callers can tell an unsupported model
        // from a failure; the others keep their number in the text.
        if (stage == 4 || stage == 5) throw NativeModelUnsupported();
        throw std::runtime_error("Native model helper refused stage " + std::to_string(stage));
    }
    need(h.command == static_cast<std::uint32_t>(command));
    // Looks a second time because the worker may have grown while it answered.
    memory_guard();
    return true;
}

// Sends one request and waits for its answer under a single deadline. The reply is copied out
// because the inbox is used again by the next one.
std::vector<std::uint8_t> ModelProcess::exchange(Command command, std::span<const std::uint8_t> payload,
                                                 Clock::time_point deadline, const Cancel& cancel) {
    try {
        const std::uint64_t sequence = send_request(command, payload, deadline, cancel);
        const std::span<const std::uint8_t> reply = receive_response(command, sequence, deadline, cancel);
        return {reply.begin(), reply.end()};
    } catch (const GraphPreparationCanceled&) {
        // Cancellation does not stop the worker here. The load request is the one exchange with a
        // cancel callback, and the constructor's handler stops the worker then.
        throw;
    } catch (...) {
        fail_exchange();
    }
}

// Must be called from inside a catch block, since the bare throw passes on the exception being
// handled. The worker is stopped first because its exit status may explain the failure better than
// the broken link does.
void ModelProcess::fail_exchange() {
    // A worker that had already failed is not asked about again: its old exit status
    // belongs to the earlier failure.
    const bool was_running = pid_ > 0;
    stop();
    if (!was_running) throw;
    try {
        throw;
    } catch (const NativeModelUnsupported&) {
        throw;
    } catch (...) {
        const int status = wait_status_;
        // A worker ended by a signal, which may be the one stop() sent, adds no reason, so the
        // first exception stays.
        if (WIFSIGNALED(status)) throw;
        if (WIFEXITED(status)) {
            const int code = WEXITSTATUS(status);
            // The exit code is 64 plus the stage: 68 and 69 are stages 4 and 5, treated as in an
            // error reply, and 66 is reported as stage 2.
            if (code == 68 || code == 69) throw NativeModelUnsupported();
            if (code >= 65 && code <= 78) throw std::runtime_error("Native model helper exited stage " + std::to_string(code - 64));
        }
        throw;
    }
}

// Ends the worker in growing steps: closing the socket lets it leave by itself within about 5 ms,
// SIGTERM gives it about 100 ms more, then SIGKILL follows. A second call finds no pid and does
// nothing.
void ModelProcess::stop() noexcept {
    socket_.reset();
    if (pid_ <= 0) return;
    realtime_request_.settle();  // the worker's id stays its own while RealtimeKit may act on it
    int status = 0;
    bool collected = false;
    bool gone = false;  // no such child any more
    const auto try_collect = [&] {
        for (;;) {
            // Returns 0 while the child still runs, which is the case that leads to another wait.
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                collected = true;
                return true;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                gone = true;
                return true;
            }
            return false;
        }
    };
    const auto poll_for = [&](int milliseconds) {
        for (int i = 0; i < milliseconds; ++i) {
            sleep_one_millisecond();
            if (try_collect()) return true;
        }
        return false;
    };
    bool ended = try_collect() || poll_for(5);
    if (!ended) {
        ::kill(pid_, SIGTERM);
        ended = poll_for(100);
    }
    if (!ended) {
        ::kill(pid_, SIGKILL);
        // This wait has no time limit because SIGKILL cannot be caught or ignored.
        for (;;) {
            const pid_t r = ::waitpid(pid_, &status, 0);
            if (r == pid_) {
                collected = true;
                break;
            }
            if (r < 0 && errno == EINTR) continue;
            gone = true;
            break;
        }
    }
    (void)gone;
    if (collected) wait_status_ = status;
    // Once the child is collected the system may give its number to another process, so it must
    // not be signaled or waited for again.
    pid_ = -1;
    memory_ = orvex::platform::ProcessMemory();
}

// Removes the directory only if the name still leads to the one that was created. Files are
// deleted by two fixed names, and rmdir refuses a directory that holds anything else.
void ModelProcess::cleanup() noexcept {
    if (!directory_.valid() || directory_path_.empty()) return;
    struct stat held{};
    struct stat named{};
    if (::fstat(directory_.get(), &held) != 0) return;
    if (::lstat(directory_path_.c_str(), &named) == 0) {
        // Device and inode identify the directory behind the descriptor; a different one under the
        // same name is left alone.
        if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
        if (!S_ISDIR(named.st_mode) || named.st_uid != ::geteuid() || (named.st_mode & 07777) != 0700) return;
        ::unlinkat(directory_.get(), "asset.nam", 0);
        ::unlinkat(directory_.get(), "asset.namb", 0);
        ::rmdir(directory_path_.c_str());
    } else if (errno != ENOENT) {
        return;
    }
    // The private parent, empty once the directory is gone (a worker that stops removes it).
    ::rmdir(fs::path(directory_path_).parent_path().c_str());
    // An empty path turns a later call into a no-op.
    directory_path_.clear();
}

// Changes no member, so a refused block leaves the worker and its timeline as they were.
ModelProcess::Ticket ModelProcess::prepare(std::span<const float> samples, std::uint64_t frame_position,
                                           std::uint64_t block_index, Clock::time_point deadline) const {
    need(pid_ >= 1 && last_sequence_ < UINT64_MAX);
    // Blocks must follow one another without gap or repeat: after 128 frames at position 0 the
    // next block starts at 128.
    need(frame_position == next_position_ && block_index == next_block_);
    const std::size_t frames = samples.size();
    need(frames >= 1 && frames % 128 == 0 && frames <= max_block_frames_);
    // Keeps the next index and the next position from wrapping around.
    need(block_index < UINT64_MAX && frame_position <= UINT64_MAX - frames);
    for (const float s : samples) need(std::isfinite(s));
    Ticket ticket;
    ticket.block_index = block_index;
    ticket.frame_position = frame_position;
    ticket.frames = static_cast<std::uint16_t>(frames);
    // The payload is written behind the room for the header, which send_message fills in once the
    // sequence number is known.
    ticket.payload_bytes = encode_process_request(ticket.message.data() + kHeaderBytes,
                                                  ProcessFields{block_index, frame_position, ticket.frames},
                                                  samples.data());
    const Clock::time_point now = Clock::now();
    // A block that is sent gets a newer time in send_block; one that is held keeps this time for
    // its round trip.
    ticket.sent = now;
    if (realtime_q128_) {
        // A deadline 20 ms away is moved out to 100 ms and one 5 s away is cut to 2 s. The other
        // branch has no lower bound, so a deadline already past stays past there.
        ticket.deadline = std::clamp(deadline, now + std::chrono::milliseconds(100), now + std::chrono::seconds(2));
    } else {
        ticket.deadline = std::min(deadline, now + std::chrono::seconds(5));
    }
    return ticket;
}

// Both values equal the longest deadline prepare() grants, so a block can come back dry before its
// worker is given up.
Clock::time_point ModelProcess::stuck_limit(Clock::time_point sent) const {
    return sent + (realtime_q128_ ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(5000));
}

std::uint64_t ModelProcess::send_block(Ticket& ticket) {
    ticket.sent = Clock::now();
    // The send runs against the stuck limit and not the block's own deadline, since a message cut
    // off in the middle would spoil the link for the blocks after it.
    ticket.sequence = send_message(ticket.message.data(), Command::process, ticket.payload_bytes,
                                   stuck_limit(ticket.sent), Cancel{});
    return ticket.sequence;
}

// Checks a reply against its block and moves the worker's timeline forward. With a null `out` the
// samples are checked and dropped, as for a late reply whose block was already returned dry.
void ModelProcess::accept_process_reply(std::span<const std::uint8_t> payload, const Outstanding& block,
                                        appliance::LiveProcessResult* out) {
    Reader r(payload);
    need(r.u64() == block.block_index);
    need(r.u64() == block.frame_position);
    const std::uint64_t end_time = r.u64();
    (void)r.u64();  // the worker's own processing time
    need(r.u16() == block.frames);
    const std::uint8_t bypass = r.u8();
    // The reply must show the bypass state in force, so controls may change only when no block is
    // pending; change_controls sees to that.
    need(bypass <= 1 && bypass == controls_.bypass);
    const std::uint8_t* samples = r.take(4u * block.frames);
    if (out != nullptr) {
        out->samples.resize(block.frames);
        need(load_finite_f32s(samples, out->samples.data(), block.frames));
        out->runtime_stamp = end_time;
        out->bypassed = bypass == 1;
    } else {
        float discarded[kMaxBlockFrames];
        need(block.frames <= kMaxBlockFrames && load_finite_f32s(samples, discarded, block.frames));
    }
    r.done();
    // Replies are taken strictly in timeline order, late ones included.
    need(block.frame_position == frame_position_ && block.block_index == block_index_);
    frame_position_ += block.frames;
    block_index_ += 1;
}

// Alternates between reading the reply that is due and sending the oldest held block, so that one
// block at most is unanswered. Returns true only when nothing is left of either; false leaves the
// rest for the next call.
bool ModelProcess::catch_up(Clock::time_point deadline) {
    for (;;) {
        if (outstanding_.sequence != 0) {
            std::span<const std::uint8_t> payload;
            if (!receive_until(Command::process, outstanding_, deadline, payload)) {
                return false;
            }
            accept_process_reply(payload, outstanding_, nullptr);
            outstanding_ = Outstanding{};
        }
        if (backlog_count_ == 0) return true;
        if (Clock::now() >= deadline) return false;
        Ticket& held = backlog_[backlog_head_];
        send_block(held);
        // The fields are copied because the ring slot is free for another block from here on. The
        // time is that of the real send, so the stuck limit does not count the wait in the ring.
        outstanding_ = Outstanding{held.sequence, held.block_index, held.frame_position, held.frames, held.sent};
        backlog_head_ = (backlog_head_ + 1) % kBacklogBlocks;
        backlog_count_ -= 1;
    }
}

void ModelProcess::send_ticket(Ticket& ticket) {
    try {
        // Zero tells receive() that this block was not sent and has to be answered dry.
        ticket.sequence = 0;
        if (catch_up(ticket.deadline) && Clock::now() < ticket.deadline) {
            send_block(ticket);
            return;
        }
        // The link is busy with a late reply (or the block is due already): the block is
        // held, to be sent in its turn; its own answer now is dry.
        if (backlog_count_ >= kBacklogBlocks) {
            char what[80];
            std::snprintf(what, sizeof what, "%zu later blocks filled its backlog", kBacklogBlocks);
            const Ticket& oldest = backlog_[backlog_head_];
            // With no reply outstanding, the oldest held block is the one reported.
            give_up(outstanding_.sequence != 0
                        ? outstanding_
                        : Outstanding{0, oldest.block_index, oldest.frame_position, oldest.frames, oldest.sent},
                    what);
        }
        // The ring gets its memory when a block is first held, so a worker that keeps up does not
        // pay for it.
        if (backlog_.empty()) backlog_.resize(kBacklogBlocks);
        // The first free slot, wrapping at the end: with the head on the last slot and two blocks
        // held, this is slot 1.
        Ticket& slot = backlog_[(backlog_head_ + backlog_count_) % kBacklogBlocks];
        std::memcpy(slot.message.data(), ticket.message.data(), kHeaderBytes + ticket.payload_bytes);
        slot.payload_bytes = ticket.payload_bytes;
        slot.block_index = ticket.block_index;
        slot.frame_position = ticket.frame_position;
        slot.frames = ticket.frames;
        slot.sequence = 0;
        slot.deadline = ticket.deadline;
        slot.sent = ticket.sent;
        backlog_count_ += 1;
    } catch (...) {
        fail_exchange();
    }
}

// Gives the caller a result for the block, from the worker or from the block's own input. Any
// failure ends the worker through fail_exchange.
appliance::LiveProcessResult ModelProcess::receive(const Ticket& ticket) {
    try {
        need(pid_ > 0);
        appliance::LiveProcessResult result;
        bool answered = false;
        if (ticket.sequence != 0) {
            const Outstanding block{ticket.sequence, ticket.block_index, ticket.frame_position, ticket.frames,
                                    ticket.sent};
            std::span<const std::uint8_t> payload;
            if (receive_until(Command::process, block, ticket.deadline, payload)) {
                accept_process_reply(payload, block, &result);
                answered = true;
            } else {
                outstanding_ = block;  // given up on: its reply is read before anything else is sent
            }
        }
        if (!answered) {
            // Dry: the block's own input, as the effect's output.
            result.samples.resize(ticket.frames);
            need(load_finite_f32s(ticket.message.data() + kHeaderBytes + kProcessRequestFixedBytes,
                                  result.samples.data(), ticket.frames));
            // There is no worker time for a dry block, so the service's own clock supplies the
            // stamp.
            result.runtime_stamp = nanoseconds_between(Clock::time_point{}, Clock::now());
            result.bypassed = controls_.bypass == 1;
            dry_blocks_ += 1;
        }
        result.sample_position = ticket.frame_position;
        result.round_trip_ns = static_cast<std::int64_t>(nanoseconds_between(ticket.sent, Clock::now()));
        // The caller's timeline moves on for a dry block too. After one of 128 frames at position
        // 0, next_position_ is 128 while frame_position_ stays at 0 until the late reply is read.
        next_position_ = ticket.frame_position + ticket.frames;
        next_block_ = ticket.block_index + 1;
        return result;
    } catch (...) {
        fail_exchange();
    }
}

// Sends the new controls once all earlier blocks are answered, and returns the new generation. The
// exchange gets a fresh `timeout` after the catch-up, so the whole call may last longer than one.
std::uint64_t ModelProcess::change_controls(const Controls& next, std::chrono::milliseconds timeout) {
    need(control_generation_ < UINT64_MAX);
    if (behind()) {
        // The late reply and the held blocks take the old controls; they go first.
        try {
            need(pid_ > 0 && catch_up(Clock::now() + timeout));
        } catch (...) {
            fail_exchange();
        }
    }
    Writer w;
    write_controls_request(w, ControlsRequest{frame_position_, next});
    const std::vector<std::uint8_t> reply = exchange(Command::controls, w.bytes(), Clock::now() + timeout, Cancel{});
    Reader r(reply);
    // The worker must confirm the next generation and the same position, which shows that both
    // sides switch at the same sample.
    need(r.u64() == control_generation_ + 1);
    need(r.u64() == frame_position_);
    r.done();
    // Replaced after the confirmation, because accept_process_reply compares replies with the
    // stored bypass state.
    controls_ = next;
    control_generation_ += 1;
    return control_generation_;
}

}  // namespace orvex::service::native_model
