// End to end: the armhf effect host fxguest with the impulse-response effect, run by the
// worker on the reference interpreter and in the lock-step differential mode (the worker
// under qemu-aarch64), serves a stream
// peer block by block and gives the same samples as fxguest under qemu-arm. The sysroot
// is the system call corpus's (Debian's armhf loader and C library) with libstdc++,
// fxguest, the effect and a small impulse response copied in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kWorker = A32_WORKER_PATH;
const std::string kQemuAarch64 = A32_QEMU_AARCH64;
const std::string kQemuArm = A32_QEMU_ARM;
const std::string kSyscallSysroot = std::string(A32_SYSCALL_PROGRAMS_DIR) + "/SyscallSysroot";
const std::string kFxguest = A32_FXGUEST_PATH;
const std::string kIrEffect = A32_IR_EFFECT_PATH;
const std::string kArmhfLibs = A32_ARMHF_USERSPACE;

constexpr std::uint16_t kTypeProcess = 512;
constexpr std::uint16_t kTypeStop = 0x7F00;
constexpr int kBlockFrames = 64;
constexpr int kBlocks = 4;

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

// A 48-byte request header: "KOVA" 1.0, session 1, no correlation.
std::vector<unsigned char> header(std::uint16_t type, std::uint32_t payload, std::uint64_t message, std::uint64_t seq) {
    std::vector<unsigned char> h(48, 0);
    std::memcpy(h.data(), "KOVA", 4);
    h[4] = 1;
    h[5] = 0;
    put16(&h[6], 48);
    put16(&h[8], type);
    put16(&h[10], 1);
    put32(&h[12], payload);
    put64(&h[16], 1);
    put64(&h[24], message);
    put64(&h[40], seq);
    return h;
}

// A mono PROCESS frame of float samples without control events.
std::vector<unsigned char> process_frame(std::uint64_t position, const std::vector<float> &samples,
                                         std::uint64_t message, std::uint64_t seq) {
    std::vector<unsigned char> p(40 + 4 * samples.size(), 0);
    put64(&p[0], 7);
    put64(&p[8], position);
    put16(&p[24], (std::uint16_t)samples.size());
    p[26] = 1;
    p[27] = 1;
    put32(&p[32], (std::uint32_t)(4 * samples.size()));
    for (std::size_t i = 0; i < samples.size(); i++) {
        std::uint32_t b;
        std::memcpy(&b, &samples[i], 4);
        put32(&p[40 + 4 * i], b);
    }
    std::vector<unsigned char> f = header(kTypeProcess, (std::uint32_t)p.size(), message, seq);
    f.insert(f.end(), p.begin(), p.end());
    return f;
}

// A 16-bit mono 48 kHz WAV of a short decaying response.
void write_ir(const std::string &path) {
    const int n = 96;
    std::vector<unsigned char> w(44 + 2 * n, 0);
    std::memcpy(&w[0], "RIFF", 4);
    put32(&w[4], (std::uint32_t)(36 + 2 * n));
    std::memcpy(&w[8], "WAVEfmt ", 8);
    put32(&w[16], 16);
    put16(&w[20], 1);
    put16(&w[22], 1);
    put32(&w[24], 48000);
    put32(&w[28], 96000);
    put16(&w[32], 2);
    put16(&w[34], 16);
    std::memcpy(&w[36], "data", 4);
    put32(&w[40], (std::uint32_t)(2 * n));
    for (int i = 0; i < n; i++) {
        const double v = std::exp(-0.05 * i) * std::cos(0.7 * i) * (i % 3 == 1 ? -0.6 : 0.9);
        put16(&w[44 + 2 * i], (std::uint16_t)(std::int16_t)std::lround(v * 32000.0));
    }
    std::ofstream(path, std::ios::binary).write((const char *)w.data(), (std::streamsize)w.size());
}

struct StreamRun {
    std::vector<std::uint32_t> samples;  // result sample bits, all blocks in order
    int replies = 0;
    int status = -1;  // exit status, or 128 + signal
    std::string err;
};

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
    std::size_t done = 0;
    while (done < b.size()) {
        const ssize_t k = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (k <= 0) return;
        done += (std::size_t)k;
    }
}

// Runs argv with the stream socket as its standard input and output and serves it.
StreamRun serve(const std::vector<std::string> &argv, const std::string &err_path) {
    StreamRun r;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return r;
    std::vector<char *> av;
    for (const std::string &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(sv[1], 0);
        ::dup2(sv[1], 1);
        FILE *e = std::fopen(err_path.c_str(), "w");
        if (e) ::dup2(fileno(e), 2);
        ::execv(av[0], av.data());
        _exit(127);
    }
    ::close(sv[1]);
    const int sock = sv[0];
    std::vector<unsigned char> payload;
    if (pid > 0 && read_frame(sock, payload)) {  // the readiness status
        for (int b = 0; b < kBlocks; b++) {
            std::vector<float> in(kBlockFrames);
            for (int i = 0; i < kBlockFrames; i++)
                in[i] = (float)(0.5 * std::sin(0.031 * (b * kBlockFrames + i)) + (i == 3 ? 0.25 : 0.0));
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
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::ifstream in(err_path);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

}  // namespace

TEST(WorkerStream, fxguest_serves_the_impulse_response_effect_like_qemu_arm_interpreted_and_in_lock_step) {
    for (const std::string &need : {kWorker, kFxguest, kIrEffect, kSyscallSysroot + "/lib/libc.so.6"})
        if (!fs::exists(need)) GTEST_SKIP() << "cross output missing: " << need;
    if (kQemuAarch64.empty() || kQemuArm.empty()) GTEST_SKIP() << "qemu-aarch64-static or qemu-arm-static missing";
    if (!fs::exists(kArmhfLibs + "/libstdc++.so.6")) GTEST_SKIP() << "no armhf libstdc++ in " << kArmhfLibs;

    const fs::path root = fs::path(A32_TEST_WORK_DIR) / ("StreamSysroot-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::copy(kSyscallSysroot + "/lib", root / "lib", fs::copy_options::recursive);
    fs::copy_file(kArmhfLibs + "/libstdc++.so.6", root / "lib/libstdc++.so.6");
    fs::copy_file(kFxguest, root / "fxguest");
    fs::copy_file(kIrEffect, root / "orvex-veltrix-ir.so");
    fs::permissions(root / "fxguest", fs::perms::owner_all, fs::perm_options::add);
    write_ir((root / "ir.wav").string());

    // The worker sees the sysroot as its root and takes guest paths; qemu-arm takes host
    // paths (its -L prefix covers the loader and libraries only).
    auto stream_args = [&](const std::string &prefix) {
        return std::vector<std::string>{"stream", "--effect", prefix + "/orvex-veltrix-ir.so", "--sample-rate",
                                        "44100", "--channels", "1", "--block-frames", std::to_string(kBlockFrames),
                                        "--timeout-ms", "600000", "--file", "0=" + prefix + "/ir.wav"};
    };
    std::vector<std::string> ref_argv = {kQemuArm, "-L", root.string(), (root / "fxguest").string()};
    const std::vector<std::string> ref_args = stream_args(root.string()), our_args = stream_args("");
    ref_argv.insert(ref_argv.end(), ref_args.begin(), ref_args.end());
    const StreamRun ref = serve(ref_argv, (root / "ref.err").string());
    ASSERT_EQ(kBlocks, ref.replies) << "reference run under qemu-arm failed:\n" << ref.err;
    ASSERT_EQ(0, ref.status) << ref.err;

    // the interpreter alone, and the interpreter and the translator in lock-step (any
    // divergence ends that run before its replies)
    for (const char *engine : {"--interp", "--difftest"}) {
        SCOPED_TRACE(engine);
        std::vector<std::string> our_argv = {kQemuAarch64, kWorker, engine, "--sysroot", root.string(),
                                             (root / "fxguest").string()};
        our_argv.insert(our_argv.end(), our_args.begin(), our_args.end());
        const StreamRun ours = serve(our_argv, (root / "ours.err").string());
        EXPECT_EQ(kBlocks, ours.replies) << ours.err;
        EXPECT_EQ(0, ours.status) << ours.err;
        EXPECT_EQ(std::string::npos, ours.err.find("DIVERGENCE")) << ours.err;
        ASSERT_EQ(ref.samples.size(), ours.samples.size());
        ASSERT_EQ((std::size_t)kBlocks * kBlockFrames, ours.samples.size());
        bool nonzero = false;
        for (std::size_t i = 0; i < ref.samples.size(); i++) {
            ASSERT_EQ(ref.samples[i], ours.samples[i]) << "sample " << i;
            nonzero |= (ref.samples[i] & 0x7fffffffu) != 0;
        }
        EXPECT_TRUE(nonzero) << "the effect answered silence";
    }
    fs::remove_all(root);
}
