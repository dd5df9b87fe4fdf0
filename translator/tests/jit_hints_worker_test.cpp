// End to end: the worker (under qemu-aarch64, translated engine) runs the built fxguest
// serving the built impulse-response effect in the real-time audio profile (128-frame
// periods at 44100 Hz) with statistics on. The worker's warm-up tables were generated
// from these very files and the armhf libraries of the sysroot, so the program, its four
// libraries and the effect each match and report one "sealed code hints" line; with
// 256-frame periods nothing is warmed up, and the samples are the same either way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kWorker = A32_WORKER_PATH;
const std::string kQemuAarch64 = A32_QEMU_AARCH64;
const std::string kSyscallSysroot = std::string(A32_SYSCALL_PROGRAMS_DIR) + "/SyscallSysroot";
const std::string kFxguest = A32_FXGUEST_PATH;
const std::string kIrEffect = A32_IR_EFFECT_PATH;
const std::string kArmhfLibs = A32_ARMHF_USERSPACE;

constexpr std::uint16_t kTypeProcess = 512;
constexpr std::uint16_t kTypeStop = 0x7F00;
constexpr int kBlockFrames = 128;
constexpr int kBlocks = 2;

void put16(unsigned char *p, std::uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
void put32(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
void put64(unsigned char *p, std::uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}
std::uint32_t get32(const unsigned char *p) {
    return (std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 | (std::uint32_t)p[3] << 24;
}

// Stream frames:
//   header (48 bytes): "KOVA", version 1.0, header size 48, type, flags 1, payload size,
//                      session 1, message id, correlation 0, sequence
//   PROCESS payload:   graph 7, position, frames (u16), 1 input, 1 output, byte count,
//                      then the float samples
std::vector<unsigned char> header(std::uint16_t type, std::uint32_t payload, std::uint64_t message, std::uint64_t seq) {
    std::vector<unsigned char> h(48, 0);
    std::memcpy(h.data(), "KOVA", 4);
    h[4] = 1;
    put16(&h[6], 48);
    put16(&h[8], type);
    put16(&h[10], 1);
    put32(&h[12], payload);
    put64(&h[16], 1);
    put64(&h[24], message);
    put64(&h[40], seq);
    return h;
}

std::vector<unsigned char> process_frame(std::uint64_t position, const std::vector<float> &samples,
                                         std::uint64_t message, std::uint64_t seq) {
    std::vector<unsigned char> p(40 + 4 * samples.size(), 0);
    put64(&p[0], 7);
    put64(&p[8], position);
    put16(&p[24], (std::uint16_t)samples.size());
    p[26] = 1;
    p[27] = 1;
    put32(&p[32], (std::uint32_t)(4 * samples.size()));
    std::memcpy(&p[40], samples.data(), 4 * samples.size());
    std::vector<unsigned char> f = header(kTypeProcess, (std::uint32_t)p.size(), message, seq);
    f.insert(f.end(), p.begin(), p.end());
    return f;
}

// A 16-bit mono 44.1 kHz WAV of a short decaying response.
void write_ir(const std::string &path) {
    const int n = 64;
    std::vector<unsigned char> w(44 + 2 * n, 0);
    std::memcpy(&w[0], "RIFF", 4);
    put32(&w[4], (std::uint32_t)(36 + 2 * n));
    std::memcpy(&w[8], "WAVEfmt ", 8);
    put32(&w[16], 16);
    put16(&w[20], 1);
    put16(&w[22], 1);
    put32(&w[24], 44100);
    put32(&w[28], 88200);
    put16(&w[32], 2);
    put16(&w[34], 16);
    std::memcpy(&w[36], "data", 4);
    put32(&w[40], (std::uint32_t)(2 * n));
    for (int i = 0; i < n; i++)
        put16(&w[44 + 2 * i], (std::uint16_t)(std::int16_t)std::lround(std::exp(-0.08 * i) * std::cos(0.5 * i) * 30000.0));
    std::ofstream(path, std::ios::binary).write((const char *)w.data(), (std::streamsize)w.size());
}

bool read_exact(int fd, unsigned char *buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0) return false;
        const ssize_t k = ::read(fd, buf + got, n - got);
        if (k <= 0) return false;
        got += (std::size_t)k;
    }
    return true;
}

bool read_frame(int fd, std::vector<unsigned char> &payload) {
    unsigned char h[48];
    if (!read_exact(fd, h, 48)) return false;
    payload.assign(get32(h + 12), 0);
    return payload.empty() || read_exact(fd, payload.data(), payload.size());
}

void send_all(int fd, const std::vector<unsigned char> &b) {
    for (std::size_t done = 0; done < b.size();) {
        const ssize_t k = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (k <= 0) return;
        done += (std::size_t)k;
    }
}

struct StreamRun {
    std::vector<std::uint32_t> samples;
    int replies = 0;
    int status = -1;
    std::string err;
};

// Runs argv under env with the stream socket as standard input and output, and serves it.
StreamRun serve(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                const std::string &err_path) {
    StreamRun r;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return r;
    std::vector<char *> av, ev;
    for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (const std::string &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        FILE *e = std::fopen(err_path.c_str(), "w");
        if (e) ::dup2(fileno(e), 2);
        ::execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    ::close(sv[1]);
    const int sock = sv[0];
    std::vector<unsigned char> payload;
    if (pid > 0 && read_frame(sock, payload)) {  // the readiness status
        for (int b = 0; b < kBlocks; b++) {
            std::vector<float> in(kBlockFrames);
            for (int i = 0; i < kBlockFrames; i++) in[i] = (float)(0.5 * std::sin(0.05 * (b * kBlockFrames + i)));
            send_all(sock, process_frame((std::uint64_t)b * kBlockFrames, in, 100 + b, b + 1));
            if (!read_frame(sock, payload) || payload.size() < 40) break;
            r.replies++;
            for (std::size_t i = 40; i + 4 <= payload.size(); i += 4) r.samples.push_back(get32(&payload[i]));
        }
        send_all(sock, header(kTypeStop, 0, 200, kBlocks + 1));
        (void)read_frame(sock, payload);
    }
    ::close(sock);
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::ifstream in(err_path);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

struct HintLine {
    unsigned long translated, listed;
    int rc;
};

std::vector<HintLine> hint_lines(const std::string &err) {
    std::vector<HintLine> out;
    const std::regex line("sealed code hints ([0-9]+)/([0-9]+) rc=(-?[0-9]+)");
    std::istringstream in(err);
    std::smatch m;
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, m, line)) out.push_back({std::stoul(m[1]), std::stoul(m[2]), std::stoi(m[3])});
    return out;
}

TEST(WorkerHints, fxguest_its_libraries_and_the_effect_are_warmed_up_in_the_real_time_profile_only) {
    for (const std::string &need : {kWorker, kFxguest, kIrEffect, kSyscallSysroot + "/lib/libc.so.6",
                                    kArmhfLibs + "/libstdc++.so.6"})
        if (!fs::exists(need)) GTEST_SKIP() << "cross output missing: " << need;
    if (kQemuAarch64.empty() || !fs::exists(kQemuAarch64)) GTEST_SKIP() << "qemu-aarch64-static is not installed";

    const fs::path root = fs::path(A32_TEST_WORK_DIR) / ("HintSysroot-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(kSyscallSysroot + "/lib", root / "lib", fs::copy_options::recursive);
    fs::copy_file(kArmhfLibs + "/libstdc++.so.6", root / "lib/libstdc++.so.6");
    fs::copy_file(kFxguest, root / "fxguest");
    fs::copy_file(kIrEffect, root / "orvex-veltrix-ir.so");
    fs::permissions(root / "fxguest", fs::perms::owner_all, fs::perm_options::add);
    write_ir((root / "ir.wav").string());

    const std::vector<std::string> argv = {kQemuAarch64, kWorker, "--sysroot", root.string(), (root / "fxguest").string(),
                                           "stream", "--effect", "/orvex-veltrix-ir.so", "--sample-rate", "44100",
                                           "--channels", "1", "--block-frames", std::to_string(kBlockFrames),
                                           "--timeout-ms", "600000", "--file", "0=/ir.wav"};
    auto run = [&](const char *period) {
        return serve(argv,
                     {"PATH=/usr/bin:/bin", "TARVO_STATS=1", "TARVO_EXEC_EMULATOR=" + kQemuAarch64,
                      "ORVEX_NATIVE_ARM_PERIOD_FRAMES=" + std::string(period), "ORVEX_NATIVE_ARM_SAMPLE_RATE=44100"},
                     (root / "worker.err").string());
    };
    const StreamRun warm = run("128");
    const StreamRun plain = run("256");
    fs::remove_all(root);

    ASSERT_EQ(kBlocks, warm.replies) << warm.err;
    EXPECT_EQ(0, warm.status) << warm.err;
    const std::vector<HintLine> lines = hint_lines(warm.err);
    ASSERT_EQ(6u, lines.size()) << "fxguest, libstdc++, libm, libgcc_s, libc and the effect:\n" << warm.err;
    for (const HintLine &l : lines) {
        // the first hint is tried before any of the budget has gone
        EXPECT_GE(l.translated, 1u) << warm.err;
        EXPECT_LE(l.translated, l.listed);
        EXPECT_EQ(0, l.rc);
    }
    EXPECT_NE(std::string::npos, warm.err.find("[tarvo stats] blocks_compiled=")) << warm.err;

    ASSERT_EQ(kBlocks, plain.replies) << plain.err;
    EXPECT_EQ(0, plain.status) << plain.err;
    EXPECT_TRUE(hint_lines(plain.err).empty()) << plain.err;
    EXPECT_EQ(plain.samples, warm.samples) << "the warm-up changes nothing but when blocks are translated";
    EXPECT_EQ((std::size_t)kBlocks * kBlockFrames, warm.samples.size());
}

}  // namespace
