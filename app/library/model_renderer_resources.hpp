// The renderer effect files that the application carries and installs into the effect
// store on the first model import (generated from the built renderer effects).
#pragma once

#include <cstddef>
#include <string_view>

namespace OrvexModelRenderers {

struct Resource {
    const char* file_name;  // "orvex-veltrix-ir.so", "orvex-veltrix-nam.so"
    const unsigned char* data;
    std::size_t size;
};

// The resource recorded under `file_name`, or null.
const Resource* find(std::string_view file_name) noexcept;

}  // namespace OrvexModelRenderers
