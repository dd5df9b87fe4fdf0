// The update feed from outside bytes: the signed-feed split and the document reader refuse
// with their own texts and never crash, whatever the nesting or size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/shell/update/appcast.hpp"

using namespace orvex::plugin::update;

namespace {
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "feed reader invariant broken: %s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto items = parse_feed(bytes);
        if (items.size() > maximum_feed_items) broken("too many items");
        for (const FeedItem& item : items) {
            if (item.length == 0 || item.length > maximum_package_bytes) broken("length");
            if (item.signature.size() != 88 || item.url.empty()) broken("enclosure");
        }
    } catch (const FeedError&) {
    }
    try {
        const SignedFeed feed = split_signed_feed(bytes);
        if (feed.document.size() > bytes.size() || feed.signature.size() != 88) broken("split");
        (void)verify_ed25519(feed.document, feed.signature, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    } catch (const FeedError&) {
    }
    (void)compare_versions(bytes.substr(0, 64), bytes.substr(size > 64 ? 64 : size));
    return 0;
}
