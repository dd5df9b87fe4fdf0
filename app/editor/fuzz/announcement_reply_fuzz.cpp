// The announcement feed's reply from outside bytes: an announcement that keeps the rules,
// none, or a refusal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/editor/announcement_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvex::plugin::announcements;
    std::optional<Announcement> found;
    try {
        found = parse_response(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return 0;
    }
    if (!found) return 0;
    const bool kept = !found->id.empty() && found->id.size() <= 160 && !found->title.empty() &&
                      (found->image_url.empty() || public_image_url(found->image_url)) &&
                      (found->action_url.empty() || (safe_action_url(found->action_url) && !found->action_text.empty()));
    if (!kept) {
        std::fprintf(stderr, "an announcement broke its rules\n");
        std::abort();
    }
    return 0;
}
