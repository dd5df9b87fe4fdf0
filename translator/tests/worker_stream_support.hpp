// Serving a worker's stream from a test: the worker (or fxguest under an emulator) takes
// the stream socket as its standard input and output; the test sends PROCESS frames of a
// mono signal block by block and keeps the result samples.
//   header (48 bytes): "KOVA", version 1.0, header size 48, type, flags 1, payload size,
//                      session 1, message id, correlation 0, sequence
//   PROCESS payload:   graph 7, position, frames (u16), 1 input, 1 output, byte count,
//                      then the float samples
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace a32_stream_test {

constexpr std::uint16_t kTypeProcess = 512;
constexpr std::uint16_t kTypeStop = 0x7F00;

// A frame may take minutes to come when the interpreter and the translator run in
// lock-step under an emulator on a loaded machine; the bound only ends a worker that hangs.
// Workers are given the same effect-call limit (--timeout-ms).
constexpr int kFrameWaitMs = 600000;

inline void put16(unsigned char *p, std::uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
inline void put32(unsigned char *p, std::uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}
inline void put64(unsigned char *p, std::uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}
inline std::uint32_t get32(const unsigned char *p) {
    return (std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 | (std::uint32_t)p[3] << 24;
}

inline std::vector<unsigned char> header(std::uint16_t type, std::uint32_t payload, std::uint64_t message,
                                         std::uint64_t seq) {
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

// A mono PROCESS frame of float samples without control events.
inline std::vector<unsigned char> process_frame(std::uint64_t position, const std::vector<float> &samples,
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

// A 16-bit mono WAV holding the given response (values in [-1, 1]).
inline void write_wav16(const std::string &path, std::uint32_t sample_rate, const std::vector<double> &response) {
    const std::uint32_t n = (std::uint32_t)response.size();
    unsigned char h[44] = {};
    std::memcpy(&h[0], "RIFF", 4);
    put32(&h[4], 36 + 2 * n);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put32(&h[16], 16);
    put16(&h[20], 1);
    put16(&h[22], 1);
    put32(&h[24], sample_rate);
    put32(&h[28], 2 * sample_rate);
    put16(&h[32], 2);
    put16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], 2 * n);
    std::vector<unsigned char> w(h, h + sizeof h);
    for (double v : response) {
        unsigned char s[2];
        put16(s, (std::uint16_t)(std::int16_t)std::lround(v * 32000.0));
        w.insert(w.end(), s, s + 2);
    }
    std::ofstream(path, std::ios::binary).write((const char *)w.data(), (std::streamsize)w.size());
}

inline bool read_exact(int fd, unsigned char *buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kFrameWaitMs) <= 0) return false;
        const ssize_t k = ::read(fd, buf + got, n - got);
        if (k <= 0) return false;
        got += (std::size_t)k;
    }
    return true;
}

inline bool read_frame(int fd, std::vector<unsigned char> &payload) {
    unsigned char h[48];
    if (!read_exact(fd, h, 48)) return false;
    payload.assign(get32(h + 12), 0);
    return payload.empty() || read_exact(fd, payload.data(), payload.size());
}

inline void send_all(int fd, const std::vector<unsigned char> &b) {
    for (std::size_t done = 0; done < b.size();) {
        const ssize_t k = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (k <= 0) return;
        done += (std::size_t)k;
    }
}

struct StreamRun {
    std::vector<std::uint32_t> samples;  // result sample bits, all blocks in order
    int replies = 0;
    int status = -1;  // exit status, or 128 + signal
    std::string err;
};

struct StreamPlan {
    int blocks = 4;
    int block_frames = 64;
    std::function<float(int)> input;  // sample at a frame index
};

// Runs argv (under env, or this process's environment when env is empty) with the stream
// socket as its standard input and output, its standard error in err_path, and serves
// it: the readiness frame, then each block and its reply, then STOP.
inline StreamRun serve(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       const std::string &err_path, const StreamPlan &plan) {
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
        ::execve(av[0], av.data(), env.empty() ? environ : ev.data());
        _exit(127);
    }
    ::close(sv[1]);
    const int sock = sv[0];
    std::vector<unsigned char> payload;
    if (pid > 0 && read_frame(sock, payload)) {  // the readiness status
        for (int b = 0; b < plan.blocks; b++) {
            std::vector<float> in((std::size_t)plan.block_frames);
            for (int i = 0; i < plan.block_frames; i++) in[(std::size_t)i] = plan.input(b * plan.block_frames + i);
            send_all(sock, process_frame((std::uint64_t)b * (std::uint64_t)plan.block_frames, in, 100 + b, b + 1));
            if (!read_frame(sock, payload) || payload.size() < 40) break;
            r.replies++;
            for (std::size_t i = 40; i + 4 <= payload.size(); i += 4) r.samples.push_back(get32(&payload[i]));
        }
        send_all(sock, header(kTypeStop, 0, 200, (std::uint64_t)plan.blocks + 1));
        (void)read_frame(sock, payload);
    }
    ::close(sock);
    int st = 0;
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::ifstream in(err_path);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

}  // namespace a32_stream_test
