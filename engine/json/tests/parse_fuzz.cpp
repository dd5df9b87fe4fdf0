// Feeds arbitrary bytes to the parser. The first byte picks the depth limit. Whatever
// the parser accepts must write out canonically: writing, reading back and writing
// again gives the same text.
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint64_t limit = data[0] % 48;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const orvex::json::Value value = orvex::json::parse(text, limit);
        const std::string written = orvex::json::stringify(value);
        const std::string again = orvex::json::stringify(orvex::json::parse(written, limit));
        if (again != written) {
            std::abort();
        }
    } catch (const orvex::json::ParseError&) {
    }
    return 0;
}
