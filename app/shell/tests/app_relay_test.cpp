// The single-instance relay: delivery, the receipt, the size bound and a stale socket.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/shell/platform/instance_relay.hpp"

namespace orvex::plugin::platform {
namespace {

namespace fs = std::filesystem;

// Gathers what a relay's callback receives so that the test body can wait for it; the mutex guards
// the list, so the callback may run on another thread.
struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    void add(std::string m) {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(m));
        changed.notify_all();
    }
    // Counts are totals since the inbox was made, not new arrivals: after two messages,
    // wait_for(3) waits for one more. Messages already there satisfy it at once; false means ten
    // seconds passed without enough.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return messages.size() >= count; });
    }
};

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run side by side out of each
        // other's sockets.
        folder = fs::temp_directory_path() / ("orvex-relay-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0700));
        path = folder / "app.instance";
    }
    void TearDown() override { fs::remove_all(folder); }
    fs::path folder, path;
};

TEST_F(RelayFixture, DeliversEachStartsCommandLineAndAcknowledgesIt) {
    Inbox inbox;
    // Declared after the inbox, the relay is destroyed before it, so the callback's reference
    // stays valid.
    InstanceRelay relay(path, [&](std::string m) { inbox.add(std::move(m)); });
    EXPECT_TRUE(InstanceRelay::send(path, "orvexaudio-desktop://commerce/production/account", 2000));
    EXPECT_TRUE(InstanceRelay::send(path, "", 2000));
    ASSERT_TRUE(inbox.wait_for(2));
    EXPECT_EQ(inbox.messages[0], "orvexaudio-desktop://commerce/production/account");
    EXPECT_EQ(inbox.messages[1], "");
    // A message above the bound is dropped unacknowledged; the relay keeps listening.
    EXPECT_FALSE(InstanceRelay::send(path, std::string(InstanceRelay::kMaximumBytes + 1, 'x'), 2000));
    EXPECT_TRUE(InstanceRelay::send(path, "after", 2000));
    ASSERT_TRUE(inbox.wait_for(3));
    // Index 2 holds this text only if the oversized message before it never reached the callback.
    EXPECT_EQ(inbox.messages[2], "after");
}

TEST_F(RelayFixture, ReplacesAStaleSocketButNeverALiveOne) {
    {
        // A socket file left by an instance that died.
        int const fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        // Binding creates the socket file and closing the descriptor does not remove it, so the
        // path stays behind with nobody listening.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }
    EXPECT_FALSE(InstanceRelay::send(path, "nobody", 200)) << "no listener, no receipt";
    Inbox inbox;
    InstanceRelay relay(path, [&](std::string m) { inbox.add(std::move(m)); });
    EXPECT_THROW(InstanceRelay(path, [](std::string) {}), std::runtime_error);
    // The refused second relay must leave the first one's socket working, which this delivery
    // shows.
    EXPECT_TRUE(InstanceRelay::send(path, "live", 2000));
    ASSERT_TRUE(inbox.wait_for(1));
}

TEST_F(RelayFixture, OnlyOneClaimHoldsAtATime) {
    EXPECT_TRUE(InstanceRelay::claim(path));
    // The test keeps nothing from the first call, so the claim has to outlast it, and it excludes
    // even the same process.
    EXPECT_FALSE(InstanceRelay::claim(path)) << "a second start finds the claim taken";
    EXPECT_EQ(fs::status(path.string() + ".lock").permissions() & fs::perms::all, fs::perms(0600));
}

TEST_F(RelayFixture, TheSocketLivesInAFolderClosedToOthers) {
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    // With the folder at 0700 the runtime folder itself is used, and the space in the name becomes
    // a hyphen.
    EXPECT_EQ(InstanceRelay::socket_path("Veltrix Native"), folder / "Veltrix-Native.instance");
    // 0755 lets other users list and enter the folder, which is enough for it to be passed over.
    fs::permissions(folder, fs::perms(0755));
    auto const fallback = InstanceRelay::socket_path("Veltrix Native");
    EXPECT_NE(fallback.parent_path(), folder) << "an open runtime folder is not used";
    EXPECT_EQ(fs::status(fallback.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace orvex::plugin::platform
