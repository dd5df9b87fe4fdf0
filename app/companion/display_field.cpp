// The shortened display texts of reply rows (saved builds, tone variants).
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/companion/commerce_records.hpp"

namespace orvex::plugin::hosted_commerce::detail {

namespace {

// The characters of a UTF-8 text as byte ranges: a character is its first byte and the
// continuation bytes after it.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace

std::string display_field(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    const auto all = characters(text);
    const std::size_t half = max / 2;
    const std::size_t budget = max >= 3 ? (max - 3) / 2 : 0;
    std::size_t head_end = std::min(half, all.size());
    std::size_t head_bytes = 0;
    for (std::size_t i = 0; i < head_end; ++i) head_bytes += all[i].size();
    while (head_end > 0 && head_bytes > budget) head_bytes -= all[--head_end].size();
    std::size_t tail_begin = all.size() - std::min(half, all.size());
    std::size_t tail_bytes = 0;
    for (std::size_t i = tail_begin; i < all.size(); ++i) tail_bytes += all[i].size();
    while (tail_begin < all.size() && tail_bytes > budget) tail_bytes -= all[tail_begin++].size();
    std::string out;
    out.reserve(head_bytes + 3 + tail_bytes);
    for (std::size_t i = 0; i < head_end; ++i) out += all[i];
    out += "\xE2\x80\xA6";
    for (std::size_t i = tail_begin; i < all.size(); ++i) out += all[i];
    return out;
}

}  // namespace orvex::plugin::hosted_commerce::detail
