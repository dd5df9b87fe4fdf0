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
