// Fills the empty knob and switch labels of a catalog record from the catalog's
// components reply, after checking that the reply describes exactly the record's
// controls (knobs confirmed by their image address and place).
#pragma once

#include <string_view>

#include "app/model/catalog_effect.hpp"

namespace orvex::catalog {

// Returns the effect with labels filled in; throws std::invalid_argument when the reply
// does not match the record (nothing is merged then).
Effect with_component_labels(const Effect& effect, std::string_view reply);

}  // namespace orvex::catalog
