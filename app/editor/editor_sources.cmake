# The editor and its pages, compiled into the plug-in core (the processor's createEditor
# builds the editor, and the editor reads the processor).
set(ORVEX_EDITOR_SOURCES
  ${PROJECT_SOURCE_DIR}/app/editor/editor.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_layout.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_navigation.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_status.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_controls.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_callbacks.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_widgets.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/empty_state_panel.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/companion_page.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_follow.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_companion.cpp
  ${PROJECT_SOURCE_DIR}/app/library/preset_browser.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_presets.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_files.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/editor_transfers.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/hosted_file_picker.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/tuner_panel.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/midi_panel.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/whats_new_panel.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/guide_pages.cpp
  ${CMAKE_BINARY_DIR}/app/editor/generated/orvex_customer_notices.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/pickers/editor_catalog_feed.cpp
  ${PROJECT_SOURCE_DIR}/app/editor/pickers/editor_library_feed.cpp
  ${PROJECT_SOURCE_DIR}/app/companion/editor_hosted.cpp)
set(ORVEX_EDITOR_LIBS orvex_companion_panels orvex_account_pages orvex_theme orvex_library orvex_model_pages orvex_backend_account orvex_pickers orvex_backend_catalog orvex_shell_state orvex_string_pitch orvex_announcements orvex_tone3000_native orvex_tone3000_page orvex_fx_builder_page orvex_mobile_presets)
include(${PROJECT_SOURCE_DIR}/app/editor/board/board_sources.cmake)
include(${PROJECT_SOURCE_DIR}/app/editor/board/board_ui_sources.cmake)

# The offline notices and their manifest, embedded (OrvexCustomerNotices).
set(ORVEX_NOTICES_DIR ${CMAKE_BINARY_DIR}/app/editor/generated)
add_custom_command(
  OUTPUT ${ORVEX_NOTICES_DIR}/orvex_customer_notices.cpp ${ORVEX_NOTICES_DIR}/orvex_customer_notices.hpp
  COMMAND ${CMAKE_COMMAND} -DOUT_DIR=${ORVEX_NOTICES_DIR}
          -DNOTICES=${PROJECT_SOURCE_DIR}/app/editor/notices/THIRD_PARTY_NOTICES.txt
          -DMANIFEST=${PROJECT_SOURCE_DIR}/app/editor/notices/NOTICE_MANIFEST.json
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/app/editor/notices/embed_notices.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/app/editor/notices/THIRD_PARTY_NOTICES.txt
          ${PROJECT_SOURCE_DIR}/app/editor/notices/NOTICE_MANIFEST.json
          ${PROJECT_SOURCE_DIR}/app/editor/notices/embed_notices.cmake
  COMMENT "Embedding the third-party notices"
  VERBATIM)
