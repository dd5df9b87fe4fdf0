// A bounded, non-recursive reader of the plug-in state's XML. It runs twice over the text:
// the first run checks everything and allocates nothing, the second builds the elements of
// a text the first run accepted, so a refused state never costs more than its bytes.

#include "app/plugin/state_reader.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace orvex::plugin {
namespace {

constexpr std::uint32_t kStateMagic = 0x21324356;

const char* const kEmptyState = "Plug-in state is empty";
const char* const kLargeState = "Plug-in state is larger than 1048576 bytes";
const char* const kNotXmlState = "Plug-in state is not a saved XML state";
const char* const kNotUtf8 = "Plug-in state XML is not valid UTF-8";
const char* const kTooDeep = "Plug-in state XML nests elements deeper than 4 levels";
const char* const kTooManyElements = "Plug-in state XML has more than 2048 elements";
const char* const kTooManyElementAttributes = "Plug-in state XML element has more than 16 attributes";
const char* const kTooManyAttributes = "Plug-in state XML has more than 8192 attributes";
static_assert(StateLimits::bytes == 1048576 && StateLimits::depth == 4 && StateLimits::elements == 2048 &&
                  StateLimits::element_attributes == 16 && StateLimits::attributes == 8192,
              "the refusal texts name the limits");

std::uint32_t little_endian_u32(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint32_t code = 0;
        if (c >= 0xC2 && c <= 0xDF) n = 1, code = c & 0x1Fu;
        else if (c >= 0xE0 && c <= 0xEF) n = 2, code = c & 0x0Fu;
        else if (c >= 0xF0 && c <= 0xF4) n = 3, code = c & 0x07u;
        else return false;
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0u) != 0x80u) return false;
            code = code << 6 | (t & 0x3Fu);
        }
        if ((n == 2 && code < 0x800) || (n == 3 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool name_start(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':'; }
bool name_char(char c) noexcept {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

juce::String juce_text(std::string_view s) {
    return juce::String::fromUTF8(s.data(), static_cast<int>(s.size()));
}

// One run over the text. With `build` unset it only checks; set, it also makes the tree
// (and is only started on a text that a checking run accepted).
class Reader {
public:
    Reader(std::string_view text, bool build) noexcept : text_(text), build_(build) {}

    // True when the text is a state document; else error() says why.
    bool run();
    const char* error() const noexcept { return error_; }
    bool syntax_error() const noexcept { return syntax_; }
    std::size_t error_at() const noexcept { return error_at_; }
    std::unique_ptr<juce::XmlElement> take_root() noexcept { return std::move(root_); }

private:
    bool fail(const char* what) noexcept {
        error_ = what;
        error_at_ = at_;
        syntax_ = true;
        return false;
    }
    bool refuse(const char* limit) noexcept {
        error_ = limit;
        syntax_ = false;
        return false;
    }
    bool starts(std::string_view s) const noexcept { return text_.substr(at_, s.size()) == s; }
    bool at_end() const noexcept { return at_ >= text_.size(); }
    bool skip_space() noexcept {
        const std::size_t from = at_;
        while (!at_end() && is_space(text_[at_])) ++at_;
        return at_ != from;
    }
    bool skip_past(std::string_view end, const char* unclosed) noexcept {
        const std::size_t found = text_.find(end, at_);
        if (found == std::string_view::npos) return fail(unclosed);
        at_ = found + end.size();
        return true;
    }
    bool name(std::string_view& out) noexcept {
        const std::size_t from = at_;
        if (at_end() || !name_start(text_[at_])) return false;
        while (!at_end() && name_char(text_[at_])) ++at_;
        out = text_.substr(from, at_ - from);
        return true;
    }
    // White space, comments and (before the root only) processing instructions such as the
    // XML declaration.
    bool misc(bool before_root);
    bool start_tag(bool& self_closing);
    bool attribute_value(char quote, std::string* decoded);
    bool entity(std::string* decoded);

    std::string_view text_;
    bool build_;
    std::size_t at_ = 0;
    std::size_t elements_ = 0;
    std::size_t attributes_ = 0;
    std::size_t depth_ = 0;
    std::array<std::string_view, StateLimits::depth> open_names_{};
    std::array<juce::XmlElement*, StateLimits::depth> open_elements_{};
    std::unique_ptr<juce::XmlElement> root_;
    const char* error_ = nullptr;
    std::size_t error_at_ = 0;
    bool syntax_ = false;
};

bool Reader::misc(bool before_root) {
    for (;;) {
        skip_space();
        if (at_end()) return true;
        if (starts("<!--")) {
            at_ += 4;
            if (!skip_past("-->", "comment is not closed")) return false;
        } else if (starts("<?")) {
            if (!before_root) return fail("processing instruction after the root element");
            at_ += 2;
            if (!skip_past("?>", "processing instruction is not closed")) return false;
        } else if (starts("<!")) {
            return fail("document type declarations and CDATA are not accepted");
        } else {
            return true;
        }
    }
}

bool Reader::entity(std::string* decoded) {
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [text, c] : kNamed) {
        if (starts(text)) {
            at_ += text.size();
            if (decoded) *decoded += c;
            return true;
        }
    }
    if (!starts("&#")) return fail("unknown entity in an attribute value");
    at_ += 2;
    const bool hex = !at_end() && (text_[at_] == 'x' || text_[at_] == 'X');
    if (hex) ++at_;
    std::uint32_t code = 0;
    std::size_t digits = 0;
    for (; !at_end() && text_[at_] != ';'; ++at_, ++digits) {
        const char c = text_[at_];
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        else if (hex && c >= 'a' && c <= 'f') value = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') value = c - 'A' + 10;
        if (value < 0 || digits >= (hex ? 6u : 7u)) return fail("malformed character reference");
        code = code * (hex ? 16u : 10u) + static_cast<std::uint32_t>(value);
    }
    if (at_end() || digits == 0) return fail("malformed character reference");
    ++at_;  // ';'
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return fail("character reference out of range");
    if (decoded) append_utf8(*decoded, code);
    return true;
}

bool Reader::attribute_value(char quote, std::string* decoded) {
    for (;;) {
        if (at_end()) return fail("attribute value is not closed");
        const char c = text_[at_];
        if (c == quote) {
            ++at_;
            return true;
        }
        if (c == '<') return fail("'<' in an attribute value");
        if (c == '&') {
            if (!entity(decoded)) return false;
            continue;
        }
        const std::size_t from = at_;
        while (!at_end() && text_[at_] != quote && text_[at_] != '<' && text_[at_] != '&') ++at_;
        if (decoded) decoded->append(text_.data() + from, at_ - from);
    }
}

bool Reader::start_tag(bool& self_closing) {
    ++at_;  // '<'
    std::string_view tag;
    if (!name(tag)) return fail("element name expected");
    if (depth_ >= StateLimits::depth) return refuse(kTooDeep);
    if (++elements_ > StateLimits::elements) return refuse(kTooManyElements);
    std::unique_ptr<juce::XmlElement> element;
    if (build_) element = std::make_unique<juce::XmlElement>(juce_text(tag));
    std::array<std::string_view, StateLimits::element_attributes> names{};
    std::size_t count = 0;
    for (;;) {
        const bool spaced = skip_space();
        if (at_end()) return fail("element start tag is not closed");
        if (starts("/>")) {
            at_ += 2;
            self_closing = true;
            break;
        }
        if (text_[at_] == '>') {
            ++at_;
            self_closing = false;
            break;
        }
        if (!spaced) return fail("white space expected before an attribute");
        const std::size_t attribute_at = at_;
        std::string_view attribute;
        if (!name(attribute)) return fail("attribute name expected");
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == attribute) {
                at_ = attribute_at;
                return fail("attribute given twice");
            }
        }
        skip_space();
        if (at_end() || text_[at_] != '=') return fail("'=' expected after an attribute name");
        ++at_;
        skip_space();
        if (at_end() || (text_[at_] != '"' && text_[at_] != '\'')) return fail("quoted attribute value expected");
        const char quote = text_[at_++];
        if (count >= StateLimits::element_attributes) return refuse(kTooManyElementAttributes);
        if (++attributes_ > StateLimits::attributes) return refuse(kTooManyAttributes);
        names[count++] = attribute;
        if (build_) {
            std::string value;
            if (!attribute_value(quote, &value)) return false;
            element->setAttribute(juce::Identifier(juce_text(attribute)), juce_text(value));
        } else if (!attribute_value(quote, nullptr)) {
            return false;
        }
    }
    juce::XmlElement* made = element.get();
    if (build_) {
        if (depth_ == 0) root_ = std::move(element);
        else open_elements_[depth_ - 1]->addChildElement(element.release());
    }
    if (!self_closing) {
        open_names_[depth_] = tag;
        open_elements_[depth_] = made;
        ++depth_;
    }
    return true;
}

bool Reader::run() {
    if (starts("\xEF\xBB\xBF")) at_ += 3;
    if (!misc(true)) return false;
    if (at_end() || text_[at_] != '<') return fail("root element expected");
    bool self_closing = false;
    if (!start_tag(self_closing)) return false;
    while (depth_ > 0) {
        skip_space();
        if (at_end()) return fail("element is not closed");
        if (starts("<!--")) {
            at_ += 4;
            if (!skip_past("-->", "comment is not closed")) return false;
        } else if (starts("</")) {
            const std::size_t tag_at = at_;
            at_ += 2;
            std::string_view tag;
            if (!name(tag) || tag != open_names_[depth_ - 1]) {
                at_ = tag_at;
                return fail("end tag does not match its element");
            }
            skip_space();
            if (at_end() || text_[at_] != '>') return fail("end tag is not closed");
            ++at_;
            --depth_;
        } else if (starts("<!") || starts("<?")) {
            return fail("CDATA, declarations and processing instructions are not accepted inside the root");
        } else if (text_[at_] == '<') {
            if (!start_tag(self_closing)) return false;
        } else {
            return fail("text content is not accepted");
        }
    }
    if (!misc(false)) return false;
    if (!at_end()) return fail("content after the root element");
    return true;
}

StateReading refused(std::string why) { return StateReading{nullptr, std::move(why)}; }

}  // namespace

StateReading read_state_text(std::string_view text) {
    if (text.size() > StateLimits::bytes) return refused(kLargeState);
    if (!valid_utf8(text)) return refused(kNotUtf8);
    Reader check(text, false);
    if (!check.run()) {
        if (!check.syntax_error()) return refused(check.error());
        return refused("Plug-in state XML is malformed at byte " + std::to_string(check.error_at()) + ": " +
                       check.error());
    }
    Reader build(text, true);
    if (!build.run()) return refused(build.error());  // the checking run accepted this text
    return StateReading{build.take_root(), {}};
}

StateReading read_state_block(const void* data, std::size_t size) {
    if (data == nullptr || size == 0) return refused(kEmptyState);
    if (size > StateLimits::bytes) return refused(kLargeState);
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (size <= 8 || little_endian_u32(bytes) != kStateMagic) return refused(kNotXmlState);
    const std::uint32_t length = little_endian_u32(bytes + 4);
    if (length == 0 || length > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return refused(kNotXmlState);
    std::string_view text(reinterpret_cast<const char*>(bytes + 8), std::min<std::size_t>(length, size - 8));
    const std::size_t zero = text.find('\0');
    if (zero != std::string_view::npos) text = text.substr(0, zero);
    return read_state_text(text);
}

}  // namespace orvex::plugin
