# Included by app/shell/standalone_app.cmake, once the application's test driver exists.
# The plug-in's client: against a listener of the suite's own, then against the effects
# service of the running application (the app driver on a virtual display, signed in to
# the loopback cloud), all as an ordinary user.
if(TARGET orvex_companion_client AND TARGET orvex_backend_test_server AND TARGET orvex_app_driver)
  add_executable(orvex_companion_client_tests ${CMAKE_CURRENT_LIST_DIR}/companion_client_test.cpp
    ${PROJECT_SOURCE_DIR}/app/shell/tests/app_process.cpp ${PROJECT_SOURCE_DIR}/app/shell/tests/failure_logs.cpp)
  target_link_libraries(orvex_companion_client_tests PRIVATE orvex_companion_client orvex_backend_test_server
    GTest::gtest GTest::gtest_main)
  add_dependencies(orvex_companion_client_tests orvex_app_driver)
  orvex_test_program(orvex_companion_client_tests program)
  add_test(NAME orvex_companion_client_tests
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/as_test_user.sh ${PROJECT_SOURCE_DIR}/app/backend/tests/with_keyring.sh
            ${program} $<TARGET_FILE:orvex_app_driver>)
  # Its user's one effects socket is also the application test's (app/shell/standalone_app.cmake).
  set_tests_properties(orvex_companion_client_tests PROPERTIES LABELS "unit;companion" TIMEOUT 300
                       RESOURCE_LOCK orvex_companion_test_user_socket)
endif()

# The plug-in editor's restore of model artwork through the link, against a listener of the
# suite's own on the user's private socket, as an ordinary user.
if(TARGET orvex_companion_client AND TARGET orvex_plugin_core)
  add_executable(orvex_companion_editor_link_tests ${CMAKE_CURRENT_LIST_DIR}/editor_link_artwork_test.cpp)
  target_link_libraries(orvex_companion_editor_link_tests PRIVATE orvex_plugin_core orvex_companion_client
    GTest::gtest GTest::gtest_main)
  target_compile_options(orvex_companion_editor_link_tests PRIVATE ${ORVEX_TEST_COMPILE_OPTIONS})
  orvex_test_program(orvex_companion_editor_link_tests program)
  add_test(NAME orvex_companion_editor_link_tests
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/as_test_user.sh ${PROJECT_SOURCE_DIR}/app/backend/tests/with_keyring.sh ${program})
  set_tests_properties(orvex_companion_editor_link_tests PROPERTIES LABELS "unit;companion" TIMEOUT 120
                       RESOURCE_LOCK orvex_companion_test_user_socket)
endif()

# The editor's sign-in from the picker and "My builds" in both wrappers.
if(TARGET orvex_companion_panels AND TARGET orvex_plugin_core)
  orvex_add_test(orvex_companion_editor_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/editor_hosted_test.cpp
    LIBS orvex_plugin_core
    LABELS companion)
  target_include_directories(orvex_companion_editor_tests PRIVATE ${PROJECT_SOURCE_DIR}/app/library/tests)
endif()

# The whole owned listing from the running application (run through as_test_user.sh).
if(TARGET orvex_companion_client_tests)
  orvex_add_benchmark(orvex_companion_owned_fetch_bench
    SOURCES ${PROJECT_SOURCE_DIR}/app/companion/bench/owned_fetch_bench.cpp ${PROJECT_SOURCE_DIR}/app/shell/tests/app_process.cpp
    LIBS orvex_companion_client orvex_backend_test_server)
  if(TARGET orvex_companion_owned_fetch_bench)
    target_include_directories(orvex_companion_owned_fetch_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    add_dependencies(orvex_companion_owned_fetch_bench orvex_app_driver)
  endif()
endif()

# The test build of the VST3 plug-in: the plug-in with the driver through which a test's
# clicks and looks reach its editor in a host (as the app driver does for the application).
if(TARGET orvex_plugin_host AND NOT ORVEX_SANITIZE)
  juce_add_plugin(orvex_veltrix_native_driven
    ${ORVEX_PLUGIN_TRAITS}
    BUNDLE_ID com.orvexaudio.veltrixnative.driven
    PLUGIN_CODE Vltd
    FORMATS VST3)
  orvex_test_support(orvex_veltrix_native_driven orvex_veltrix_native_driven_VST3)
  target_sources(orvex_veltrix_native_driven PRIVATE ${PROJECT_SOURCE_DIR}/app/plugin/plugin_entry.cpp
    ${CMAKE_CURRENT_LIST_DIR}/plugin_driver.cpp)
  target_compile_definitions(orvex_veltrix_native_driven PUBLIC JUCE_VST3_CAN_REPLACE_VST2=0)
  target_link_libraries(orvex_veltrix_native_driven PRIVATE orvex_plugin_core)
  # Nothing in the plug-in calls the driver's entry: keep it in the module.
  target_link_options(orvex_veltrix_native_driven_VST3 PRIVATE "-Wl,--undefined=orvex_plugin_drive")
  get_target_property(_orvex_driven_bundle orvex_veltrix_native_driven_VST3 JUCE_PLUGIN_ARTEFACT_FILE)
endif()

# From end to end: the plug-in's bundle in our own host starts the standalone application
# installed in the user's personal prefix and signs in through it (as a user with a home
# folder of its own).
if(TARGET orvex_companion_client_tests AND TARGET orvex_veltrix_native_driven_VST3)
  add_executable(orvex_companion_installed_link_tests ${CMAKE_CURRENT_LIST_DIR}/installed_link_test.cpp
    ${PROJECT_SOURCE_DIR}/app/shell/tests/app_process.cpp)
  orvex_test_support(orvex_companion_installed_link_tests)
  target_link_libraries(orvex_companion_installed_link_tests PRIVATE orvex_plugin_host orvex_backend_test_server)
  add_dependencies(orvex_companion_installed_link_tests orvex_app_driver orvex_veltrix_native_driven_VST3)
  if(TARGET cross-armhf)
    add_dependencies(orvex_companion_installed_link_tests cross-armhf)
  endif()
  add_test(NAME orvex_companion_installed_link_tests
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/as_test_user.sh --installed $<TARGET_FILE:orvex_app_driver>
            --out ${CMAKE_BINARY_DIR}/app/companion/tests/companion-screenshots
            ${PROJECT_SOURCE_DIR}/app/backend/tests/with_keyring.sh $<TARGET_FILE:orvex_companion_installed_link_tests>
            $<TARGET_FILE:orvex_app_driver> ${PROJECT_SOURCE_DIR}/app/shell/install/Info.plist
            ${ORVEX_ARMHF_GAIN_EFFECT} ${_orvex_driven_bundle})
  set_tests_properties(orvex_companion_installed_link_tests PROPERTIES LABELS "unit;companion;screenshots" TIMEOUT 300)
endif()

# `cmake --install` of the application and the plug-in: the tree a plug-in's launcher
# approves.
if(TARGET orvex_veltrix_native_VST3 AND TARGET orvex_companion_client)
  orvex_add_test(orvex_companion_install_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/companion_install_test.cpp
    LIBS orvex_companion_client
    LABELS install)
  add_dependencies(orvex_companion_install_tests orvex_veltrix_native_VST3 orvex-veltrix-native)
  target_include_directories(orvex_companion_install_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(orvex_companion_install_tests PRIVATE
    "ORVEX_CMAKE=\"${CMAKE_COMMAND}\"" "ORVEX_BUILD_DIR=\"${CMAKE_BINARY_DIR}\"")
endif()
