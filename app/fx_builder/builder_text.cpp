/*
 * Checks text, identifiers and numbers against fixed rules. bounded(), uuid() and hex_digest()
 * answer with a bool and never throw, while plain() and id() take a JSON value and throw the
 * caller's message.
 */
#include "app/fx_builder/builder_text.hpp"

#include <stdexcept>

namespace orvex::plugin::backend::fx_text {

bool bounded(std::string_view text, std::size_t limit, bool lines) noexcept {
    if (text.size() > limit) return false;
    std::size_t i = 0;
    while (i < text.size()) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == 0x7f) return false;
            if (c < 0x20 && !(lines && (c == 0x09 || c == 0x0a || c == 0x0d))) return false;
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        // The lead byte gives the length and the top bits of the code point. For E2 82 AC the code
        // starts at 2, becomes 130 after 82 and 8364 (U+20AC) after AC.
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            code = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            code = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            code = c & 0x07u;
        } else {
            return false;  // a continuation byte, an overlong two-byte lead or beyond U+10FFFF
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            auto const next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0u) != 0x80u) return false;
            code = (code << 6) | (next & 0x3fu);
        }
        // Refuses a character written with more bytes than it needs, such as E0 80 80, which
        // decodes to 0. The next test refuses the surrogate range.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10ffff))) return false;
        if (code >= 0xd800 && code <= 0xdfff) return false;
        i += length;
    }
    return true;
}

bool uuid(std::string_view text) noexcept {
    if (text.size() != 36) return false;
    bool nonzero = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
            nonzero = nonzero || c != '0';
        } else {
            return false;
        }
    }
    return nonzero;
}

bool hex_digest(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (char const c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// The result refers to the string inside `value`, so it is valid only as long as that value. Bytes
// from 0x80 up pass without a UTF-8 check.
std::string const& plain(json::Value const& value, std::size_t limit, char const* message) {
    std::string const& text = value.asString();
    if (text.size() > limit) throw std::runtime_error(message);
    for (char const c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) throw std::runtime_error(message);
    return text;
}

std::uint32_t id(json::Value const& value, bool positive, char const* message) {
    double const number = value.asNumber();
    // The upper limit is exact in a double and fits 32 bits, so the cast below loses nothing.
    if (!value.hasCanonicalUnsignedIntegerSyntax() || number > 2147483647.0 || (positive && number < 1.0))
        throw std::runtime_error(message);
    return static_cast<std::uint32_t>(number);
}

}  // namespace orvex::plugin::backend::fx_text
