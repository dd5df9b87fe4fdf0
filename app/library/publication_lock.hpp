// A lock held first among the threads of this process (JUCE's inter-process lock belongs
// to a process, so a second thread of the same process would pass it) and then among every
// process sharing it by name. Throws `busy` when another process keeps it past `wait_ms`.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

#include <juce_core/juce_core.h>

namespace orvex::plugin {

class PublicationLock {
public:
    PublicationLock(std::mutex& threads, const juce::String& name, int wait_ms, const std::string& busy)
        : guard_(threads), lock_(name) {
        if (!lock_.enter(wait_ms)) throw std::runtime_error(busy);
    }
    ~PublicationLock() { lock_.exit(); }
    PublicationLock(const PublicationLock&) = delete;
    PublicationLock& operator=(const PublicationLock&) = delete;

private:
    std::unique_lock<std::mutex> guard_;
    juce::InterProcessLock lock_;
};

}  // namespace orvex::plugin
