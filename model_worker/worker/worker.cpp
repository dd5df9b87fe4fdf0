#include "worker.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "catalog/sha256.hpp"
#include "desktop_nam.hpp"
#include "kvnm.hpp"
#include "platform/private_temp.hpp"
#include "platform/realtime_policy.hpp"
#include "platform/sandbox.hpp"
#include "transport.hpp"

#ifndef ORVEX_MODEL_WORKER_PROBE
#define ORVEX_MODEL_WORKER_PROBE 0
#endif
#if ORVEX_MODEL_WORKER_PROBE
#include "probe.hpp"
#endif

namespace orvex::model_worker {

namespace nm = service::native_model;

namespace {

// Failure stages; the exit status is 64 plus the code.
enum Stage : int {
    kStartup = 1,
    kStaging = 2,
    kSandbox = 3,
    kAssetCheck = 4,
    kBuild = 5,
    kLoop = 6,
    kFirstHeader = 7,
    kLoadPayload = 8,
    kCoreLimit = 10,
    kDescriptorLimit = 11,
    kProcessLimit = 12,
    kFileSizeLimit = 13,
};

constexpr std::size_t kCopyChunk = 65536;

// The staged asset and its directory; releasing removes the file, then the directory.
struct PrivateAsset {
    std::string directory;
    std::string asset;
    void release() noexcept {
        if (!asset.empty()) ::unlink(asset.c_str());
        if (!directory.empty()) ::rmdir(directory.c_str());
        asset.clear();
        directory.clear();
    }
};

bool lower_hex(const std::string& s) {
    if (s.size() != nm::kDigestChars) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool private_dir_name_ok(const std::string& name) {
    if (name.size() != nm::kPrivateDirNameBytes || name.compare(0, nm::kPrivateDirPrefix.size(), nm::kPrivateDirPrefix) != 0) {
        return false;
    }
    for (std::size_t i = nm::kPrivateDirPrefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

// A directory of the effective user that no one else may enter (links are not followed).
bool private_folder(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

void limit(int resource, rlim_t value) {
    const rlimit l{value, value};
    nm::need(::setrlimit(resource, &l) == 0);
}

void write_all(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        nm::need(n > 0);
        done += static_cast<std::size_t>(n);
    }
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The real-time policy for 128-frame periods at 44100 Hz; true when applied.
bool apply_realtime_policy() {
    platform::Timebase tb;
    if (!platform::timebase_info(tb) || tb.numer == 0 || tb.denom == 0) return false;
    const auto units = [&](std::uint64_t ns) { return ns * tb.denom / tb.numer; };
    const std::uint64_t computation = units(800000);
    const std::uint64_t constraint = units(2300000);
    const std::uint64_t period = units(2902494);
    if (!(static_cast<std::uint64_t>(tb.denom) * 800000 >= tb.numer) || !(computation < constraint) ||
        period > UINT32_MAX || !(constraint < period)) {
        return false;
    }
    if (!platform::raise_to_user_interactive()) return false;
    if (platform::set_time_constraint_policy(static_cast<std::uint32_t>(period), static_cast<std::uint32_t>(computation),
                                             static_cast<std::uint32_t>(constraint), true)) {
        return true;
    }
    platform::lower_to_default();
    return false;
}

void apply_controls(dsp& effect, const nm::Controls& c) {
    for (int i = 0; i < 10; ++i) effect.setKnob(i, c.knobs[i]);
    for (int i = 0; i < 5; ++i) effect.setSwitch(i, static_cast<dsp::SWITCH_STATE>(c.switches[i]));
    effect.setStompSwitch(static_cast<dsp::SWITCH_STATE>(c.stomp));
}

std::vector<std::uint8_t> read_staged(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    nm::need(fd >= 0);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
        static_cast<std::uint64_t>(st.st_size) > nm::kMaxAssetBytes) {
        ::close(fd);
        nm::fail();
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    nm::need(done == bytes.size());
    return bytes;
}

}  // namespace

int run(int argc) {
    int stage = kStartup;
    std::optional<std::uint64_t> reply_sequence;  // where an error reply goes, once known
    PrivateAsset staged;
    try {
        // 1. Confinement of the process itself.
        nm::need(argc == 1);
        const uid_t real = ::getuid();
        nm::need(real >= 500 && real == ::geteuid());
        stage = kCoreLimit;
        limit(RLIMIT_CORE, 0);
        stage = kDescriptorLimit;
        limit(RLIMIT_NOFILE, 32);
        stage = kProcessLimit;
        limit(RLIMIT_NPROC, 0);
        stage = kFileSizeLimit;
        limit(RLIMIT_FSIZE, nm::kMaxAssetBytes);

        // 2. The link and its first request. Sends never raise SIGPIPE (MSG_NOSIGNAL), and
        // the signal is ignored besides.
        stage = kFirstHeader;
        int type = 0;
        socklen_t type_size = sizeof type;
        nm::need(::getsockopt(kLinkDescriptor, SOL_SOCKET, SO_TYPE, &type, &type_size) == 0 && type == SOCK_STREAM);
        nm::need(std::signal(SIGPIPE, SIG_IGN) != SIG_ERR);
        LinkReader link(kLinkDescriptor);
        const nm::Header first = nm::parse_header(link.header());
        nm::need(first.command == static_cast<std::uint32_t>(nm::Command::load) && first.sequence == 1);

        stage = kLoadPayload;
        reply_sequence = 1;
        const nm::LoadRequest load = nm::read_load_request(link.payload(first.payload_bytes));

        // 3. Staging a private copy of the asset.
        stage = kStaging;
        nm::need(load.asset_bytes >= 1 && load.asset_bytes <= nm::kMaxAssetBytes && lower_hex(load.asset_sha256));
        struct stat st{};
        nm::need(::fstat(kAssetDescriptor, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 1 &&
                 static_cast<std::uint64_t>(st.st_size) == load.asset_bytes);
        nm::need(::lseek(kAssetDescriptor, 0, SEEK_SET) == 0);
        nm::need(private_dir_name_ok(load.private_dir_name));
        const std::string directory = nm::private_directory_path(platform::private_temp_root, load.private_dir_name);
        nm::need(private_folder(directory.substr(0, directory.find_last_of('/'))) && private_folder(directory));
        const std::string asset =
            directory + (load.asset_kind == static_cast<std::uint8_t>(nm::AssetKind::nam) ? "/asset.nam" : "/asset.namb");
        const int out = ::open(asset.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0) {
            ::rmdir(directory.c_str());
            nm::fail();
        }
        staged.directory = directory;
        staged.asset = asset;
        try {
            std::vector<std::uint8_t> chunk(kCopyChunk);
            std::uint64_t remaining = load.asset_bytes;
            while (remaining > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kCopyChunk));
                read_exact(kAssetDescriptor, std::span<std::uint8_t>(chunk.data(), n));
                write_all(out, chunk.data(), n);
                remaining -= n;
            }
        } catch (...) {
            ::close(out);
            throw;
        }
        nm::need(::close(out) == 0);
        const auto digest = appliance::detail::sha256_file_bounded(asset, load.asset_bytes);
        nm::need(appliance::detail::hex_lower(digest) == load.asset_sha256);
        ::close(kAssetDescriptor);

        // 4. The sandbox: from here on only the staged asset and its directory are reachable.
        stage = kSandbox;
        {
            const std::string profile = platform::staged_asset_profile(asset, directory);
            char* error = nullptr;
            const int rc = platform::sandbox_init(profile.c_str(), 0, &error);
            if (error != nullptr) platform::sandbox_free_error(error);
            nm::need(rc == 0);
        }
#if ORVEX_MODEL_WORKER_PROBE
        probe_sandbox(asset, directory);
#endif

        // 5. Reading, validating and building.
        stage = kAssetCheck;
        std::optional<nm::ValidatedModel> validated;
        {
            const std::vector<std::uint8_t> bytes = read_staged(asset);
            if (load.asset_kind == static_cast<std::uint8_t>(nm::AssetKind::nam)) {
                validated = nm::validate_nam_json(bytes, asset);
            } else {
                nm::validate_namb(bytes);
            }
        }

        stage = kBuild;
        const auto effect_owner = validated ? std::make_unique<DesktopNAM>(*validated) : std::make_unique<DesktopNAM>();
        DesktopNAM& effect = *effect_owner;
        effect.filePaths[0] = asset;
        effect.instanceConstants();
        apply_controls(effect, load.controls);
        nm::Controls current = load.controls;

        const char* realtime_setting = std::getenv("ORVEX_NATIVE_MODEL_REALTIME_Q128");
        nm::LoadReply load_reply;
        if (load.max_block_frames == 128 && realtime_setting != nullptr && std::strcmp(realtime_setting, "1") == 0) {
            load_reply.has_realtime = true;
            load_reply.realtime_applied = apply_realtime_policy() ? 1 : 0;
        }
        nm::Writer writer;
        nm::write_load_reply(writer, load_reply);
        reply(static_cast<std::uint32_t>(nm::Command::load), 1, writer);

        // 6. The command loop.
        stage = kLoop;
        std::uint64_t last_sequence = 1;
        std::uint64_t expected_block = 1;
        std::uint64_t expected_position = 0;
        std::uint64_t generation = 1;
        alignas(64) float input[nm::kMaxBlockFrames] = {};
        alignas(64) float output[nm::kMaxBlockFrames] = {};
        std::uint8_t message[nm::kHeaderBytes + nm::kMaxProcessReplyBytes];  // a process reply
        for (;;) {
            reply_sequence = last_sequence;
            const nm::Header h = nm::parse_header(link.header());
            nm::need(last_sequence < UINT64_MAX && h.sequence == last_sequence + 1);
            last_sequence = h.sequence;
            reply_sequence = h.sequence;
            const std::span<const std::uint8_t> body = link.payload(h.payload_bytes);
            writer.clear();
            switch (static_cast<nm::Command>(h.command)) {
                case nm::Command::process: {
                    nm::Reader r(body.data(), body.size());
                    const std::uint64_t block = r.u64();
                    const std::uint64_t position = r.u64();
                    const std::uint16_t frames = r.u16();
                    nm::need(block == expected_block && position == expected_position);
                    nm::need(frames >= 1 && frames <= load.max_block_frames && frames % 128 == 0);
                    nm::need(expected_block < UINT64_MAX && position <= UINT64_MAX - frames);
                    nm::need(nm::load_finite_f32s(r.take(4u * frames), input, frames));
                    r.done();
                    std::memcpy(output, input, 4u * frames);
                    const std::uint64_t t0 = now_ns();
                    effect.stompSwitchPressed(frames, input, output);
                    const std::uint64_t t1 = now_ns();
                    const nm::ProcessReplyFields fields{block, position, t1, t1 - t0, frames, current.bypass};
                    const std::size_t size = nm::encode_process_reply(message + nm::kHeaderBytes, fields,
                                                                      current.bypass == 1 ? input : output);
                    expected_block += 1;
                    expected_position += frames;
                    reply_in_place(message, h.command, h.sequence, size);
                    break;
                }
                case nm::Command::controls: {
                    nm::Reader r(body.data(), body.size());
                    const std::uint64_t position = r.u64();
                    nm::need(position == expected_position && generation < UINT64_MAX);
                    current = nm::read_controls(r);
                    r.done();
                    apply_controls(effect, current);
                    generation += 1;
                    nm::write_controls_reply(writer, nm::ControlsReply{generation, expected_position});
                    reply(h.command, h.sequence, writer);
                    break;
                }
                case nm::Command::status:
                    nm::need(body.empty());
                    writer.u64(generation);
                    reply(h.command, h.sequence, writer);
                    break;
                case nm::Command::stop:
                    nm::need(body.empty());
                    reply(h.command, h.sequence, writer);
                    staged.release();
                    return 0;
                default:
                    nm::fail();
            }
        }
    } catch (...) {
        if (reply_sequence) {
            try {
                nm::Writer w;
                w.u32(static_cast<std::uint32_t>(stage));
                reply(static_cast<std::uint32_t>(nm::Command::error), *reply_sequence, w);
            } catch (...) {
            }
        }
        // Stage 2 cleaned up what it had to before it failed; later stages remove the
        // staged file and its directory.
        if (stage == kStaging || stage == kSandbox || stage == kAssetCheck || stage == kBuild || stage == kLoop) {
            staged.release();
        }
        return 64 + stage;
    }
}

}  // namespace orvex::model_worker
