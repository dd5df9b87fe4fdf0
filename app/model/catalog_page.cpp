/*
 * Reads catalog documents into Page and PublicPage values and writes a Page back as text. The
 * strict readers share parse_collection, where one unreadable record fails the whole document;
 * parse_public_page has its own loop because it counts such records and carries on. Each reader
 * checks the text size before parsing and the record limits before converting records. Broken
 * rules surface as std::invalid_argument through refuse, while parser errors and wrong JSON kinds
 * keep their own exception types.
 */
#include "app/model/catalog_page.hpp"

#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <variant>

#include "app/model/catalog_readers.hpp"
#include "app/model/messages.hpp"
#include "engine/json/json.hpp"

namespace orvex::catalog {
namespace {

namespace msg = orvex::model::messages;
using detail::get;
using detail::integer;
using detail::refuse;

constexpr std::size_t page_bytes = 4194304;
constexpr std::size_t snapshot_bytes = 16777216;
constexpr std::size_t page_records = 100;
constexpr std::size_t snapshot_records = 4096;
constexpr std::uint32_t maximum_count = 4096;
constexpr std::uint32_t maximum_withheld = 100;
constexpr std::uint64_t document_depth = 16;
constexpr std::size_t owned_download_bytes = 16384;
constexpr std::uint64_t owned_download_depth = 5;
constexpr std::size_t maximum_asset_url_bytes = 8192;

// Refuses a second record with the same "id" or the same "guid".
class IdentityGuard {
public:
  explicit IdentityGuard(std::size_t expected) {
    ids_.reserve(expected);
    guids_.reserve(expected);
  }
  // The two identities are checked independently, so a new id with a known guid is still refused.
  void admit(const Effect& effect) {
    if (!ids_.insert(effect.id).second || !guids_.insert(effect.guid).second) {
      refuse(msg::duplicate_catalog_identity);
    }
  }

private:
  std::unordered_set<std::uint32_t> ids_;
  std::unordered_set<std::string> guids_;
};

// The reference points into `root` and is mutable so that parse_collection can clear elements as
// it goes; it must not outlive `root`.
json::Array& data_array(json::Value& root) {
  json::Object& members = root.asObject();
  const auto data = members.find("data");
  if (data == members.end() || !data->second.isArray()) refuse(msg::catalog_data_not_array);
  return data->second.asArray();
}

Page parse_collection(std::string_view text, std::size_t largest_records, std::size_t largest_text) {
  if (text.size() > largest_text) refuse(msg::catalog_document_too_large);
  json::Value root = json::parse(text, document_depth);
  Page page;
  page.count = integer(get(root, "count"), maximum_count);
  json::Array& data = data_array(root);
  if (data.size() > largest_records) refuse(msg::catalog_array_too_long);
  IdentityGuard identities(data.size());
  page.effects.reserve(data.size());
  for (json::Value& element : data) {
    Effect effect = detail::parse_effect(element);
    // Each record's tree goes while it is still in the cache, not all at the end.
    element = json::Value();
    // Must come before the move below, which may leave the guid empty.
    identities.admit(effect);
    page.effects.push_back(std::move(effect));
  }
  // A page may hold only part of the catalog, so a larger count is fine: 250 with 100 records
  // passes, 99 with 100 is refused.
  if (page.count < page.effects.size()) refuse(msg::catalog_count_mismatch);
  return page;
}

}  // namespace

Page parse_page(std::string_view text) { return parse_collection(text, page_records, page_bytes); }

Page parse_snapshot(std::string_view text) {
  Page page = parse_collection(text, snapshot_records, snapshot_bytes);
  if (page.count != page.effects.size()) refuse(msg::incomplete_catalog_snapshot);
  return page;
}

PublicPage parse_public_page(std::string_view text) {
  if (text.size() > page_bytes) refuse(msg::catalog_document_too_large);
  json::Value root = json::parse(text, document_depth);
  PublicPage page;
  page.count = integer(get(root, "count"), maximum_count);
  const json::Array& data = data_array(root);
  if (data.size() > page_records) refuse(msg::catalog_array_too_long);
  std::uint64_t withheld = 0;
  const json::Object& members = root.asObject();
  // An absent member means nothing was withheld, but a present null is refused by integer.
  if (const auto found = members.find("developmentIsolationOmittedEffectCount"); found != members.end()) {
    withheld = integer(found->second, maximum_withheld);
  }
  // Withheld effects use up room on the page: 30 withheld plus 70 elements makes 100 and passes,
  // 31 plus 70 is refused.
  page.entries = withheld + data.size();
  if (page.entries > page_records) refuse(msg::catalog_source_page_too_large);
  if (page.count < page.entries) refuse(msg::catalog_count_mismatch);
  page.not_included = withheld;
  IdentityGuard identities(data.size());
  page.effects.reserve(data.size());
  for (const json::Value& element : data) {
    Effect effect;
    // Only the record reader sits inside the try. A duplicate identity is also a
    // std::invalid_argument, and admitting records in here would count it as unreadable instead of
    // failing the page.
    try {
      effect = detail::parse_effect(element);
    } catch (const std::invalid_argument&) {
      // Keeps entries equal to not_included plus the effects: 3 withheld and 10 elements, 2 of
      // them unreadable, give 13 = 5 + 8.
      ++page.not_included;
      continue;
    } catch (const std::bad_variant_access&) {
      ++page.not_included;
      continue;
    }
    identities.admit(effect);
    page.effects.push_back(std::move(effect));
  }
  return page;
}

// The count is written as declared, so a partial page reads back through parse_page but not
// through parse_snapshot.
std::string serialize_page(const Page& page) {
  json::Array data;
  data.reserve(page.effects.size());
  for (const Effect& effect : page.effects) data.push_back(detail::effect_json(effect));
  json::Object document;
  document.emplace("count", page.count);
  document.emplace("data", std::move(data));
  return json::stringify(document);
}

std::string parse_owned_download_link(std::string_view text) {
  if (text.size() > owned_download_bytes) refuse(msg::owned_download_too_large);
  const json::Value root = json::parse(text, owned_download_depth);
  const json::Value& data = get(root, "data");
  std::string address = detail::str(get(data, "assetUrl"), maximum_asset_url_bytes);
  // A null or absent "assetUrl" reads as the empty text and so ends here too.
  if (address.empty()) refuse(msg::owned_download_unavailable);
  return address;
}

}  // namespace orvex::catalog
