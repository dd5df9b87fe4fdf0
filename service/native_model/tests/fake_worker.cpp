// A stand-in for the model worker that plays one scripted part, for the driver's fault
// tests. The model file on descriptor 4 is the script, one "key=value" per line:
//
//   mode=serve            a well-behaved worker: output = input x knob 0
//   mode=inspect          serves, but block outputs describe the process it was started as
//   mode=crash-in-block   killed by SIGKILL when the first block arrives
//   mode=hang-in-block    never answers a block
//   mode=hang-stubborn    never answers a block and ignores SIGTERM
//   mode=stall-load       never answers the load request
//   mode=exit-at-load     exits with `exit` without a reply
//   mode=refuse-load      answers the load with an error reply of `stage`, then exits with `exit`
//                         (or waits to be killed when exit=hang)
//   mode=refuse-block     the same for the first block
//   mode=bad-load         load reply variant `variant`: rt-none, rt-0, rt-1, rt-2, extra,
//                         status, first-index, sequence, command
//   mode=bad-block        first block reply variant `variant`: index, position, frames, bypass,
//                         nan, trailing, short, half-header
//   mode=bad-controls     controls replies skip a generation
//   mode=grow-at-load     touches 104 MiB before answering the load request
//   mode=grow-after-block answers the first block, then touches 104 MiB and answers no more
//   slow_ms=N             each block takes N ms
//   hold_block=K          block K is answered only once the file `release` exists (a
//   release=PATH          worker preempted for as long as the test wants)
//   report=PATH           writes "dir=<private directory name>" and "pid=<pid>" there at load
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kvnm.hpp"

extern char** environ;

namespace nm = orvex::service::native_model;

namespace {

constexpr int kLink = 3;
constexpr int kAsset = 4;

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd, p + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void write_raw(const std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t sent = ::send(kLink, p + done, n - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) std::_Exit(90);
        done += static_cast<std::size_t>(sent);
    }
}

void reply(std::uint32_t command, std::uint64_t sequence, std::span<const std::uint8_t> payload) {
    const auto h = nm::header(command, static_cast<std::uint32_t>(payload.size()), sequence);
    std::vector<std::uint8_t> bytes(h.begin(), h.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    write_raw(bytes.data(), bytes.size());
}

[[noreturn]] void hang() {
    for (;;) ::pause();
}

// Exits with a status that the driver must see: SIGTERM (sent when the exit is slow to be
// collected) is ignored, so the status does not depend on scheduling.
[[noreturn]] void exit_with(int code) {
    std::signal(SIGTERM, SIG_IGN);
    std::_Exit(code);
}

[[noreturn]] void refuse(std::uint64_t sequence, std::uint32_t stage, const std::string& exit_code) {
    if (exit_code != "hang") std::signal(SIGTERM, SIG_IGN);
    nm::Writer w;
    w.u32(stage);
    reply(static_cast<std::uint32_t>(nm::Command::error), sequence, w.bytes());
    if (exit_code == "hang") hang();
    exit_with(std::atoi(exit_code.c_str()));
}

std::map<std::string, std::string> read_script() {
    struct stat st{};
    if (::fstat(kAsset, &st) != 0) std::_Exit(91);
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    if (!read_exact(kAsset, reinterpret_cast<std::uint8_t*>(text.data()), text.size())) std::_Exit(91);
    std::map<std::string, std::string> script;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) script[line.substr(0, eq)] = line.substr(eq + 1);
        at = end + 1;
    }
    return script;
}

bool is_dev_null(int fd) {
    struct stat a{}, b{};
    return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

float open_descriptor_count() {
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) ++count;
    }
    return static_cast<float>(count);
}

}  // namespace

int main(int argc, char**) {
    const std::map<std::string, std::string> script = read_script();
    const auto get = [&](const char* key) {
        const auto it = script.find(key);
        return it == script.end() ? std::string() : it->second;
    };
    const std::string mode = get("mode");
    const int slow_ms = std::atoi(get("slow_ms").c_str());
    const std::uint64_t hold_block = std::strtoull(get("hold_block").c_str(), nullptr, 10);
    const std::string release = get("release");

    // What the process was started with, for mode=inspect.
    float environment_count = 0;
    bool lang_c = false, realtime_env = false;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) continue;  // sanitizer trees add it
        environment_count += 1;
        if (std::strcmp(*e, "LANG=C") == 0) lang_c = true;
        if (std::strcmp(*e, "ORVEX_NATIVE_MODEL_REALTIME_Q128=1") == 0) realtime_env = true;
    }
    const float descriptors = open_descriptor_count();
    const bool null_stdio = is_dev_null(0) && is_dev_null(1) && is_dev_null(2);
    const bool own_group = ::getpgrp() == ::getpid();

    std::uint8_t head[nm::kHeaderBytes];
    std::vector<std::uint8_t> payload(nm::kMaxPayloadBytes);
    if (!read_exact(kLink, head, sizeof head)) return 71;
    nm::Header h = nm::parse_header(std::span<const std::uint8_t>(head, sizeof head));
    if (h.command != 1 || h.sequence != 1) return 71;
    if (!read_exact(kLink, payload.data(), h.payload_bytes)) return 72;
    const nm::LoadRequest load = nm::read_load_request(std::span<const std::uint8_t>(payload.data(), h.payload_bytes));

    const std::string directory = nm::private_directory_path("/tmp", load.private_dir_name);
    struct stat dir_stat{};
    const bool directory_ok = ::lstat(directory.c_str(), &dir_stat) == 0 && S_ISDIR(dir_stat.st_mode) &&
                              (dir_stat.st_mode & 07777) == 0700 && dir_stat.st_uid == ::geteuid();
    struct stat asset_stat{};
    const bool asset_ok = ::fstat(kAsset, &asset_stat) == 0 &&
                          static_cast<std::uint64_t>(asset_stat.st_size) == load.asset_bytes;
    // Stage the script the way the worker stages a model, so the driver's cleanup has a file
    // to remove.
    const std::string staged = directory + (load.asset_kind == 2 ? "/asset.namb" : "/asset.nam");
    const int staged_fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (staged_fd >= 0) ::close(staged_fd);
    if (const std::string report = get("report"); !report.empty()) {
        const std::string text = "dir=" + load.private_dir_name + "\npid=" + std::to_string(::getpid()) + "\n";
        const int fd = ::open((report + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 92;
        ::close(fd);
        if (::rename((report + ".tmp").c_str(), report.c_str()) != 0) return 92;
    }

    if (mode == "stall-load") hang();
    if (mode == "grow-at-load") {
        const std::size_t bytes = 104u << 20;  // above the 96 MiB bound
        char* volatile p = static_cast<char*>(std::malloc(bytes));
        if (p == nullptr) return 93;
        std::memset(p, 1, bytes);
    }
    if (mode == "exit-at-load") exit_with(std::atoi(get("exit").c_str()));
    if (mode == "refuse-load") refuse(1, static_cast<std::uint32_t>(std::atoi(get("stage").c_str())), get("exit"));

    {
        const std::string variant = mode == "bad-load" ? get("variant") : std::string();
        nm::Writer w;
        w.u32(variant == "status" ? 2 : 1);
        w.u64(variant == "first-index" ? 2 : 1);
        if (variant == "rt-0") w.u8(0);
        if (variant == "rt-1") w.u8(1);
        if (variant == "rt-2") w.u8(2);
        if (variant == "extra") {
            w.u8(1);
            w.u8(0);
        }
        const std::uint32_t command = variant == "command" ? 2u : 1u;
        reply(command, variant == "sequence" ? 2 : 1, w.bytes());
    }

    nm::Controls controls = load.controls;
    std::uint64_t last_sequence = 1;
    std::uint64_t block = 1;
    std::uint64_t position = 0;
    std::uint64_t generation = 1;
    float input[nm::kMaxBlockFrames];
    float output[nm::kMaxBlockFrames];
    for (;;) {
        // The service closed the link: end quietly, so that the driver's report of what went
        // wrong before does not depend on how fast this exit is collected.
        if (!read_exact(kLink, head, sizeof head)) return 0;
        h = nm::parse_header(std::span<const std::uint8_t>(head, sizeof head));
        if (h.sequence != last_sequence + 1) refuse(last_sequence, 6, "70");
        last_sequence = h.sequence;
        if (!read_exact(kLink, payload.data(), h.payload_bytes)) return 0;
        const std::span<const std::uint8_t> body(payload.data(), h.payload_bytes);
        if (h.command == static_cast<std::uint32_t>(nm::Command::process)) {
            if (mode == "crash-in-block") ::raise(SIGKILL);
            if (mode == "hang-in-block") hang();
            if (mode == "hang-stubborn") {
                std::signal(SIGTERM, SIG_IGN);
                hang();
            }
            if (mode == "refuse-block") refuse(h.sequence, static_cast<std::uint32_t>(std::atoi(get("stage").c_str())), get("exit"));
            const nm::ProcessFields f = nm::read_process_request(body, input, nm::kMaxBlockFrames);
            if (f.block_index != block || f.frame_position != position || f.frames % 128 != 0 ||
                f.frames > load.max_block_frames) {
                refuse(h.sequence, 6, "70");
            }
            if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
            if (f.block_index == hold_block) {
                while (::access(release.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (std::uint16_t i = 0; i < f.frames; ++i) output[i] = controls.bypass ? input[i] : input[i] * controls.knobs[0];
            if (mode == "inspect") {
                const float facts[] = {descriptors, static_cast<float>(argc), environment_count, lang_c ? 1.f : 0.f,
                                       realtime_env ? 1.f : 0.f, own_group ? 1.f : 0.f, null_stdio ? 1.f : 0.f,
                                       directory_ok ? 1.f : 0.f, asset_ok ? 1.f : 0.f};
                for (std::size_t i = 0; i < std::size(facts); ++i) output[i] = facts[i];
            }
            const std::string variant = mode == "bad-block" ? get("variant") : std::string();
            if (variant == "half-header") {
                write_raw(head, 10);
                return 0;
            }
            nm::Writer w;
            w.u64(variant == "index" ? block + 1 : block);
            w.u64(variant == "position" ? position + 1 : position);
            w.u64(42);
            w.u64(1);
            const std::uint16_t frames = variant == "short" ? static_cast<std::uint16_t>(f.frames - 1) : f.frames;
            w.u16(variant == "frames" ? static_cast<std::uint16_t>(f.frames + 128) : f.frames);
            w.u8(variant == "bypass" ? static_cast<std::uint8_t>(1 - controls.bypass) : controls.bypass);
            if (variant == "nan") output[0] = std::nanf("");
            for (std::uint16_t i = 0; i < frames; ++i) w.f32(output[i]);
            if (variant == "trailing") w.u8(0);
            reply(h.command, h.sequence, w.bytes());
            block += 1;
            position += f.frames;
            if (mode == "grow-after-block") {
                const std::size_t bytes = 104u << 20;  // above the 96 MiB bound
                char* volatile p = static_cast<char*>(std::malloc(bytes));
                if (p == nullptr) return 93;
                std::memset(p, 1, bytes);
                hang();
            }
        } else if (h.command == static_cast<std::uint32_t>(nm::Command::controls)) {
            const nm::ControlsRequest q = nm::read_controls_request(body);
            if (q.frame_position != position) refuse(h.sequence, 6, "70");
            controls = q.controls;
            generation += mode == "bad-controls" ? 2 : 1;
            nm::Writer w;
            nm::write_controls_reply(w, nm::ControlsReply{generation, position});
            reply(h.command, h.sequence, w.bytes());
        } else {
            refuse(h.sequence, 6, "70");
        }
    }
}
