#pragma once
// The PROCESS_PAIR payload: two mono blocks of two instances in one frame (request 514 and
// reply 515 share the layout; little-endian):
//
//   offset size field
//        0    4 2 (child count)
//        4    4 0
//        8    4 n0, size of child 0 (>= 44)
//       12    4 n1, size of child 1 (>= 44)
//       16    8 sequence of child 0 (non-zero)
//       24    8 sequence of child 1 (non-zero)
//       32   n0 child 0: a PROCESS (request) or PROCESS_RESULT (reply) payload
//    32+n0   n1 child 1
//
// The whole payload is at most the negotiated process payload limit, itself at most 4096.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::engine::protocol {

struct PairedProcess {
    std::uint64_t sequence0 = 0;
    std::uint64_t sequence1 = 0;
    std::vector<std::uint8_t> child0;
    std::vector<std::uint8_t> child1;
};

// Throws std::runtime_error "paired PROCESS exceeds negotiated bounds".
std::vector<std::uint8_t> encode_process_pair(const PairedProcess& pair, std::uint32_t limit);
// Throws std::runtime_error "invalid paired PROCESS envelope" or "invalid paired PROCESS children".
PairedProcess decode_process_pair(const std::uint8_t* bytes, std::size_t length, std::uint32_t limit);

}  // namespace orvex::engine::protocol
