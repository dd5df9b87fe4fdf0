/*
 * Checks SHA-256 at three levels: the block functions, the incremental hasher and the file
 * functions. Published digests anchor the results, and the portable block function then serves as
 * the reference for lengths the published messages do not reach. Only kernels that the running
 * processor supports are tested, so coverage depends on the machine. The file tests compare
 * against the in-memory hash, so when both kinds fail, start with the in-memory tests.
 */
#include "catalog/sha256.hpp"
#include "catalog/sha256_kernels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace orvex::appliance::detail;
namespace fs = std::filesystem;

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// FIPS 180-4 example messages.
const std::vector<Vector>& fips_vectors() {
    // Other tests pick entries by index (0 empty, 1 "abc", 4 one million a), so new vectors belong
    // at the end.
    static const std::vector<Vector> vectors = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896 bits",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"one million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    return vectors;
}

std::string hex(const Sha256Digest& digest) { return hex_lower(digest); }

TEST(Sha256, every_supported_kernel_matches_the_fips_vectors) {
    const auto kernels = sha256_supported_kernels();
    ASSERT_FALSE(kernels.empty());
    // The portable kernel must come first in the list.
    EXPECT_STREQ(kernels.front().name, "portable");
    for (const Sha256Kernel& kernel : kernels) {
        SCOPED_TRACE(kernel.name);
        for (const Vector& v : fips_vectors()) {
            SCOPED_TRACE(v.name);
            Sha256 whole(kernel.blocks);
            whole.update(v.message);
            EXPECT_EQ(hex(whole.finish()), v.digest);
            // The same bytes in uneven pieces that straddle block boundaries.
            Sha256 pieces(kernel.blocks);
            std::size_t offset = 0;
            // Steps run 1, 4, 13, 40, 121, 107 and so on, within 1 to 257, so a piece is never
            // empty and the loop ends. For the empty message the loop is skipped and finish runs
            // without an update.
            for (std::size_t step = 1; offset < v.message.size(); step = step * 3 % 257 + 1) {
                // Cuts the last piece to what is left of the message.
                const std::size_t take = std::min(step, v.message.size() - offset);
                pieces.update(std::string_view(v.message).substr(offset, take));
                offset += take;
                // An empty update (null data, as from an empty vector) while bytes are buffered.
                pieces.update(std::span<const std::uint8_t>());
            }
            EXPECT_EQ(hex(pieces.finish()), v.digest);
        }
    }
    EXPECT_EQ(hex(sha256_bytes(std::string_view("abc"))), fips_vectors()[1].digest);
    EXPECT_EQ(hex(sha256_bytes(std::span<const std::uint8_t>())), fips_vectors()[0].digest);
}

TEST(Sha256, kernels_agree_on_every_padding_length) {
    // Lengths 0 to 300 cover every position of the length field relative to a block end.
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(300);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    const auto kernels = sha256_supported_kernels();
    // Padding adds one byte and an 8-byte length: 55 bytes still fit one 64-byte block (55 + 1 +
    // 8), while 56 need a second.
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        // The portable function is named directly, so the reference does not depend on the order
        // of the kernel list.
        Sha256 reference(&sha256_blocks_portable);
        reference.update(std::span<const std::uint8_t>(bytes.data(), length));
        const Sha256Digest expected = reference.finish();
        for (const Sha256Kernel& kernel : kernels) {
            Sha256 hasher(kernel.blocks);
            hasher.update(std::span<const std::uint8_t>(bytes.data(), length));
            // Stops at the first mismatch, so a broken kernel does not report hundreds of lengths.
            ASSERT_EQ(hasher.finish(), expected) << kernel.name << " at length " << length;
        }
    }
}

// Without a reset in finish, the second digest would cover more than the second "abc".
TEST(Sha256, finish_starts_the_hasher_over) {
    Sha256 hasher;
    hasher.update("abc");
    hasher.finish();
    hasher.update("abc");
    EXPECT_EQ(hex(hasher.finish()), fips_vectors()[1].digest);
}

TEST(Sha256, hex_lower_writes_two_digits_per_byte) {
    // Covers leading zeros and both halves of a byte: 0x0F must give "0f", not "f".
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xF0, 0xFF};
    EXPECT_EQ(hex_lower(bytes), "000ff0ff");
    EXPECT_EQ(hex_lower(std::span<const std::uint8_t>()), "");
    // 0x9a is negative where char is signed, so it must be converted as an unsigned byte.
    EXPECT_EQ(hex_lower(std::string_view("\x9a\x01", 2)), "9a01");
}

class Sha256File : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place; dir_ may only be
        // set afterwards.
        char pattern[] = "/tmp/orvex-sha256-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Replaces a file of the same name, which the budget test relies on, and closes it before
    // returning the path, so the bytes are there to be hashed.
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Requires a std::runtime_error with exactly this text; an exception of another kind passes
    // through and fails the test.
    static void expect_error(const std::function<void()>& call, const std::string& message) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message);
        }
    }

    fs::path dir_;
};

TEST_F(Sha256File, hashes_whole_files_across_chunks) {
    std::string bytes(200000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The low byte takes all 256 values before it repeats: 7, 138, 13 and so on.
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    const fs::path path = write("big.bin", bytes);
    EXPECT_EQ(sha256_file(path), sha256_bytes(bytes));
    EXPECT_EQ(hex(sha256_file(write("empty.bin", ""))), fips_vectors()[0].digest);
    EXPECT_EQ(hex(sha256_file(write("million.txt", std::string(1000000, 'a')))), fips_vectors()[4].digest);
}

TEST_F(Sha256File, budget_equal_to_the_size_is_accepted_and_one_byte_less_refused) {
    // The sizes include 64 KiB exactly and one byte more, so the budget is tested on both sides of
    // that boundary.
    for (const std::size_t size : {std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
        SCOPED_TRACE(size);
        const std::string bytes(size, 'x');
        const fs::path path = write("sized.bin", bytes);
        EXPECT_EQ(sha256_file_bounded(path, size), sha256_bytes(bytes));
        // For size 1 this is a budget of 0, which must mean "no bytes" and not "no limit".
        expect_error([&] { sha256_file_bounded(path, size - 1); }, "File grew beyond the bounded hash budget");
    }
    // An empty file fits even a budget of 0.
    const fs::path empty = write("empty.bin", "");
    EXPECT_EQ(hex(sha256_file_bounded(empty, 0)), fips_vectors()[0].digest);
}

TEST_F(Sha256File, reports_files_it_cannot_open_or_read) {
    const fs::path missing = dir_ / "missing.bin";
    expect_error([&] { sha256_file(missing); }, "cannot open artifact for hashing: " + missing.string());
    expect_error([&] { sha256_file_bounded(missing, 10); }, "cannot open artifact for hashing: " + missing.string());
    // A directory opens but cannot be read.
    expect_error([&] { sha256_file(dir_); }, "failed while hashing artifact: " + dir_.string());
}

}  // namespace
