# The board page's view components: the pedal canvas and its touch controls, the pedal
# detail page with MIDI learn, and the master strip with its level meters.
list(APPEND ORVEX_EDITOR_SOURCES
  ${PROJECT_SOURCE_DIR}/app/editor/board/pedal_canvas.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/touch_controls.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/pedal_detail_page.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/midi_learn.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/level_meters.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/board/master_strip.cpp)
