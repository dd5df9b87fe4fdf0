#pragma once
// The arithmetic of the editor's layout, kept apart so that it can be checked on its own.

#include <algorithm>
#include <cmath>

namespace orvex::plugin::layout {

// Header scale: W / 1180 kept within 1.0 to 1.32.
inline float header_scale(int width) { return std::clamp(static_cast<float>(width) / 1180.0f, 1.0f, 1.32f); }
inline int scaled(float s, int n) { return static_cast<int>(std::lround(s * static_cast<float>(n))); }
// Page panel scale: min(W / 1180, H / 760) kept within 1.0 to 1.4.
inline float page_scale(int width, int height) {
    return std::clamp(std::min(static_cast<float>(width) / 1180.0f, static_cast<float>(height) / 760.0f), 1.0f, 1.4f);
}
// The width from which pages 5 and 11 keep the board beside them.
inline constexpr int split_view_width = 1120;

struct ChainFit {
    int art_height = 0;  // e
    int art_width = 0;   // d
    int gap = 0;         // g
    int content_width = 0;
    bool fits = true;
};

// Card sizes of n pedals in a chain of the given width and page height.
inline ChainFit fit_chain(int n, int chain_width, int page_height, bool split) {
    ChainFit f;
    f.art_height = std::clamp((74 * page_height - 6808) / 100, 128, 540);
    f.art_width = f.art_height * 72 / 100;
    f.gap = f.art_height < 163 ? 28 : f.art_height > 423 ? 72 : f.art_width * 24 / 100;
    int const b = chain_width - 48;
    if (n > 0 && n * f.art_width + (n + 1) * f.gap > b) {
        if (n * f.art_width + (n + 1) * 28 > b) {
            f.gap = 28;
            f.art_width = std::max((b - 28 * (n + 1)) / n, split ? 92 : 140);
            f.art_height = f.art_width * 100 / 72;
        } else {
            f.gap = (b - n * f.art_width) / (n + 1);
        }
    }
    int const t = (n + 1) * f.gap + n * f.art_width;
    f.content_width = t;
    f.fits = t + 48 <= chain_width;
    return f;
}

}  // namespace orvex::plugin::layout
