// Our backend's TONE3000 replies from outside bytes: the link status and the imported
// pack either read or give their one refusal each.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/tone3000/tone3000_client.hpp"

using namespace orvex::plugin::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        (void)parse_tone3000_status(text);
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()) != tone3000_status_unverified) std::abort();
    }
    try {
        const ModelPack pack = parse_tone3000_import(text, "41");
        if (pack.tone3000ToneId != "41") std::abort();
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()) != tone3000_import_unverified) std::abort();
    }
    return 0;
}
