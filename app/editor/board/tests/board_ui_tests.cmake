orvex_add_test(board_ui_tests
  SOURCES
    ${PROJECT_SOURCE_DIR}/app/editor/board/tests/board_ui_canvas_test.cpp
    ${PROJECT_SOURCE_DIR}/app/editor/board/tests/board_ui_meters_test.cpp
    ${PROJECT_SOURCE_DIR}/app/editor/board/tests/board_ui_detail_test.cpp
  LIBS orvex_plugin_core)

# A six-pedal board, a pedal's detail page and the model picker in a real window.
add_executable(board_ui_screenshots ${PROJECT_SOURCE_DIR}/app/editor/board/tests/board_ui_screenshots.cpp)
orvex_test_support(board_ui_screenshots)
target_link_libraries(board_ui_screenshots PRIVATE orvex_plugin_core)
find_program(ORVEX_XVFB_RUN xvfb-run)
if(ORVEX_XVFB_RUN)
  add_test(NAME board_ui_screenshots
           COMMAND ${ORVEX_XVFB_RUN} -a -s "-screen 0 1920x1280x24" $<TARGET_FILE:board_ui_screenshots>
                   ${CMAKE_CURRENT_BINARY_DIR}/board-ui-screenshots)
  set_tests_properties(board_ui_screenshots PROPERTIES LABELS "screenshots" TIMEOUT 300)
endif()
