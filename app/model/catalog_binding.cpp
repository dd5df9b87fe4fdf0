/*
 * Turns a Binding into JSON and back, leaving the nested record to detail::effect_json and
 * detail::parse_effect. Writing checks nothing. Reading tests the size before it parses, then the
 * set of members, the schema version, the hash and the source, and throws at the first failure, so
 * a caller gets a complete Binding or none.
 */
#include "app/model/catalog_binding.hpp"

#include <array>
#include <cstdint>

#include "app/model/artwork_address.hpp"
#include "app/model/catalog_readers.hpp"
#include "app/model/messages.hpp"
#include "engine/json/json.hpp"

namespace orvex::catalog {
namespace {

namespace msg = orvex::model::messages;
using detail::get;
using detail::refuse;

constexpr std::size_t maximum_binding_bytes = 262144;
constexpr std::uint64_t binding_depth = 16;
constexpr std::string_view manual_association_source = "manual-association";
constexpr std::string_view owned_download_source = "owned-download";
constexpr std::array<const char*, 4> binding_members = {"schemaVersion", "effectSha256", "source", "effect"};

}  // namespace

std::string Binding::to_json() const {
  json::Object members;
  members.emplace("schemaVersion", std::uint64_t{1});
  members.emplace("effectSha256", effect_sha256);
  members.emplace("source", std::string(owned_download ? owned_download_source : manual_association_source));
  members.emplace("effect", detail::effect_json(effect));
  return json::stringify(members);
}

Binding Binding::from_json(std::string_view text) {
  if (text.size() > maximum_binding_bytes) refuse(msg::binding_too_large);
  const json::Value root = json::parse(text, binding_depth);
  const json::Object& members = root.asObject();
  if (members.size() != binding_members.size()) refuse(msg::binding_fields);
  // With the count already known to be four, finding all four names proves that no unknown member
  // is present.
  for (const char* name : binding_members) {
    if (!members.contains(name)) refuse(msg::binding_fields);
  }
  // The limit of 1 makes integer refuse 2 and above with its own message, so of the plain integers
  // only 0 gets as far as binding_schema.
  if (detail::integer(get(root, "schemaVersion"), 1) != 1) refuse(msg::binding_schema);

  Binding binding;
  binding.effect_sha256 = detail::str(get(root, "effectSha256"), 64);
  if (!content_hash(binding.effect_sha256)) refuse(msg::binding_hash);
  const std::string source = detail::str(get(root, "source"), 32);
  if (source != manual_association_source && source != owned_download_source) refuse(msg::binding_provenance);
  binding.owned_download = source == owned_download_source;
  binding.effect = detail::parse_effect(get(root, "effect"));
  return binding;
}

}  // namespace orvex::catalog
