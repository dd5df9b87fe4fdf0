/*
 * Keeps the lock keys and artifact bytes in memory and mirrors them to disk, computing digests
 * from the copy in memory. Construction leaves a consistent release; tests then alter one part and
 * choose whether the digest list follows. Changes made through lock() reach the disk with the next
 * write().
 */
#pragma once
// A release directory written by a test: the eight appliance entries with a correct
// digest list, in a fresh temporary directory removed again at the end.

#include "catalog/sha256.hpp"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace orvex::appliance::testing {

namespace fs = std::filesystem;

// In the order of the digest list. The eighth entry is SHA256SUMS itself, which cannot contain its
// own digest. Each name here needs an entry in files_, or at() throws.
inline constexpr std::array<const char*, 7> kReleaseArtifacts{
    "appliance.lock",         "arm-host.sha256",    "initramfs.cpio.gz", "native-packages.lock",
    "runtime-content.sha256", "step1-runtime.lock", "vmlinuz",
};

inline std::string digest_of(const std::string& text) {
    return detail::hex_lower(detail::sha256_bytes(std::string_view(text)));
}

class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "orvex-appliance-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

class TestRelease {
public:
    explicit TestRelease(std::string target_arch = "arm64", std::string kernel = "orvex-test-kernel\nmode=serve\n") {
        // Each of the two digests goes into the lock and into a file of its own, and the two
        // places have to agree.
        runtime_content_ = digest_of("runtime content");
        arm_host_ = digest_of("arm host");
        lock_["ARM_HOST_SHA256"] = arm_host_;
        lock_["ORVEX_APPLIANCE_FORMAT"] = "1";
        lock_["KERNEL_VERSION"] = "6.6.12-orvex";
        lock_["RUNTIME_CONTENT_SHA256"] = runtime_content_;
        lock_["SOURCE_DATE_EPOCH"] = "1700000000";
        lock_["TARGET_ARCH"] = std::move(target_arch);
        files_["arm-host.sha256"] = arm_host_ + "\n";
        files_["runtime-content.sha256"] = runtime_content_ + "\n";
        files_["vmlinuz"] = std::move(kernel);
        // The length is given because the bytes contain a zero, where a plain C string would end:
        // four bytes and "initrd" make 10.
        files_["initramfs.cpio.gz"] = std::string("\x1f\x8b\x08\x00initrd", 10);
        files_["native-packages.lock"] = "libc6 2.36\n";
        files_["step1-runtime.lock"] = "runtime 1\n";
        write();
    }

    const fs::path& dir() const { return dir_.path(); }
    const std::string& runtime_content() const { return runtime_content_; }
    const std::string& arm_host() const { return arm_host_; }

    // The lock text of the current key set (one KEY=VALUE line each, LF ends).
    std::string lock_text() const {
        std::string text;
        // The map iterates in key order, so the text does not depend on the order in which keys
        // were set.
        for (const auto& [key, value] : lock_) text += key + "=" + value + "\n";
        return text;
    }
    std::map<std::string, std::string>& lock() { return lock_; }

    // Replaces an artifact's bytes and, with `resum`, its line in SHA256SUMS.
    void set(const std::string& name, const std::string& bytes, bool resum = true) {
        files_[name] = bytes;
        write_file(dir() / name, bytes);
        // Without this step the list keeps the old digest, which is how a test makes a tampered
        // artifact. A later write_sums() brings the list back into line.
        if (resum) write_sums();
    }
    // Rewrites every artifact (the lock from its key set) and SHA256SUMS.
    void write() {
        // The lock is always rebuilt from its keys here, so bytes given to set() for
        // appliance.lock are lost at the next write().
        files_["appliance.lock"] = lock_text();
        for (const auto& [name, bytes] : files_) write_file(dir() / name, bytes);
        write_sums();
    }
    std::string canonical_sums() const {
        std::string sums;
        // Digest, two spaces, name and a line feed, the layout that sha256sum prints.
        for (const char* name : kReleaseArtifacts) sums += digest_of(files_.at(name)) + "  " + name + "\n";
        return sums;
    }
    void write_sums() { write_file(dir() / "SHA256SUMS", canonical_sums()); }
    // Writes any text as the list without changing files_, so it lasts until the sums are written
    // again.
    void set_sums(const std::string& text) { write_file(dir() / "SHA256SUMS", text); }

private:
    TempDir dir_;
    std::map<std::string, std::string> lock_;
    std::map<std::string, std::string> files_;
    std::string runtime_content_;
    std::string arm_host_;
};

}  // namespace orvex::appliance::testing
