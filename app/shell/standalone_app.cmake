# The standalone program "Veltrix Native": its application object, window and content (a
# library the program and its tests link), the program itself and its desktop entry, which
# registers the app's URL scheme. Included after the plug-in core, which it builds on.

add_library(orvex_standalone_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/standalone_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/instance_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/quit_signals_linux.cpp)
orvex_unity_library(orvex_standalone_app BATCH 8)
target_include_directories(orvex_standalone_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvex_standalone_app PUBLIC orvex_plugin_core orvex_shell_state PRIVATE orvex_effects_service)

add_executable(orvex-veltrix-native ${CMAKE_CURRENT_LIST_DIR}/standalone_main.cpp)
target_link_libraries(orvex-veltrix-native PRIVATE orvex_standalone_app orvex_wiped_heap)
# The program's digest beside it: the identity plug-ins demand of the effects service
# they talk to. The build tree records its own program, the install the installed one.
add_custom_command(TARGET orvex-veltrix-native POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:orvex-veltrix-native>
          -DRECORD=$<TARGET_FILE_DIR:orvex-veltrix-native>/orvex-standalone.sha256
          -P ${PROJECT_SOURCE_DIR}/app/companion/record_program_digest.cmake
  VERBATIM)

# The desktop entry: the program handles its own URL scheme; the URL arrives as its
# command line (a running instance receives it from the second start). Its Exec line names
# the program where it is installed, so it is written at install time.
# These are the "standalone" component (`cmake --install build --component standalone`).
install(TARGETS orvex-veltrix-native RUNTIME DESTINATION bin COMPONENT standalone)
# Every path quoted (a tree or prefix may have spaces), and a failed record fails the install.
install(CODE "
  execute_process(COMMAND \"\${CMAKE_COMMAND}\" \"-DPROGRAM=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/orvex-veltrix-native\"
                  \"-DRECORD=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/orvex-standalone.sha256\"
                  -P \"${PROJECT_SOURCE_DIR}/app/companion/record_program_digest.cmake\"
                  RESULT_VARIABLE _recorded)
  if(NOT _recorded EQUAL 0)
    message(FATAL_ERROR \"The installed program's digest could not be recorded (\${_recorded}).\")
  endif()" COMPONENT standalone)
# The application's metadata, which a plug-in's launcher approves before starting it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/Info.plist DESTINATION lib/veltrix-native
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT standalone)
set(_desktop_template ${CMAKE_CURRENT_LIST_DIR}/veltrix-native.desktop.in)
install(CODE "
  file(READ \"${_desktop_template}\" _entry)
  string(REPLACE \"@ORVEX_DESKTOP_EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/bin/orvex-veltrix-native\" _entry \"\${_entry}\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/com.orvexaudio.VeltrixNative.desktop\" \"\${_entry}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications/com.orvexaudio.VeltrixNative.desktop\")
" COMPONENT standalone)

# The plug-in pins the standalone program it may talk to and start: the build tree's bundle
# the build tree's program, an installed bundle the program installed with it.
if(TARGET orvex_veltrix_native_VST3)
  add_dependencies(orvex_veltrix_native_VST3 orvex-veltrix-native)
  install(CODE "
    set(_program \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/orvex-veltrix-native\")
    if(EXISTS \"\${_program}\")
      execute_process(COMMAND \"\${CMAKE_COMMAND}\" \"-DPROGRAM=\${_program}\"
                      \"-DRECORD=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/vst3/Veltrix Native.vst3/Contents/Resources/orvex-standalone.sha256\"
                      -P \"${PROJECT_SOURCE_DIR}/app/companion/record_program_digest.cmake\"
                      RESULT_VARIABLE _recorded)
      if(NOT _recorded EQUAL 0)
        message(FATAL_ERROR \"The installed program's digest could not be recorded in the bundle (\${_recorded}).\")
      endif()
    endif()" COMPONENT vst3)
endif()

if(BUILD_TESTING)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/app_tests.cmake)
endif()

# Run: scripts/run.sh, or orvex-desktop-demo (the application with the real engine service
# and a demo board, on the current display).
if(TARGET orvex_plugin_host)
  # For its test, the same demo with the test driver (tests/app_driver.cpp) in the
  # application's place, which answers what the first screen shows.
  set(_demos orvex-desktop-demo orvex-veltrix-native)
  if(BUILD_TESTING AND TARGET orvex_app_driver)
    list(APPEND _demos orvex_desktop_demo_driven orvex_app_driver)
  endif()
  while(_demos)
    list(POP_FRONT _demos _demo _program)
    add_executable(${_demo} ${CMAKE_CURRENT_LIST_DIR}/tools/desktop_demo.cpp)
    target_link_libraries(${_demo} PRIVATE orvex_plugin_host orvex_library)
    target_compile_definitions(${_demo} PRIVATE
      "ORVEX_DESKTOP_PROGRAM=\"$<TARGET_FILE:${_program}>\""
      "ORVEX_DESKTOP_DEMO_DIR=\"${CMAKE_CURRENT_BINARY_DIR}\"")
    add_dependencies(${_demo} ${_program})
  endwhile()
  # The demo from a build tree below a folder only root may enter (as root), under a virtual
  # display: the window opens, and the demo ends with the application. Its picture:
  # app/app-screenshots/desktop-demo.png. Then the driven demo's first screen: the amp's card
  # with its name and face, and "Start audio" offered.
  if(BUILD_TESTING AND TARGET orvex_desktop_demo_driven)
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/app-screenshots)
    add_test(NAME orvex_desktop_demo_tests
      COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/tests/desktop_demo_test.sh $<TARGET_FILE:orvex-desktop-demo>
              ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/app-screenshots/desktop-demo.png
              $<TARGET_FILE:orvex_desktop_demo_driven>)
    set_tests_properties(orvex_desktop_demo_tests PROPERTIES LABELS "unit;screenshots" TIMEOUT 600
                         RESOURCE_LOCK orvex_default_service_location)
  endif()
endif()

if(BUILD_TESTING)
  include(${PROJECT_SOURCE_DIR}/app/companion/tests/client_tests.cmake)
endif()

# The effects service inside the running application, reached by a host over its socket.
if(BUILD_TESTING AND TARGET orvex_companion_test_peer)
  add_test(NAME orvex_effects_service_app_tests
    COMMAND ${PROJECT_SOURCE_DIR}/app/companion/tests/service_in_app.sh $<TARGET_FILE:orvex-veltrix-native>
            $<TARGET_FILE:orvex_companion_test_peer>)
  set_tests_properties(orvex_effects_service_app_tests PROPERTIES LABELS "unit;companion" TIMEOUT 300
                       RESOURCE_LOCK orvex_companion_test_user_socket)
endif()
