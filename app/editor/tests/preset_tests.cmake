# My Presets, preset loads and actions, file import, dialogs and the hosted file picker.
# The My Presets page without a display; its picture in preset-page/.
orvex_add_test(orvex_preset_page_tests
  SOURCES ${PROJECT_SOURCE_DIR}/app/library/tests/preset_page_test.cpp
  LIBS orvex_plugin_core)
# Preset loads and the actions of My Presets over a real processor and preset library.
orvex_add_test(orvex_editor_presets_tests SOURCES editor_presets_test.cpp LIBS orvex_plugin_core)
# The capacity refusal plays through the service's socket server in the test program.
if(TARGET orvex_service_core)
  target_sources(orvex_editor_presets_tests PRIVATE editor_presets_capacity_test.cpp)
  target_link_libraries(orvex_editor_presets_tests PRIVATE orvex_service_core)
  target_include_directories(orvex_editor_presets_tests PRIVATE ${PROJECT_SOURCE_DIR}/engine/gateway/tests)
endif()
# The hosted file picker on real folders.
orvex_add_test(orvex_hosted_picker_tests SOURCES hosted_picker_test.cpp LIBS orvex_plugin_core)
# File import, dialogs and hand-offs over a real processor and library, with the tree's
# armhf test effect and the model worker's test documents.
if(TARGET orvex_nam_effect AND TARGET orvex_app_model_testing)
  orvex_add_test(orvex_editor_files_tests SOURCES editor_files_test.cpp
    LIBS orvex_plugin_core orvex_app_model_testing orvex_nam_effect)
  target_include_directories(orvex_editor_files_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/model_worker ${PROJECT_SOURCE_DIR}/model_worker/tests ${PROJECT_SOURCE_DIR}/model_worker/effect
    ${PROJECT_SOURCE_DIR}/app/library/tests)
  target_compile_definitions(orvex_editor_files_tests PRIVATE
    "ORVEX_LIBRARY_TEST_GAIN_EFFECT=\"${ORVEX_ARMHF_GAIN_EFFECT}\"")
  if(TARGET cross-armhf)
    add_dependencies(orvex_editor_files_tests cross-armhf)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(orvex_editor_files_tests PRIVATE -Wno-maybe-uninitialized -Wno-missing-field-initializers)
  endif()
endif()
# The native dialogs that a plug-in's hand-off links open, under a virtual display that the
# program starts itself.
orvex_add_test(orvex_editor_dialogs_tests
  SOURCES editor_dialogs_test.cpp ${PROJECT_SOURCE_DIR}/app/shell/tests/app_process.cpp ${PROJECT_SOURCE_DIR}/app/shell/tests/failure_logs.cpp
  LIBS orvex_plugin_core
  LABELS screenshots)
# Run: orvex_presets_bench (My Presets over 128 large boards; a picker read of 100000 entries).
orvex_add_benchmark(orvex_presets_bench SOURCES presets_bench.cpp LIBS orvex_plugin_core)

# Preset imports into My Presets and the exports, over a real processor and libraries with
# the customer account signed in to the TLS stand-in (the keyring of with_keyring.sh);
# the unreadable-file case runs again as an ordinary user (root reads a mode-000 file).
if(TARGET orvex_mobile_presets AND TARGET orvex_backend_test_server AND TARGET orvex_app_model_testing
   AND TARGET orvex_nam_effect)
  orvex_mobile_fixture_program(orvex_editor_transfers_tests editor_transfers_test.cpp)
  target_link_libraries(orvex_editor_transfers_tests PRIVATE orvex_plugin_core)
  orvex_test_program(orvex_editor_transfers_tests program)
  add_test(NAME orvex_editor_transfers_tests
    COMMAND ${PROJECT_SOURCE_DIR}/app/backend/tests/with_keyring.sh ${program}
            --gtest_filter=-*AsUser_*)
  set_tests_properties(orvex_editor_transfers_tests PROPERTIES LABELS "unit;mobile" TIMEOUT 300)
  orvex_test_program(orvex_editor_transfers_tests program TEST orvex_editor_transfers_user_tests)
  add_test(NAME orvex_editor_transfers_user_tests
    COMMAND ${PROJECT_SOURCE_DIR}/app/companion/tests/as_test_user.sh ${PROJECT_SOURCE_DIR}/app/backend/tests/with_keyring.sh
            ${program} -- --gtest_filter=*AsUser_*)
  set_tests_properties(orvex_editor_transfers_user_tests PROPERTIES LABELS "unit;mobile" TIMEOUT 300)
endif()
