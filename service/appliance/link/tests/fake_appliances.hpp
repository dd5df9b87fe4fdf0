#pragma once
// Launchers for the tests: an appliance whose guest engine runs on a thread of the test
// (its transcript can be inspected), and one that runs the fake qemu-system-aarch64
// program as a child process, as the service would run QEMU.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance_host.hpp"
#include "fake_guest_engine.hpp"

namespace orvex::appliance::testing {

inline const ApplianceIdentities kIdentities{std::string(64, 'a'), std::string(64, 'b')};

// A private directory with a boot token, removed with the object.
class TestMaterial {
public:
    TestMaterial();
    ~TestMaterial();
    const std::string& directory() const { return directory_; }
    const std::string& endpoint() const { return endpoint_; }
    const std::string& auth_file() const { return auth_file_; }
    const std::string& token() const { return token_; }
    void erase_token() noexcept;

private:
    std::string directory_;
    std::string endpoint_;
    std::string auth_file_;
    std::string token_;
};

class ThreadAppliance final : public LaunchedAppliance {
public:
    // The behaviour's boot token is set to the material's unless `keep_token` is set.
    explicit ThreadAppliance(fake::Behaviour behaviour, bool keep_token = false);
    ~ThreadAppliance() override;

    const ApplianceIdentities& identities() const override { return identities_; }
    const std::string& kova_endpoint() const override { return material_.endpoint(); }
    const std::string& auth_token_hex() const override { return material_.token(); }
    void erase_auth_file() noexcept override;
    void terminate(std::chrono::milliseconds grace) noexcept override;
    std::chrono::steady_clock::time_point started_at() const override { return started_at_; }

    fake::FakeGuestEngine& engine() { return *engine_; }
    std::shared_ptr<fake::FakeGuestEngine> engine_handle() const { return engine_; }
    bool token_erased() const { return erased_; }
    int terminations() const { return terminations_; }

private:
    TestMaterial material_;
    ApplianceIdentities identities_ = kIdentities;
    std::shared_ptr<fake::FakeGuestEngine> engine_;
    int listener_ = -1;
    // -2 while the engine thread waits for its client, then the client's descriptor (or -1).
    std::atomic<int> connection_{-2};
    std::thread thread_;
    bool erased_ = false;
    int terminations_ = 0;
    std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
};

// A launcher that makes ThreadAppliances and remembers the last one it made (owned by the
// session; valid while the session lives).
struct ThreadLauncher {
    fake::Behaviour behaviour;
    ThreadAppliance* last = nullptr;                 // valid while its session lives
    std::shared_ptr<fake::FakeGuestEngine> engine;   // the last appliance's guest; outlives it
    int launches = 0;

    ApplianceLauncher launcher();
};

class ProcessAppliance final : public LaunchedAppliance {
public:
    explicit ProcessAppliance(std::vector<std::string> extra_arguments);
    ~ProcessAppliance() override;

    const ApplianceIdentities& identities() const override { return identities_; }
    const std::string& kova_endpoint() const override { return material_.endpoint(); }
    const std::string& auth_token_hex() const override { return material_.token(); }
    void erase_auth_file() noexcept override { material_.erase_token(); }
    void terminate(std::chrono::milliseconds grace) noexcept override;
    std::chrono::steady_clock::time_point started_at() const override { return started_at_; }

    // The exit status once terminated (-1 while running or when killed by a signal).
    int exit_status() const { return exit_status_; }

private:
    TestMaterial material_;
    ApplianceIdentities identities_ = kIdentities;
    int pid_ = -1;
    int exit_status_ = -1;
    std::chrono::steady_clock::time_point started_at_;
};

ApplianceLauncher process_launcher(std::vector<std::string> extra_arguments);

// Writes a file of `size` bytes with a repeating pattern and returns its path.
std::filesystem::path write_test_file(const std::filesystem::path& directory, const std::string& name,
                                      std::size_t size, unsigned seed = 1);

}  // namespace orvex::appliance::testing
