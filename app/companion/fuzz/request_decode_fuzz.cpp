// A request frame's payload from outside bytes: it decodes or throws, and what decodes
// encodes again to the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/companion/commerce_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::plugin::hosted_commerce;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto [token, request] = detail::decode_request(text);
        const auto again = detail::decode_request(detail::encode_request(token, request));
        if (again.first != token || !(again.second == request)) std::abort();
    } catch (const std::exception&) {
    }
    return 0;
}
