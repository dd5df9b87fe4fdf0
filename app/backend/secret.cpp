#include "app/backend/secret.hpp"

#include <charconv>
#include <cmath>

#include "engine/json/json.hpp"
#include "engine/json/utf8.hpp"

namespace orvex::plugin::backend {

void clear_secret(std::string& secret) noexcept {
    // Growing to the capacity never reallocates; it makes the whole buffer addressable,
    // bytes a moved-from short string still holds included.
    secret.resize(secret.capacity());
    volatile char* bytes = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
    secret.clear();
}

void clear_secret(json::Value& value) noexcept {
    if (value.isString()) {
        clear_secret(const_cast<std::string&>(value.asString()));
    } else if (value.isObject()) {
        for (auto& [key, member] : value.asObject()) clear_secret(member);
    } else if (value.isArray()) {
        for (auto& element : value.asArray()) clear_secret(element);
    }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Counts the bytes of the text (first pass) or appends them to a buffer reserved for exactly
// that many (second pass): the same code sizes and writes.
struct Sink {
    std::string* out = nullptr;
    std::size_t size = 0;
    void put(char c) {
        ++size;
        if (out) out->push_back(c);
    }
    void put(std::string_view s) {
        size += s.size();
        if (out) out->append(s);
    }
};

// The JSON writer's own forms, byte for byte (`json::stringify`): numbers as %.17g in the
// classic locale (whole values below 10^15 as integers), strings with the short escapes,
// other control bytes and bytes that start no UTF-8 sequence as \u00XX.
void write_number(Sink& sink, double number) {
    if (!std::isfinite(number)) {
        sink.put("null");
        return;
    }
    char buffer[40];
    std::to_chars_result result;
    if (number == std::trunc(number) && std::fabs(number) < 1e15 && !(number == 0.0 && std::signbit(number))) {
        result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(number));
    } else {
        result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 17);
    }
    sink.put(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

void write_string(Sink& sink, std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    sink.put('"');
    std::size_t pos = 0;
    while (pos < n) {
        const unsigned char c = s[pos];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            sink.put(static_cast<char>(c));
            ++pos;
            continue;
        }
        switch (c) {
            case '"': sink.put("\\\""); break;
            case '\\': sink.put("\\\\"); break;
            case '\b': sink.put("\\b"); break;
            case '\t': sink.put("\\t"); break;
            case '\n': sink.put("\\n"); break;
            case '\f': sink.put("\\f"); break;
            case '\r': sink.put("\\r"); break;
            default:
                if (c >= 0x80) {
                    if (const std::size_t length = json::detail::utf8_sequence_length(s + pos, n - pos); length != 0) {
                        sink.put(text.substr(pos, length));
                        pos += length;
                        continue;
                    }
                }
                sink.put("\\u00");
                sink.put(kHex[c >> 4]);
                sink.put(kHex[c & 0x0F]);
                break;
        }
        ++pos;
    }
    sink.put('"');
}

void write_value(Sink& sink, const json::Value& value) {
    if (value.isNull()) {
        sink.put("null");
    } else if (value.isBool()) {
        sink.put(value.asBool() ? "true" : "false");
    } else if (value.isNumber()) {
        write_number(sink, value.asNumber());
    } else if (value.isString()) {
        write_string(sink, value.asString());
    } else if (value.isArray()) {
        sink.put('[');
        bool first = true;
        for (const auto& element : value.asArray()) {
            if (!first) sink.put(',');
            first = false;
            write_value(sink, element);
        }
        sink.put(']');
    } else {
        sink.put('{');
        bool first = true;
        for (const auto& [key, member] : value.asObject()) {
            if (!first) sink.put(',');
            first = false;
            write_string(sink, key);
            sink.put(':');
            write_value(sink, member);
        }
        sink.put('}');
    }
}

}  // namespace

std::string stringify_secret(const json::Value& value) {
    Sink count;
    write_value(count, value);
    std::string out;
    out.reserve(count.size);
    Sink write{&out};
    write_value(write, value);
    return out;
}

std::string secret_json(json::Value value) {
    struct Wiped {
        json::Value& value;
        ~Wiped() { clear_secret(value); }
    } wiped{value};
    return stringify_secret(value);
}

}  // namespace orvex::plugin::backend
