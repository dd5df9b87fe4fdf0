# System calls, start-up and the worker's platform layers, added to a32_runtime.
target_sources(a32_runtime PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sys_entry.c
  ${CMAKE_CURRENT_LIST_DIR}/sys_sigtime.c
  ${CMAKE_CURRENT_LIST_DIR}/sys_file.c
  ${CMAKE_CURRENT_LIST_DIR}/sys_proc.c
  ${CMAKE_CURRENT_LIST_DIR}/sys_sock.c
  ${CMAKE_CURRENT_LIST_DIR}/startup.c)
if(APPLE)
  target_sources(a32_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/platform/host_errno_darwin.c)
else()
  target_sources(a32_runtime PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/platform/host_errno_linux.c
    ${CMAKE_CURRENT_LIST_DIR}/platform/audio_thread_linux.c)
endif()

if(BUILD_TESTING)
  set(_a32_sys_tests ${CMAKE_CURRENT_LIST_DIR}/../tests)
  orvex_add_test(a32_syscall_entry_test
    SOURCES ${_a32_sys_tests}/syscall_entry_test.cpp ${_a32_sys_tests}/a32_test_window.cpp
    LIBS a32_runtime)
endif()
if(BUILD_TESTING AND CMAKE_CROSSCOMPILING_EMULATOR)
  target_compile_definitions(a32_syscall_entry_test PRIVATE A32_TEST_UNDER_EMULATOR=1)
endif()
