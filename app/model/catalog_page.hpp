// Catalog list pages, the cached whole-catalog snapshot and the owned download reply.
// Pure functions of their input text; fetching, pagination and the cache file belong
// to the cloud client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/catalog_effect.hpp"

namespace orvex::catalog {

struct Page {
  std::uint64_t count = 0;  // effects in the whole catalog, as the document declares
  std::vector<Effect> effects;

  bool operator==(const Page&) const = default;
};

// One page of the public effect list, where records that fail to read are left out
// and counted instead of failing the page.
struct PublicPage {
  std::uint64_t count = 0;         // the declared total
  std::uint64_t entries = 0;       // withheld effects + elements of "data"
  std::uint64_t not_included = 0;  // withheld effects + elements that failed to read
  std::vector<Effect> effects;

  bool operator==(const PublicPage&) const = default;
};

// A collection page: at most 100 records in at most 4 MiB.
Page parse_page(std::string_view text);

// The cached catalog: at most 4096 records in at most 16 MiB, "count" exactly the records.
Page parse_snapshot(std::string_view text);

PublicPage parse_public_page(std::string_view text);

// The document text of a page, as parse_snapshot reads it back.
std::string serialize_page(const Page& page);

// The download address of an owned effect from its reply.
std::string parse_owned_download_link(std::string_view text);

}  // namespace orvex::catalog
