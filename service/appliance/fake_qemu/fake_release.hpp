#pragma once
// An appliance release directory whose identities are the ones the fake guest reports
// (runtime content "a" x 64, ARM host "b" x 64), for the fake QEMU.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/sha256.hpp"

namespace orvex::service::testing {

inline void write_fake_release(const std::filesystem::path& dir) {
    std::filesystem::create_directory(dir);
    const std::string runtime(64, 'a');
    const std::string arm(64, 'b');
    const std::vector<std::pair<std::string, std::string>> files{
        {"appliance.lock", "ARM_HOST_SHA256=" + arm + "\nKERNEL_VERSION=6.6-test\nORVEX_APPLIANCE_FORMAT=1\n"
                           "RUNTIME_CONTENT_SHA256=" + runtime + "\nSOURCE_DATE_EPOCH=1\nTARGET_ARCH=arm64\n"},
        {"arm-host.sha256", arm + "\n"},
        {"initramfs.cpio.gz", "initrd"},
        {"native-packages.lock", "libc6 2.36\n"},
        {"runtime-content.sha256", runtime + "\n"},
        {"step1-runtime.lock", "runtime 1\n"},
        {"vmlinuz", "kernel"},
    };
    std::string sums;
    for (const auto& [name, bytes] : files) {
        std::ofstream(dir / name, std::ios::binary) << bytes;
        sums += appliance::detail::hex_lower(appliance::detail::sha256_bytes(std::string_view(bytes))) + "  " + name +
                "\n";
    }
    std::ofstream(dir / "SHA256SUMS", std::ios::binary) << sums;
}

}  // namespace orvex::service::testing
