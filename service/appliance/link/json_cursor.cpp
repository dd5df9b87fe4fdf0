/*
 * Reads JSON in place, without building a tree, and rejects text that breaks the grammar or the
 * caller's list of names. A cursor walks a string view it does not own, so the text must outlive
 * it. Work goes in two steps: constrained_top_level_values walks the object and copies out each
 * member's raw text, then the free scalar functions look up a member and decode that copy. Skipped
 * strings pass through the same decoder as returned ones, so a bad escape fails even in a value
 * that nobody reads. The last functions convert link identifiers and count code points.
 */
#include "json_cursor.hpp"

#include <stdexcept>

namespace orvex::appliance::detail {
namespace {

// A member's value starts at depth 0 and the test is depth > limit, so depths 0 to 16 pass and 17
// fails. This bounds the recursion of skip_value, and with it the stack, however deeply the input
// nests.
constexpr unsigned kMaximumDepth = 16;

bool is_white_space(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for any other byte, so the result must be tested before it is shifted into a value.
// Both letter cases count here, unlike in parse_session_id.
int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The lead byte's high bits give the length and each following byte carries six bits: 0x20AC is
// below 0x10000 and becomes E2 82 AC. The argument is not checked; string() passes only values up
// to 0x10FFFF that are not surrogates.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

}  // namespace

// Does not return, so code after a failed check may rely on the condition, as the member lookups
// below do when they use the iterator they found.
void JsonCursor::fail(std::string_view reason) {
    throw std::runtime_error("invalid KOVA JSON: " + std::string(reason));
}

void JsonCursor::skip_white_space() noexcept {
    while (!at_end() && is_white_space(peek())) ++index_;
}

MemberMap JsonCursor::constrained_top_level_values(const NameSet& required, const NameSet& optional) {
    MemberMap members;
    skip_white_space();
    if (at_end() || peek() != '{') fail("unexpected token");
    ++index_;
    skip_white_space();
    // The empty object needs its own exit because the loop demands a name first. It still has to
    // satisfy the required set, so {} is accepted only when that set is empty.
    if (!at_end() && peek() == '}') {
        ++index_;
        skip_white_space();
        if (!at_end()) fail("trailing data");
        if (!required.empty()) fail("missing JSON object member");
        return members;
    }
    for (;;) {
        if (at_end() || peek() != '"') fail("unexpected token");
        std::string name = string();
        // Names are compared after decoding, so a key written with an escape equals the same key
        // written plainly, and the pair counts as a duplicate.
        if (!required.contains(name) && !optional.contains(name)) fail("unexpected JSON object member");
        if (members.contains(name)) fail("duplicate JSON key");
        skip_white_space();
        if (at_end() || peek() != ':') fail("unexpected token");
        ++index_;
        skip_white_space();
        // Taken after the white space, while skip_value stops right behind the value, so the slice
        // has no padding: {"a" : 12 } stores 12. The slice is copied, which lets the map outlive
        // the text.
        const std::size_t start = index_;
        skip_value(0);
        members.emplace(std::move(name), std::string(text_.substr(start, index_ - start)));
        skip_white_space();
        if (at_end()) fail("unexpected token");
        if (peek() == '}') {
            ++index_;
            break;
        }
        if (peek() != ',') fail("unexpected token");
        // The loop then insists on a quote, so a comma before the closing brace fails.
        ++index_;
        skip_white_space();
    }
    skip_white_space();
    if (!at_end()) fail("trailing data");
    // Extra and repeated names were refused on the way, so only absent ones remain to be found.
    for (const auto& name : required) {
        if (!members.contains(name)) fail("missing JSON object member");
    }
    return members;
}

std::string JsonCursor::scalar_string() {
    skip_white_space();
    std::string value = string();
    skip_white_space();
    if (!at_end()) fail("trailing data");
    return value;
}

bool JsonCursor::scalar_boolean() {
    skip_white_space();
    // Cannot wrap, because index_ does not pass the end of the text.
    const std::size_t left = text_.size() - index_;
    if (left < 4) fail("expected boolean");
    bool value = false;
    if (text_.substr(index_, 4) == "true") {
        value = true;
        index_ += 4;
    } else {
        // With exactly four characters left the word cannot be "false". Text such as truex passes
        // the first comparison but is stopped by the trailing data check.
        if (left == 4 || text_.substr(index_, 5) != "false") fail("expected boolean");
        index_ += 5;
    }
    skip_white_space();
    if (!at_end()) fail("trailing data");
    return value;
}

std::vector<std::string> JsonCursor::scalar_string_array() {
    std::vector<std::string> values;
    skip_white_space();
    if (at_end() || peek() != '[') fail("unexpected token");
    ++index_;
    skip_white_space();
    if (!at_end() && peek() == ']') {
        ++index_;
    } else {
        for (;;) {
            // Fails on anything but a quote, which rejects non-string elements and also a trailing
            // comma, as in ["a",].
            values.push_back(string());
            skip_white_space();
            if (at_end()) fail("unexpected token");
            if (peek() == ']') {
                ++index_;
                break;
            }
            if (peek() != ',') fail("unexpected token");
            ++index_;
            skip_white_space();
        }
    }
    skip_white_space();
    if (!at_end()) fail("trailing data");
    return values;
}

// Expects the cursor just behind the u. The length is checked once for all four digits, and index_
// moves only after all of them proved valid.
std::uint16_t JsonCursor::unicode_escape() {
    if (text_.size() - index_ < 4) fail("invalid unicode escape");
    std::uint16_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(static_cast<unsigned char>(text_[index_ + i]));
        if (digit < 0) fail("invalid unicode escape");
        value = static_cast<std::uint16_t>((value << 4) | digit);
    }
    index_ += 4;
    return value;
}

std::string JsonCursor::string() {
    if (at_end() || peek() != '"') fail("unexpected token");
    ++index_;
    std::string out;
    for (;;) {
        if (at_end()) fail("unterminated string");
        const unsigned char c = peek();
        if (c == '"') {
            ++index_;
            return out;
        }
        // Only raw control characters are refused. An escaped one is decoded, so the result may
        // contain a zero byte and its length must come from size().
        if (c < 0x20) fail("control character in string");
        if (c == '\\') {
            ++index_;
            if (at_end()) fail("truncated string escape");
            const unsigned char e = peek();
            // Steps over the escape letter before the switch, so that unicode_escape starts on the
            // first digit.
            ++index_;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t code_point = unicode_escape();
                    if (code_point >= 0xD800 && code_point <= 0xDBFF) {
                        if (text_.size() - index_ < 2 || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
                            fail("unpaired high surrogate");
                        }
                        index_ += 2;
                        const std::uint32_t low = unicode_escape();
                        if (low < 0xDC00 || low > 0xDFFF) fail("unpaired high surrogate");
                        // Each half supplies ten bits above 0x10000: D83D and DE00 give 0x10000 +
                        // (0x3D << 10) + 0x200 = 0x1F600.
                        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code_point >= 0xDC00 && code_point <= 0xDFFF) {
                        fail("unpaired low surrogate");
                    }
                    append_utf8(out, code_point);
                    break;
                }
                default: fail("unknown string escape");
            }
            continue;
        }
        if (c >= 0x80) {
            std::size_t length = 0;
            std::uint32_t code_point = 0;
            // C0 and C1 are left out because they could only start two-byte forms of values below
            // 0x80. That is why the overlong test further down covers just lengths 3 and 4.
            if (c >= 0xC2 && c <= 0xDF) {
                length = 2;
                code_point = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                length = 3;
                code_point = c & 0x0F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                length = 4;
                code_point = c & 0x07;
            } else {
                fail("invalid UTF-8 in string");
            }
            if (text_.size() - index_ < length) fail("truncated UTF-8 in string");
            for (std::size_t i = 1; i < length; ++i) {
                const unsigned char next = static_cast<unsigned char>(text_[index_ + i]);
                if ((next & 0xC0) != 0x80) fail("invalid UTF-8 continuation");
                code_point = (code_point << 6) | (next & 0x3F);
            }
            // The bytes E0 82 AC decode to 0xAC, which fits in two bytes and is refused as
            // overlong; F4 90 80 80 decodes to 0x110000 and exceeds the upper bound.
            const bool overlong = (length == 3 && code_point < 0x800) || (length == 4 && code_point < 0x10000);
            if (overlong || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
                fail("invalid UTF-8 scalar value");
            }
            out.append(text_.substr(index_, length));
            index_ += length;
            continue;
        }
        out.push_back(static_cast<char>(c));
        ++index_;
    }
}

// Must not be called at the end of the text, since it peeks at once. It finds where the number
// stops without computing it, so 1e999 passes, and whatever follows the number is left for the
// caller to judge.
void JsonCursor::skip_number() {
    if (peek() == '-') {
        ++index_;
        if (at_end()) fail("truncated JSON number");
    }
    if (peek() == '0') {
        ++index_;
        if (!at_end() && is_digit(peek())) fail("leading zero in JSON number");
    } else if (peek() >= '1' && peek() <= '9') {
        while (!at_end() && is_digit(peek())) ++index_;
    } else {
        fail("invalid JSON number");
    }
    if (!at_end() && peek() == '.') {
        ++index_;
        if (at_end() || !is_digit(peek())) fail("fraction requires a digit");
        while (!at_end() && is_digit(peek())) ++index_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        ++index_;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++index_;
        if (at_end() || !is_digit(peek())) fail("exponent requires a digit");
        while (!at_end() && is_digit(peek())) ++index_;
    }
}

// Checks the grammar fully while moving, and leaves the cursor directly behind the value. White
// space on either side is the caller's task.
void JsonCursor::skip_value(unsigned depth) {
    if (depth > kMaximumDepth || at_end()) fail("value nesting/length limit");
    const unsigned char c = peek();
    if (c == '"') {
        (void)string();
        return;
    }
    if (c == '[') {
        ++index_;
        skip_white_space();
        if (!at_end() && peek() == ']') {
            ++index_;
            return;
        }
        for (;;) {
            skip_value(depth + 1);
            skip_white_space();
            if (at_end()) fail("unexpected token");
            if (peek() == ']') {
                ++index_;
                return;
            }
            if (peek() != ',') fail("unexpected token");
            ++index_;
            skip_white_space();
        }
    }
    if (c == '{') {
        ++index_;
        skip_white_space();
        if (!at_end() && peek() == '}') {
            ++index_;
            return;
        }
        // One set for each object, so the same name may appear in two different nested objects but
        // not twice in one.
        NameSet seen;
        for (;;) {
            std::string name = string();
            if (!seen.insert(std::move(name)).second) fail("duplicate nested JSON key");
            skip_white_space();
            if (at_end() || peek() != ':') fail("unexpected token");
            ++index_;
            skip_white_space();
            skip_value(depth + 1);
            skip_white_space();
            if (at_end()) fail("unexpected token");
            if (peek() == '}') {
                ++index_;
                return;
            }
            if (peek() != ',') fail("unexpected token");
            ++index_;
            skip_white_space();
        }
    }
    const std::size_t left = text_.size() - index_;
    if (left >= 4 && (text_.substr(index_, 4) == "true" || text_.substr(index_, 4) == "null")) {
        index_ += 4;
        return;
    }
    if (left >= 5 && text_.substr(index_, 5) == "false") {
        index_ += 5;
        return;
    }
    // Anything not recognised above is tried as a number, so a stray word ends in "invalid JSON
    // number".
    skip_number();
}

std::string scalar_string(const MemberMap& members, std::string_view name) {
    const auto found = members.find(name);
    if (found == members.end()) JsonCursor::fail("missing JSON object member");
    return JsonCursor(found->second).scalar_string();
}

bool scalar_boolean(const MemberMap& members, std::string_view name) {
    const auto found = members.find(name);
    if (found == members.end()) JsonCursor::fail("missing JSON object member");
    return JsonCursor(found->second).scalar_boolean();
}

// Works on the stored text directly. A sign fails the first digit test, while 1.5 or 1e3 stops at
// the first other character and fails as trailing data.
std::uint64_t scalar_unsigned(const MemberMap& members, std::string_view name) {
    const auto found = members.find(name);
    if (found == members.end()) JsonCursor::fail("missing JSON object member");
    const std::string_view text = found->second;
    std::size_t i = 0;
    while (i < text.size() && is_white_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size() || !is_digit(static_cast<unsigned char>(text[i]))) {
        JsonCursor::fail("expected unsigned integer");
    }
    if (text[i] == '0' && i + 1 < text.size() && is_digit(static_cast<unsigned char>(text[i + 1]))) {
        JsonCursor::fail("leading zero in integer");
    }
    std::uint64_t value = 0;
    while (i < text.size() && is_digit(static_cast<unsigned char>(text[i]))) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, so value * 10 + digit cannot wrap: after 1844674407370955161
        // a final 5 gives exactly UINT64_MAX, and a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) JsonCursor::fail("unsigned integer is out of range");
        value = value * 10 + digit;
        ++i;
    }
    while (i < text.size() && is_white_space(static_cast<unsigned char>(text[i]))) ++i;
    if (i != text.size()) JsonCursor::fail("trailing data");
    return value;
}

// Upper-case digits are refused, so each accepted identifier has one spelling and session_id_text
// reproduces it exactly. Sixteen digits of four bits fill the 64-bit value without overflow.
std::uint64_t parse_session_id(std::string_view text) {
    if (text.size() != 16) throw std::runtime_error("HELLO_ACK contains an invalid sessionId");
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0) throw std::runtime_error("HELLO_ACK contains an invalid sessionId");
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    if (value == 0) throw std::runtime_error("HELLO_ACK contains an invalid sessionId");
    return value;
}

std::string session_id_text(std::uint64_t id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    // Fills from the right, lowest four bits first, so small values keep their leading zeros: 0x2a
    // ends in 2a after fourteen zeros.
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[id & 0xF];
        id >>= 4;
    }
    return text;
}

// Does not validate: it skips bytes of the form 10xxxxxx and counts the rest, so E2 82 AC counts
// as one.
std::size_t code_points(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

}  // namespace orvex::appliance::detail
