#pragma once
// The update feed ("appcast"): outside bytes, checked before anything else is looked at.
//
// Layout: an XML document signed as a whole, followed by its signature comment
//
//   <?xml version="1.0" encoding="utf-8"?>
//   <rss version="2.0" xmlns:orvex="https://orvexaudio.com/xml/updates">
//    <channel>
//     <item>
//      <title>Veltrix Native 1.4.0</title>
//      <orvex:version>1.4.0</orvex:version>
//      <orvex:installationType>package</orvex:installationType>
//      <enclosure url="https://updates.example/desktop-updates/VeltrixNative-1.4.0.pkg"
//                 length="123456" orvex:edSignature="<base64 Ed25519 signature of the file>"/>
//     </item>
//    </channel>
//   </rss>
//   <!-- orvex-feed-signature: <base64 Ed25519 signature of every byte before this comment> -->
//
// `verify_feed` checks the feed's signature over the exact bytes before the comment; only a
// verified feed is parsed. The parser is bounded (size, depth, element and item counts) and
// iterative; every refusal is a FeedError with a fixed text.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::plugin::update {

inline constexpr std::size_t maximum_feed_bytes = 1u << 20;
inline constexpr std::size_t maximum_feed_depth = 8;
inline constexpr std::size_t maximum_feed_elements = 8192;
inline constexpr std::size_t maximum_feed_items = 256;
inline constexpr std::uint64_t maximum_package_bytes = 1ull << 30;

class FeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct FeedItem {
    std::string title;
    std::string version;
    std::string installation_type;  // "package" for an installer package
    std::string url;
    std::uint64_t length = 0;
    std::string signature;  // base64 Ed25519 signature of the package's bytes
};

// Splits a signed feed into the signed document and its signature (base64), or throws.
struct SignedFeed {
    std::string_view document;
    std::string signature;
};
SignedFeed split_signed_feed(std::string_view bytes);

// Parses the (already verified) document: the items of the channel. Throws FeedError.
std::vector<FeedItem> parse_feed(std::string_view document);

// Verifies a base64 Ed25519 signature of `message` with a base64 public key (OpenSSL).
bool verify_ed25519(std::string_view message, std::string_view signature_base64, std::string_view public_key_base64);

// An Ed25519 public key: 32 bytes in base64.
bool valid_public_key(std::string_view public_key_base64);

// Splits, verifies and parses; throws FeedError ("The update feed's signature is not
// valid." for a bad or missing signature).
std::vector<FeedItem> verified_feed_items(std::string_view bytes, std::string_view public_key_base64);

// Compares dotted version texts numerically ("1.10" > "1.9"); non-numeric parts compare as
// text. Negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace orvex::plugin::update
