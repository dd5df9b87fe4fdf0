#include "app/model/artwork_address.hpp"

#include <cstddef>

#ifndef ORVEX_ARTWORK_HOST_PRODUCTION
#define ORVEX_ARTWORK_HOST_PRODUCTION "orvexaudiopublic.blob.core.windows.net"
#endif
#ifndef ORVEX_ARTWORK_HOST_DEVELOPMENT
#define ORVEX_ARTWORK_HOST_DEVELOPMENT "orvexaudiodevpublic.blob.core.windows.net"
#endif

namespace orvex::catalog {
namespace {

constexpr std::size_t maximum_address_bytes = 2048;
constexpr std::size_t minimum_artwork_path_bytes = 25;
constexpr std::string_view pedal_container = "orvex-audio-pedal-images/";
constexpr std::string_view effect_container = "orvex-audio-effect-images/";
constexpr std::string_view category_container = "/orvex-audio-category-images/";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A dot segment, written plainly or with its dots percent-encoded ("%2e" in either
// case, alone or mixed with plain dots). Servers and proxies decode %2e before they
// resolve a path, so "%2e%2e" climbs out of a container just as ".." does.
bool has_dot_dot(std::string_view text) {
  bool previous_was_dot = false;
  for (std::size_t i = 0; i < text.size();) {
    bool dot = false;
    std::size_t width = 1;
    if (text[i] == '.') {
      dot = true;
    } else if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '2' &&
               (text[i + 2] == 'e' || text[i + 2] == 'E')) {
      dot = true;
      width = 3;
    }
    if (dot && previous_was_dot) return true;
    previous_was_dot = dot;
    i += width;
  }
  return false;
}

bool is_category_file_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '%' || c == '-' || c == '.' || c == '_';
}

// The address prefixes of both hosts, built once: "https://" + host + "/", and the same
// with the category container.
const std::array<std::string, 2>& artwork_prefixes() {
  static const std::array<std::string, 2> prefixes = {"https://" + public_artwork_hosts()[0] + "/",
                                                      "https://" + public_artwork_hosts()[1] + "/"};
  return prefixes;
}

const std::array<std::string, 2>& category_prefixes() {
  static const std::array<std::string, 2> prefixes = {
      "https://" + public_artwork_hosts()[0] + std::string(category_container),
      "https://" + public_artwork_hosts()[1] + std::string(category_container)};
  return prefixes;
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const std::array<std::string, 2>& public_artwork_hosts() {
  static const std::array<std::string, 2> hosts{ORVEX_ARTWORK_HOST_PRODUCTION,
                                                 ORVEX_ARTWORK_HOST_DEVELOPMENT};
  return hosts;
}

bool content_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool public_artwork_url(std::string_view address) {
  if (address.size() > maximum_address_bytes) return false;
  for (char c : address) {
    if (c == '\t' || c == '\n' || c == '\r' || c == '#' || c == '?' || c == '\\') return false;
  }
  for (const std::string& prefix : artwork_prefixes()) {
    if (!address.starts_with(prefix)) continue;
    const std::string_view path = address.substr(prefix.size());
    if (path.size() < minimum_artwork_path_bytes) return false;
    if (!path.starts_with(pedal_container) && !path.starts_with(effect_container)) return false;
    return !has_dot_dot(path);
  }
  return false;
}

bool public_category_art_url(std::string_view address) {
  if (address.size() > maximum_address_bytes || has_dot_dot(address)) return false;
  for (const std::string& prefix : category_prefixes()) {
    if (address.size() <= prefix.size() || !address.starts_with(prefix)) continue;
    const std::string_view file = address.substr(prefix.size());
    for (char c : file) {
      if (!is_category_file_byte(c)) return false;
    }
    const std::size_t dot = file.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string extension;
    for (char c : file.substr(dot)) extension.push_back(lower_ascii(c));
    return extension == ".png" || extension == ".jpg" || extension == ".jpeg";
  }
  return false;
}

std::string category_art_address(std::string_view text) {
  std::string address;
  address.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      address += "%20";
    } else {
      address.push_back(c);
    }
  }
  if (!public_category_art_url(address)) return {};
  return address;
}

}  // namespace orvex::catalog
