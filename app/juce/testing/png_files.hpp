// Writing pictures taken by tests: a PNG file that replaces any earlier one.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace orvex::testing {

// Writes `image` as a PNG file at `file`, replacing what was there; false when the file
// could not be written.
inline bool write_png_file(const juce::Image& image, const juce::File& file) {
    file.deleteFile();
    juce::FileOutputStream out(file);
    return out.openedOk() && juce::PNGImageFormat().writeImageToStream(image, out);
}

}  // namespace orvex::testing
