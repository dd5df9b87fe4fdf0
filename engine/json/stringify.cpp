#include "json.hpp"
#include "utf8.hpp"

#include <charconv>
#include <cmath>

namespace orvex::json {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// %.17g in the classic locale: std::to_chars with a precision is specified as printf
// in the "C" locale, whatever locale the process uses.
void write_number(std::string& out, double number) {
    if (!std::isfinite(number)) {
        // JSON has no text for infinities or NaN; null keeps the output parseable.
        out += "null";
        return;
    }
    char buffer[40];
    std::to_chars_result result;
    if (number == std::trunc(number) && std::fabs(number) < 1e15 && !(number == 0.0 && std::signbit(number))) {
        // Integral values below 10^15 print the same digits either way.
        result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(number));
    } else {
        result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 17);
    }
    out.append(buffer, result.ptr);
}

void write_escaped_byte(std::string& out, unsigned char byte) {
    out += "\\u00";
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
}

void write_string(std::string& out, const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    out.push_back('"');
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t run_start = pos;
        while (pos < n && s[pos] >= 0x20 && s[pos] < 0x80 && s[pos] != '"' && s[pos] != '\\') {
            ++pos;
        }
        out.append(text, run_start, pos - run_start);
        if (pos >= n) {
            break;
        }
        const unsigned char c = s[pos];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                write_escaped_byte(out, c);
                break;
            }
            // A byte of 0x80 or above: copy a well-formed sequence whole; a byte that
            // starts none is written as the escape of its own value.
            if (const std::size_t length = detail::utf8_sequence_length(s + pos, n - pos); length != 0) {
                out.append(text, pos, length);
                pos += length;
                continue;
            }
            write_escaped_byte(out, c);
            break;
        }
        ++pos;
    }
    out.push_back('"');
}

// Writes a scalar, or the opening bracket of a container; returns true when a
// non-empty container was opened and its members must follow.
bool write_open(std::string& out, const Value& value) {
    if (value.isNull()) {
        out += "null";
    } else if (value.isBool()) {
        out += value.asBool() ? "true" : "false";
    } else if (value.isNumber()) {
        write_number(out, value.asNumber());
    } else if (value.isString()) {
        write_string(out, value.asString());
    } else if (value.isArray()) {
        if (value.asArray().empty()) {
            out += "[]";
            return false;
        }
        out.push_back('[');
        return true;
    } else {
        if (value.asObject().empty()) {
            out += "{}";
            return false;
        }
        out.push_back('{');
        return true;
    }
    return false;
}

// Open containers of the value being written, so nesting costs no native stack.
struct Frame {
    const Value* container;
    Array::const_iterator element;
    Object::const_iterator member;
    bool first = true;
};

Frame make_frame(const Value& container) {
    Frame frame{&container, {}, {}};
    if (container.isArray()) {
        frame.element = container.asArray().begin();
    } else {
        frame.member = container.asObject().begin();
    }
    return frame;
}

}  // namespace

std::string stringify(const Value& value) {
    std::string out;
    if (!write_open(out, value)) {
        return out;
    }
    std::vector<Frame> stack;
    stack.push_back(make_frame(value));
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const Value* next = nullptr;
        if (frame.container->isArray()) {
            if (frame.element == frame.container->asArray().end()) {
                out.push_back(']');
                stack.pop_back();
                continue;
            }
            if (!frame.first) {
                out.push_back(',');
            }
            next = &*frame.element++;
        } else {
            if (frame.member == frame.container->asObject().end()) {
                out.push_back('}');
                stack.pop_back();
                continue;
            }
            if (!frame.first) {
                out.push_back(',');
            }
            write_string(out, frame.member->first);
            out.push_back(':');
            next = &frame.member->second;
            ++frame.member;
        }
        frame.first = false;
        if (write_open(out, *next)) {
            stack.push_back(make_frame(*next));
        }
    }
    return out;
}

}  // namespace orvex::json
