#pragma once
// The appliance release: one directory holding the guest kernel, its initial RAM disk, two
// identity digest files and three lock files, listed with their SHA-256 digests in
// SHA256SUMS. verify_artifacts proves the directory holds exactly that release, unaltered
// and built for the host's architecture; every call rereads and rehashes every file.
//
// Failures are std::runtime_error with a fixed text (or the texts of the file hashing
// functions). Nothing here keeps state; any number of threads may verify at once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::appliance {

enum class HostPlatform : std::uint32_t {
    macos_arm64 = 0,
    macos_x86_64 = 1,
    windows_x86_64 = 2,
};

// The verified release: canonical paths and the identities the guest must report.
struct ArtifactSet {
    std::filesystem::path directory;             // canonical appliance directory
    std::filesystem::path kernel;                // directory/vmlinuz
    std::filesystem::path initrd;                // directory/initramfs.cpio.gz
    std::filesystem::path native_packages_lock;  // directory/native-packages.lock
    std::string target_arch;                     // TARGET_ARCH of appliance.lock
    std::string kernel_version;                  // KERNEL_VERSION of appliance.lock
    std::string runtime_content_sha256;          // content of runtime-content.sha256
    std::string arm_host_sha256;                 // content of arm-host.sha256
};

// The platform this service is built for. A constant: the service targets one platform
// (Apple silicon class hosts, arm64 releases); the other values reach the artifact and
// launch code only when a caller passes them explicitly.
HostPlatform detect_host_platform() noexcept;

// "macOS arm64", "macOS x86_64", "Windows x86_64", or "unknown" for any other value.
std::string_view platform_name(HostPlatform platform) noexcept;

// "arm64" or "amd64"; any other value throws std::runtime_error "unknown host platform".
std::string expected_artifact_arch(HostPlatform platform);

// Verifies the release directory for the platform and returns its verified identity.
ArtifactSet verify_artifacts(const std::filesystem::path& directory, HostPlatform platform);

}  // namespace orvex::appliance
