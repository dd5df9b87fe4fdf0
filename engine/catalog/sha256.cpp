/*
 * Computes SHA-256 over bytes that arrive in pieces of any length, and over whole files through
 * the same hasher. `update` passes full 64-byte blocks to the chosen block function and keeps the
 * remainder in a buffer, which holds fewer than 64 bytes between calls. `finish` relies on that
 * free space for its padding. The file functions add a byte limit that is checked during reading,
 * so a file that grows meanwhile cannot exceed it.
 */
#include "sha256.hpp"
#include "sha256_kernels.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace orvex::appliance::detail {
namespace {

constexpr std::array<std::uint32_t, 8> kInitialHash = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::size_t kChunkBytes = 65536;

// Closes the descriptor when hashing ends, however it ends.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

Sha256::Sha256() noexcept : Sha256(sha256_best_kernel().blocks) {}

// The block function is fixed for the life of the hasher; a reset renews only the hash state and
// the counters.
Sha256::Sha256(Sha256BlockFunction blocks) noexcept : blocks_(blocks) { reset(); }

void Sha256::reset() noexcept {
    state_ = kInitialHash;
    buffered_ = 0;
    total_ = 0;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
    const std::uint64_t length = bytes.size();
    if (length == 0) return;  // an empty span may carry a null pointer, which memcpy must not see
    // Written as a subtraction so that the test itself cannot wrap, and made before `total_` or
    // the state changes.
    if (length > UINT64_MAX - total_) {
        throw std::runtime_error("artifact is too large to hash");
    }
    total_ += length;
    const std::uint8_t* data = bytes.data();
    std::size_t remaining = bytes.size();
    // Tops up a partly filled buffer first, to keep the bytes in order. With 60 bytes held and 10
    // arriving, 4 complete the block, it is compressed, and the other 6 are buffered below.
    if (buffered_ != 0) {
        const std::size_t take = std::min(remaining, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, data, take);
        buffered_ += take;
        data += take;
        remaining -= take;
        // Still not full means that all of the input was taken.
        if (buffered_ < buffer_.size()) {
            return;
        }
        blocks_(state_.data(), buffer_.data(), 1);
        buffered_ = 0;
    }
    // Whole blocks straight from the caller's bytes, the rest into the buffer.
    if (const std::size_t whole = remaining / 64; whole != 0) {
        blocks_(state_.data(), data, whole);
        data += whole * 64;
        remaining -= whole * 64;
    }
    if (remaining != 0) {
        // The buffer is empty at this point and at most 63 bytes are left, so they go to its
        // start.
        std::memcpy(buffer_.data(), data, remaining);
        buffered_ = remaining;
    }
}

void Sha256::update(std::string_view bytes) {
    update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Sha256::compress(std::span<const std::uint8_t, 64> block) noexcept { blocks_(state_.data(), block.data(), 1); }

Sha256Digest Sha256::finish() noexcept {
    // Counts message bytes only, so it is taken before the padding. For a 3-byte message the block
    // gets 0x80 at index 3, zeros up to index 55 and the length 24 in the last 8 bytes.
    const std::uint64_t bits = total_ * 8;
    buffer_[buffered_++] = 0x80;
    // The length needs bytes 56 to 63. With 55 bytes buffered the marker makes 56 and everything
    // fits in one block; with 56 it makes 57, so this block is filled with zeros and the length
    // goes into another.
    if (buffered_ > 56) {
        std::memset(buffer_.data() + buffered_, 0, buffer_.size() - buffered_);
        blocks_(state_.data(), buffer_.data(), 1);
        buffered_ = 0;
    }
    std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
    for (int i = 0; i < 8; ++i) {
        // Most significant byte first: i = 0 shifts by 56, i = 7 by 0.
        buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    blocks_(state_.data(), buffer_.data(), 1);

    Sha256Digest digest;
    for (std::size_t i = 0; i < state_.size(); ++i) {
        // Shifts give the big-endian order whatever the byte order of the processor.
        digest[4 * i + 0] = static_cast<std::uint8_t>(state_[i] >> 24);
        digest[4 * i + 1] = static_cast<std::uint8_t>(state_[i] >> 16);
        digest[4 * i + 2] = static_cast<std::uint8_t>(state_[i] >> 8);
        digest[4 * i + 3] = static_cast<std::uint8_t>(state_[i]);
    }
    reset();
    return digest;
}

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) noexcept {
    // A new hasher has counted nothing yet, so the overflow check in `update` cannot throw out of
    // this noexcept function.
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

Sha256Digest sha256_bytes(std::string_view bytes) noexcept {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

// The largest 64-bit value serves as no limit.
Sha256Digest sha256_file(const std::filesystem::path& path) { return sha256_file_bounded(path, UINT64_MAX); }

Sha256Digest sha256_file_bounded(const std::filesystem::path& path, std::uint64_t maximumBytes) {
    return sha256_file_bounded_with(path, maximumBytes, sha256_best_kernel().blocks);
}

Sha256Digest sha256_file_bounded_with(const std::filesystem::path& path, std::uint64_t maximumBytes,
                                      Sha256BlockFunction blocks) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw std::runtime_error("cannot open artifact for hashing: " + path.string());
    }
    // From here on an exception also closes the file.
    const FileCloser closer{fd};
    const auto chunk = std::make_unique<std::uint8_t[]>(kChunkBytes);
    Sha256 hasher(blocks);
    std::uint64_t hashed = 0;
    for (;;) {
        const ssize_t got = ::read(fd, chunk.get(), kChunkBytes);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("failed while hashing artifact: " + path.string());
        }
        const auto count = static_cast<std::uint64_t>(got);
        // `hashed` never exceeds the limit, so the subtraction cannot wrap. With a limit of 100
        // and 90 bytes hashed, a read of 10 passes and one of 11 throws before it is hashed.
        if (count > maximumBytes - hashed) {
            throw std::runtime_error("File grew beyond the bounded hash budget");
        }
        hasher.update(std::span<const std::uint8_t>(chunk.get(), static_cast<std::size_t>(got)));
        hashed += count;
    }
    return hasher.finish();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The byte 0xAF gives 'a' from its high half and then 'f' from its low half.
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// Converts the raw bytes of the text, so "A" becomes "41".
std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace orvex::appliance::detail
