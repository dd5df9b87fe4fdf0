// A reply frame's payload from outside bytes: it decodes or throws, and what decodes
// encodes again into a reply that decodes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/companion/commerce_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::plugin::hosted_commerce;
    const std::string text(reinterpret_cast<const char*>(data), size);
    Reply reply;
    try {
        reply = detail::decode_reply(text);
    } catch (const std::exception&) {
        return 0;
    }
    try {
        const Reply again = detail::decode_reply(detail::encode_reply(reply));
        if (again.outcome != reply.outcome || again.ownedEffects != reply.ownedEffects ||
            again.savedBuilds != reply.savedBuilds || again.modelDownload != reply.modelDownload)
            std::abort();
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
