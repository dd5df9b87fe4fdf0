/*
 * Pins down which artwork addresses and content hashes the catalog accepts. The two URL predicates
 * are driven by tables of an address and its expected verdict, and every row passes through
 * with_hosts just before the call, so rows are written with HOST or DEVHOST in the host position.
 * Pedal and effect images share one predicate, while category art has a stricter one of its own.
 * The last test covers the function that rewrites category art and then reports a refusal as an
 * empty string instead of false.
 */
#include "app/model/artwork_address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/model/tests/test_support.hpp"

namespace orvex::catalog {
namespace {

using model::testing::with_hosts;

// The rule is exactly 64 characters, each 0-9 or a-f. Lengths 63 and 65 fail on both sides of the
// limit, and the letters A and g fail at the correct length, so neither a length check nor a
// case-blind digit check would be enough.
TEST(ContentHash, accepts_only_sixty_four_lower_case_hex_digits) {
  const std::string good(64, 'a');
  EXPECT_TRUE(content_hash(good));
  EXPECT_TRUE(content_hash("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(content_hash(std::string(63, 'a') + "A"));
  EXPECT_FALSE(content_hash(std::string(63, 'a')));
  EXPECT_FALSE(content_hash(std::string(65, 'a')));
  // Dropping one digit before adding the line feed keeps the length at 64, so only the character
  // check can refuse this text. The next line has 64 good digits before the line feed, which
  // catches a pattern whose end anchor tolerates a trailing newline.
  EXPECT_FALSE(content_hash(good.substr(1) + "\n"));
  EXPECT_FALSE(content_hash(good + "\n"));
  EXPECT_FALSE(content_hash(std::string(63, 'a') + "g"));
}

// Acceptance needs https, one of the two hosts, a known container and the slash after it; the bare
// container with its slash passes. A query, a fragment, a backslash and control characters are
// refused, while a plain space is allowed here.
TEST(PublicArtworkUrl, accepts_the_public_containers_of_both_hosts_only) {
  struct Case {
    std::string address;
    bool accepted;
  };
  // The prefix is measured after with_hosts has run, because the limit applies to the real
  // address. The path fills it to exactly 2048 bytes, which passes, and the row with one more
  // letter makes 2049 and fails.
  const std::string long_path(2048 - with_hosts("https://HOST/orvex-audio-pedal-images/").size(), 'a');
  const Case cases[] = {
      {"https://HOST/orvex-audio-pedal-images/drive/body.png", true},
      {"https://DEVHOST/orvex-audio-pedal-images/drive/body.png", true},
      {"https://HOST/orvex-audio-effect-images/x.png", true},
      {"https://HOST/orvex-audio-pedal-images/", true},
      {"https://HOST/orvex-audio-effect-images/", true},
      {"https://HOST/orvex-audio-pedal-images/with space.png", true},
      {"https://HOST/orvex-audio-pedal-images/" + long_path, true},
      {"https://HOST/orvex-audio-pedal-images/" + long_path + "a", false},
      {"https://elsewhere.example/orvex-audio-pedal-images/body.png", false},
      {"http://HOST/orvex-audio-pedal-images/body.png", false},
      {"https://HOST/orvex-audio-category-images/body.png", false},
      {"https://HOST/orvex-audio-pedal-images", false},
      {"https://HOST/orvex-audio-pedal-images/a/../b.png", false},
      {"https://HOST/orvex-audio-pedal-images/a..b.png", false},
      {"https://HOST/orvex-audio-pedal-images/body.png?size=2", false},
      {"https://HOST/orvex-audio-pedal-images/body.png#top", false},
      {"https://HOST/orvex-audio-pedal-images/a\\b.png", false},
      {"https://HOST/orvex-audio-pedal-images/a\tb.png", false},
      {"https://HOST/orvex-audio-pedal-images/a\nb.png", false},
      {"https://HOST/orvex-audio-pedal-images/a\rb.png", false},
      {"https://HOST.evil.example/orvex-audio-pedal-images/body.png", false},
      {"", false},
      // Percent-encoded dot segments climb out of a container as plain ones do.
      {"https://HOST/orvex-audio-pedal-images/%2e%2e/secret.png", false},
      {"https://HOST/orvex-audio-pedal-images/%2E%2E/secret.png", false},
      {"https://HOST/orvex-audio-pedal-images/%2e%2E/secret.png", false},
      {"https://HOST/orvex-audio-pedal-images/.%2e/secret.png", false},
      {"https://HOST/orvex-audio-pedal-images/%2E./secret.png", false},
      {"https://HOST/orvex-audio-effect-images/a/%2e%2e%2f%2e%2e/x.png", false},
      {"https://HOST/orvex-audio-pedal-images/%2e/one-dot.png", true},
      {"https://HOST/orvex-audio-pedal-images/v1%2e2.png", true},
      {"https://HOST/orvex-audio-pedal-images/%2f%2e-x.png", true},
      {"https://HOST/orvex-audio-pedal-images/%2e.png", false},
  };
  // Dots are judged after percent-decoding: v1%2e2.png reads as v1.2.png and passes, but %2e.png
  // reads as ..png and fails, since two dots in a row are refused anywhere in the path.
  for (const Case& c : cases) {
    const std::string address = with_hosts(c.address);
    SCOPED_TRACE(address);
    EXPECT_EQ(public_artwork_url(address), c.accepted);
  }
}

// Category art must be a single file directly in its container, ending in png, jpg or jpeg in
// either letter case. Unlike pedal art, a space has to arrive already escaped as %20, and the bare
// container is refused because it names no file.
TEST(PublicCategoryArtUrl, accepts_png_and_jpeg_files_of_the_category_container) {
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {"https://HOST/orvex-audio-category-images/Over%20Drive.PNG", true},
      {"https://DEVHOST/orvex-audio-category-images/fuzz.jpg", true},
      {"https://HOST/orvex-audio-category-images/mod_1-x.JPEG", true},
      {"https://HOST/orvex-audio-category-images/a.b.png", true},
      {"https://HOST/orvex-audio-category-images/Over Drive.png", false},
      {"https://HOST/orvex-audio-category-images/fuzz.gif", false},
      {"https://HOST/orvex-audio-category-images/fuzz", false},
      {"https://HOST/orvex-audio-category-images/", false},
      {"https://HOST/orvex-audio-category-images/sub/fuzz.png", false},
      {"https://HOST/orvex-audio-pedal-images/fuzz.png", false},
      {"https://other.example/orvex-audio-category-images/fuzz.png", false},
      {"https://HOST/orvex-audio-category-images/a..png", false},
      {"https://HOST/orvex-audio-category-images/a%2e%2e.png", false},
      {"https://HOST/orvex-audio-category-images/a.%2E.png", false},
      {"https://HOST/orvex-audio-category-images/" + std::string(2048, 'a') + ".png", false},
  };
  for (const Case& c : cases) {
    const std::string address = with_hosts(c.address);
    SCOPED_TRACE(address);
    EXPECT_EQ(public_category_art_url(address), c.accepted);
  }
}

// The raw space that the predicate refuses is accepted here, so escaping has to come before the
// check. Callers get the address to use or an empty string, and an empty input gives an empty
// result without an error.
TEST(CategoryArtAddress, escapes_spaces_and_answers_empty_for_refused_art) {
  EXPECT_EQ(category_art_address(with_hosts("https://HOST/orvex-audio-category-images/Over Drive.png")),
            with_hosts("https://HOST/orvex-audio-category-images/Over%20Drive.png"));
  EXPECT_EQ(category_art_address(with_hosts("https://HOST/orvex-audio-category-images/Fuzz.png")),
            with_hosts("https://HOST/orvex-audio-category-images/Fuzz.png"));
  EXPECT_EQ(category_art_address(with_hosts("https://HOST/orvex-audio-category-images/Fuzz.gif")), "");
  EXPECT_EQ(category_art_address(with_hosts("https://HOST/orvex-audio-category-images/")), "");
  EXPECT_EQ(category_art_address(with_hosts("https://HOST/orvex-audio-category-images/x%2E%2e.png")), "");
  EXPECT_EQ(category_art_address(""), "");
}

}  // namespace
}  // namespace orvex::catalog
