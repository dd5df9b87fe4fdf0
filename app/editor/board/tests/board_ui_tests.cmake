orvex_add_test(board_ui_tests
  SOURCES
    ${PROJECT_SOURCE_DIR}/app/editor/board/tests/board_ui_canvas_test.cpp
    ${PROJECT_SOURCE_DIR}/app/editor/board/tests/board_ui_meters_test.cpp
    ${PROJECT_SOURCE_DIR}/app/editor/board/tests/board_ui_detail_test.cpp
  LIBS orvex_plugin_core)
