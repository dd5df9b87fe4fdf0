// A stand-in for the translator running fxguest in stream mode: it takes the worker's
// command line (engine option, --sysroot DIR, the guest program, then fxguest's stream
// options) and speaks the guest's side of the stream on descriptors 0 and 1.
//
// The "effect" it loads is a script of key=value lines that chooses its behaviour:
//   status=ready|error|none|exit   readiness (none: never answers; exit: ends at once)
//   profile=direct_cpp_v2          the reported effect ABI
//   max_frames=256                 the announced maximum block frames
//   code=, exit_code=, message=    the error object of an "error" status
//   fault=repeat_id|bad_correlation|nan|oversized|hang|close|wrong_bypass
//   fault_block=1                  the block (sequence) the fault hits
//   stop=normal|ignore             how STOP is answered
//   exit_after_blocks=N            end after answering N blocks
//   expect_env=N                   refuse readiness unless the environment has N entries
//   check_isolation=1              refuse readiness unless descriptor 2 is /dev/null, no
//                                  descriptor above 2 is open, and the sandbox holds
//                                  (no file outside its rules, no socket, no fork)
// A file asset (--file SLOT=PATH) holding such lines overrides the effect's keys.
// Audio follows the gain test effect: out = in * (1 + 2 * knob0), negated when switch 0
// is 2; bypassed blocks pass unchanged.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t get64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get32(p)) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}

bool read_all(int fd, unsigned char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t k = ::read(fd, p + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

void write_all(int fd, const unsigned char* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t k = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) std::_Exit(3);
        done += static_cast<std::size_t>(k);
    }
}

void send_frame(std::uint16_t type, std::uint16_t flags, std::uint64_t session, std::uint64_t message,
                std::uint64_t correlation, std::uint64_t sequence, const std::string& payload,
                std::uint32_t claimed_bytes) {
    std::vector<unsigned char> f(48 + payload.size(), 0);
    std::memcpy(f.data(), "KOVA", 4);
    f[4] = 1;
    f[5] = 0;
    put16(&f[6], 48);
    put16(&f[8], type);
    put16(&f[10], flags);
    put32(&f[12], claimed_bytes);
    put64(&f[16], session);
    put64(&f[24], message);
    put64(&f[32], correlation);
    put64(&f[40], sequence);
    std::memcpy(f.data() + 48, payload.data(), payload.size());
    write_all(1, f.data(), f.size());
}

void send_status(std::uint16_t flags, std::uint64_t session, std::uint64_t message, std::uint64_t correlation,
                 std::uint64_t sequence, const std::string& json) {
    send_frame(0x7F01, flags, session, message, correlation, sequence, json, static_cast<std::uint32_t>(json.size()));
}

std::map<std::string, std::string> read_script(const std::string& path) {
    std::map<std::string, std::string> script;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) script[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return script;
}

std::string get(const std::map<std::string, std::string>& m, const std::string& key, const std::string& fallback) {
    const auto it = m.find(key);
    return it == m.end() ? fallback : it->second;
}

std::string error_status(const std::string& code, const std::string& exit_code, const std::string& message) {
    return "{\"error\":{\"code\":\"" + code + "\",\"exit_code\":" + exit_code + ",\"message\":\"" + message +
           "\"},\"operation\":\"stream\",\"schema_version\":1,\"status\":\"error\"}";
}

// Empty when the process is isolated as a worker must be; else what leaked.
std::string isolation_fault() {
    struct stat err {}, null {};
    if (::fstat(2, &err) != 0 || ::stat("/dev/null", &null) != 0 || err.st_rdev != null.st_rdev ||
        !S_ISCHR(err.st_mode)) {
        return "stderr_not_null";
    }
    for (int fd = 3; fd < 256; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) return "descriptor_leak_" + std::to_string(fd);
    }
    const int outside = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
    if (outside >= 0) return "file_outside_rules_readable";
    const int written = ::open("/tmp/orvex-native-arm-fake-write", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (written >= 0) return "file_outside_rules_writable";
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0) return "socket_allowed";
    const pid_t child = ::fork();
    if (child == 0) std::_Exit(0);
    if (child > 0) {
        ::waitpid(child, nullptr, 0);
        return "fork_allowed";
    }
    return "";
}

std::uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    // engine option, --sysroot DIR, guest program, "stream", options...
    if (argc < 6 || std::strcmp(argv[2], "--sysroot") != 0 || std::strcmp(argv[5], "stream") != 0) return 2;
    std::string effect;
    std::vector<std::string> assets;
    float knob0 = 0.5f;
    int switch0 = 1;
    unsigned block_frames = 0;
    for (int i = 6; i + 1 < argc; ++i) {
        const std::string a = argv[i];
        const std::string v = argv[i + 1];
        if (a == "--effect") effect = v;
        if (a == "--file" && v.find('=') != std::string::npos) assets.push_back(v.substr(v.find('=') + 1));
        if (a == "--block-frames") block_frames = static_cast<unsigned>(std::stoul(v));
        if (a == "--knob" && v.rfind("0=", 0) == 0) knob0 = std::stof(v.substr(2));
        if (a == "--switch" && v.rfind("0=", 0) == 0) switch0 = std::stoi(v.substr(2));
    }
    auto script = read_script(effect);
    for (const std::string& asset : assets) {
        for (const auto& [key, value] : read_script(asset)) script[key] = value;
    }
    const std::string status = get(script, "status", "ready");
    if (status == "exit") return 40;

    std::uint64_t message = 1;
    if (status == "none") {
        unsigned char sink[256];
        while (::read(0, sink, sizeof sink) > 0) {
        }
        return 0;
    }
    std::string refusal;
    if (script.count("expect_env")) {
        std::size_t n = 0;
        for (char** e = environ; *e != nullptr; ++e) ++n;
        if (std::to_string(n) != get(script, "expect_env", "")) refusal = "environment_has_" + std::to_string(n);
    }
    if (refusal.empty() && get(script, "check_isolation", "0") == "1") refusal = isolation_fault();
    if (!refusal.empty()) {
        send_status(4, 0, message++, 0, 0, error_status(refusal, "70", refusal));
        return 70;
    }
    if (status == "error") {
        send_status(4, 0, message++, 0, 0,
                    error_status(get(script, "code", "effect_initialization_exception"), get(script, "exit_code", "40"),
                                 get(script, "message", "refused")));
        return 40;
    }
    send_status(4, 0, message++, 0, 0,
                "{\"abi\":{\"dsp_version\":\"2.1.0\",\"legacy_dispatch\":false,\"profile\":\"" +
                    get(script, "profile", "direct_cpp_v2") +
                    "\"},\"operation\":\"stream\",\"protocol\":{\"magic\":\"KOVA\",\"major\":1,"
                    "\"maximum_block_frames\":" +
                    get(script, "max_frames", "256") +
                    ",\"maximum_events\":64,\"minor\":0},\"schema_version\":1,\"status\":\"ready\"}");

    const std::uint64_t exit_after = std::stoull(get(script, "exit_after_blocks", "0"));
    const std::string fault = get(script, "fault", "");
    const std::uint64_t fault_block = std::stoull(get(script, "fault_block", "1"));
    bool bypass = false;
    std::uint64_t blocks = 0;
    unsigned char header[48];
    std::vector<unsigned char> payload(4096);
    for (;;) {
        if (!read_all(0, header, 48)) return 0;
        const std::uint16_t type = get16(header + 8);
        const std::uint32_t bytes = get32(header + 12);
        const std::uint64_t session = get64(header + 16);
        const std::uint64_t request = get64(header + 24);
        const std::uint64_t sequence = get64(header + 40);
        if (bytes > payload.size() || !read_all(0, payload.data(), bytes)) return 10;
        if (type == 0x7F00) {
            if (get(script, "stop", "normal") == "ignore") {
                while (::read(0, payload.data(), payload.size()) > 0) {
                }
                return 0;
            }
            send_status(2, session, message++, request, sequence,
                        "{\"blocks\":" + std::to_string(blocks) +
                            ",\"operation\":\"stream\",\"schema_version\":1,\"status\":\"stopped\"}");
            return 0;
        }
        if (type != 512 || bytes < 44) return 10;
        const unsigned char* p = payload.data();
        const std::uint16_t frames = get16(p + 24);
        const std::uint16_t events = get16(p + 28);
        if (frames == 0 || frames > block_frames || 40u + 12u * events + 4u * frames != bytes) return 10;
        for (std::uint16_t e = 0; e < events; ++e) {
            const unsigned char* ev = p + 40 + 12 * e;
            const std::uint32_t value = get32(ev + 4);
            switch (ev[2]) {
                case 1:
                    if (ev[3] == 0) std::memcpy(&knob0, &value, sizeof knob0);
                    break;
                case 2:
                    if (ev[3] == 0) switch0 = static_cast<int>(value);
                    break;
                case 4:
                    bypass = value != 0;
                    break;
                default:
                    break;
            }
        }
        ++blocks;
        const bool faulty = sequence == fault_block;
        if (faulty && fault == "hang") {
            while (::read(0, payload.data(), payload.size()) > 0) {
            }
            return 0;
        }
        if (faulty && fault == "close") return 0;
        float gain = 1.0f + 2.0f * knob0;
        if (switch0 == 2) gain = -gain;
        std::string result(40 + 4u * frames, '\0');
        auto* r = reinterpret_cast<unsigned char*>(result.data());
        put64(r, get64(p));
        put64(r + 8, get64(p + 8));
        put64(r + 16, now_ns());
        put16(r + 24, frames);
        r[26] = 1;
        r[27] = 1;
        r[28] = (bypass != (faulty && fault == "wrong_bypass")) ? 1 : 0;
        put32(r + 32, 4u * frames);
        const unsigned char* in = p + 40 + 12 * events;
        for (unsigned i = 0; i < frames; ++i) {
            float x;
            const std::uint32_t bits = get32(in + 4 * i);
            std::memcpy(&x, &bits, sizeof x);
            float y = bypass ? x : x * gain;
            if (faulty && fault == "nan" && i == 1) y = std::nanf("");
            std::uint32_t out;
            std::memcpy(&out, &y, sizeof out);
            put32(r + 40 + 4 * i, out);
        }
        std::uint64_t id = message++;
        if (faulty && fault == "repeat_id") id = message - 2;
        const std::uint64_t correlation = faulty && fault == "bad_correlation" ? request + 1 : request;
        const std::uint32_t claimed = faulty && fault == "oversized" ? 4097u : static_cast<std::uint32_t>(result.size());
        send_frame(513, 2, session, id, correlation, sequence, result, claimed);
        if (blocks == exit_after) return 0;
    }
}
