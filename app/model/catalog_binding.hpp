// The tie between one local effect file (by the SHA-256 of its bytes) and the catalog
// record that presents it; stored by the effect library as ".orvexcatalog.json".
#pragma once

#include <string>
#include <string_view>

#include "app/model/catalog_effect.hpp"

namespace orvex::catalog {

struct Binding {
  std::string effect_sha256;    // 64 lower-case hexadecimal characters
  Effect effect;                // the record whose artwork, labels and ranges present the file
  bool owned_download = false;  // true: "owned-download"; false: "manual-association"

  bool operator==(const Binding&) const = default;

  std::string to_json() const;
  static Binding from_json(std::string_view text);
};

}  // namespace orvex::catalog
