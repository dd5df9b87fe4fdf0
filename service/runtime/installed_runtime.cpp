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
#include "service/refusal.hpp"
#include "service/runtime/file_rules.hpp"

namespace orvex::service {

using namespace installed;
using orvex::json::Object;
using orvex::json::Value;

namespace {

// Checks an installed runtime directory against its runtime.json and hands back the resolved paths
// and settings, throwing at the first rule that fails. The manifest is read and its optional keys
// set aside, the schema then picks which keys and paths are legal, and the listed files are
// checked and hashed one by one. A walk of the directory afterwards compares what is on disk with
// the set of paths gathered from the list, and schema 2 ends with the separate sysroot check. The
// small helpers turn a bad key or path into a refusal and keep no state between calls.
constexpr std::uint64_t kManifestLimit = 131072;
constexpr std::uint64_t kApplianceManifestLimit = 65536;
// Caps one entry's "bytes" as well as the running sum over the entries.
constexpr std::uint64_t kTreeBytesLimit = 536870912;

constexpr std::string_view kService = "bin/orvex-plugin-service-boundary";
constexpr std::string_view kModelWorker = "bin/orvex-native-model-worker";
constexpr std::string_view kArmWorker = "bin/orvex-native-arm-worker";
constexpr std::string_view kQemu = "bin/qemu-system-aarch64";
constexpr std::string_view kGuest = "NativeArmSysroot/work/fxguest";
constexpr std::string_view kSysrootManifest = "NativeArmSysroot/orvex-runtime/files.sha256";
constexpr std::string_view kAdapter = "model-adapters/orvex-veltrix-ir.so";
// The Linux sandbox launchers that take the place of sandbox-exec.
constexpr std::string_view kArmSandbox = "bin/orvex-native-arm-sandbox";
constexpr std::string_view kApplianceSandbox = "bin/orvex-appliance-sandbox";
// Serves as allow-list and as required list for schema 1, so a name added here becomes mandatory
// at once. With the service and qemu these eight make up the minimum of 10 files.
constexpr std::array<std::string_view, 8> kApplianceFiles{
    "SHA256SUMS",       "appliance.lock",    "arm-host.sha256",       "vmlinuz",
    "initramfs.cpio.gz", "native-packages.lock", "runtime-content.sha256", "step1-runtime.lock"};

// Does not return, so callers may use the value they have just tested without a further branch. A
// call with "version" and "is missing" logs: runtime.json: "version" is missing.
[[noreturn]] void bad_key(std::string_view key, std::string_view rule) {
    invalid("runtime.json: \"" + std::string(key) + "\" " + std::string(rule));
}

// The reference points into `object`, so it must not be used after that key is erased or the
// object is gone.
const Value& required(const Object& object, std::string_view key) {
    const auto found = object.find(std::string(key));
    if (found == object.end()) bad_key(key, "is missing");
    return found->second;
}

// A JSON string of 1 to 240 bytes.
const std::string& text_member(const Object& object, std::string_view key) {
    const Value& value = required(object, key);
    // The type test has to come first, as the later terms read the value as a string.
    if (!value.isString() || value.asString().empty() || value.asString().size() > 240) {
        bad_key(key, "is not a string of 1 to 240 bytes");
    }
    return value.asString();
}

void fixed_member(const Object& object, std::string_view key, std::string_view expected) {
    if (text_member(object, key) != expected) bad_key(key, "must be \"" + std::string(expected) + "\"");
}

// A canonical unsigned integer from 1 to `maximum` (and at least `minimum`).
std::uint64_t integer_member(const Object& object, std::string_view key, std::uint64_t minimum,
                             std::uint64_t maximum) {
    // Goes by the spelling in the JSON text before the value: 4 passes, while 4.0 is refused
    // although it is the same number.
    const Value& value = required(object, key);
    const auto refuse = [&] {
        bad_key(key, "must be a plain integer from " + std::to_string(minimum) + " to " + std::to_string(maximum));
    };
    if (!value.hasCanonicalUnsignedIntegerSyntax()) refuse();
    const double number = value.asNumber();
    // Written as a negated range so that a NaN would be refused too. The test must stay ahead of
    // the cast, because converting an out-of-range double to an integer is undefined. The largest
    // maximum passed in this file is 536870912, which a double holds exactly.
    if (!(number >= static_cast<double>(minimum) && number <= static_cast<double>(maximum))) refuse();
    return static_cast<std::uint64_t>(number);
}

// Expects a path that has passed safe_path, since several rules look only at the prefix. `adapter`
// is cleared on entry and set just for the renderer adapter, which then gets extra checks from the
// caller.
bool allowed_path(std::string_view path, int schema, bool& adapter) {
    adapter = false;
    if (path == kService || path == kModelWorker || path.starts_with("licenses/")) return true;
    // Each schema admits its own launcher; the other one falls through to a refusal. A launcher is
    // optional, as no later step demands it.
    if (path == (schema == 2 ? kArmSandbox : kApplianceSandbox)) return true;
    if (schema == 2) {
        if (path == kAdapter) {
            adapter = true;
            return true;
        }
        return path == kArmWorker || path == kGuest || arm_path(path);
    }
    if (path == kQemu) return true;
    if (path.starts_with("appliance/")) {
        // 10 is the length of "appliance/". The rest must equal a known name in full, so
        // appliance/sub/vmlinuz is refused.
        const std::string_view name = path.substr(10);
        for (const auto file : kApplianceFiles) {
            if (name == file) return true;
        }
        return false;
    }
    if (path.starts_with("lib/")) {
        const std::string_view name = path.substr(4);
        // No subdirectories, and at least one character before the six of ".dylib": lib/a.dylib
        // leaves a name of 7 and passes, lib/.dylib leaves 6 and fails.
        return name.find('/') == std::string_view::npos && name.size() > 6 && name.ends_with(".dylib");
    }
    return false;
}

// Directories have no entries in runtime.json, so this decides which ones the final walk accepts.
// Leftovers count as well: an empty model-adapters is refused unless the adapter is listed.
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
    // Must come before canonical(), which would resolve a relative path against the current
    // directory and hide the mistake.
    if (!given_root.is_absolute()) invalid(given_root.string() + ": the installed runtime path must be absolute");
    // Tested on the path as given, because canonical() would replace a link with its target and
    // the link would go unnoticed.
    require_safe_object(given_root, ObjectKind::directory);
    const std::filesystem::path root = std::filesystem::canonical(given_root);

    const std::filesystem::path manifest_path = root / "runtime.json";
    std::uint64_t manifest_size = 0;
    require_safe_object(manifest_path, ObjectKind::file, &manifest_size);
    if (manifest_size < 1 || manifest_size > kManifestLimit) invalid(manifest_path.string() + ": must hold 1 to 131072 bytes");
    // The size limit was applied before this read, so an oversized manifest is not loaded. A file
    // whose length changed since the size was taken is refused.
    const std::string text = read_exact_file(manifest_path, manifest_size);
    const Value document = orvex::json::parse(text, 8);
    if (!document.isObject()) invalid(manifest_path.string() + ": not a JSON object");
    // A copy, because the optional keys are erased from it below. What remains can then be
    // compared with the schema's exact set of keys.
    Object object = document.asObject();

    std::optional<Value> model_runtime;
    std::optional<Value> pool;
    std::optional<Value> create_timeout;
    if (auto found = object.find("workerCreateTimeoutMs"); found != object.end()) {
        // The value is copied before the erase, which destroys the stored one.
        create_timeout = found->second;
        object.erase(found);
    }
    if (auto found = object.find("nativeModelRuntime"); found != object.end()) {
        model_runtime = found->second;
        object.erase(found);
    }
    if (auto found = object.find("runtimePool"); found != object.end()) {
        pool = found->second;
        object.erase(found);
    }
    // Read ahead of the other keys since it decides which of them are legal. Only 1 or 2 gets
    // through, so each `else` below means schema 1.
    const int schema = static_cast<int>(integer_member(object, "schemaVersion", 1, 2));
    std::set<std::string> keys{"schemaVersion", "product",        "version",      "architecture", "service",
                               "maximumRealtimeClients", "runtimeIdleTimeoutMs", "releaseChannel", "files"};
    if (schema == 2) {
        keys.insert({"nativeArmHelper", "nativeArmHelperSha256", "nativeArmSysroot", "nativeArmSysrootManifestSha256"});
    } else {
        keys.insert({"qemu", "appliance"});
    }
    // This loop refuses extra keys and the next one missing keys; together they demand exactly the
    // set. A schema 2 manifest that carries "qemu" stops here.
    for (const auto& [key, value] : object) {
        if (!keys.contains(key)) bad_key(key, "is not a key of schema " + std::to_string(schema));
    }
    for (const auto& key : keys) required(object, key);

    if (schema == 2) {
        fixed_member(object, "nativeArmHelper", kArmWorker);
        fixed_member(object, "nativeArmSysroot", "NativeArmSysroot");
    } else {
        // This tighter limit has to wait until the schema is known. A manifest of 70000 bytes
        // passes the first limit and is refused here under schema 1.
        if (manifest_size > kApplianceManifestLimit) invalid(manifest_path.string() + ": a schema 1 manifest holds at most 65536 bytes");
        fixed_member(object, "qemu", kQemu);
        fixed_member(object, "appliance", "appliance");
    }
    if (pool && !(pool->isString() && pool->asString() == "machine-scaled-v1")) {
        bad_key("runtimePool", "must be \"machine-scaled-v1\"");
    }
    if (model_runtime && !(model_runtime->isString() && model_runtime->asString() == "native-nam-a2-nano-v1")) {
        bad_key("nativeModelRuntime", "must be \"native-nam-a2-nano-v1\"");
    }
    // 0 means the key was absent. It cannot be confused with a listed value, which is at least
    // 1000.
    std::uint32_t worker_create_timeout_ms = 0;
    if (create_timeout) {
        // The value was taken out of `object`, so it is wrapped again to reuse the integer rules
        // and their message.
        Object holder{{"workerCreateTimeoutMs", *create_timeout}};
        worker_create_timeout_ms = static_cast<std::uint32_t>(integer_member(holder, "workerCreateTimeoutMs", 1000, 300000));
    }

    fixed_member(object, "product", "Orvex Audio Desktop");
    fixed_member(object, "architecture", "arm64");
    fixed_member(object, "service", kService);
    const std::string& channel = text_member(object, "releaseChannel");
    if (channel != "internal-rc" && channel != "production-candidate") {
        bad_key("releaseChannel", "must be \"internal-rc\" or \"production-candidate\"");
    }
    const std::string& version = text_member(object, "version");
    for (const char c : version) {
        if (!((c >= '0' && c <= '9') || c == '.')) bad_key("version", "may hold only digits and dots");
    }
    // The upper bounds of both values fit in 32 bits, so the narrowing casts into the result lose
    // nothing.
    const auto clients = integer_member(object, "maximumRealtimeClients", 1, 16);
    const auto idle = integer_member(object, "runtimeIdleTimeoutMs", 100, 600000);

    const Value& files = required(object, "files");
    // 4 is the service, the ARM worker, the guest and the sysroot manifest; 10 is the service,
    // qemu and the eight appliance files.
    const std::size_t minimum_files = schema == 2 ? 4 : 10;
    const std::size_t maximum_files = schema == 2 ? 512 : 128;
    if (!files.isArray() || files.asArray().size() < minimum_files || files.asArray().size() > maximum_files) {
        bad_key("files", "must be an array of " + std::to_string(minimum_files) + " to " + std::to_string(maximum_files) +
                             " entries");
    }

    // Catches duplicates here and is compared with the files found on disk after the loop.
    std::set<std::string> listed;
    std::uint64_t total = 0;
    std::string model_worker_digest, arm_worker_digest, sysroot_manifest_digest;
    bool adapter_listed = false;
    for (const Value& entry_value : files.asArray()) {
        if (!entry_value.isObject()) bad_key("files", "holds an entry that is not an object");
        const Object& entry = entry_value.asObject();
        // A size of 3 together with the three names leaves no room for an extra key.
        if (entry.size() != 3 || !entry.contains("path") || !entry.contains("sha256") || !entry.contains("bytes")) {
            bad_key("files", "holds an entry without exactly path, sha256 and bytes");
        }
        const std::string& path = text_member(entry, "path");
        const auto refuse = [&](std::string_view rule) { invalid("runtime.json: files entry " + path + " " + std::string(rule)); };
        bool adapter = false;
        // Must run before the allow-list: licenses/../bin/x starts with "licenses/" and would be
        // admitted there.
        if (!safe_path(path)) refuse("breaks the safe path rule");
        if (!allowed_path(path, schema, adapter)) refuse("is not a path the installed runtime may hold");
        if (!listed.insert(path).second) refuse("is listed twice");
        const Value& digest_value = required(entry, "sha256");
        if (!digest_value.isString() || !is_lower_hex64(digest_value.asString())) refuse("has no 64-digit sha256");
        const std::string& digest = digest_value.asString();
        const std::uint64_t bytes = integer_member(entry, "bytes", 1, kTreeBytesLimit);
        total += bytes;
        // Tested after each addition, so the sum cannot overflow: it was at most 536870912 before
        // and grows by at most the same amount.
        if (total > kTreeBytesLimit) refuse("takes the tree beyond 512 MiB");

        if (path == kModelWorker) model_worker_digest = digest;
        if (path == kArmWorker) arm_worker_digest = digest;
        if (path == kSysrootManifest) sysroot_manifest_digest = digest;

        const std::filesystem::path file = root / path;
        // Climbs from the file to the root, which was checked at the start: licenses/a/b.txt tests
        // licenses/a, then licenses. The loop ends because safe_path refuses a leading "/", with
        // which root / path would drop the root.
        for (std::filesystem::path parent = file.parent_path(); parent != root; parent = parent.parent_path()) {
            require_safe_object(parent, ObjectKind::directory);
        }
        std::uint64_t size = 0;
        require_safe_object(file, ObjectKind::file, &size);
        if (adapter) {
            adapter_listed = true;
            struct stat info {};
            // Ties the listed digest to the expected renderer. The hash below then ties the file
            // itself to that digest, so both comparisons are needed.
            if (digest != renderer_adapter_sha256) {
                invalid(file.string() + ": listed digest is not this build's impulse-response renderer");
            }
            if (::lstat(file.c_str(), &info) != 0 || (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
                invalid(file.string() + ": the renderer adapter may carry no execute permission");
            }
        }
        if (size != bytes) {
            invalid(file.string() + ": holds " + std::to_string(size) + " bytes, runtime.json lists " +
                    std::to_string(bytes));
        }
        if (bounded_file_digest(file, bytes) != digest) invalid(file.string() + ": SHA-256 differs from runtime.json");
        // Looks at the file again after hashing, so a change of kind, owner, permissions or size
        // in the meantime is refused.
        if (!safe_object(file, ObjectKind::file, &size) || size != bytes) invalid(file.string() + ": changed while it was hashed");
    }

    const auto require_listed = [&](const std::string& path) {
        if (!listed.contains(path)) invalid("runtime.json: files does not list the required " + path);
    };
    require_listed(std::string(kService));
    // Compares two truth values: worker and key both present or both absent pass, one without the
    // other is refused.
    if (listed.contains(std::string(kModelWorker)) != model_runtime.has_value()) {
        invalid("runtime.json: \"nativeModelRuntime\" must be present exactly when files lists " + std::string(kModelWorker));
    }
    if (schema == 2) {
        for (const auto path : {kArmWorker, kGuest, kSysrootManifest}) require_listed(std::string(path));
        if (text_member(object, "nativeArmHelperSha256") != arm_worker_digest) {
            bad_key("nativeArmHelperSha256", "differs from the digest listed for bin/orvex-native-arm-worker");
        }
    } else {
        require_listed(std::string(kQemu));
        for (const auto name : kApplianceFiles) require_listed("appliance/" + std::string(name));
    }

    // Counts directories and runtime.json too, hence 128 more than the file limit of either schema
    // (512 and 128).
    const std::size_t entry_limit = schema == 2 ? 640 : 256;
    std::size_t entries = 0;
    std::set<std::string> collected;
    // Does not descend into linked directories by default; such a link is an entry of its own and
    // is examined as one.
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        if (++entries > entry_limit) invalid(root.string() + ": holds more than " + std::to_string(entry_limit) + " entries");
        const std::string relative = relative_text(it->path(), root);
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) invalid(it->path().string() + ": cannot be examined");
        // lstat reports a link as a link, so links, sockets and the like take the other branch and
        // fail there as not being regular files.
        if (S_ISDIR(info.st_mode)) {
            require_safe_object(it->path(), ObjectKind::directory);
            if (!allowed_directory(relative, schema, adapter_listed)) {
                invalid(it->path().string() + ": a directory the installed runtime may not hold");
            }
        } else {
            require_safe_object(it->path(), ObjectKind::file);
            // The manifest cannot hold its own digest, so it is the one file left out of the
            // comparison. The whole relative path is compared, so a runtime.json further down
            // still has to be listed.
            if (relative != "runtime.json") collected.insert(relative);
        }
    }
    for (const auto& path : collected) {
        if (!listed.contains(path)) invalid((root / path).string() + ": not listed in runtime.json");
    }
    // The listed files were present when they were hashed; this refuses one that has gone since.
    for (const auto& path : listed) {
        if (!collected.contains(path)) invalid((root / path).string() + ": listed in runtime.json but missing");
    }

    InstalledRuntime result;
    result.root = root;
    result.service = root / kService;
    result.version = version;
    result.release_channel = channel;
    result.maximum_realtime_clients = static_cast<std::uint32_t>(clients);
    result.runtime_idle_timeout_ms = static_cast<std::uint32_t>(idle);
    // Presence is enough, as the single permitted value was checked above.
    result.runtime_pool = pool.has_value();
    if (model_runtime) {
        result.native_model_helper = root / kModelWorker;
        result.native_model_helper_sha256 = model_worker_digest;
    }
    if (schema == 1) {
        result.qemu = root / kQemu;
        result.appliance = root / "appliance";
    } else {
        if (text_member(object, "nativeArmSysrootManifestSha256") != sysroot_manifest_digest) {
            bad_key("nativeArmSysrootManifestSha256", "differs from the digest listed for " + std::string(kSysrootManifest));
        }
        result.native_arm_helper = root / kArmWorker;
        result.native_arm_helper_sha256 = arm_worker_digest;
        result.native_arm_sysroot = root / "NativeArmSysroot";
        result.native_arm_sysroot_manifest_sha256 = sysroot_manifest_digest;
        // Runs after the digest from runtime.json and the one stated by the key have been found
        // equal, so the sysroot is judged by a manifest that was itself hashed.
        result.verified_sysroot = verify_native_arm_sysroot(result.native_arm_sysroot, sysroot_manifest_digest);
        if (adapter_listed) result.renderer_adapter = root / kAdapter;
        if (listed.contains(std::string(kArmSandbox))) result.native_arm_sandbox = root / kArmSandbox;
    }
    result.worker_create_timeout_ms = worker_create_timeout_ms;
    return result;
}

// Builds the path without creating or looking for the folder. An empty or relative data folder is
// refused, since the result would otherwise depend on the current directory.
std::filesystem::path installed_user_effect_library() {
    // The same data folder the application imports into.
    const std::filesystem::path data = orvex::platform::user_data_folder();
    if (data.empty() || !data.is_absolute()) invalid();
    return data / "Effects";
}

}  // namespace orvex::service
