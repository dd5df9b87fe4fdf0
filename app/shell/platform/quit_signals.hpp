#pragma once
// The desktop session's requests to end the program: SIGTERM (log-out, shutdown) and SIGINT
// (a terminal's Ctrl-C) become one call on the message thread, where the program's own quit
// path runs (pending recovery writes, a synchronous save). The handler only writes a byte to
// a pipe; the message loop watches the pipe's other end. While the watch exists, the two
// signals no longer end the process by themselves.

#include <functional>

namespace orvex::plugin::platform {

class QuitSignals {
public:
    // Installs the handlers and the watch; `on_quit` runs on the message thread once per
    // signal received. Call on the message thread after the message manager exists. Throws
    // std::runtime_error when the pipe cannot be made.
    explicit QuitSignals(std::function<void()> on_quit);
    // Restores the previous handlers and removes the watch.
    ~QuitSignals();
    QuitSignals(QuitSignals const&) = delete;
    QuitSignals& operator=(QuitSignals const&) = delete;

private:
    std::function<void()> on_quit_;
    int read_fd_ = -1;
};

}  // namespace orvex::plugin::platform
