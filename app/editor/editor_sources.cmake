# The editor and its pages, compiled into the plug-in core (the processor's createEditor
# builds the editor, and the editor reads the processor).
set(ORVEX_EDITOR_SOURCES
  ${PROJECT_SOURCE_DIR}/app/editor/editor.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_layout.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_navigation.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_status.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_widgets.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/empty_state_panel.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/tuner_panel.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/pickers/editor_catalog_feed.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/pickers/editor_library_feed.cpp
  ${PROJECT_SOURCE_DIR}/app/companion/companion_link.cpp)
set(ORVEX_EDITOR_LIBS orvex_theme orvex_library orvex_model_pages orvex_backend_account orvex_pickers orvex_backend_catalog orvex_shell_state orvex_string_pitch orvex_announcements orvex_tone3000_native orvex_tone3000_page)
include(${PROJECT_SOURCE_DIR}/app/editor/board/board_sources.cmake)
include(${PROJECT_SOURCE_DIR}/app/editor/board/board_ui_sources.cmake)
