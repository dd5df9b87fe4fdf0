#pragma once
// One instance per user, and the hand-over of a second start's command line to it. On Linux
// JUCE's single-instance lock is one file for the whole machine (in /var/tmp, owned by
// whoever made it first: another user's file makes every start think it is the first) and
// its message delivery is empty; this layer keeps both per user: a lock file and a Unix
// socket in the user's private runtime folder. The running instance listens on the socket;
// a second start finds the lock taken, connects, sends its command line and waits for the
// receipt.
//
// Only a peer of the same user is heard (checked with SO_PEERCRED); a message is at most
// kMaximumBytes; the folder must be owned by the user and closed to others.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace orvex::plugin::platform {

class InstanceRelay {
public:
    static constexpr std::size_t kMaximumBytes = 65536;

    // The socket of the program `name`: in $XDG_RUNTIME_DIR when that is an absolute folder
    // owned by this user and closed to others, else in /tmp/com.orvexaudio.desktop-<uid>
    // (made 0700 when missing). Throws std::runtime_error when no private folder is found.
    static std::filesystem::path socket_path(std::string const& name);

    // Listens at `path`; each message goes to `deliver` on the relay's own thread. A socket
    // left behind by an instance that died is replaced; a live one is never taken over
    // (throws std::runtime_error).
    InstanceRelay(std::filesystem::path path, std::function<void(std::string)> deliver);
    ~InstanceRelay();
    InstanceRelay(InstanceRelay const&) = delete;
    InstanceRelay& operator=(InstanceRelay const&) = delete;

    // Takes this user's claim to be the running instance: an exclusive lock on the file
    // `socket` + ".lock", held until the process ends. False when another process holds it;
    // true also when the lock cannot be taken at all (the program then runs).
    static bool claim(std::filesystem::path const& socket);

    // Sends `text` to the instance listening at `path`, retrying while none listens yet,
    // for up to `wait_ms`; true once the running instance acknowledged it.
    static bool send(std::filesystem::path const& path, std::string const& text, int wait_ms);

private:
    void run();
    std::filesystem::path path_;
    std::function<void(std::string)> deliver_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace orvex::plugin::platform
