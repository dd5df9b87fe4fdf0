#pragma once

// The two public catalog reads: one page of the effect catalog, and the component list
// (control labels and their images) of one effect. Neither sends credentials.

#include <cstdint>

#include "app/backend/transport.hpp"
#include "app/model/catalog_effect.hpp"
#include "app/model/catalog_page.hpp"

namespace orvex::plugin::backend {

inline constexpr std::uint32_t kLastCatalogPage = 41;

// Pages 1 to 41; any other fails with "Catalog pagination limit reached" before sending.
catalog::PublicPage catalog_page(std::uint32_t page, const FetchFunction& fetch, CancelFlag cancel);
catalog::Effect component_labels(const catalog::Effect& effect, const FetchFunction& fetch, CancelFlag cancel);

}  // namespace orvex::plugin::backend
