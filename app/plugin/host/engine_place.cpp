// The engine place: safe folders, the staged service and workers, the sealed ARM sysroot,
// the effect cache and asset store, and the service child process.

#include "app/plugin/host/engine_place.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "catalog/asset_catalog.hpp"
#include "catalog/effect_catalog.hpp"
#include "catalog/sha256.hpp"

namespace orvex::plugin::host {
namespace fs = std::filesystem;
namespace {

std::string digest_of(const fs::path& path) {
    return appliance::detail::hex_lower(appliance::detail::sha256_file(path));
}

void copy_file(const fs::path& from, const fs::path& to, fs::perms mode) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, mode);
}

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
    if (::lchown(root.c_str(), uid, gid) != 0) throw std::runtime_error("cannot hand " + root.string() + " over");
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (::lchown(it->path().c_str(), uid, gid) != 0)
            throw std::runtime_error("cannot hand " + it->path().string() + " over");
}

}  // namespace

BuiltFiles BuiltFiles::from_build() {
    BuiltFiles b;
    b.service_program = ORVEX_HOST_SERVICE_PROGRAM;
    b.arm_sandbox = ORVEX_HOST_ARM_SANDBOX;
    b.arm_worker = ORVEX_HOST_ARM_WORKER;
    b.model_worker = ORVEX_HOST_MODEL_WORKER;
    b.fxguest = ORVEX_HOST_FXGUEST;
    b.guest_libs = ORVEX_HOST_GUEST_LIBS;
    b.armhf_libstdcxx = ORVEX_HOST_ARMHF_LIBSTDCXX;
    b.nam_renderer = ORVEX_HOST_NAM_RENDERER;
    b.ir_renderer = ORVEX_HOST_IR_RENDERER;
    b.gain_effect = ORVEX_HOST_GAIN_EFFECT;
    b.demo_amp = ORVEX_HOST_DEMO_AMP_MODEL;
    // The binary lies in <bundle>/Contents/<architecture>/.
    b.vst3_bundle = fs::path(ORVEX_HOST_VST3_BINARY).parent_path().parent_path().parent_path();
    b.standalone = ORVEX_HOST_STANDALONE;
    return b;
}

std::string BuiltFiles::missing() const {
    for (const fs::path* p : {&service_program, &arm_sandbox, &arm_worker, &model_worker, &fxguest, &guest_libs,
                              &armhf_libstdcxx, &nam_renderer, &ir_renderer, &gain_effect, &demo_amp, &vst3_bundle,
                              &standalone}) {
        std::error_code ignored;
        if (p->empty() || !fs::exists(*p, ignored)) return p->empty() ? std::string("(not built by this tree)") : p->string();
    }
#if !defined(__aarch64__)
    if (!fs::exists("/usr/bin/qemu-aarch64-static") && !fs::exists("/usr/local/bin/qemu-aarch64-static"))
        return "qemu-aarch64-static";
#endif
    return {};
}

bool safe_ancestors(const fs::path& path, uid_t uid) {
    fs::path element = fs::absolute(path).lexically_normal();
    while (true) {
        struct stat st {};
        if (::lstat(element.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
        if (st.st_uid != 0 && st.st_uid != uid) return false;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        const fs::path parent = element.parent_path();
        if (parent == element) return true;
        element = parent;
    }
}

bool reachable_by(const fs::path& path, uid_t uid) {
    fs::path element = fs::absolute(path).lexically_normal();
    while (true) {
        struct stat st {};
        if (::stat(element.c_str(), &st) != 0) return false;
        if ((st.st_mode & (st.st_uid == uid ? S_IXUSR : S_IXOTH)) == 0) return false;
        const fs::path parent = element.parent_path();
        if (parent == element) return true;
        element = parent;
    }
}

fs::path make_safe_directory(const fs::path& preferred, uid_t uid, const std::string& prefix) {
    fs::path base = preferred;
    if (!safe_ancestors(base, uid) || !reachable_by(base, uid)) {
        if (::geteuid() != 0) throw std::runtime_error("no folder with safe ancestors for the engine: " + preferred.string());
        base = "/var/lib/orvex-test-places";
        std::error_code ignored;
        fs::create_directories(base, ignored);
        ::chmod(base.c_str(), 0755);
        if (!safe_ancestors(base, uid)) throw std::runtime_error("no folder with safe ancestors for the engine");
    }
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make " + pattern);
    ::chmod(pattern.c_str(), 0755);
    return pattern;
}

namespace {

// As root, a user id of this run's own (no account needed), held by a lock for as long as
// this process lives: the service's default location is per user, so runs on one machine
// never meet there.
uid_t private_engine_uid() {
    static const uid_t uid = [] {
        const fs::path locks = "/var/lib/orvex-test-places";
        std::error_code ignored;
        fs::create_directories(locks, ignored);
        ::chmod(locks.c_str(), 0755);
        for (uid_t candidate = 61000; candidate < 61064; ++candidate) {
            const std::string file = (locks / ("uid-" + std::to_string(candidate) + ".lock")).string();
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return candidate;  // kept open: held until exit
            ::close(fd);
        }
        throw std::runtime_error("no free user id for the engine in 61000..61063");
    }();
    return uid;
}

}  // namespace

uid_t engine_uid() { return ::geteuid() == 0 ? private_engine_uid() : ::geteuid(); }
gid_t engine_gid() { return ::geteuid() == 0 ? static_cast<gid_t>(private_engine_uid()) : ::getegid(); }

namespace {
std::atomic<pid_t> waited_child{-1};
static_assert(std::atomic<pid_t>::is_always_lock_free);
}  // namespace

pid_t engine_user_child() noexcept { return waited_child.load(); }

int run_as_engine_user(const fs::path& place, const std::function<int()>& body) {
    if (::geteuid() != 0) return body();
    chown_tree(place, engine_uid(), engine_gid());
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const gid_t gid = engine_gid();
        const uid_t uid = engine_uid();
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            std::perror("dropping privileges");
            std::_Exit(2);
        }
        int status = 2;
        try {
            status = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
        }
        std::fflush(nullptr);
        std::_Exit(status);
    }
    waited_child.store(child);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    waited_child.store(-1);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// ---- the place --------------------------------------------------------------------------

void EnginePlace::copy_in(const BuiltFiles& b, const fs::path& root) {
    const auto exec = fs::perms(0755);
    const auto data = fs::perms(0644);
    copy_file(b.service_program, root / "bin/orvex-plugin-service-boundary", exec);
    copy_file(b.arm_sandbox, root / "bin/orvex-native-arm-sandbox", exec);
    copy_file(b.arm_worker, root / "bin/orvex-native-arm-worker", exec);
    copy_file(b.model_worker, root / "bin/orvex-native-model-worker", exec);
    copy_file(b.standalone, root / "bin/Veltrix Native", exec);
    const fs::path sysroot = root / "NativeArmSysroot";
    fs::create_directories(sysroot / "usr");
    fs::create_directories(sysroot / "orvex-runtime");
    for (const auto& entry : fs::directory_iterator(b.guest_libs))
        if (entry.is_regular_file()) copy_file(entry.path(), sysroot / "lib" / entry.path().filename(), data);
    copy_file(b.armhf_libstdcxx, sysroot / "lib/libstdc++.so.6", data);
    copy_file(b.fxguest, sysroot / "work/fxguest", exec);
    copy_file(b.nam_renderer, root / "incoming/orvex-veltrix-nam.so", data);
    copy_file(b.ir_renderer, root / "incoming/orvex-veltrix-ir.so", data);
    copy_file(b.gain_effect, root / "incoming/fx_gain.so", data);
    copy_file(b.demo_amp, root / "incoming/demo-amp.nam", data);
    fs::create_directories(root / "Plug-ins");
    fs::copy(b.vst3_bundle, root / "Plug-ins/Veltrix Native.vst3", fs::copy_options::recursive);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory()) fs::permissions(it->path(), exec);
}

EnginePlace::EnginePlace(fs::path root) : root_(std::move(root)) {
    // The sysroot manifest: every directory and file below the sysroot in byte order.
    const fs::path sysroot = root_ / "NativeArmSysroot";
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(sysroot); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(sysroot).generic_string();
        if (relative == "orvex-runtime/files.sha256") continue;
        entries[relative] = it->is_directory() ? "directory\t-" : "file\t" + digest_of(it->path());
    }
    std::string manifest = "orvex-runtime-manifest-v2\n";
    for (const auto& [path, entry] : entries) manifest += entry + "\t" + path + "\n";
    {
        std::ofstream out(sysroot / "orvex-runtime/files.sha256", std::ios::binary | std::ios::trunc);
        out << manifest;
    }
    fs::permissions(sysroot / "orvex-runtime/files.sha256", fs::perms(0644));
    sysroot_manifest_sha256_ = appliance::detail::hex_lower(appliance::detail::sha256_bytes(manifest));
    arm_worker_sha256_ = digest_of(root_ / "bin/orvex-native-arm-worker");
    model_worker_sha256_ = digest_of(root_ / "bin/orvex-native-model-worker");

    fs::create_directories(root_ / "Data");
    fs::permissions(root_ / "Data", fs::perms(0700));
    const appliance::ContentAddressedEffectCatalog effects(effect_cache());
    nam_renderer_ = effects.import_effect(root_ / "incoming/orvex-veltrix-nam.so").sha256;
    ir_renderer_ = effects.import_effect(root_ / "incoming/orvex-veltrix-ir.so").sha256;
    gain_effect_ = effects.import_effect(root_ / "incoming/fx_gain.so").sha256;
}

std::vector<std::string> EnginePlace::service_arguments(const fs::path& endpoint, const fs::path& token_file) const {
    return {"--native-arm-helper",
            (root_ / "bin/orvex-native-arm-worker").string(),
            "--native-arm-helper-sha256",
            arm_worker_sha256_,
            "--native-arm-sysroot",
            (root_ / "NativeArmSysroot").string(),
            "--native-arm-sysroot-manifest-sha256",
            sysroot_manifest_sha256_,
            "--effect-cache",
            effect_cache().string(),
            "--native-model-helper",
            (root_ / "bin/orvex-native-model-worker").string(),
            "--native-model-helper-sha256",
            model_worker_sha256_,
            "--maximum-realtime-clients",
            "4",
            "--endpoint",
            endpoint.string(),
            "--token-file",
            token_file.string()};
}

EnginePlace::Asset EnginePlace::import_asset(const std::string& name, const std::string& bytes,
                                             const std::string& kind) const {
    const fs::path source = root_ / "incoming" / name;
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    return import_file(source, kind);
}

EnginePlace::Asset EnginePlace::import_demo_amp() const { return import_file(root_ / "incoming/demo-amp.nam", "nam"); }

EnginePlace::Asset EnginePlace::import_file(const fs::path& source, const std::string& kind) const {
    const appliance::ContentAddressedAssetCatalog assets(root_ / "Data/Assets");
    const appliance::ResolvedAsset resolved =
        assets.import_asset(source, kind, 0, appliance::ExistingAsset::user_file, {});
    return Asset{resolved.sha256, resolved.kind, resolved.size_bytes};
}

// ---- the service process ----------------------------------------------------------------

ServiceProcess::ServiceProcess(const EnginePlace& place, const fs::path& endpoint, const fs::path& token_file) {
    std::vector<std::string> argv{place.service_program().string()};
    for (auto& a : place.service_arguments(endpoint, token_file)) argv.push_back(std::move(a));
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The service goes with the host that started it, however the host ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (output_.find("listening at") == std::string::npos) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the engine service stopped: " + output_);
        }
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the engine service did not start: " + output_);
        read_available(100);
    }
}

ServiceProcess::~ServiceProcess() {
    try {
        stop();
    } catch (...) {
    }
    if (out_ >= 0) ::close(out_);
}

void ServiceProcess::read_available(int timeout_ms) {
    pollfd entry{out_, POLLIN, 0};
    if (::poll(&entry, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got > 0) output_.append(buffer, static_cast<std::size_t>(got));
}

int ServiceProcess::stop() {
    if (pid_ <= 0) return 0;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        read_available(50);
    }
    pid_ = -1;
    for (int i = 0; i < 20; ++i) read_available(10);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<pid_t> ServiceProcess::descendants(const std::string& name) const {
    std::map<pid_t, std::pair<pid_t, std::string>> table;  // pid -> (parent, command name)
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string file = entry.path().filename().string();
        if (file.empty() || file.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        table[static_cast<pid_t>(std::stol(file))] = {parent, line.substr(open + 1, close - open - 1)};
    }
    std::vector<pid_t> out;
    for (const auto& [pid, info] : table) {
        if (info.second.rfind(name, 0) != 0) continue;
        for (pid_t up = info.first; up > 1;) {
            if (up == pid_) {
                out.push_back(pid);
                break;
            }
            const auto found = table.find(up);
            if (found == table.end()) break;
            up = found->second.first;
        }
    }
    return out;
}

}  // namespace orvex::plugin::host

namespace orvex::plugin::host {

std::vector<std::string> ServiceProcess::descendant_names() const {
    std::vector<std::string> names;
    for (const pid_t pid : descendants("")) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

}  // namespace orvex::plugin::host
