#pragma once

// What the program freed while a test watched: a test program linked with this probe has its
// global operator new and delete replaced so that, between `start` and `stop`, the bytes of
// every single object it frees (std::string buffers, map nodes, lambdas held by functions,
// shared blocks) are kept in a log the test then searches for a secret. Arrays (JUCE's own
// strings) and C allocations are not logged, nor blocks freed on the threads of the TLS
// stand-in (named "cloud-stand-in"), which receives the secrets on purpose.
//
// Link it only into a test program of its own: the replacement covers the whole program.
// To find the code that freed a secret, run the program with ORVEX_FREED_TRACE set to (part
// of) the text: every logged block holding it prints a backtrace on the standard error.

#include <cstddef>
#include <string_view>

namespace orvex::plugin::backend::testing::freed_bytes {

// Empties the log and starts logging.
void start();
// Stops logging; the log stays for `holds`.
void stop();
// Logs again, keeping what the log holds (after a pause for the test's own work).
void resume();
// True when some freed block of the log holds the bytes, or all of them but the first (what a
// string moved from keeps of a short text). The log must not have overflowed.
bool holds(std::string_view bytes);
// True when more was freed than the log keeps (64 MiB): the search is then incomplete.
bool overflowed();

// A watch for one scope: starts on construction, stops on destruction.
struct Watch {
    Watch() { start(); }
    ~Watch() { stop(); }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
};

}  // namespace orvex::plugin::backend::testing::freed_bytes
