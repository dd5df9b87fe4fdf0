#include "output.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "error.hpp"

namespace orvex::host {

void writeAll(int fd, const void* bytes, std::size_t length) {
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(ExitCode::Io, "write_failed", std::string("write failed: ") + std::strerror(errno));
        }
        if (n == 0) fail(ExitCode::Io, "write_failed", "write made no progress");
        p += n;
        length -= static_cast<std::size_t>(n);
    }
}

AtomicWriter::AtomicWriter(const std::string& destination) : finalPath(destination) {
    if (destination.empty()) fail(ExitCode::Io, "empty_output_path", "output path must not be empty");
    const json::Object pathField{{"path", json::Value(destination)}};
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate =
            destination + ".tmp." + std::to_string(static_cast<long long>(::getpid())) + "." + std::to_string(attempt);
        const int opened = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (opened >= 0) {
            fd = opened;
            temporaryPath = std::move(candidate);
            return;
        }
        if (errno != EEXIST) {
            fail(ExitCode::Io, "output_create_failed", errnoMessage("cannot create temporary output"), pathField);
        }
    }
    fail(ExitCode::Io, "output_create_failed", "could not allocate a unique temporary output", pathField);
}

AtomicWriter::~AtomicWriter() {
    if (fd >= 0) ::close(fd);
    if (!committed && !temporaryPath.empty()) ::unlink(temporaryPath.c_str());
}

void AtomicWriter::commit() {
    const json::Object pathField{{"path", json::Value(finalPath)}};
    if (::fsync(fd) != 0) fail(ExitCode::Io, "output_sync_failed", errnoMessage("cannot sync temporary output"), pathField);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(ExitCode::Io, "output_close_failed", errnoMessage("cannot close temporary output"), pathField);
    if (::rename(temporaryPath.c_str(), finalPath.c_str()) != 0) {
        fail(ExitCode::Io, "output_rename_failed", errnoMessage("cannot publish output"), pathField);
    }
    committed = true;
}

void writeFinalResult(const json::Value& result, const std::string& path, int resultFd) {
    std::string text = json::stringify(result);
    text.push_back('\n');
    if (path.empty()) {
        writeAll(resultFd, text.data(), text.size());
        return;
    }
    AtomicWriter writer(path);
    writeAll(writer.descriptor(), text.data(), text.size());
    writer.commit();
}

}  // namespace orvex::host
