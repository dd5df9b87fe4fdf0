/*
 * Creates the files and secrets of one launch and ties their lifetime to a SessionMaterial handle.
 * create_session_material fills an Impl step by step inside a live handle, so an exception midway
 * runs the same dispose as normal destruction. The token exists both in memory and in the auth
 * file, and erase_auth_file removes the two together.
 */
#include "session_material.hpp"

#include "catalog/sha256.hpp"
#include "platform/private_files.hpp"

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string.h>
#include <system_error>
#include <vector>

namespace orvex::appliance {

struct SessionMaterial::Impl {
    std::string private_directory;
    std::string auth_file;
    std::string qemu_log;
    std::string endpoint;
    std::string boot_token;
};

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kPipeNameBytes = 16;
// Sizes of 100 or more are refused, so with the 10 characters of "/kova.sock" the directory path
// may have at most 89.
constexpr std::size_t kSocketPathLimit = 100;  // sun_path of the hosts we serve, with room for the NUL
constexpr std::string_view kPipePrefix = R"(\\.\pipe\OrvexAudioEngine-)";

// Overwrites before clear(), which only resets the length and may leave the characters in the
// buffer. explicit_bzero is not optimized away as a plain memset could be.
void wipe(std::string& secret) noexcept {
    if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace

SessionMaterial::SessionMaterial() noexcept = default;
SessionMaterial::SessionMaterial(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
SessionMaterial::SessionMaterial(SessionMaterial&& other) noexcept : impl_(std::move(other.impl_)) {}

SessionMaterial& SessionMaterial::operator=(SessionMaterial&& other) noexcept {
    if (this != &other) {
        // Without the self-check above, this would delete the session being assigned.
        dispose();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

SessionMaterial::~SessionMaterial() { dispose(); }

void SessionMaterial::dispose() noexcept {
    if (impl_ && !impl_->private_directory.empty()) {
        // Must precede remove_all, which would unlink the token file without overwriting it.
        erase_auth_file();
        std::error_code ignored;
        std::filesystem::remove_all(impl_->private_directory, ignored);
    }
    impl_.reset();
}

void SessionMaterial::erase_auth_file() noexcept {
    if (!impl_) return;
    if (!impl_->auth_file.empty()) {
        detail::best_effort_secure_remove(impl_->auth_file);
        // An empty path marks the file as handled, so a later call, including the one from
        // dispose, skips it.
        impl_->auth_file.clear();
    }
    wipe(impl_->boot_token);
}

namespace {
// The returned references point into the heap-allocated Impl, so they survive a move of the handle
// but not its disposal.
const SessionMaterial::Impl& require(const std::unique_ptr<SessionMaterial::Impl>& impl) {
    if (!impl) throw std::logic_error("session material is empty");
    return *impl;
}
}  // namespace

const std::string& SessionMaterial::private_directory() const { return require(impl_).private_directory; }
const std::string& SessionMaterial::auth_file() const { return require(impl_).auth_file; }
const std::string& SessionMaterial::qemu_log() const { return require(impl_).qemu_log; }
const std::string& SessionMaterial::kova_endpoint() const { return require(impl_).endpoint; }
const std::string& SessionMaterial::auth_token_hex() const { return require(impl_).boot_token; }

SessionMaterial create_session_material(HostPlatform platform) {
    SessionMaterial material(std::make_unique<SessionMaterial::Impl>());
    SessionMaterial::Impl& impl = *material.impl_;
    // Stored before anything is written, because dispose cleans the disk only when this path is
    // set.
    impl.private_directory = detail::create_private_temp_directory();
    impl.auth_file = impl.private_directory + "/boot-auth";
    impl.qemu_log = impl.private_directory + "/qemu.log";
    {
        std::vector<std::uint8_t> random = detail::secure_random(kTokenBytes);
        // 32 random bytes become 64 hex characters; the raw bytes are then wiped, as the vector
        // would free them unchanged.
        impl.boot_token = detail::hex_lower(random);
        ::explicit_bzero(random.data(), random.size());
    }
    detail::write_private_file(impl.auth_file, std::string_view(impl.boot_token));
    detail::write_private_file(impl.qemu_log, std::string_view());
    if (platform == HostPlatform::windows_x86_64) {
        impl.endpoint = std::string(kPipePrefix) + detail::hex_lower(detail::secure_random(kPipeNameBytes));
    } else {
        impl.endpoint = impl.private_directory + "/kova.sock";
        if (impl.endpoint.size() >= kSocketPathLimit) throw std::runtime_error("private KOVA socket path is too long");
    }
    return material;
}

}  // namespace orvex::appliance
