// Replies of the cloud's model library and downloaded model payloads: the pack list, one
// variant's metadata and the payload checks. The first byte picks the reader; each must
// refuse with its own text and never crash.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "app/library/model_library_records.hpp"
#include "app/library/model_payloads.hpp"

using namespace orvex::plugin::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 5) {
        case 0: {
            const ModelInventory inventory = parse_model_inventory(bytes);
            const ModelInventory again = parse_model_inventory(inventory.to_json());
            if (!(again.packs == inventory.packs)) __builtin_trap();
            break;
        }
        case 1: (void)owned_model_detail(bytes); break;
        case 2: (void)exact_model_payload_kind(bytes, "nam"); break;
        case 3: (void)exact_model_payload_kind(bytes, "namb"); break;
        default: (void)exact_model_payload_kind(bytes, "ir"); break;
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
