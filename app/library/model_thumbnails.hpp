#pragma once
// The two row images of one model variant (cover, then avatar); either may be a null image.

#include <juce_graphics/juce_graphics.h>

namespace orvex::plugin {

struct ModelThumbnails {
    juce::Image cover;
    juce::Image avatar;
};

}  // namespace orvex::plugin
