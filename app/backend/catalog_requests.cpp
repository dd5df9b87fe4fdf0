#include "app/backend/catalog_requests.hpp"

#include <stdexcept>
#include <string>

#include "app/backend/settings.hpp"
#include "app/model/component_labels.hpp"

namespace orvex::plugin::backend {
namespace {
std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
}  // namespace

catalog::PublicPage catalog_page(std::uint32_t page, const FetchFunction& fetch, CancelFlag cancel) {
    if (page < 1 || page > kLastCatalogPage) throw std::runtime_error("Catalog pagination limit reached");
    Request request;
    request.resource = Resource::public_catalog;
    request.url = cloud_settings()->api_base + "/Effects/v2?withPedals=true&page=" + std::to_string(page) +
                  "&pageSize=100";
    request.max_bytes = 4194304;
    request.cancel = std::move(cancel);
    return catalog::parse_public_page(as_text(fetch_checked(fetch, request)));
}

catalog::Effect component_labels(const catalog::Effect& effect, const FetchFunction& fetch, CancelFlag cancel) {
    Request request;
    request.resource = Resource::public_catalog;
    request.url = cloud_settings()->api_base + "/Effects/v2/" + std::to_string(effect.id) + "/components";
    request.max_bytes = 262144;
    request.cancel = std::move(cancel);
    return catalog::with_component_labels(effect, as_text(fetch_checked(fetch, request)));
}

}  // namespace orvex::plugin::backend
