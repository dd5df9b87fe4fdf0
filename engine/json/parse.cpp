#include "json.hpp"
#include "utf8.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace orvex::json {
namespace {

// The parser's fixed messages; the offset rules are next to each use.
constexpr const char* kNotUtf8 = "JSON input is not well-formed UTF-8";
constexpr const char* kTrailingData = "unexpected trailing data";
constexpr const char* kTooDeep = "maximum nesting depth exceeded";
constexpr const char* kExpectedValue = "expected a JSON value";
constexpr const char* kInvalidLiteral = "invalid literal";
constexpr const char* kUnexpectedEnd = "unexpected end of input";
constexpr const char* kControlCharacter = "unescaped control character in string";
constexpr const char* kInvalidEscape = "invalid string escape";
constexpr const char* kInvalidUnicodeEscape = "invalid Unicode escape";
constexpr const char* kMissingLowSurrogate = "missing low surrogate";
constexpr const char* kInvalidLowSurrogate = "invalid low surrogate";
constexpr const char* kUnexpectedLowSurrogate = "unexpected low surrogate";
constexpr const char* kArraySeparator = "expected ',' or ']'";
constexpr const char* kKeyNotString = "object key must be a string";
constexpr const char* kMissingColon = "expected ':' after object key";
constexpr const char* kDuplicateKey = "duplicate object key";
constexpr const char* kObjectSeparator = "expected ',' or '}'";
constexpr const char* kLeadingZero = "leading zero in number";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kMissingFraction = "missing fractional digits";
constexpr const char* kMissingExponent = "missing exponent digits";
constexpr const char* kNumberRange = "number is outside the supported finite range";

[[noreturn]] void fail(const char* message, std::size_t offset) {
    throw ParseError(message, static_cast<std::uint64_t>(offset));
}

bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

bool is_whitespace(unsigned char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_digit(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The whole text must be well-formed UTF-8 before any syntax is looked at.
void validate_utf8(const unsigned char* s, std::size_t n) {
    std::size_t pos = 0;
    while (pos < n) {
        // Skip ASCII eight bytes at a time.
        while (pos + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, s + pos, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) {
                break;
            }
            pos += 8;
        }
        if (pos >= n) {
            break;
        }
        if (s[pos] < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t length = detail::utf8_sequence_length(s + pos, n - pos);
        if (length == 0) {
            fail(kNotUtf8, pos);
        }
        pos += length;
    }
}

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

// Iterative parser: containers under construction live on an explicit stack, so the
// nesting depth costs heap, never native stack, whatever limit the caller gives.
class Parser {
public:
    Parser(std::string_view text, std::uint64_t maximum_depth)
        : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), maximum_depth_(maximum_depth) {}

    Value run() {
        validate_utf8(s_, n_);
        skip_whitespace();
        Value result = parse_document();
        skip_whitespace();
        if (pos_ < n_) {
            fail(kTrailingData, pos_);
        }
        return result;
    }

private:
    struct Frame {
        bool object = false;
        Array elements;
        Object members;
        std::string key;
    };

    void skip_whitespace() noexcept {
        while (pos_ < n_ && is_whitespace(s_[pos_])) {
            ++pos_;
        }
    }

    // At a member's first byte (whitespace already skipped): its key and the ':' after
    // it, leaving the position at the member's value.
    void parse_member_key(Frame& frame) {
        if (pos_ >= n_ || s_[pos_] != '"') {
            fail(kKeyNotString, pos_);
        }
        frame.key = parse_string();
        skip_whitespace();
        if (pos_ >= n_ || s_[pos_] != ':') {
            fail(kMissingColon, pos_);
        }
        ++pos_;
        skip_whitespace();
    }

    Value parse_document() {
        std::vector<Frame> stack;
        for (;;) {
            // A value starts here, at depth stack.size().
            if (static_cast<std::uint64_t>(stack.size()) > maximum_depth_) {
                fail(kTooDeep, pos_);
            }
            if (pos_ >= n_) {
                fail(kExpectedValue, pos_);
            }
            Value value;
            switch (s_[pos_]) {
            case '"':
                value = Value(parse_string());
                break;
            case '[':
                ++pos_;
                skip_whitespace();
                if (pos_ < n_ && s_[pos_] == ']') {
                    ++pos_;
                    value = Value(Array{});
                    break;
                }
                stack.emplace_back();
                continue;
            case '{':
                ++pos_;
                skip_whitespace();
                if (pos_ < n_ && s_[pos_] == '}') {
                    ++pos_;
                    value = Value(Object{});
                    break;
                }
                stack.emplace_back().object = true;
                parse_member_key(stack.back());
                continue;
            case 't':
                parse_literal("true", 4);
                value = Value(true);
                break;
            case 'f':
                parse_literal("false", 5);
                value = Value(false);
                break;
            case 'n':
                parse_literal("null", 4);
                break;
            default:
                if (s_[pos_] == '-' || is_digit(s_[pos_])) {
                    value = parse_number();
                    break;
                }
                fail(kExpectedValue, pos_);
            }

            // A value is complete: hand it to its container, closing containers as
            // their ends come, until another value has to be parsed.
            for (;;) {
                if (stack.empty()) {
                    return value;
                }
                Frame& frame = stack.back();
                if (!frame.object) {
                    frame.elements.push_back(std::move(value));
                    skip_whitespace();
                    if (pos_ < n_ && s_[pos_] == ',') {
                        ++pos_;
                        skip_whitespace();
                        break;
                    }
                    if (pos_ < n_ && s_[pos_] == ']') {
                        ++pos_;
                        value = Value(std::move(frame.elements));
                        stack.pop_back();
                        continue;
                    }
                    fail(kArraySeparator, pos_);
                }
                // Canonical text lists keys in order: then the member goes at the end
                // without a search, and cannot be a duplicate.
                if (frame.members.empty() || frame.members.rbegin()->first < frame.key) {
                    frame.members.emplace_hint(frame.members.end(), std::move(frame.key), std::move(value));
                } else if (!frame.members.try_emplace(std::move(frame.key), std::move(value)).second) {
                    fail(kDuplicateKey, pos_);
                }
                skip_whitespace();
                if (pos_ < n_ && s_[pos_] == ',') {
                    ++pos_;
                    skip_whitespace();
                    parse_member_key(frame);
                    break;
                }
                if (pos_ < n_ && s_[pos_] == '}') {
                    ++pos_;
                    value = Value(std::move(frame.members));
                    stack.pop_back();
                    continue;
                }
                fail(kObjectSeparator, pos_);
            }
        }
    }

    void parse_literal(const char* literal, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (pos_ + i >= n_) {
                fail(kUnexpectedEnd, n_);
            }
            if (s_[pos_ + i] != static_cast<unsigned char>(literal[i])) {
                fail(kInvalidLiteral, pos_ + i + 1);
            }
        }
        pos_ += length;
    }

    std::uint32_t parse_four_hex_digits() {
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= n_) {
                fail(kUnexpectedEnd, n_);
            }
            const int digit = hex_digit(s_[pos_]);
            if (digit < 0) {
                fail(kInvalidUnicodeEscape, pos_ + 1);
            }
            unit = (unit << 4) | static_cast<std::uint32_t>(digit);
            ++pos_;
        }
        return unit;
    }

    // At the opening double quote; returns the decoded bytes.
    std::string parse_string() {
        ++pos_;
        std::string out;
        for (;;) {
            // Copy the run of bytes that need no attention in one go.
            const std::size_t run_start = pos_;
            while (pos_ < n_) {
                const unsigned char c = s_[pos_];
                if (c == '"' || c == '\\' || c < 0x20) {
                    break;
                }
                ++pos_;
            }
            out.append(reinterpret_cast<const char*>(s_ + run_start), pos_ - run_start);
            if (pos_ >= n_) {
                fail(kUnexpectedEnd, n_);
            }
            const unsigned char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) {
                fail(kControlCharacter, pos_ + 1);
            }
            // A backslash.
            if (pos_ + 1 >= n_) {
                fail(kUnexpectedEnd, n_);
            }
            const unsigned char letter = s_[pos_ + 1];
            pos_ += 2;
            switch (letter) {
            case '"':
            case '\\':
            case '/':
                out.push_back(static_cast<char>(letter));
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u':
                append_utf8(out, parse_unicode_escape());
                break;
            default:
                fail(kInvalidEscape, pos_);
            }
        }
    }

    // After the u of an escape; returns the code point, joining a surrogate pair.
    std::uint32_t parse_unicode_escape() {
        const std::uint32_t unit = parse_four_hex_digits();
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            fail(kUnexpectedLowSurrogate, pos_);
        }
        if (unit < 0xD800 || unit > 0xDBFF) {
            return unit;
        }
        if (pos_ >= n_) {
            fail(kUnexpectedEnd, n_);
        }
        if (s_[pos_] != '\\') {
            fail(kMissingLowSurrogate, pos_ + 1);
        }
        if (pos_ + 1 >= n_) {
            fail(kUnexpectedEnd, n_);
        }
        if (s_[pos_ + 1] != 'u') {
            fail(kMissingLowSurrogate, pos_ + 2);
        }
        pos_ += 2;
        const std::uint32_t low = parse_four_hex_digits();
        if (low < 0xDC00 || low > 0xDFFF) {
            fail(kInvalidLowSurrogate, pos_);
        }
        return 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
    }

    Value parse_number() {
        const std::size_t start = pos_;
        const bool negative = s_[pos_] == '-';
        if (negative) {
            ++pos_;
        }
        if (pos_ >= n_ || !is_digit(s_[pos_])) {
            fail(kInvalidNumber, pos_);
        }
        bool nonzero_digit = false;
        std::uint64_t integer = 0;
        std::size_t integer_digits = 0;
        if (s_[pos_] == '0') {
            ++pos_;
            if (pos_ < n_ && is_digit(s_[pos_])) {
                fail(kLeadingZero, pos_);
            }
            integer_digits = 1;
        } else {
            nonzero_digit = true;
            while (pos_ < n_ && is_digit(s_[pos_])) {
                if (integer_digits < 19) {
                    integer = integer * 10 + (s_[pos_] - '0');
                }
                ++integer_digits;
                ++pos_;
            }
        }
        bool plain_integer = true;
        if (pos_ < n_ && s_[pos_] == '.') {
            plain_integer = false;
            ++pos_;
            if (pos_ >= n_ || !is_digit(s_[pos_])) {
                fail(kMissingFraction, pos_);
            }
            while (pos_ < n_ && is_digit(s_[pos_])) {
                nonzero_digit = nonzero_digit || s_[pos_] != '0';
                ++pos_;
            }
        }
        if (pos_ < n_ && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            plain_integer = false;
            ++pos_;
            if (pos_ < n_ && (s_[pos_] == '+' || s_[pos_] == '-')) {
                ++pos_;
            }
            if (pos_ >= n_ || !is_digit(s_[pos_])) {
                fail(kMissingExponent, pos_);
            }
            while (pos_ < n_ && is_digit(s_[pos_])) {
                ++pos_;
            }
        }

        // Integers of up to 15 digits are exact doubles: no conversion needed.
        if (plain_integer && integer_digits <= 15) {
            const double magnitude = static_cast<double>(integer);
            return Value(negative ? -magnitude : magnitude, !negative);
        }

        const char* first = reinterpret_cast<const char*>(s_ + start);
        const char* last = reinterpret_cast<const char*>(s_ + pos_);
        double number = 0.0;
        const auto [end, error] = std::from_chars(first, last, number, std::chars_format::general);
        const bool underflow = (number == 0.0 && nonzero_digit) || (number != 0.0 && std::fabs(number) < DBL_MIN);
        if (error != std::errc{} || end != last || !std::isfinite(number) || underflow) {
            fail(kNumberRange, pos_);
        }
        return Value(number, plain_integer && !negative);
    }

    const unsigned char* s_;
    std::size_t n_;
    std::uint64_t maximum_depth_;
    std::size_t pos_ = 0;
};

}  // namespace

Value parse(std::string_view text, std::uint64_t maximumDepth) { return Parser(text, maximumDepth).run(); }

}  // namespace orvex::json
