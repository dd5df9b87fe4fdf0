#pragma once

// SHA-256 (FIPS 180-4): the content identity of effects, models, impulse responses,
// installed runtime files and control mappings, written as 64 lower-case hexadecimal
// characters. Our own code, no cryptographic library: the block function uses the
// processor's SHA instructions when it has them (x86 SHA extensions, ARMv8 SHA-2),
// chosen at run time, with a portable fallback.
//
// No shared state: every call uses its own hasher and may run on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace orvex::appliance::detail {

// The eight state words written big-endian, first word first.
using Sha256Digest = std::array<std::uint8_t, 32>;

// Compresses `count` consecutive 64-byte blocks into the eight state words.
using Sha256BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) noexcept;

// Incremental hasher, starting from the initial hash value of FIPS 180-4.
class Sha256 {
public:
    // Uses the fastest block function this processor supports.
    Sha256() noexcept;
    // Uses the given block function (tests compare every supported one).
    explicit Sha256(Sha256BlockFunction blocks) noexcept;

    // Throws std::runtime_error "artifact is too large to hash" when the total byte
    // count would overflow 64 bits; nothing is hashed then.
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Pads, compresses the last block and returns the digest. The hasher then starts
    // over from the initial hash value.
    Sha256Digest finish() noexcept;
    // The compression function on one 64-byte block; leaves the buffer and the byte
    // count alone.
    void compress(std::span<const std::uint8_t, 64> block) noexcept;

private:
    void reset() noexcept;

    Sha256BlockFunction blocks_;
    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0;
};

Sha256Digest sha256_bytes(std::span<const std::uint8_t> bytes) noexcept;
Sha256Digest sha256_bytes(std::string_view bytes) noexcept;

// The digest of the whole file, read in chunks of 65536 bytes. Throws
// std::runtime_error "cannot open artifact for hashing: <path>" or
// "failed while hashing artifact: <path>".
Sha256Digest sha256_file(const std::filesystem::path& path);

// As sha256_file, provided that the file holds at most `maximumBytes` bytes; a file
// that turns out longer throws std::runtime_error
// "File grew beyond the bounded hash budget". What the caller needs of the file (a
// regular file, no link) it checks itself before hashing.
Sha256Digest sha256_file_bounded(const std::filesystem::path& path, std::uint64_t maximumBytes);

// Two characters from "0123456789abcdef" per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace orvex::appliance::detail
