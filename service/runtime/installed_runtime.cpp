// The installed runtime manifest runtime.json and the per-user effect library.

#include "service/runtime/installed_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "json/json.hpp"
#include "pedalboard/model_renderers.hpp"
#include "platform/data_folder.hpp"
#include "service/runtime/file_rules.hpp"

namespace orvex::service {

using namespace installed;
using orvex::json::Object;
using orvex::json::Value;

namespace {

constexpr std::uint64_t kManifestLimit = 131072;
constexpr std::uint64_t kApplianceManifestLimit = 65536;
constexpr std::uint64_t kTreeBytesLimit = 536870912;

constexpr std::string_view kService = "bin/orvex-plugin-service-boundary";
constexpr std::string_view kModelWorker = "bin/orvex-native-model-worker";
constexpr std::string_view kArmWorker = "bin/orvex-native-arm-worker";
constexpr std::string_view kQemu = "bin/qemu-system-aarch64";
constexpr std::string_view kGuest = "NativeArmSysroot/work/fxguest";
constexpr std::string_view kSysrootManifest = "NativeArmSysroot/orvex-runtime/files.sha256";
constexpr std::string_view kAdapter = "model-adapters/orvex-veltrix-ir.so";
constexpr std::array<std::string_view, 8> kApplianceFiles{
    "SHA256SUMS",       "appliance.lock",    "arm-host.sha256",       "vmlinuz",
    "initramfs.cpio.gz", "native-packages.lock", "runtime-content.sha256", "step1-runtime.lock"};

const Value& required(const Object& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    if (found == object.end()) invalid();
    return found->second;
}

// A JSON string of 1 to 240 bytes.
const std::string& text_member(const Object& object, std::string_view key) {
    const Value& value = required(object, key);
    if (!value.isString() || value.asString().empty() || value.asString().size() > 240) invalid();
    return value.asString();
}

void fixed_member(const Object& object, std::string_view key, std::string_view expected) {
    if (text_member(object, key) != expected) invalid();
}

// A canonical unsigned integer from 1 to `maximum` (and at least `minimum`).
std::uint64_t integer_member(const Object& object, std::string_view key, std::uint64_t minimum,
                             std::uint64_t maximum) {
    const Value& value = required(object, key);
    if (!value.hasCanonicalUnsignedIntegerSyntax()) invalid();
    const double number = value.asNumber();
    if (!(number >= static_cast<double>(minimum) && number <= static_cast<double>(maximum))) invalid();
    return static_cast<std::uint64_t>(number);
}

bool allowed_path(std::string_view path, int schema, bool& adapter) {
    adapter = false;
    if (path == kService || path == kModelWorker || path.starts_with("licenses/")) return true;
    if (schema == 2) {
        if (path == kAdapter) {
            adapter = true;
            return true;
        }
        return path == kArmWorker || path == kGuest || arm_path(path);
    }
    if (path == kQemu) return true;
    if (path.starts_with("appliance/")) {
        const std::string_view name = path.substr(10);
        for (const auto file : kApplianceFiles) {
            if (name == file) return true;
        }
        return false;
    }
    if (path.starts_with("lib/")) {
        const std::string_view name = path.substr(4);
        return name.find('/') == std::string_view::npos && name.size() > 6 && name.ends_with(".dylib");
    }
    return false;
}

bool allowed_directory(std::string_view path, int schema, bool adapter_listed) {
    if (!safe_path(path)) return false;
    if (path == "bin" || path == "licenses" || path.starts_with("licenses/")) return true;
    if (schema == 2) return arm_path(path) || (path == "model-adapters" && adapter_listed);
    return path == "lib" || path == "appliance";
}

}  // namespace

InstalledRuntime verify_installed_runtime(const std::filesystem::path& root) {
    return verify_installed_runtime(root, appliance::model_renderers::second_ir_renderer_identity());
}

InstalledRuntime verify_installed_runtime(const std::filesystem::path& given_root,
                                          std::string_view renderer_adapter_sha256) {
    if (!given_root.is_absolute() || !safe_object(given_root, ObjectKind::directory)) invalid();
    const std::filesystem::path root = std::filesystem::canonical(given_root);

    const std::filesystem::path manifest_path = root / "runtime.json";
    std::uint64_t manifest_size = 0;
    if (!safe_object(manifest_path, ObjectKind::file, &manifest_size) || manifest_size < 1 ||
        manifest_size > kManifestLimit) {
        invalid();
    }
    const std::string text = read_exact_file(manifest_path, manifest_size);
    const Value document = orvex::json::parse(text, 8);
    if (!document.isObject()) invalid();
    Object object = document.asObject();

    std::optional<Value> model_runtime;
    std::optional<Value> pool;
    if (auto found = object.find("nativeModelRuntime"); found != object.end()) {
        model_runtime = found->second;
        object.erase(found);
    }
    if (auto found = object.find("runtimePool"); found != object.end()) {
        pool = found->second;
        object.erase(found);
    }
    const int schema = static_cast<int>(integer_member(object, "schemaVersion", 1, 2));
    std::set<std::string> keys{"schemaVersion", "product",        "version",      "architecture", "service",
                               "maximumRealtimeClients", "runtimeIdleTimeoutMs", "releaseChannel", "files"};
    if (schema == 2) {
        keys.insert({"nativeArmHelper", "nativeArmHelperSha256", "nativeArmSysroot", "nativeArmSysrootManifestSha256"});
    } else {
        keys.insert({"qemu", "appliance"});
    }
    if (object.size() != keys.size()) invalid();
    for (const auto& [key, value] : object) {
        if (!keys.contains(key)) invalid();
    }

    if (schema == 2) {
        fixed_member(object, "nativeArmHelper", kArmWorker);
        fixed_member(object, "nativeArmSysroot", "NativeArmSysroot");
    } else {
        if (manifest_size > kApplianceManifestLimit) invalid();
        fixed_member(object, "qemu", kQemu);
        fixed_member(object, "appliance", "appliance");
    }
    if (pool && !(pool->isString() && pool->asString() == "machine-scaled-v1")) invalid();
    if (model_runtime && !(model_runtime->isString() && model_runtime->asString() == "native-nam-a2-nano-v1")) invalid();

    fixed_member(object, "product", "Orvex Audio Desktop");
    fixed_member(object, "architecture", "arm64");
    fixed_member(object, "service", kService);
    const std::string& channel = text_member(object, "releaseChannel");
    if (channel != "internal-rc" && channel != "production-candidate") invalid();
    const std::string& version = text_member(object, "version");
    for (const char c : version) {
        if (!((c >= '0' && c <= '9') || c == '.')) invalid();
    }
    const auto clients = integer_member(object, "maximumRealtimeClients", 1, 16);
    const auto idle = integer_member(object, "runtimeIdleTimeoutMs", 100, 600000);

    const Value& files = required(object, "files");
    const std::size_t minimum_files = schema == 2 ? 4 : 10;
    const std::size_t maximum_files = schema == 2 ? 512 : 128;
    if (!files.isArray() || files.asArray().size() < minimum_files || files.asArray().size() > maximum_files) invalid();

    std::set<std::string> listed;
    std::uint64_t total = 0;
    std::string model_worker_digest, arm_worker_digest, sysroot_manifest_digest;
    bool adapter_listed = false;
    for (const Value& entry_value : files.asArray()) {
        if (!entry_value.isObject()) invalid();
        const Object& entry = entry_value.asObject();
        if (entry.size() != 3 || !entry.contains("path") || !entry.contains("sha256") || !entry.contains("bytes")) {
            invalid();
        }
        const std::string& path = text_member(entry, "path");
        bool adapter = false;
        if (!safe_path(path) || !allowed_path(path, schema, adapter)) invalid();
        if (!listed.insert(path).second) invalid();
        const Value& digest_value = required(entry, "sha256");
        if (!digest_value.isString() || !is_lower_hex64(digest_value.asString())) invalid();
        const std::string& digest = digest_value.asString();
        const std::uint64_t bytes = integer_member(entry, "bytes", 1, kTreeBytesLimit);
        total += bytes;
        if (total > kTreeBytesLimit) invalid();

        if (path == kModelWorker) model_worker_digest = digest;
        if (path == kArmWorker) arm_worker_digest = digest;
        if (path == kSysrootManifest) sysroot_manifest_digest = digest;

        const std::filesystem::path file = root / path;
        for (std::filesystem::path parent = file.parent_path(); parent != root; parent = parent.parent_path()) {
            if (!safe_object(parent, ObjectKind::directory)) invalid();
        }
        std::uint64_t size = 0;
        if (!safe_object(file, ObjectKind::file, &size)) invalid();
        if (adapter) {
            adapter_listed = true;
            struct stat info {};
            if (digest != renderer_adapter_sha256 || ::lstat(file.c_str(), &info) != 0 ||
                (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
                invalid();
            }
        }
        if (size != bytes) invalid();
        if (bounded_file_digest(file, bytes) != digest) invalid();
        if (!safe_object(file, ObjectKind::file, &size) || size != bytes) invalid();
    }

    if (!listed.contains(std::string(kService))) invalid();
    if (listed.contains(std::string(kModelWorker)) != model_runtime.has_value()) invalid();
    if (schema == 2) {
        for (const auto path : {kArmWorker, kGuest, kSysrootManifest}) {
            if (!listed.contains(std::string(path))) invalid();
        }
        if (text_member(object, "nativeArmHelperSha256") != arm_worker_digest) invalid();
    } else {
        if (!listed.contains(std::string(kQemu))) invalid();
        for (const auto name : kApplianceFiles) {
            if (!listed.contains("appliance/" + std::string(name))) invalid();
        }
    }

    const std::size_t entry_limit = schema == 2 ? 640 : 256;
    std::size_t entries = 0;
    std::set<std::string> collected;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (++entries > entry_limit) invalid();
        const std::string relative = relative_text(it->path(), root);
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) invalid();
        if (S_ISDIR(info.st_mode)) {
            if (!safe_object(it->path(), ObjectKind::directory) || !allowed_directory(relative, schema, adapter_listed)) {
                invalid();
            }
        } else {
            if (!safe_object(it->path(), ObjectKind::file)) invalid();
            if (relative != "runtime.json") collected.insert(relative);
        }
    }
    if (collected != listed) invalid();

    InstalledRuntime result;
    result.root = root;
    result.service = root / kService;
    result.version = version;
    result.release_channel = channel;
    result.maximum_realtime_clients = static_cast<std::uint32_t>(clients);
    result.runtime_idle_timeout_ms = static_cast<std::uint32_t>(idle);
    result.runtime_pool = pool.has_value();
    if (model_runtime) {
        result.native_model_helper = root / kModelWorker;
        result.native_model_helper_sha256 = model_worker_digest;
    }
    if (schema == 1) {
        result.qemu = root / kQemu;
        result.appliance = root / "appliance";
    } else {
        if (text_member(object, "nativeArmSysrootManifestSha256") != sysroot_manifest_digest) invalid();
        result.native_arm_helper = root / kArmWorker;
        result.native_arm_helper_sha256 = arm_worker_digest;
        result.native_arm_sysroot = root / "NativeArmSysroot";
        result.native_arm_sysroot_manifest_sha256 = sysroot_manifest_digest;
        result.verified_sysroot = verify_native_arm_sysroot(result.native_arm_sysroot, sysroot_manifest_digest);
        if (adapter_listed) result.renderer_adapter = root / kAdapter;
    }
    return result;
}

std::filesystem::path installed_user_effect_library() {
    // The same data folder the application imports into.
    const std::filesystem::path data = orvex::platform::user_data_folder();
    if (data.empty() || !data.is_absolute()) invalid();
    return data / "Effects";
}

}  // namespace orvex::service
