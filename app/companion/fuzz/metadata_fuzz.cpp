// The installed application's metadata file from outside bytes: it is approved or refused
// with the launcher's text, at any depth and size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/companion/companion_launcher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::plugin::companion_detail;
    if (size > 65536) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const bool update_check : {false, true}) {
        try {
            approve_metadata(bytes, update_check);
        } catch (const std::runtime_error& refused) {
            if (std::string(refused.what()) != "Unapproved installed application metadata") std::abort();
        }
    }
    return 0;
}
