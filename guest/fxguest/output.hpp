// Output primitives: the complete-write loop for descriptors and the file writer that
// publishes a file only once it is complete (write a temporary beside it, sync, rename).
#pragma once

#include <cstddef>
#include <string>

#include "json/json.hpp"

namespace orvex::host {

// Writes every byte, retrying partial writes and EINTR; throws Io "write_failed".
void writeAll(int fd, const void* bytes, std::size_t length);

class AtomicWriter {
public:
    explicit AtomicWriter(const std::string& destination);
    AtomicWriter(const AtomicWriter&) = delete;
    AtomicWriter& operator=(const AtomicWriter&) = delete;
    // Closes the temporary file and, unless committed, removes it.
    ~AtomicWriter();

    int descriptor() const { return fd; }
    const std::string& temporary() const { return temporaryPath; }
    void commit();

private:
    std::string finalPath;
    std::string temporaryPath;
    int fd = -1;
    bool committed = false;
};

// One JSON line to `path` (replaced atomically) or, with an empty path, to `resultFd`.
void writeFinalResult(const json::Value& result, const std::string& path, int resultFd);

}  // namespace orvex::host
