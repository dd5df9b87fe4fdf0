#pragma once

// A lock shared by name among every thread and every process of this user: the
// standalone application and the plug-in copies inside DAWs guard the files they all
// write with it.
//
// The lock named N is the file N in a private folder of the user (owner-only, 0700;
// ~/Library/Caches on a Mac, `named_lock_folder` here). Each holder locks its own open
// file, so two threads of one process exclude each other like two processes do, and one
// holder letting go releases only its own hold. Nobody else can create, hold or remove
// the user's lock files.

#include <string>

namespace orvex::plugin::backend::platform {

// The user's lock folder, created owner-only when missing: "$XDG_RUNTIME_DIR/orvex-locks"
// when that runtime folder is an absolute path to a folder of this user that only the
// user can enter, else "$HOME/.cache/orvex-locks" (the home folder from the user database
// when HOME is unset). Throws std::runtime_error saying why when the folder is a symbolic
// link, not a folder, not the user's, or cannot be made.
std::string named_lock_folder();

class NamedLock {
public:
    // A name is one file name: not empty, at most 255 bytes, no '/', not "." or "..".
    explicit NamedLock(std::string name);
    ~NamedLock();  // exits
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Takes the lock, trying again every few milliseconds while another holder keeps it,
    // for at most `wait_ms` (0: one try; negative: no limit). True when held (at once if
    // this object already holds it). False when the wait ended first, or when the lock
    // cannot be used at all; `problem()` then says why (empty after a wait that ended).
    bool enter(int wait_ms);

    // Lets go of this object's hold; nothing when it holds nothing.
    void exit() noexcept;

    bool held() const noexcept { return fd_ >= 0; }
    const std::string& problem() const noexcept { return problem_; }

private:
    std::string name_;
    std::string problem_;
    int fd_ = -1;
};

}  // namespace orvex::plugin::backend::platform
