#pragma once

// The shape every writer of the user's shared files takes: a mutex of this process first,
// then the named lock shared by every process of the user. The named lock alone already
// excludes threads; the mutex in front of it makes the threads of one process queue for
// their turn rather than fail with "busy" as if another application held it, and keeps a
// single thread of the process polling the lock file.

#include <mutex>
#include <stdexcept>
#include <string>

#include "app/backend/platform/named_lock.hpp"

namespace orvex::plugin::backend::platform {

class ExclusiveNamedLock {
public:
    // Holds `threads`, then the lock named `name` (see NamedLock). Throws
    // std::runtime_error(busy) when the named lock is not had within `wait_ms`, or cannot
    // be used at all (an unsafe lock folder): nothing was written then.
    ExclusiveNamedLock(std::mutex& threads, std::string name, int wait_ms, const std::string& busy)
        : guard_(threads), lock_(std::move(name)) {
        if (!lock_.enter(wait_ms)) throw std::runtime_error(busy);
    }
    ExclusiveNamedLock(const ExclusiveNamedLock&) = delete;
    ExclusiveNamedLock& operator=(const ExclusiveNamedLock&) = delete;

private:
    std::unique_lock<std::mutex> guard_;
    NamedLock lock_;  // released before the mutex
};

}  // namespace orvex::plugin::backend::platform
