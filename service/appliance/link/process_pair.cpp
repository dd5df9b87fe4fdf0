#include "process_pair.hpp"

#include <algorithm>
#include <stdexcept>

#include "protocol/little_endian.hpp"

namespace orvex::engine::protocol {

std::vector<std::uint8_t> encode_process_pair(const PairedProcess& pair, std::uint32_t limit) {
    const std::size_t total = 32 + pair.child0.size() + pair.child1.size();
    if (limit > 4096 || total > limit || pair.child0.size() < 44 || pair.child1.size() < 44 || pair.sequence0 == 0 ||
        pair.sequence1 == 0) {
        throw std::runtime_error("paired PROCESS exceeds negotiated bounds");
    }
    std::vector<std::uint8_t> bytes(total);
    le::put32(bytes.data(), 2);
    le::put32(bytes.data() + 4, 0);
    le::put32(bytes.data() + 8, static_cast<std::uint32_t>(pair.child0.size()));
    le::put32(bytes.data() + 12, static_cast<std::uint32_t>(pair.child1.size()));
    le::put64(bytes.data() + 16, pair.sequence0);
    le::put64(bytes.data() + 24, pair.sequence1);
    std::copy(pair.child0.begin(), pair.child0.end(), bytes.begin() + 32);
    std::copy(pair.child1.begin(), pair.child1.end(), bytes.begin() + 32 + static_cast<std::ptrdiff_t>(pair.child0.size()));
    return bytes;
}

PairedProcess decode_process_pair(const std::uint8_t* bytes, std::size_t length, std::uint32_t limit) {
    if (length > limit || length < 120 || limit > 4096 || le::get32(bytes) != 2 || le::get32(bytes + 4) != 0) {
        throw std::runtime_error("invalid paired PROCESS envelope");
    }
    const std::uint32_t n0 = le::get32(bytes + 8);
    const std::uint32_t n1 = le::get32(bytes + 12);
    PairedProcess pair;
    pair.sequence0 = le::get64(bytes + 16);
    pair.sequence1 = le::get64(bytes + 24);
    if (n0 < 44 || n1 < 44 || n0 > length - 32 || n1 != length - 32 - n0 || pair.sequence0 == 0 ||
        pair.sequence1 == 0) {
        throw std::runtime_error("invalid paired PROCESS children");
    }
    pair.child0.assign(bytes + 32, bytes + 32 + n0);
    pair.child1.assign(bytes + 32 + n0, bytes + length);
    return pair;
}

}  // namespace orvex::engine::protocol
