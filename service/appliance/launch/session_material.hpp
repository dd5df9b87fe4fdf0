#pragma once
// The private material of one appliance launch: a directory /tmp/orvex-engine-XXXXXX
// (mode 0700) with the boot token file boot-auth (0600, 64 hex characters, no newline),
// the QEMU log qemu.log (0600, created empty) and the endpoint where QEMU serves the
// appliance link (the socket kova.sock in the directory, or a named pipe on Windows
// hosts).
//
// The token reaches the guest only through the QEMU firmware-configuration file; the
// caller presents it in the appliance HELLO and erases it with erase_auth_file as soon as
// the handshake is over (also when the handshake fails). Destroying the handle removes
// the whole directory. Used by one thread at a time.

#include "artifacts.hpp"

#include <memory>
#include <string>

namespace orvex::appliance {

class SessionMaterial {
public:
    struct Impl;

    SessionMaterial() noexcept;
    SessionMaterial(SessionMaterial&& other) noexcept;
    // Disposes of this handle's own session first, exactly as the destructor does.
    SessionMaterial& operator=(SessionMaterial&& other) noexcept;
    SessionMaterial(const SessionMaterial&) = delete;
    SessionMaterial& operator=(const SessionMaterial&) = delete;
    ~SessionMaterial();

    // Each throws std::logic_error "session material is empty" on an empty handle.
    const std::string& private_directory() const;
    const std::string& auth_file() const;       // empty after erase_auth_file
    const std::string& qemu_log() const;
    const std::string& kova_endpoint() const;
    const std::string& auth_token_hex() const;  // empty after erase_auth_file

    // Overwrites and unlinks boot-auth (never through a link) and wipes the token in
    // memory. Does nothing on an empty handle or a second time; never throws.
    void erase_auth_file() noexcept;

private:
    explicit SessionMaterial(std::unique_ptr<Impl> impl) noexcept;
    void dispose() noexcept;

    std::unique_ptr<Impl> impl_;

    friend SessionMaterial create_session_material(HostPlatform platform);
};

// A complete fresh session. Failures are the std::system_error of the private-file
// helpers, or std::runtime_error "private KOVA socket path is too long"; nothing of the
// session is left on disk after a failure.
SessionMaterial create_session_material(HostPlatform platform);

}  // namespace orvex::appliance
