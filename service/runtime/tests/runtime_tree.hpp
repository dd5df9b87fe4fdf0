#pragma once
// A generated installed runtime tree for tests: a native ARM layout (schema 2) with a
// sysroot assembled from the armhf cross packages (links resolved), or an appliance
// layout (schema 1). It writes both manifests from what is on disk, so a test changes
// one thing and sees the one refusal.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/sha256.hpp"
#include "json/json.hpp"

namespace orvex::service::testing {

inline std::string digest_of_file(const std::filesystem::path& path) {
    return appliance::detail::hex_lower(appliance::detail::sha256_file(path));
}
inline std::string digest_of_text(std::string_view text) {
    return appliance::detail::hex_lower(appliance::detail::sha256_bytes(text));
}

inline void write_text(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    ::chmod(path.c_str(), mode);
}

class RuntimeTree {
public:
    // The armhf user space the sysroot is assembled from.
    static constexpr const char* kArmUserSpace = "/usr/arm-linux-gnueabihf/lib";

    explicit RuntimeTree(int schema = 2) : schema_(schema) {
        std::string pattern = "/tmp/orvex-runtime-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        base_ = pattern;
        ::chmod(base_.c_str(), 0755);
        root_ = base_ / "Engine";
        std::filesystem::create_directory(root_);
        ::chmod(root_.c_str(), 0755);
        write_text(root_ / "bin/orvex-plugin-service-boundary", "service program\n", 0755);
        write_text(root_ / "licenses/LICENSE.txt", "licence text\n");
        if (schema == 2) {
            write_text(root_ / "bin/orvex-native-arm-worker", "arm worker\n", 0755);
            const std::filesystem::path lib = root_ / "NativeArmSysroot/lib";
            std::filesystem::create_directories(lib);
            for (const char* name : {"ld-linux-armhf.so.3", "libc.so.6", "libm.so.6", "libgcc_s.so.1", "libstdc++.so.6"}) {
                // copy_file follows the package's links, so the sysroot holds plain files.
                std::filesystem::copy_file(std::filesystem::path(kArmUserSpace) / name, lib / name);
                ::chmod((lib / name).c_str(), 0644);
            }
            std::filesystem::create_directories(root_ / "NativeArmSysroot/usr");
            std::filesystem::create_directories(root_ / "NativeArmSysroot/orvex-runtime");
            write_text(root_ / "NativeArmSysroot/work/fxguest", "fxguest program\n", 0755);
        } else {
            write_text(root_ / "bin/qemu-system-aarch64", "qemu\n", 0755);
            for (const char* name : {"SHA256SUMS", "appliance.lock", "arm-host.sha256", "vmlinuz", "initramfs.cpio.gz",
                                     "native-packages.lock", "runtime-content.sha256", "step1-runtime.lock"}) {
                write_text(root_ / "appliance" / name, std::string(name) + "\n");
            }
        }
        for (auto it = std::filesystem::recursive_directory_iterator(root_);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            if (it->is_directory()) ::chmod(it->path().c_str(), 0755);
        }
        if (schema == 2) write_sysroot_manifest();
        write_manifest();
    }
    ~RuntimeTree() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path sysroot() const { return root_ / "NativeArmSysroot"; }
    std::filesystem::path sysroot_manifest() const { return sysroot() / "orvex-runtime/files.sha256"; }
    std::string sysroot_manifest_digest() const { return digest_of_file(sysroot_manifest()); }

    // The sysroot manifest as written by write_sysroot_manifest: every directory and
    // file below the sysroot in byte order.
    std::string sysroot_manifest_text() const {
        std::map<std::string, std::string> entries;
        for (auto it = std::filesystem::recursive_directory_iterator(sysroot());
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::string relative = it->path().lexically_relative(sysroot()).generic_string();
            if (relative == "orvex-runtime/files.sha256") continue;
            entries[relative] = it->is_directory() ? "directory\t-" : "file\t" + digest_of_file(it->path());
        }
        std::string text = "orvex-runtime-manifest-v2\n";
        for (const auto& [path, entry] : entries) text += entry + "\t" + path + "\n";
        return text;
    }
    void write_sysroot_manifest(const std::string& text) { write_text(sysroot_manifest(), text); }
    void write_sysroot_manifest() { write_sysroot_manifest(sysroot_manifest_text()); }

    // runtime.json listing every file of the tree; `edit` may change the object first.
    orvex::json::Object manifest_object() const {
        using orvex::json::Value;
        orvex::json::Array files;
        std::map<std::string, std::filesystem::path> paths;
        for (auto it = std::filesystem::recursive_directory_iterator(root_);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            const std::string relative = it->path().lexically_relative(root_).generic_string();
            if (it->is_symlink() || it->is_directory() || relative == "runtime.json") continue;
            paths[relative] = it->path();
        }
        for (const auto& [relative, path] : paths) {
            files.emplace_back(orvex::json::Object{{"path", Value(relative)},
                                                   {"sha256", Value(digest_of_file(path))},
                                                   {"bytes", Value(std::uint64_t{std::filesystem::file_size(path)})}});
        }
        orvex::json::Object object{{"schemaVersion", Value(std::uint64_t(schema_))},
                                   {"product", Value("Orvex Audio Desktop")},
                                   {"version", Value("1.4.2")},
                                   {"architecture", Value("arm64")},
                                   {"service", Value("bin/orvex-plugin-service-boundary")},
                                   {"maximumRealtimeClients", Value(std::uint64_t{4})},
                                   {"runtimeIdleTimeoutMs", Value(std::uint64_t{30000})},
                                   {"releaseChannel", Value("internal-rc")},
                                   {"files", Value(std::move(files))}};
        if (schema_ == 2) {
            object.emplace("nativeArmHelper", Value("bin/orvex-native-arm-worker"));
            object.emplace("nativeArmHelperSha256", Value(digest_of_file(root_ / "bin/orvex-native-arm-worker")));
            object.emplace("nativeArmSysroot", Value("NativeArmSysroot"));
            object.emplace("nativeArmSysrootManifestSha256", Value(sysroot_manifest_digest()));
        } else {
            object.emplace("qemu", Value("bin/qemu-system-aarch64"));
            object.emplace("appliance", Value("appliance"));
        }
        return object;
    }
    void write_manifest(const orvex::json::Object& object) {
        write_text(root_ / "runtime.json", orvex::json::stringify(orvex::json::Value(object)));
    }
    void write_manifest() { write_manifest(manifest_object()); }

private:
    int schema_;
    std::filesystem::path base_;
    std::filesystem::path root_;
};

}  // namespace orvex::service::testing
