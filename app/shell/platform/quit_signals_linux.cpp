/*
 * Carries SIGTERM and SIGINT out of the signal handler and into a callback run by JUCE's event
 * loop, through a non-blocking pipe. The handler has no object to work with, so it finds the write
 * end in a process-wide atomic, which also marks that a watch exists.
 */
#include "app/shell/platform/quit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <juce_events/juce_events.h>

namespace orvex::plugin::platform {

namespace {

// The pipe's write end for the handler; -1 while no watch exists. One watch per process.
std::atomic<int> signal_write_fd{-1};
struct sigaction previous_term {}, previous_int {};

void on_signal(int) {
    // The interrupted code may be about to read errno, so the handler must leave it as it was.
    int const saved = errno;
    int const fd = signal_write_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        char const byte = 1;
        [[maybe_unused]] ssize_t const ignored = ::write(fd, &byte, 1);  // a full pipe already holds a request
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> on_quit) : on_quit_(std::move(on_quit)) {
    int fds[2];
    // Non-blocking matters at both ends: the handler must not hang on a full pipe, and the
    // draining loop below ends when the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("quit signal pipe: ") + std::strerror(errno));
    read_fd_ = fds[0];
    int expected = -1;
    // The exchange succeeds only from -1. The destructor does not run after a throwing
    // constructor, so both ends are closed here.
    if (!signal_write_fd.compare_exchange_strong(expected, fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        read_fd_ = -1;
        throw std::runtime_error("quit signals are already watched");
    }
    juce::LinuxEventLoop::registerFdCallback(read_fd_, [this](int fd) {
        char bytes[64];
        ssize_t got = 0;
        bool requested = false;
        while ((got = ::read(fd, bytes, sizeof(bytes))) > 0) requested = true;
        if (requested && on_quit_) on_quit_();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &previous_term);
    ::sigaction(SIGINT, &action, &previous_int);
}

QuitSignals::~QuitSignals() {
    ::sigaction(SIGTERM, &previous_term, nullptr);
    ::sigaction(SIGINT, &previous_int, nullptr);
    // The old handlers are back before the descriptors go, so new signals no longer reach the
    // pipe.
    juce::LinuxEventLoop::unregisterFdCallback(read_fd_);
    int const write_fd = signal_write_fd.exchange(-1);
    if (write_fd >= 0) ::close(write_fd);
    if (read_fd_ >= 0) ::close(read_fd_);
}

}  // namespace orvex::plugin::platform
