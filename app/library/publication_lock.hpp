// A lock held first among the threads of this process and then among every process of the
// user sharing it by name. The named lock alone already excludes threads; the process
// mutex in front of it makes the threads of one process queue for their turn rather than
// fail with "busy" as if another application held it, and keeps a single thread of the
// process polling the lock file. Throws `busy` when the named lock is not had within
// `wait_ms` (or cannot be used at all, e.g. an unsafe lock folder); nothing was written then.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

#include <juce_core/juce_core.h>

#include "app/backend/platform/named_lock.hpp"

namespace orvex::plugin {

class PublicationLock {
public:
    PublicationLock(std::mutex& threads, const juce::String& name, int wait_ms, const std::string& busy)
        : guard_(threads), lock_(name.toStdString()) {
        if (!lock_.enter(wait_ms)) throw std::runtime_error(busy);
    }
    PublicationLock(const PublicationLock&) = delete;
    PublicationLock& operator=(const PublicationLock&) = delete;

private:
    std::unique_lock<std::mutex> guard_;
    backend::platform::NamedLock lock_;  // released before the mutex
};

}  // namespace orvex::plugin
