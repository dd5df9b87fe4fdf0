// Fuzz target for the appliance launch inputs: the release metadata readers (SHA256SUMS
// and appliance.lock), the sandbox profile reader and the QEMU argument reader. Each
// must refuse bad input with its own error and never crash.
//
// Input: the first byte picks the reader; the rest is its text (for QEMU arguments, NUL
// bytes separate the arguments).
#include "service/appliance/launch/artifact_metadata.hpp"
#include "service/appliance/launch/guest_engine.hpp"
#include "service/appliance/launch/sandbox/sandbox_profile.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 4) {
            case 0:
                orvex::appliance::detail::parse_digest_list(text);
                break;
            case 1:
                orvex::appliance::detail::parse_appliance_lock(text);
                break;
            case 2:
                orvex::appliance::sandbox::parse_sandbox_profile(text);
                break;
            default: {
                std::vector<std::string> args{"qemu"};
                std::size_t start = 0;
                for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1) {
                    args.push_back(text.substr(start, nul - start));
                }
                args.push_back(text.substr(start));
                orvex::appliance::read_guest_launch(args);
                break;
            }
        }
    } catch (const std::runtime_error&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
