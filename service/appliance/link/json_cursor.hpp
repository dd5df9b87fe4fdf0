#pragma once
// The strict reader of every JSON payload the service receives on the appliance link.
//
// It builds no document: `constrained_top_level_values` checks that the whole text is one
// object whose member names come from an allowed set and returns, for each member, the raw
// text of its value (first character to the character after its last, no surrounding white
// space; strings keep their quotes and escapes). The scalar readers then decode one value.
// Every failure is std::runtime_error "invalid KOVA JSON: <reason>".

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::appliance::detail {

using MemberMap = std::map<std::string, std::string, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) noexcept : text_(text) {}

    // The member map of the one object that makes up the whole text. Every required name
    // must be present; every name must be required or optional; no name twice.
    MemberMap constrained_top_level_values(const NameSet& required, const NameSet& optional);
    // The one string (decoded) or boolean that makes up the rest of the text.
    std::string scalar_string();
    bool scalar_boolean();
    // The one array of strings (decoded, in order) that makes up the rest of the text.
    std::vector<std::string> scalar_string_array();

    // The decoded string at the cursor (which must stand on a quote).
    std::string string();
    // Moves past one value; containers may nest up to depth 16.
    void skip_value(unsigned depth);
    // The value of the four hexadecimal digits at the cursor.
    std::uint16_t unicode_escape();
    [[noreturn]] static void fail(std::string_view reason);

    std::size_t position() const noexcept { return index_; }

private:
    void skip_white_space() noexcept;
    bool at_end() const noexcept { return index_ >= text_.size(); }
    unsigned char peek() const noexcept { return static_cast<unsigned char>(text_[index_]); }
    void skip_number();

    std::string_view text_;
    std::size_t index_ = 0;
};

// The member's raw value read as one string.
std::string scalar_string(const MemberMap& members, std::string_view name);
// The member's raw value read as one unsigned decimal integer (no sign, fraction or exponent).
std::uint64_t scalar_unsigned(const MemberMap& members, std::string_view name);
// The member's raw value read as one boolean.
bool scalar_boolean(const MemberMap& members, std::string_view name);

// A 16-digit lower-case hexadecimal link identifier (session, instance or upload id), not
// zero. Throws std::runtime_error "HELLO_ACK contains an invalid sessionId".
std::uint64_t parse_session_id(std::string_view text);
// The identifier written the way parse_session_id reads it.
std::string session_id_text(std::uint64_t id);

// The number of code points of a valid UTF-8 text (bytes that are not continuation bytes).
std::size_t code_points(std::string_view text) noexcept;

}  // namespace orvex::appliance::detail
