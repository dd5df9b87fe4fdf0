#pragma once

// Secrets in memory: passwords, e-mailed codes, tokens, PKCE verifiers, OAuth states,
// authorization codes, callback addresses and the request bodies that carry them.
//
// `clear_secret` zeroes a string's whole buffer, not only its current bytes: a short string
// (15 bytes or fewer) that was moved from keeps its bytes in its own buffer while reporting
// itself empty, and those bytes are wiped too.
//
// `SecretText` is the one holder of a secret that a page reads from an editor, keeps, or
// hands to a background job: it wipes its bytes when it is destroyed, assigned over or
// cleared, and a move wipes the object moved from, so no path leaves a copy behind.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvex::json {
class Value;
}

namespace orvex::plugin::backend {

// Overwrites every byte of the string's buffer (its capacity) with zeros through accesses
// the optimiser keeps, then empties it; the capacity stays.
void clear_secret(std::string& secret) noexcept;
// Wipes every string a JSON value holds (members and elements, at any depth).
void clear_secret(json::Value& value) noexcept;

// The text `json::stringify` writes for the value, byte for byte, built in one buffer sized
// for it first: no partly written copy of a secret is ever reallocated and freed unwiped.
// For the small bodies and records that carry secrets (nesting of a few levels).
std::string stringify_secret(const json::Value& value);
// The same for a value given up to it: its strings are wiped once the text is written.
std::string secret_json(json::Value value);

class SecretText {
public:
    SecretText() noexcept = default;
    explicit SecretText(std::string_view text) : text_(text) {}
    // Takes the bytes over and wipes `text`.
    static SecretText take(std::string& text) {
        SecretText held(text);
        clear_secret(text);
        return held;
    }

    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { clear_secret(other.text_); }
    SecretText& operator=(const SecretText& other) {
        if (this != &other) {
            clear_secret(text_);
            text_ = other.text_;
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            clear_secret(text_);
            text_ = std::move(other.text_);
            clear_secret(other.text_);
        }
        return *this;
    }
    ~SecretText() { clear_secret(text_); }

    // The bytes, for a call that reads them (never to be copied into a plain string that
    // outlives the call unwiped).
    const std::string& str() const noexcept { return text_; }
    std::string_view view() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }
    std::size_t size() const noexcept { return text_.size(); }
    void clear() noexcept { clear_secret(text_); }

private:
    std::string text_;
};

}  // namespace orvex::plugin::backend
