# The drawing of one pedal from its prepared artwork (PedalCanvas): the board's pedal cards,
# the pedal detail page and the pickers' thumbnails draw with it.
add_library(orvex_pedal_canvas STATIC ${PROJECT_SOURCE_DIR}/app/editor/board/pedal_canvas.cpp)
target_include_directories(orvex_pedal_canvas PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvex_pedal_canvas PUBLIC orvex_theme orvex_backend_catalog orvex_juce)
