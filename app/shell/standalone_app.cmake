# The standalone program "Veltrix Native": its application object, window and content (a
# library the program and its tests link), the program itself and its desktop entry, which
# registers the app's URL scheme. Included after the plug-in core, which it builds on.

add_library(orvex_standalone_app STATIC
  ${CMAKE_CURRENT_LIST_DIR}/standalone_app.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_content.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/instance_relay.cpp)
target_include_directories(orvex_standalone_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(orvex_standalone_app PUBLIC orvex_plugin_core orvex_shell_state)

add_executable(orvex-veltrix-native ${CMAKE_CURRENT_LIST_DIR}/standalone_main.cpp)
target_link_libraries(orvex-veltrix-native PRIVATE orvex_standalone_app)

# The desktop entry: the program handles its own URL scheme; the URL arrives as its
# command line (a running instance receives it from the second start).
set(ORVEX_DESKTOP_EXEC "${CMAKE_INSTALL_PREFIX}/bin/orvex-veltrix-native")
configure_file(${CMAKE_CURRENT_LIST_DIR}/veltrix-native.desktop.in
               ${CMAKE_CURRENT_BINARY_DIR}/com.orvexaudio.VeltrixNative.desktop @ONLY)
install(TARGETS orvex-veltrix-native RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/com.orvexaudio.VeltrixNative.desktop DESTINATION share/applications)

if(BUILD_TESTING)
  include(${CMAKE_CURRENT_LIST_DIR}/tests/app_tests.cmake)
endif()
