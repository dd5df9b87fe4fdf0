// A built effect of the board tests: a local effect file bound to a catalog record of its
// own (id 77, "Built 1") whose pedal image is at an address nothing serves, so its face has
// no picture until a test gives it one.
#pragma once

#include <memory>
#include <string>

#include "app/library/local_effect_library.hpp"

namespace orvex::plugin::board_test {

struct BuiltEffect {
    LibraryEffect entry;
    std::shared_ptr<catalog::Binding> binding;  // the record, for a test to complete first
};

inline BuiltEffect built_effect() {
    BuiltEffect built;
    built.entry.id = std::string(64, '1');
    built.entry.name = "Built 1";
    built.binding = std::make_shared<catalog::Binding>();
    built.binding->effect_sha256 = built.entry.id;
    built.binding->effect.id = 77;
    built.binding->effect.guid = "0f0e0d0c-0b0a-4908-8706-050403020100";
    built.binding->effect.version = "1.0.0";
    built.binding->effect.name = "Built 1";
    built.binding->effect.pedal_image = catalog::Element{0, 0, 100, 200, "https://example.invalid/body.png"};
    built.entry.binding = built.binding;
    built.entry.default_binding = true;
    return built;
}

}  // namespace orvex::plugin::board_test
