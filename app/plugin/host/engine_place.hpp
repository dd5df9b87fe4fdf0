#pragma once
// A private place for the engine service and its real workers, as an installed runtime
// would lay them out: the service program with the ARM sandbox launcher beside it, the
// translator worker and the model worker, the ARM sysroot with its manifest, the effect
// cache and the asset store, and a copy of the plug-in bundle. Worker programs are checked
// for safe ancestors (no group- or world-writable folder, owned by root or the user), so
// the place is made where every ancestor is safe, never below a clone's /tmp.
//
// The engine service refuses root and the model worker runs only for an ordinary user:
// `run_as_engine_user` runs a body in a child process of an unprivileged user of its own
// when called as root (the place is handed over to that user first).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvex::plugin::host {

// Where the build put what the place is made from.
struct BuiltFiles {
    std::filesystem::path service_program;
    std::filesystem::path arm_sandbox;
    std::filesystem::path arm_worker;     // the AArch64 translator worker
    std::filesystem::path model_worker;
    std::filesystem::path fxguest;        // armhf
    std::filesystem::path guest_libs;     // armhf loader and C library folder
    std::filesystem::path armhf_libstdcxx;
    std::filesystem::path nam_renderer;   // armhf renderer effects
    std::filesystem::path ir_renderer;
    std::filesystem::path gain_effect;    // armhf effect: out = in * (1 + 2 * knob 0)
    std::filesystem::path demo_amp;       // the demo amp's generated `.nam` model
    std::filesystem::path vst3_bundle;
    std::filesystem::path standalone;

    static BuiltFiles from_build();
    // Empty when every file is there; else the first one missing.
    std::string missing() const;
};

// True when every element of `path` is a directory (or the final file) owned by root or
// `uid` and writable by neither its group nor others.
bool safe_ancestors(const std::filesystem::path& path, uid_t uid);

// True when `uid` may pass through every folder of `path` (a clone below a folder of mode
// 0700, such as root's home, is out of another user's reach).
bool reachable_by(const std::filesystem::path& path, uid_t uid);

// A fresh directory (mode 0755) whose ancestors are safe for `uid` and that `uid` can reach:
// below `preferred` when that is so, else below /var/lib/orvex-test-places (made by root).
// Throws when there is no such place.
std::filesystem::path make_safe_directory(const std::filesystem::path& preferred, uid_t uid, const std::string& prefix);

// The user the engine runs as: this user, or when this is root a user id of this run's own
// (61000 to 61063, no account), held for the life of the process.
uid_t engine_uid();
gid_t engine_gid();

// Runs `body` as the engine user (in a forked child when this is root, after `place` is
// given to that user) and returns its exit status; runs it in-process otherwise.
int run_as_engine_user(const std::filesystem::path& place, const std::function<int()>& body);
// The child that run_as_engine_user is waiting for, or -1 (safe to read in a signal handler).
pid_t engine_user_child() noexcept;

class EnginePlace {
public:
    // Copies the built files into `root` (made by make_safe_directory). May run as root.
    static void copy_in(const BuiltFiles& built, const std::filesystem::path& root);

    // Opens a place laid out by copy_in: as the engine user, seals the sysroot manifest
    // and imports the effects into the effect cache.
    explicit EnginePlace(std::filesystem::path root);

    const std::filesystem::path& root() const noexcept { return root_; }
    std::filesystem::path service_program() const { return root_ / "bin/orvex-plugin-service-boundary"; }
    std::filesystem::path vst3_folder() const { return root_ / "Plug-ins"; }
    std::filesystem::path vst3_bundle() const { return root_ / "Plug-ins/Veltrix Native.vst3"; }
    std::filesystem::path standalone() const { return root_ / "bin/Veltrix Native"; }
    std::filesystem::path effect_cache() const { return root_ / "Data/Effects"; }

    // The service's command line (without the program) at the given socket and token file.
    std::vector<std::string> service_arguments(const std::filesystem::path& endpoint,
                                               const std::filesystem::path& token_file) const;

    // Identities of the imported effects.
    const std::string& nam_renderer() const noexcept { return nam_renderer_; }
    const std::string& ir_renderer() const noexcept { return ir_renderer_; }
    const std::string& gain_effect() const noexcept { return gain_effect_; }

    struct Asset {
        std::string sha256;
        std::string kind;
        std::uint64_t size_bytes = 0;
    };
    // Imports a model ("nam") or impulse response ("ir") file into the asset store.
    Asset import_asset(const std::string& name, const std::string& bytes, const std::string& kind) const;
    // Imports the demo amp's model, copied in with the built files, as "demo-amp.nam".
    Asset import_demo_amp() const;

private:
    Asset import_file(const std::filesystem::path& source, const std::string& kind) const;

    std::filesystem::path root_;
    std::string sysroot_manifest_sha256_;
    std::string arm_worker_sha256_;
    std::string model_worker_sha256_;
    std::string nam_renderer_;
    std::string ir_renderer_;
    std::string gain_effect_;
};

// The engine service as a child process; stopped with SIGTERM (then SIGKILL) when destroyed.
class ServiceProcess {
public:
    ServiceProcess(const EnginePlace& place, const std::filesystem::path& endpoint,
                   const std::filesystem::path& token_file);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Every process below the service whose command name starts with `name`.
    std::vector<pid_t> descendants(const std::string& name) const;
    // The command names of every process below the service.
    std::vector<std::string> descendant_names() const;
    // Stops the service; returns its exit status and what it printed.
    int stop();
    const std::string& output() const noexcept { return output_; }

private:
    void read_available(int timeout_ms);
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

}  // namespace orvex::plugin::host
