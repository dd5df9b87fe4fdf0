// The conversation and generation replies on outside bytes: refusals are the reply error,
// the JSON reader's errors or the plan and binding readers' errors; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "app/preset_builder/preset_formats.hpp"

using namespace orvex::plugin::backend;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto guarded = [](auto&& f) {
        try {
            f();
        } catch (const std::runtime_error&) {
        } catch (const std::invalid_argument&) {
        }
    };
    guarded([&] {
        auto const conversation = parse_preset_conversation(text);
        (void)conversation.negative_feedback(conversation.selected_option_id, conversation.selected_version);
    });
    guarded([&] { (void)parse_preset_generation(text).terminal(); });
    guarded([&] { parse_preset_capabilities(text); });
    guarded([&] { parse_preset_conversations(text); });
    return 0;
}
