#pragma once
// The favourite effects shared by every list that marks them (Add effect, the installed
// effects and My effects), saved in "effects-v1.json" of one folder that the standalone
// application and every plug-in copy read and write. Writers are serialised by a
// process-wide mutex and a named inter-process lock; every failure leaves the file as it was.
//
// A favourite key names an effect so that the same effect seen in different lists gets
// the same key: "catalog:<id>:<guid>" for a catalog record and a copy downloaded as it,
// "model:<kind>:<sha256>" for an installed model or impulse response, "sha256:<sha256>"
// for any other installed effect.

#include <set>
#include <string>
#include <string_view>

#include <juce_core/juce_core.h>

#include "app/library/local_effect_library.hpp"
#include "app/model/catalog_effect.hpp"

namespace orvex::plugin {

class EffectFavorites {
public:
    static constexpr std::size_t max_keys = 4096;
    static constexpr std::uint64_t max_file_bytes = 1048576;
    static constexpr const char* file_name = "effects-v1.json";
    static constexpr const char* refusal = "Favorites unavailable or invalid; existing file retained";

    explicit EffectFavorites(juce::File folder) : folder_(std::move(folder)) {}
    juce::File const& folder() const noexcept { return folder_; }
    juce::File file() const { return folder_.getChildFile(file_name); }

    static std::string key(orvex::catalog::Effect const& effect);
    static std::string key(LibraryEffect const& entry);
    static bool valid_key(std::string const& key);

    // The keys of a favourites file's text. Text that is not JSON, nested too deep, holds a
    // value of another kind or lacks a member fails with the JSON layer's error; every other
    // broken rule throws `refusal`.
    static std::set<std::string> parse(std::string_view text);
    // The saved set; empty when the folder or the file does not exist. A file that cannot be
    // read fails with the bounded read's error, a linked or odd folder with `refusal`.
    std::set<std::string> read() const;
    // Adds (on) or removes (off) one key and saves; returns the new set. A failed
    // publication keeps its own error text.
    std::set<std::string> set(std::string const& key, bool on) const;

private:
    juce::File folder_;
};

}  // namespace orvex::plugin
