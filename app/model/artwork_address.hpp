// Content identities in text form and the catalog's public artwork addresses.
//
// The catalog record reader keeps only addresses that these tests accept, and the
// cloud client's request allow-list and artwork cache rely on the same tests, so
// they must refuse anything that could reach outside the public image containers.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace orvex::catalog {

// The two public artwork hosts: production first, development second. Configured at
// build time (ORVEX_ARTWORK_HOST_PRODUCTION, ORVEX_ARTWORK_HOST_DEVELOPMENT).
const std::array<std::string, 2>& public_artwork_hosts();

// True when the text is an effect or asset identity: 64 lower-case hexadecimal digits.
bool content_hash(std::string_view text);

// True when the address is an image in one of the public pedal or effect image
// containers of a public artwork host.
bool public_artwork_url(std::string_view address);

// True when the address is a PNG or JPEG file in the public category image container.
bool public_category_art_url(std::string_view address);

// The category art address for a catalog "logo" text (spaces escaped as %20), or an
// empty string when that address is not public category art.
std::string category_art_address(std::string_view text);

}  // namespace orvex::catalog
