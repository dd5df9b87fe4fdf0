/*
 * Turns a worker's configuration into what its launch needs: the bytes of an input file read under
 * a size check, a sandbox profile as one string, and the argument and environment lists. The
 * functions share no state and start no process; they return values, and a bad input leaves as an
 * exception. The profile text and the control arguments are built first, because both are handed
 * to the function that assembles the argument list.
 */
#include <algorithm>
#include "native_arm/worker_launch.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "native_arm/controls.hpp"
#include "native_arm/texts.hpp"

namespace orvex::service::native_arm::detail {
namespace {

// Owns the descriptor so that a throw or a cancellation after the open still closes it. It is not
// copyable because two owners would close the same number twice.
class FileCloser {
public:
    explicit FileCloser(int fd) : fd_(fd) {}
    ~FileCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

private:
    int fd_;
};

// The longest single read while a cancel callback is set. A 3 MiB file then takes at least three
// reads, with the callback asked before each; without a callback one read may ask for the whole
// rest.
constexpr std::size_t kCancelableReadBytes = 1048576;

}  // namespace

std::vector<std::uint8_t> read_input(const std::string& path, std::uint64_t size, std::uint64_t limit,
                                     const CancelCallback& cancel) {
    check_cancel(cancel);
    // Checked before the open, so the allocation further down is bounded by `limit`.
    if (size < 1 || size > limit) throw std::runtime_error(text::invalid_input_size);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(text::unexpected_input);
    FileCloser closer(fd);
    struct stat st {};
    // The check looks at the open descriptor and not at the path again, so the file that was
    // measured is the file that is read, even if the name is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) != size) {
        throw std::runtime_error(text::unexpected_input);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 0);
    std::size_t got = 0;
    while (got < bytes.size()) {
        check_cancel(cancel);
        std::size_t ask = bytes.size() - got;
        if (cancel && ask > kCancelableReadBytes) ask = kCancelableReadBytes;
        const ssize_t n = ::read(fd, bytes.data() + got, ask);
        if (n < 0 && errno == EINTR) continue;
        // A read of zero bytes means the file became shorter after its size was checked.
        if (n <= 0) throw std::runtime_error(text::truncated_input);
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::string quote(std::string_view path) {
    std::string out = "\"";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80) throw std::runtime_error(text::invalid_sandbox_path);
        // The path a"b comes out as "a\"b", so a quote inside a name does not end the literal
        // early.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string sandbox_profile(const std::string& helper, const std::string& sysroot, const std::string& directory) {
    const std::string h = quote(helper);
    const std::string s = quote(sysroot);
    const std::string d = quote(directory);
    std::string p;
    p += "(version 1)(deny default)(deny network*)(deny process-fork)";
    p += "(allow process-exec (literal " + h + "))";
    p += "(allow signal (target self))(allow sysctl-read)";
    // On macOS /tmp is a link to /private/tmp, so looking up a path below it needs the metadata of
    // both names.
    p += "(allow file-read-metadata (literal \"/\") (literal \"/tmp\") (literal \"/private/tmp\"))";
    p += "(allow file-read-data (literal \"/\"))";
    p += "(allow file-read* (subpath \"/System/Library\") (subpath \"/usr/lib\") "
         "(literal \"/System/Volumes/Preboot/Cryptexes/OS\") "
         "(subpath \"/System/Volumes/Preboot/Cryptexes/OS/System/Library\") "
         "(subpath \"/System/Volumes/Preboot/Cryptexes/OS/usr/lib\") (literal \"/dev/null\") "
         "(literal \"/dev/urandom\") (literal " +
         h + ") (subpath " + s + ") (subpath " + d + "))";
    p += "(allow file-map-executable (subpath \"/System/Library\") (subpath \"/usr/lib\") "
         "(subpath \"/System/Volumes/Preboot/Cryptexes/OS/System/Library\") "
         "(subpath \"/System/Volumes/Preboot/Cryptexes/OS/usr/lib\"))";
    p += "(allow file-write* (literal \"/dev/null\"))";
    return p;
}

std::vector<std::string> control_arguments(const appliance::LiveEffectOptions& options) {
    Controls initial;
    initial.set(options.control_mapping, options.knobs, options.switches, options.stomp, std::nullopt);
    std::vector<std::string> args;
    for (std::size_t i = 0; i < initial.knobs.size(); ++i) {
        // Unset entries are skipped but keep their index: with knob 2 alone set, the argument
        // starts with "2=".
        if (!initial.knobs[i]) continue;
        char value[64];
        const int n = std::snprintf(value, sizeof value, "%.9g", static_cast<double>(*initial.knobs[i]));
        // snprintf returns the length the full text needs, so a result of 64 or more means the
        // value was cut.
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof value) throw std::runtime_error(text::cannot_encode_control);
        args.emplace_back("--knob");
        args.push_back(std::to_string(i) + "=" + value);
    }
    for (std::size_t i = 0; i < initial.switches.size(); ++i) {
        if (!initial.switches[i]) continue;
        args.emplace_back("--switch");
        args.push_back(std::to_string(i) + "=" + std::to_string(*initial.switches[i]));
    }
    args.emplace_back("--stomp");
    args.push_back(std::to_string(options.stomp));
    return args;
}

std::vector<std::string> worker_arguments(const NativeArmHelper& helper, const std::string& profile,
                                          const std::string& guest_effect, std::uint16_t block_frames,
                                          const std::vector<std::string>& extra,
                                          std::chrono::milliseconds start_limit) {
    constexpr long long kEffectCallMs = 2000;
    constexpr long long kLongestEffectCallMs = 86400000;
    // Under an emulator a start limit of 30000 ms gives 30000, one of 500 ms gives 2000, and
    // anything above a day is cut to 86400000. Without an emulator the result is 2000 whatever the
    // limit.
    const long long effect_call_ms =
        helper.emulator.empty() ? kEffectCallMs
                                : std::min(kLongestEffectCallMs, std::max(kEffectCallMs, static_cast<long long>(start_limit.count())));
    std::vector<std::string> args{helper.sandbox_launcher.string()};
    if (!helper.emulator.empty()) {
        args.emplace_back("--emulator");
        args.push_back(helper.emulator.string());
    }
    const std::string sysroot = helper.sysroot.string();
    std::string guest = sysroot;
    // "/a" and "/a/" both lead to "/a/work/fxguest".
    if (guest.empty() || guest.back() != '/') guest += '/';
    guest += "work/fxguest";
    // The order is positional: the launcher's options stand before the helper, the helper's before
    // the guest program, and what follows the guest path is for the guest. That is why `extra` is
    // appended last.
    for (std::string arg : {std::string("-p"), profile, helper.helper_path.string(), helper.translator_engine,
                            std::string("--sysroot"), sysroot, guest, std::string("stream"), std::string("--effect"),
                            guest_effect, std::string("--sample-rate"), std::string("44100"),
                            std::string("--channels"), std::string("1"), std::string("--block-frames"),
                            std::to_string(block_frames), std::string("--timeout-ms"), std::to_string(effect_call_ms)}) {
        args.push_back(std::move(arg));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::vector<std::string> worker_environment(const std::string& directory, std::uint16_t block_frames) {
    std::vector<std::string> env{"HOME=" + directory, "TMPDIR=" + directory, "PATH=/usr/bin:/bin", "LANG=C",
                                 "LC_ALL=C"};
    if (block_frames == 128) {
        env.emplace_back("ORVEX_NATIVE_ARM_PERIOD_FRAMES=128");
        env.emplace_back("ORVEX_NATIVE_ARM_SAMPLE_RATE=44100");
    }
    return env;
}

}  // namespace orvex::service::native_arm::detail
