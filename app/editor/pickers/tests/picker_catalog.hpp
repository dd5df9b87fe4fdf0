#pragma once
// The pickers' test catalog: a dozen named effects in eight categories, with pedal artwork
// and category pictures, served by the loopback cloud stand-in as the service pages them.

#include <string>
#include <vector>

#include <juce_graphics/juce_graphics.h>

#include "app/model/catalog_effect.hpp"
#include "support/cloud_server.hpp"

namespace orvex::plugin::testing {

std::vector<orvex::catalog::Effect> picker_catalog();
// A pedal face: `square` gives a nearly square picture, else a tall pedal.
juce::Image pedal_picture(orvex::catalog::Effect const& effect, bool square);
std::string png_bytes(juce::Image const& image);
// Serves the catalog pages, every thumbnail and every category picture on the server.
void serve_picker_catalog(backend::testing::CloudServer& server, std::vector<orvex::catalog::Effect> const& effects);

}  // namespace orvex::plugin::testing
