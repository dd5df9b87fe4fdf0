// Inside the private namespaces of in_web_namespace.sh: WebKit trusts only the system CA
// bundle and resolves host names only through the hosts file, so the test mounts a bundle
// of the system CAs plus the test CA over the system bundle and a hosts file that sends the
// stand-in's named hosts to 127.0.0.1, where the server listens on port 443. Both mounts
// exist only in the test's own mount namespace, and the test refuses to mount anything
// in the system's.
#pragma once

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/cloud_server.hpp"

namespace orvex::tone3000_test {

// The reason the web views cannot run here, or empty when they can.
inline std::string web_namespace_missing() {
    const char* flag = std::getenv("ORVEX_WEB_NAMESPACE");
    if (flag == nullptr || std::string(flag) != "1") return "not run inside in_web_namespace.sh";
    for (const char* kind : {"mnt", "net"}) {
        std::error_code failed;
        const auto own = std::filesystem::read_symlink(std::string("/proc/self/ns/") + kind, failed);
        if (failed) return std::string("cannot read this process's ") + kind + " namespace";
        const auto system = std::filesystem::read_symlink(std::string("/proc/1/ns/") + kind, failed);
        // Unreadable (mapped root of a user namespace) means not the system's.
        if (!failed && own == system) return std::string("the ") + kind + " namespace is the system's";
    }
    return {};
}

// Mounts the CA bundle and the hosts file for the server's certificate; empty on success,
// else what failed.
inline std::string mount_web_files(const plugin::backend::testing::CloudServer& server) {
    if (std::string missing = web_namespace_missing(); !missing.empty()) return missing;
    const std::filesystem::path folder = server.folder();
    std::stringstream bundle;
    bundle << std::ifstream("/etc/ssl/certs/ca-certificates.crt").rdbuf() << "\n"
           << std::ifstream(server.ca_file()).rdbuf();
    std::ofstream(folder / "ca-bundle.crt") << bundle.str();
    std::ofstream hosts(folder / "hosts");
    hosts << "127.0.0.1 localhost\n::1 localhost\n";
    for (const std::string& host : plugin::backend::testing::CloudServer::named_hosts()) hosts << "127.0.0.1 " << host << "\n";
    hosts.close();
    const std::pair<std::filesystem::path, const char*> mounts[] = {
        {folder / "ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"},
        {folder / "hosts", "/etc/hosts"},
    };
    for (const auto& [from, to] : mounts) {
        if (::mount(from.c_str(), to, nullptr, MS_BIND, nullptr) != 0) return std::string("cannot mount over ") + to;
    }
    return {};
}

}  // namespace orvex::tone3000_test
