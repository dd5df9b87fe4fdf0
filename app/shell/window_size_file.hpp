#pragma once
// The editor's remembered window size: a JSON object {"width", "height"} in the folder
// "Interface" beside the local library, one file per plug-in wrapper ("window-v1.json" for
// the standalone application, "window-vst3-v1.json", "window-au-v1.json"). Written as JUCE's
// multi-line JSON with CR LF line endings, replacing the whole file; read with a bound.

#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

namespace orvex::plugin::window_size {

inline constexpr int minimum_width = 780;
inline constexpr int maximum_width = 1800;
inline constexpr int minimum_height = 620;
inline constexpr int maximum_height = 1200;
inline constexpr int default_width = 990;
inline constexpr int default_height = 680;
// Larger files are not read (the text of two integers is far smaller).
inline constexpr std::size_t maximum_file_bytes = 4096;

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

bool within_limits(Size size) noexcept;

// "window-vst3-v1.json", "window-au-v1.json", else "window-v1.json".
juce::String file_name(juce::AudioProcessor::WrapperType wrapper);
// The file in the "Interface" folder.
juce::File file_for(juce::AudioProcessor::WrapperType wrapper);

// The size in a file's text: width and height read as integers (0 when missing), returned
// only when both lie within the limits. Never throws; any other text gives nothing.
std::optional<Size> parse(const juce::String& text);
// The size stored in `file`, or nothing when it is missing, linked, oversized, unreadable,
// not JSON or out of limits.
std::optional<Size> read(const juce::File& file);
// The file's text for a size: JUCE's multi-line JSON with CR LF line endings.
juce::String text_of(Size size);
// Creates the folder when missing and replaces the file's text. Returns false (and leaves
// the old file) on any failure; never throws.
bool write(const juce::File& file, Size size);

}  // namespace orvex::plugin::window_size
