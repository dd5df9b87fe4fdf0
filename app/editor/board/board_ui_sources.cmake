# The board page's view components: the touch controls over the pedal canvas, the pedal
# detail page with MIDI learn, and the master strip with its level meters. The pedal canvas
# is a library of its own (pedal_canvas.cmake), shared with the pickers.
list(APPEND ORVEX_EDITOR_SOURCES
  ${PROJECT_SOURCE_DIR}/app/editor/board/touch_controls.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/pedal_detail_page.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/midi_learn.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/level_meters.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/master_strip.cpp)
list(APPEND ORVEX_EDITOR_LIBS orvex_pedal_canvas)
