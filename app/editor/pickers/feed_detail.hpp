#pragma once
// What the editor's two picker feed sources share.

#include "app/backend/files.hpp"
#include "app/editor/editor.hpp"

namespace orvex::plugin::feed_detail {

// A file or folder of the data root that holds the effect library.
inline juce::File beside_library(LocalEffectLibrary const& library, char const* relative) {
    return backend::files::file(library.data_root() / relative);
}

inline bool raised(Editor::CancelFlag const& flag) { return flag && flag->load(); }

}  // namespace orvex::plugin::feed_detail
