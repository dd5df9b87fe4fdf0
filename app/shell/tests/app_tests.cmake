# The standalone application's tests: the content, the relay and the end-to-end sessions.

set(_app_tests ${CMAKE_CURRENT_LIST_DIR})

# The folder's suites build as one program (each still its own CTest entry).
orvex_test_group(orvex_app_suites)

orvex_add_test(orvex_app_shell_tests
  SOURCES ${_app_tests}/app_content_test.cpp ${_app_tests}/app_relay_test.cpp
  LIBS orvex_standalone_app)

# The end-to-end sessions need the real service and workers, a virtual display and JACK: the
# plain tree only (as the plug-in host tests).
if(TARGET orvex_plugin_host)
  add_executable(orvex_app_driver ${_app_tests}/app_driver.cpp)
  orvex_test_support(orvex_app_driver)
  target_link_libraries(orvex_app_driver PRIVATE orvex_standalone_app orvex_wiped_heap)  # the program's own heap

  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ORVEX_JACK REQUIRED IMPORTED_TARGET jack)
  add_executable(orvex_jack_clip ${_app_tests}/jack_clip.cpp)
  target_link_libraries(orvex_jack_clip PRIVATE orvex_juce PkgConfig::ORVEX_JACK)

  set(_shots ${CMAKE_CURRENT_BINARY_DIR}/app-screenshots)
  file(MAKE_DIRECTORY ${_shots})
  orvex_add_test(orvex_app_session_tests
    SOURCES ${_app_tests}/app_session_test.cpp ${_app_tests}/app_process.cpp ${_app_tests}/failure_logs.cpp
    LIBS orvex_plugin_host
    TIMEOUT 900)
  target_compile_definitions(orvex_app_session_tests PRIVATE
    "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\""
    "ORVEX_APP_PROGRAM=\"$<TARGET_FILE:orvex-veltrix-native>\""
    "ORVEX_JACK_CLIP=\"$<TARGET_FILE:orvex_jack_clip>\""
    "ORVEX_APP_TEST_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\""
    "ORVEX_APP_SHOTS=\"${_shots}\"")
  add_dependencies(orvex_app_session_tests orvex_app_driver orvex_jack_clip orvex-veltrix-native)
  # Run: orvex_app_route_live_bench (the engine route's threads while the application plays a
  # one-model board live on JACK's dummy back end at 128-frame periods).
  orvex_add_benchmark(orvex_app_route_live_bench
    SOURCES ${PROJECT_SOURCE_DIR}/app/plugin/host/route_live_bench.cpp ${_app_tests}/app_process.cpp
    LIBS orvex_plugin_host)
  if(TARGET orvex_app_route_live_bench)
    target_compile_definitions(orvex_app_route_live_bench PRIVATE
      "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\"" "ORVEX_JACK_CLIP=\"$<TARGET_FILE:orvex_jack_clip>\"")
    add_dependencies(orvex_app_route_live_bench orvex_app_driver orvex_jack_clip orvex-veltrix-native)
  endif()
  # Benchmark: the application's CPU share while it plays an empty board and a one-model
  # board on JACK's dummy back end (run by hand: build/app/orvex_app_cpu_bench).
  orvex_add_benchmark(orvex_app_cpu_bench
    SOURCES ${_app_tests}/app_cpu_bench.cpp ${_app_tests}/app_process.cpp
    LIBS orvex_plugin_host)
  if(TARGET orvex_app_cpu_bench)
    target_compile_definitions(orvex_app_cpu_bench PRIVATE
      "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\""
      "ORVEX_APP_TEST_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\"")
    target_include_directories(orvex_app_cpu_bench PRIVATE ${PROJECT_SOURCE_DIR})
    add_dependencies(orvex_app_cpu_bench orvex_app_driver)
  endif()
  # The editor driven end to end in the application's window; no engine service.
  orvex_add_test(orvex_app_editor_session_tests
    SOURCES ${_app_tests}/app_editor_session_test.cpp ${_app_tests}/app_process.cpp ${_app_tests}/failure_logs.cpp
    LABELS screenshots
    TIMEOUT 300)
  target_compile_definitions(orvex_app_editor_session_tests PRIVATE
    "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\""
    "ORVEX_APP_SHOTS=\"${_shots}\"")
  target_include_directories(orvex_app_editor_session_tests PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(orvex_app_editor_session_tests orvex_app_driver)
  # The editor's callbacks clicked through by component ID, and the insert points' glow
  # with a clip playing into JACK's dummy back end; its pictures in app-screenshots/.
  orvex_add_test(orvex_app_callbacks_session_tests
    SOURCES ${_app_tests}/app_callbacks_session_test.cpp ${_app_tests}/app_process.cpp ${_app_tests}/failure_logs.cpp
    LIBS orvex_plugin_host
    LABELS screenshots
    TIMEOUT 300)
  target_compile_definitions(orvex_app_callbacks_session_tests PRIVATE
    "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\""
    "ORVEX_JACK_CLIP=\"$<TARGET_FILE:orvex_jack_clip>\""
    "ORVEX_APP_SHOTS=\"${_shots}\"")
  target_include_directories(orvex_app_callbacks_session_tests PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(orvex_app_callbacks_session_tests orvex_app_driver orvex_jack_clip)
  # My Presets used by clicks on twenty saved boards, and files dropped onto the window.
  orvex_add_test(orvex_app_presets_session_tests
    SOURCES ${_app_tests}/app_presets_session_test.cpp ${_app_tests}/app_process.cpp ${_app_tests}/failure_logs.cpp
    LIBS orvex_library
    LABELS screenshots
    TIMEOUT 300)
  target_compile_definitions(orvex_app_presets_session_tests PRIVATE
    "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\""
    "ORVEX_APP_SHOTS=\"${_shots}\""
    "ORVEX_APP_GAIN_EFFECT=\"${ORVEX_ARMHF_GAIN_EFFECT}\"")
  target_include_directories(orvex_app_presets_session_tests PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(orvex_app_presets_session_tests orvex_app_driver)
  if(TARGET cross-armhf)
    add_dependencies(orvex_app_presets_session_tests cross-armhf)
  endif()

  # Mobile presets exported and imported again by clicks and the native dialog, signed in
  # to the TLS stand-in with the keyring of with_keyring.sh; the restore's cloud is the
  # mobile preset tests' own.
  if(TARGET orvex_mobile_presets AND TARGET orvex_backend_test_server AND TARGET orvex_app_model_testing
     AND TARGET orvex_nam_effect)
    orvex_mobile_fixture_program(orvex_app_mobile_presets_session_tests
      ${_app_tests}/app_mobile_presets_session_test.cpp ${_app_tests}/app_process.cpp ${_app_tests}/failure_logs.cpp)
    target_compile_definitions(orvex_app_mobile_presets_session_tests PRIVATE
      "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\"" "ORVEX_APP_SHOTS=\"${_shots}\"")
    add_dependencies(orvex_app_mobile_presets_session_tests orvex_app_driver)
    orvex_test_program(orvex_app_mobile_presets_session_tests program)
    add_test(NAME orvex_app_mobile_presets_session_tests
      COMMAND ${PROJECT_SOURCE_DIR}/app/backend/tests/with_keyring.sh ${program})
    set_tests_properties(orvex_app_mobile_presets_session_tests PROPERTIES LABELS "unit;screenshots;mobile" TIMEOUT 300)
  endif()

  # The account end to end on the test keyring against the TLS stand-in: sign-in, My effects
  # with two downloads, Cloud presets.
  if(TARGET orvex_backend_test_server AND TARGET orvex_cloud_presets AND TARGET orvex_app_model_testing)
    add_executable(orvex_app_account_session_tests ${_app_tests}/app_account_session_test.cpp ${_app_tests}/app_process.cpp ${_app_tests}/failure_logs.cpp)
    target_link_libraries(orvex_app_account_session_tests PRIVATE orvex_cloud_presets orvex_backend_test_server
      orvex_app_model_testing orvex_juce GTest::gtest GTest::gtest_main)
    target_include_directories(orvex_app_account_session_tests PRIVATE ${PROJECT_SOURCE_DIR}
      ${PROJECT_SOURCE_DIR}/app/backend/tests ${PROJECT_SOURCE_DIR}/app/library/tests ${PROJECT_SOURCE_DIR}/app/account/tests)
    target_compile_options(orvex_app_account_session_tests PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
    target_compile_definitions(orvex_app_account_session_tests PRIVATE
      "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\""
      "ORVEX_APP_SHOTS=\"${_shots}\"")
    add_dependencies(orvex_app_account_session_tests orvex_app_driver)
    orvex_test_program(orvex_app_account_session_tests program)
    add_test(NAME orvex_app_account_session_tests
      COMMAND ${PROJECT_SOURCE_DIR}/app/backend/tests/with_keyring.sh ${program})
    set_tests_properties(orvex_app_account_session_tests PROPERTIES LABELS "unit;screenshots" TIMEOUT 300)
  endif()

  # The tuner on an A2 through JACK's dummy back end, and the MIDI page with scripted inputs.
  orvex_add_test(orvex_app_tuner_midi_session_tests
    SOURCES ${_app_tests}/app_tuner_midi_session_test.cpp ${_app_tests}/app_process.cpp ${_app_tests}/failure_logs.cpp
    LIBS orvex_library orvex_processor
    LABELS screenshots
    TIMEOUT 300)
  target_compile_definitions(orvex_app_tuner_midi_session_tests PRIVATE
    "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\""
    "ORVEX_JACK_CLIP=\"$<TARGET_FILE:orvex_jack_clip>\""
    "ORVEX_APP_SHOTS=\"${_shots}\"")
  target_include_directories(orvex_app_tuner_midi_session_tests PRIVATE ${PROJECT_SOURCE_DIR})
  add_dependencies(orvex_app_tuner_midi_session_tests orvex_app_driver orvex_jack_clip)
  # TONE3000 end to end: its web views reach the stand-in by name inside private namespaces.
  add_executable(orvex_tone3000_app_tests ${PROJECT_SOURCE_DIR}/app/tone3000/tests/tone3000_app_test.cpp
    ${_app_tests}/app_process.cpp ${_app_tests}/failure_logs.cpp)
  target_link_libraries(orvex_tone3000_app_tests PRIVATE orvex_tone3000_backend orvex_backend_test_server
    orvex_app_model_testing orvex_nam_effect GTest::gtest)
  target_include_directories(orvex_tone3000_app_tests PRIVATE ${PROJECT_SOURCE_DIR}/app/library/tests
    ${PROJECT_SOURCE_DIR}/app/tone3000/tests ${PROJECT_SOURCE_DIR}/model_worker ${PROJECT_SOURCE_DIR}/model_worker/tests
    ${PROJECT_SOURCE_DIR}/model_worker/effect)
  target_compile_options(orvex_tone3000_app_tests PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  target_compile_definitions(orvex_tone3000_app_tests PRIVATE
    "ORVEX_APP_DRIVER=\"$<TARGET_FILE:orvex_app_driver>\"" "ORVEX_LIBRARY_TEST_GAIN_EFFECT=\"\"")
  add_dependencies(orvex_tone3000_app_tests orvex_app_driver)
  orvex_report_skips(orvex_tone3000_app_tests)
  add_test(NAME orvex_tone3000_app_tests
    COMMAND ${PROJECT_SOURCE_DIR}/app/tone3000/tests/in_web_namespace.sh $<TARGET_FILE:orvex_tone3000_app_tests>)
  set_tests_properties(orvex_tone3000_app_tests PROPERTIES LABELS "unit;screenshots" TIMEOUT 600)

  # The live case plays through the service at the user's default location, against the
  # audio clock, as the plug-in host tests do.
  set_tests_properties(orvex_app_session_tests PROPERTIES RESOURCE_LOCK orvex_default_service_location
                       RUN_SERIAL TRUE LABELS "unit;screenshots")
endif()
