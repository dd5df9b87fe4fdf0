// Shared pieces of the native model tests: scratch directories, model and script files,
// helpers for the fake and the real worker, and a recording base runtime.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "catalog/sha256.hpp"
#include "gateway/shared_runtime_backend.hpp"
#include "native_model/native_model_helper.hpp"
#include "native_model/native_model_runtime.hpp"
#include "pedalboard/model_renderers.hpp"

namespace native_model_test {

namespace fs = std::filesystem;
using orvex::appliance::LiveEffectInfo;
using orvex::appliance::LiveEffectOptions;
using orvex::appliance::LiveProcessResult;
using orvex::appliance::ResolvedAsset;

inline constexpr uid_t kTestUid = 65534;
inline constexpr gid_t kTestGid = 65534;
inline constexpr const char* kProtocol = "Invalid native model helper protocol";
#ifdef ORVEX_FAKE_MODEL_WORKER
// The fake model worker that the programs built with its path start.
inline const fs::path kFake = ORVEX_FAKE_MODEL_WORKER;
#endif

inline std::string& scratch_root_storage() {
    static std::string root;
    return root;
}
inline void set_scratch_root(std::string root) { scratch_root_storage() = std::move(root); }

// A fresh directory (mode 0755) for one test, removed with the object.
class Scratch {
public:
    Scratch() {
        static std::atomic<int> counter{0};
        path_ = fs::path(scratch_root_storage()) / ("t" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directory(path_);
        ::chmod(path_.c_str(), 0755);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline std::string digest_of_bytes(const std::string& bytes) {
    return orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_bytes(bytes));
}
inline std::string digest_of_file(const fs::path& path) {
    return orvex::appliance::detail::hex_lower(orvex::appliance::detail::sha256_file(path));
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The asset of a model file as the asset store resolves it.
inline ResolvedAsset asset_for(const fs::path& path, const std::string& kind = "nam", std::uint8_t slot = 0) {
    const std::string bytes = read_file(path);
    return ResolvedAsset{slot, digest_of_bytes(bytes), kind, bytes.size(), path};
}

// Options of an internal NAM renderer pedal with one model asset.
inline LiveEffectOptions model_options(const fs::path& model, std::uint16_t frames = 128, const std::string& kind = "nam") {
    LiveEffectOptions o;
    o.effect_path = "nam-renderer.so";
    o.abi = orvex::appliance::EffectAbi::direct_v2;
    o.block_frames = frames;
    o.channels = 1;
    o.assets.push_back(asset_for(model, kind));
    return o;
}

// Identities the tests stand in for effect files: "nam-renderer.so" is the internal NAM
// renderer, "ir-renderer.so" the first IR renderer, anything else a plain effect.
inline std::string test_identity(const fs::path& effect) {
    namespace mr = orvex::appliance::model_renderers;
    if (effect == "nam-renderer.so") return std::string(mr::nam_renderer_identity());
    if (effect == "ir-renderer.so") return std::string(mr::first_ir_renderer_identity());
    return digest_of_bytes(effect.string());
}

// Built worker programs opened before a root run drops its privileges: the unprivileged
// user the tests then run as may not be able to read the build tree (a clone below a
// private folder), but reads the open descriptor.
inline std::map<std::string, int>& opened_workers() {
    static std::map<std::string, int> opened;
    return opened;
}
inline void open_worker_before_dropping_privileges(const fs::path& built) {
    const int fd = ::open(built.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) opened_workers()[built.string()] = fd;
}

// Copies what `source` holds (from its start) into a new file `target`.
inline void copy_from_descriptor(int source, const fs::path& target) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out < 0) throw std::runtime_error("cannot create " + target.string());
    char buffer[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(source, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(out);
            throw std::runtime_error("cannot read the built worker");
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ::close(out);
                throw std::runtime_error("cannot write " + target.string());
            }
            done += w;
        }
        at += n;
    }
    ::close(out);
}

// A copy of a built worker program in the scratch root, where the worker's path rules
// accept it wherever the build tree lies; made once per program (from the descriptor
// opened before privileges were dropped, when there is one).
inline fs::path staged_worker(const fs::path& built) {
    static std::mutex lock;
    static std::map<std::string, fs::path> made;
    std::lock_guard guard(lock);
    fs::path& path = made[built.string()];
    if (path.empty()) {
        const fs::path dir = fs::path(scratch_root_storage()) / ("worker-" + std::to_string(made.size()));
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0755);
        path = dir / built.filename();
        const auto opened = opened_workers().find(built.string());
        if (opened != opened_workers().end()) copy_from_descriptor(opened->second, path);
        else fs::copy_file(built, path, fs::copy_options::overwrite_existing);
        ::chmod(path.c_str(), 0755);
    }
    return path;
}

inline orvex::service::NativeModelHelper helper_for(const fs::path& program, bool realtime_q128 = false) {
    return orvex::service::NativeModelHelper{program, digest_of_file(program), realtime_q128};
}

inline std::vector<float> ramp(std::size_t frames, float scale = 0.001f) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) v[i] = static_cast<float>(i) * scale - 0.1f;
    return v;
}

inline auto soon(int ms = 2000) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

// A base runtime that records what reaches it.
struct BaseLog {
    int built = 0;
    std::vector<std::string> calls;
    std::uint64_t next_id = 100;
    // When set, create throws std::runtime_error with this text.
    std::optional<std::string> create_failure;
    // When set, destroy throws std::runtime_error with this text.
    std::optional<std::string> destroy_failure;
};

class RecordingBase : public orvex::service::SharedRuntimeBackend {
public:
    explicit RecordingBase(std::shared_ptr<BaseLog> log) : log_(std::move(log)) {}
    LiveEffectInfo create_instance(const LiveEffectOptions& options, Timeout) override {
        log_->calls.push_back("create " + options.effect_path);
        if (log_->create_failure) throw std::runtime_error(*log_->create_failure);
        LiveEffectInfo info;
        info.session_id = 7;
        info.instance_id = log_->next_id++;
        info.effect_sha256 = test_identity(options.effect_path);
        info.detected_abi = orvex::appliance::EffectAbi::legacy;
        info.sample_rate = 44100;
        info.max_block_frames = options.block_frames;
        info.pipeline_latency_samples = 256;
        info.max_in_flight = 2;
        info.max_events_per_block = 64;
        info.channels = options.channels;
        info.state_revision = 1;
        info.control_mapping = options.control_mapping;
        info.active_knobs = options.active_knobs;
        return info;
    }
    void destroy_instance(std::uint64_t id, Timeout) override {
        log_->calls.push_back("destroy " + std::to_string(id));
        if (log_->destroy_failure) throw std::runtime_error(*log_->destroy_failure);
    }
    LiveProcessResult process_block(std::uint64_t id, std::span<const float> samples, std::uint64_t position,
                                    std::uint64_t sequence, Deadline) override {
        log_->calls.push_back("process " + std::to_string(id) + " " + std::to_string(position) + " " +
                              std::to_string(sequence));
        LiveProcessResult r;
        r.samples.assign(samples.begin(), samples.end());
        r.sample_position = position;
        r.runtime_stamp = 1;
        return r;
    }
    std::array<LiveProcessResult, 2> process_pair(const std::array<orvex::appliance::LiveProcessRequest, 2>& q) override {
        log_->calls.push_back("pair " + std::to_string(q[0].instance_id) + " " + std::to_string(q[1].instance_id));
        return SharedRuntimeBackend::process_pair(q);
    }
    std::uint64_t set_controls(std::uint64_t id, std::span<const orvex::appliance::KnobValue>,
                               std::span<const orvex::appliance::SwitchValue>, std::optional<std::uint8_t>,
                               std::optional<bool>, std::optional<std::uint64_t>, Timeout) override {
        log_->calls.push_back("controls " + std::to_string(id));
        return 5;
    }
    std::uint64_t ping(Timeout timeout) override {
        log_->calls.push_back("ping " + std::to_string(timeout.count() > 0));
        return 0;
    }

private:
    std::shared_ptr<BaseLog> log_;
};

inline orvex::service::SharedRuntimeMaker recording_factory(const std::shared_ptr<BaseLog>& log) {
    return [log]() -> std::unique_ptr<orvex::service::SharedRuntimeBackend> {
        log->built += 1;
        return std::make_unique<RecordingBase>(log);
    };
}

}  // namespace native_model_test
