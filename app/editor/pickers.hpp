#pragma once
// The effect pickers: installed local effects, the Add effect catalog and the categories,
// with the favourite keys they share and the state of the editor's feeds that fill them.

#include "app/account/effect_favorites.hpp"
#include "app/editor/pickers/catalog_browser.hpp"
#include "app/editor/pickers/category_picker.hpp"
#include "app/editor/pickers/effect_browser.hpp"
#include "app/editor/pickers/effect_tile_grid.hpp"
#include "app/editor/pickers/picker_feeds.hpp"
