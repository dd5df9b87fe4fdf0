#include "app/shell/update/appcast.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <optional>

namespace orvex::plugin::update {
namespace {

constexpr const char* kTooLarge = "The update feed is too large.";
constexpr const char* kBadSignature = "The update feed's signature is not valid.";
constexpr const char* kNotXml = "The update feed is not valid XML.";
constexpr const char* kTooDeep = "The update feed is nested too deeply.";
constexpr const char* kTooManyElements = "The update feed has too many elements.";
constexpr const char* kTooManyItems = "The update feed has too many items.";
constexpr const char* kNotAppcast = "The update feed is not an appcast.";
constexpr const char* kIncompleteItem = "An update in the feed is incomplete.";
constexpr std::string_view kSignatureOpen = "<!-- orvex-feed-signature:";
constexpr std::string_view kSignatureClose = "-->";

[[noreturn]] void refuse(const char* text) { throw FeedError(text); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::string> decode_base64(std::string_view text, std::size_t expected) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0 || text.size() / 4 * 3 < expected || text.size() > (expected / 3 + 2) * 4) return std::nullopt;
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            if (i + 2 < text.size()) return std::nullopt;
            ++padding;
            bits <<= 6;
        } else {
            if (padding != 0) return std::nullopt;
            const std::size_t value = alphabet.find(c);
            if (value == std::string_view::npos) return std::nullopt;
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
        }
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xff));
            out.push_back(static_cast<char>((bits >> 8) & 0xff));
            out.push_back(static_cast<char>(bits & 0xff));
            bits = 0;
            count = 0;
        }
    }
    if (padding > 2) return std::nullopt;
    out.resize(out.size() - padding);
    if (out.size() != expected) return std::nullopt;
    return out;
}

// ---- a small, bounded, iterative XML reader --------------------------------------------
// Elements, attributes, text, CDATA, comments and processing instructions; no document type
// declarations (so no entities beyond the five predefined and character references).

struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::string text;
    std::size_t parent = 0;
    std::vector<std::size_t> children;
};

void append_utf8(std::string& out, std::uint32_t code) {
    if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) refuse(kNotXml);
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Decodes character data with its references; `<` is never allowed in it.
void decode_text(std::string_view raw, std::string& out) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '<') refuse(kNotXml);
        if (c != '&') {
            out.push_back(c);
            continue;
        }
        const std::size_t end = raw.find(';', i);
        if (end == std::string_view::npos || end - i > 12) refuse(kNotXml);
        const std::string_view name = raw.substr(i + 1, end - i - 1);
        if (name == "amp") out.push_back('&');
        else if (name == "lt") out.push_back('<');
        else if (name == "gt") out.push_back('>');
        else if (name == "quot") out.push_back('"');
        else if (name == "apos") out.push_back('\'');
        else if (name.size() >= 2 && name[0] == '#') {
            const bool hex = name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 8) refuse(kNotXml);
            std::uint32_t code = 0;
            for (const char d : digits) {
                int value;
                if (d >= '0' && d <= '9') value = d - '0';
                else if (hex && d >= 'a' && d <= 'f') value = d - 'a' + 10;
                else if (hex && d >= 'A' && d <= 'F') value = d - 'A' + 10;
                else refuse(kNotXml);
                code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(value);
                if (code > 0x10FFFF) refuse(kNotXml);
            }
            append_utf8(out, code);
        } else {
            refuse(kNotXml);
        }
        i = end;
    }
}

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool name_char(char c) {
    return name_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    std::vector<Element> read() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        std::vector<Element> elements;
        std::vector<std::size_t> open;  // indices of open elements
        bool root_seen = false;
        while (pos_ < text_.size()) {
            if (text_[pos_] != '<') {
                const std::size_t next = std::min(text_.find('<', pos_), text_.size());
                const std::string_view raw = text_.substr(pos_, next - pos_);
                pos_ = next;
                if (open.empty()) {
                    if (!trim(raw).empty()) refuse(kNotXml);
                    continue;
                }
                decode_text(raw, elements[open.back()].text);
                continue;
            }
            if (starts("<!--")) {
                skip_past("-->", 4);
            } else if (starts("<![CDATA[")) {
                if (open.empty()) refuse(kNotXml);
                const std::size_t end = text_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos) refuse(kNotXml);
                elements[open.back()].text.append(text_.substr(pos_ + 9, end - pos_ - 9));
                pos_ = end + 3;
            } else if (starts("<!")) {
                refuse(kNotXml);  // document type declarations are not accepted
            } else if (starts("<?")) {
                skip_past("?>", 2);
            } else if (starts("</")) {
                pos_ += 2;
                const std::string name = read_name();
                skip_space();
                expect('>');
                if (open.empty() || elements[open.back()].name != name) refuse(kNotXml);
                open.pop_back();
            } else {
                ++pos_;
                if (open.empty() && root_seen) refuse(kNotXml);
                if (open.size() >= maximum_feed_depth) refuse(kTooDeep);
                if (elements.size() >= maximum_feed_elements) refuse(kTooManyElements);
                Element element;
                element.name = read_name();
                bool closed = false;
                for (;;) {
                    const bool spaced = skip_space();
                    if (pos_ >= text_.size()) refuse(kNotXml);
                    if (text_[pos_] == '>') {
                        ++pos_;
                        break;
                    }
                    if (starts("/>")) {
                        pos_ += 2;
                        closed = true;
                        break;
                    }
                    if (!spaced) refuse(kNotXml);
                    std::string key = read_name();
                    skip_space();
                    expect('=');
                    skip_space();
                    if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) refuse(kNotXml);
                    const char quote = text_[pos_++];
                    const std::size_t end = text_.find(quote, pos_);
                    if (end == std::string_view::npos) refuse(kNotXml);
                    std::string value;
                    decode_text(text_.substr(pos_, end - pos_), value);
                    pos_ = end + 1;
                    if (!element.attributes.emplace(std::move(key), std::move(value)).second) refuse(kNotXml);
                }
                const std::size_t index = elements.size();
                element.parent = open.empty() ? index : open.back();
                elements.push_back(std::move(element));
                if (!open.empty()) elements[open.back()].children.push_back(index);
                root_seen = true;
                if (!closed) open.push_back(index);
            }
        }
        if (!open.empty() || !root_seen) refuse(kNotXml);
        return elements;
    }

private:
    bool starts(std::string_view prefix) const { return text_.substr(pos_, prefix.size()) == prefix; }
    void skip_past(std::string_view end, std::size_t from) {
        const std::size_t found = text_.find(end, pos_ + from);
        if (found == std::string_view::npos) refuse(kNotXml);
        pos_ = found + end.size();
    }
    bool skip_space() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
        return pos_ != start;
    }
    void expect(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) refuse(kNotXml);
        ++pos_;
    }
    std::string read_name() {
        if (pos_ >= text_.size() || !name_start(text_[pos_])) refuse(kNotXml);
        const std::size_t start = pos_;
        while (pos_ < text_.size() && name_char(text_[pos_]) && pos_ - start < 256) ++pos_;
        if (pos_ < text_.size() && name_char(text_[pos_])) refuse(kNotXml);
        return std::string(text_.substr(start, pos_ - start));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

const Element* child(const std::vector<Element>& elements, const Element& parent, std::string_view name) {
    for (const std::size_t index : parent.children) {
        if (elements[index].name == name) return &elements[index];
    }
    return nullptr;
}

std::string child_text(const std::vector<Element>& elements, const Element& parent, std::string_view name) {
    const Element* found = child(elements, parent, name);
    return found == nullptr ? std::string() : std::string(trim(found->text));
}

std::optional<std::uint64_t> canonical_length(std::string_view text) {
    if (text.empty() || text.size() > 12 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

SignedFeed split_signed_feed(std::string_view bytes) {
    if (bytes.size() > maximum_feed_bytes) refuse(kTooLarge);
    const std::size_t open = bytes.rfind(kSignatureOpen);
    if (open == std::string_view::npos) refuse(kBadSignature);
    std::string_view rest = bytes.substr(open + kSignatureOpen.size());
    const std::size_t close = rest.find(kSignatureClose);
    if (close == std::string_view::npos || !trim(rest.substr(close + kSignatureClose.size())).empty()) {
        refuse(kBadSignature);
    }
    const std::string_view signature = trim(rest.substr(0, close));
    if (signature.size() != 88) refuse(kBadSignature);
    return {bytes.substr(0, open), std::string(signature)};
}

bool verify_ed25519(std::string_view message, std::string_view signature_base64, std::string_view public_key_base64) {
    const auto key = decode_base64(public_key_base64, 32);
    const auto signature = decode_base64(signature_base64, 64);
    if (!key || !signature) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                                    key->size()),
        &EVP_PKEY_free);
    if (pkey == nullptr) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (context == nullptr || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool valid_public_key(std::string_view public_key_base64) {
    const auto key = decode_base64(public_key_base64, 32);
    if (!key) return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(key->data()), key->size());
    EVP_PKEY_free(pkey);
    return pkey != nullptr;
}

std::vector<FeedItem> parse_feed(std::string_view document) {
    if (document.size() > maximum_feed_bytes) refuse(kTooLarge);
    const std::vector<Element> elements = Reader(document).read();
    const Element& root = elements.front();
    if (root.name != "rss") refuse(kNotAppcast);
    const Element* channel = child(elements, root, "channel");
    if (channel == nullptr) refuse(kNotAppcast);
    std::vector<FeedItem> items;
    for (const std::size_t index : channel->children) {
        const Element& element = elements[index];
        if (element.name != "item") continue;
        if (items.size() >= maximum_feed_items) refuse(kTooManyItems);
        FeedItem item;
        item.title = child_text(elements, element, "title");
        item.version = child_text(elements, element, "orvex:version");
        item.installation_type = child_text(elements, element, "orvex:installationType");
        const Element* enclosure = child(elements, element, "enclosure");
        if (enclosure == nullptr || item.version.empty() || item.version.size() > 64) refuse(kIncompleteItem);
        const auto attribute = [&](const char* name) {
            const auto found = enclosure->attributes.find(name);
            return found == enclosure->attributes.end() ? std::string() : found->second;
        };
        item.url = attribute("url");
        item.signature = attribute("orvex:edSignature");
        const auto length = canonical_length(attribute("length"));
        if (item.url.empty() || item.url.size() > 2048 || item.signature.size() != 88 || !length || *length == 0 ||
            *length > maximum_package_bytes) {
            refuse(kIncompleteItem);
        }
        item.length = *length;
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<FeedItem> verified_feed_items(std::string_view bytes, std::string_view public_key_base64) {
    const SignedFeed feed = split_signed_feed(bytes);
    if (!verify_ed25519(feed.document, feed.signature, public_key_base64)) refuse(kBadSignature);
    return parse_feed(feed.document);
}

int compare_versions(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& text) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        return part;
    };
    auto numeric = [](std::string_view part) {
        return !part.empty() && part.size() <= 9 &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    while (!a.empty() || !b.empty()) {
        const std::string_view x = next(a);
        const std::string_view y = next(b);
        if (numeric(x) && numeric(y)) {
            const long long dx = std::stoll(std::string(x));
            const long long dy = std::stoll(std::string(y));
            if (dx != dy) return dx < dy ? -1 : 1;
            continue;
        }
        const std::string_view px = x.empty() ? "0" : x;
        const std::string_view py = y.empty() ? "0" : y;
        if (px != py) return px < py ? -1 : 1;
    }
    return 0;
}

}  // namespace orvex::plugin::update
