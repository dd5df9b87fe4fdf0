// The saved audio device choice from outside bytes: refused with an exception or accepted as
// a setup whose members obey the file's rules; never a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/shell/device_preferences.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto setup = orvex::plugin::StandaloneAudioDevicePreferences::to_setup(text);
        if (setup == nullptr || !setup->hasTagName("DEVICESETUP") ||
            setup->getStringAttribute("deviceType").isEmpty() ||
            setup->getIntAttribute("audioDeviceBufferSize") > 65536) {
            std::fprintf(stderr, "accepted a setup that breaks the rules\n");
            std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
